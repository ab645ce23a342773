#!/usr/bin/python3
"""Calls all 22 AgentService methods on the stub server with python3-grpcio.
usage: agent_interop_client.py PY_DIR PORT; prints "ok" or exits with the first mismatch."""
import sys

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
import agent_pb2 as pb  # noqa: E402

channel = grpc.insecure_channel("127.0.0.1:%s" % sys.argv[2])
grpc.channel_ready_future(channel).result(timeout=5)
AUTH = (("authorization", "Bearer tok"), ("tavrine-ui-version", "1.2.3"))
PREFIX = "/tavrine.agent.v1.AgentService/"


def method(kind, name, req, resp):
    return getattr(channel, kind)(PREFIX + name, request_serializer=req.SerializeToString,
                                  response_deserializer=resp.FromString)


def check(cond, what):
    if not cond:
        sys.exit("mismatch: " + what)


UNAVAILABLE = [
    ("AddNetwork", pb.AddNetworkRequest(config_url="controller://x"), pb.AddNetworkResponse),
    ("RemoveNetwork", pb.RemoveNetworkRequest(config_url="x"), pb.RemoveNetworkResponse),
    ("DisableNetwork", pb.DisableNetworkRequest(config_url="x"), pb.DisableNetworkResponse),
    ("EnableNetwork", pb.EnableNetworkRequest(config_url="x"), pb.EnableNetworkResponse),
    ("SelectExitNode", pb.SelectExitNodeRequest(gateway_ip_or_hostname="gw"), pb.SelectExitNodeResponse),
    ("UnselectExitNode", pb.UnselectExitNodeRequest(), pb.UnselectExitNodeResponse),
    ("Logout", pb.LogoutRequest(force=True), pb.LogoutResponse),
    ("StartAgent", pb.StartAgentRequest(), pb.StartAgentResponse),
    ("StopAgent", pb.StopAgentRequest(), pb.StopAgentResponse),
    ("SetLogLevel", pb.SetLogLevelRequest(level="debug"), pb.SetLogLevelResponse),
    ("SetUiSettings", pb.SetUiSettingsRequest(notifications_enabled=True), pb.SetUiSettingsResponse),
    ("JoinNetworks", pb.JoinNetworksRequest(join_keys=["k"]), pb.JoinNetworksResponse),
    ("LeaveNetwork", pb.LeaveNetworkRequest(network_url="x"), pb.LeaveNetworkResponse),
    ("StartUpdate", pb.StartUpdateRequest(version="2"), pb.StartUpdateResponse),
    ("CheckUpdate", pb.CheckUpdateRequest(pinned_version=""), pb.CheckUpdateResponse),
]
for name, req, resp in UNAVAILABLE:
    r = method("unary_unary", name, type(req), resp)(req, metadata=AUTH, timeout=5)
    check(not r.success and r.message == "not available yet", name + ": " + str(r))

r = method("unary_unary", "ListExitNodes", pb.ListExitNodesRequest, pb.ListExitNodesResponse)(
    pb.ListExitNodesRequest(), metadata=AUTH, timeout=5)
check(not r.success and r.message == "not available yet" and not r.exit_nodes, "ListExitNodes")

r = method("unary_unary", "GetStatus", pb.GetStatusRequest, pb.GetStatusResponse)(
    pb.GetStatusRequest(), metadata=AUTH, timeout=5)
check(r.version_info.version == "1.0.0-rc.5" and r.agent_status == pb.AGENT_RUN_STATE_DISCONNECTED
      and r.login_status.HasField("idle"), "GetStatus " + str(r))

items = list(method("unary_stream", "WatchStatus", pb.GetStatusRequest, pb.GetStatusResponse)(
    pb.GetStatusRequest(), metadata=AUTH, timeout=5))
check(len(items) == 1 and items[0].version_info.version == "1.0.0-rc.5", "WatchStatus")

items = list(method("unary_stream", "Login", pb.LoginRequest, pb.LoginEvent)(
    pb.LoginRequest(controller_url="https://c"), metadata=AUTH, timeout=5))
check(len(items) == 1 and items[0].WhichOneof("event") == "failed", "Login")

# The bundle streams are not built yet: they fail instead of ending as a finished transfer.
try:
    list(method("unary_stream", "DownloadBundle", pb.DownloadBundleRequest, pb.BundleChunk)(
        pb.DownloadBundleRequest(path="x.zip"), metadata=AUTH, timeout=5))
    sys.exit("DownloadBundle succeeded")
except grpc.RpcError as e:
    check(e.code() == grpc.StatusCode.UNIMPLEMENTED and e.details() == "not available yet",
          "DownloadBundle: %s %s" % (e.code(), e.details()))

create = method("stream_stream", "CreateBundle", pb.CreateBundleRequest, pb.BundleEvent)
items = list(create(iter([pb.CreateBundleRequest(duration_seconds=5)]), metadata=AUTH, timeout=5))
check(len(items) == 1 and items[0].WhichOneof("event") == "progress", "CreateBundle")
try:
    list(create(iter([]), metadata=AUTH, timeout=5))
    sys.exit("CreateBundle without a request succeeded")
except grpc.RpcError as e:
    check(e.code() == grpc.StatusCode.INVALID_ARGUMENT and e.details() == "no bundle request",
          "CreateBundle empty: %s %s" % (e.code(), e.details()))

upload = method("stream_stream", "UploadBundle", pb.UploadBundleRequest, pb.BundleEvent)
try:
    list(upload(iter([pb.UploadBundleRequest(start=pb.UploadBundleStart(comment="c")),
                      pb.UploadBundleRequest(chunk=b"zip")]), metadata=AUTH, timeout=5))
    sys.exit("UploadBundle succeeded")
except grpc.RpcError as e:
    check(e.code() == grpc.StatusCode.UNIMPLEMENTED and e.details() == "not available yet",
          "UploadBundle: %s %s" % (e.code(), e.details()))
try:
    list(upload(iter([pb.UploadBundleRequest(chunk=b"zip")]), metadata=AUTH, timeout=5))
    sys.exit("UploadBundle starting with a chunk succeeded")
except grpc.RpcError as e:
    check(e.code() == grpc.StatusCode.INVALID_ARGUMENT and e.details() == "no upload request",
          "UploadBundle chunk first")

# The token check runs on the headers, for unary and streaming calls alike.
for kind, name, req, resp in (("unary_unary", "GetStatus", pb.GetStatusRequest(), pb.GetStatusResponse),
                              ("unary_stream", "WatchStatus", pb.GetStatusRequest(), pb.GetStatusResponse)):
    try:
        out = method(kind, name, type(req), resp)(req, metadata=(("authorization", "Bearer nope"),), timeout=5)
        if kind == "unary_stream":
            list(out)
        sys.exit(name + " without the token succeeded")
    except grpc.RpcError as e:
        check(e.code() == grpc.StatusCode.UNAUTHENTICATED and e.details() == "token wrong", name + " auth")

try:
    method("unary_unary", "Nope", pb.GetStatusRequest, pb.GetStatusResponse)(pb.GetStatusRequest(), metadata=AUTH, timeout=5)
    sys.exit("unknown method succeeded")
except grpc.RpcError as e:
    check(e.code() == grpc.StatusCode.UNIMPLEMENTED, "unknown method")
print("ok")
