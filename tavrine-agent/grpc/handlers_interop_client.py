#!/usr/bin/python3
"""Drives the local API handlers with python3-grpcio, as the command line calls them.
usage: handlers_interop_client.py PY_DIR PORT TOKEN_PATH
Prints "ok" or exits with the first mismatch."""
import sys

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
import agent_pb2 as pb  # noqa: E402

port, token_path = sys.argv[2], sys.argv[3]
channel = grpc.insecure_channel("127.0.0.1:%s" % port)
grpc.channel_ready_future(channel).result(timeout=30)
with open(token_path) as f:
    auth = (("authorization", "Bearer " + f.read().strip()),)


def call(method, request, reply):
    rpc = channel.unary_unary("/tavrine.agent.v1.AgentService/" + method,
                              request_serializer=type(request).SerializeToString,
                              response_deserializer=reply.FromString)
    r = rpc(request, metadata=auth, timeout=60)
    return r.success, r.message


def check(got, want, what):
    if got != want:
        sys.exit("mismatch: %s: %r" % (what, got))


url = "https://u:s3cret@example.com/net.toml"
not_running = (False, "Agent is not running")
check(call("AddNetwork", pb.AddNetworkRequest(config_url=url), pb.AddNetworkResponse), not_running, "add")
check(call("EnableNetwork", pb.EnableNetworkRequest(config_url=url), pb.EnableNetworkResponse),
      not_running, "enable")
check(call("StopAgent", pb.StopAgentRequest(), pb.StopAgentResponse),
      (False, "Agent is already disconnected"), "stop without agent")
check(call("StartAgent", pb.StartAgentRequest(), pb.StartAgentResponse), (True, ""), "start")
check(call("StartAgent", pb.StartAgentRequest(), pb.StartAgentResponse),
      (False, "Agent is already connected"), "second start")
ok, message = call("DisableNetwork", pb.DisableNetworkRequest(config_url="example.com/n"),
                   pb.DisableNetworkResponse)
check((ok, message.startswith("Failed to disable network 'example.com/n': Configuration parse error: "
                              "Failed to parse URL: ")), (False, True), "disable of a bad URL")
check(call("RemoveNetwork", pb.RemoveNetworkRequest(config_url="controller://5f0c"), pb.RemoveNetworkResponse),
      (False, "Failed to remove network 'controller://5f0c': Controller-managed networks cannot be added "
              "or removed manually: controller://5f0c"), "remove of a controller network")
check(call("SetUiSettings", pb.SetUiSettingsRequest(notifications_enabled=False), pb.SetUiSettingsResponse),
      (True, ""), "ui settings")
ok, message = call("SetLogLevel", pb.SetLogLevelRequest(level="x=loud"), pb.SetLogLevelResponse)
check((ok, message != ""), (False, True), "bad log filter")
check(call("StopAgent", pb.StopAgentRequest(), pb.StopAgentResponse), (True, ""), "stop")
print("ok")
