#!/usr/bin/python3
"""A python3-grpcio server with fixed replies for our client's interop test.
usage: grpcio_server.py PY_DIR [CERT KEY]; prints the port, serves until stdin closes.
With CERT and KEY (PEM files) it serves over TLS."""
import sys
from concurrent import futures

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
import agent_pb2 as pb  # noqa: E402


def add_network(req, ctx):
    md = dict(ctx.invocation_metadata())
    if md.get("authorization") != "Bearer tok":
        ctx.abort(grpc.StatusCode.UNAUTHENTICATED, "token wrong")
    return pb.AddNetworkResponse(success=True, message=req.config_url)


def watch(req, ctx):
    for i in range(3):
        yield pb.GetStatusResponse(config_path="c%d" % i)


def create_bundle(it, ctx):
    n = sum(1 for _ in it)
    yield pb.BundleEvent(progress=pb.BundleProgress(log_lines=n))


def echo(it, ctx):
    # Each request chunk comes back doubled in size, so both directions carry large messages.
    for chunk in it:
        yield pb.BundleChunk(data=chunk.data + chunk.data)


def failing(req, ctx):
    ctx.abort(grpc.StatusCode.NOT_FOUND, "no such bundle: ü")


handlers = {
    "AddNetwork": grpc.unary_unary_rpc_method_handler(
        add_network, request_deserializer=pb.AddNetworkRequest.FromString,
        response_serializer=pb.AddNetworkResponse.SerializeToString),
    "WatchStatus": grpc.unary_stream_rpc_method_handler(
        watch, request_deserializer=pb.GetStatusRequest.FromString,
        response_serializer=pb.GetStatusResponse.SerializeToString),
    "CreateBundle": grpc.stream_stream_rpc_method_handler(
        create_bundle, request_deserializer=pb.CreateBundleRequest.FromString,
        response_serializer=pb.BundleEvent.SerializeToString),
    "Echo": grpc.stream_stream_rpc_method_handler(
        echo, request_deserializer=pb.BundleChunk.FromString,
        response_serializer=pb.BundleChunk.SerializeToString),
    "DownloadBundle": grpc.unary_stream_rpc_method_handler(
        failing, request_deserializer=pb.DownloadBundleRequest.FromString,
        response_serializer=pb.BundleChunk.SerializeToString),
}
big = [("grpc.max_receive_message_length", 8 << 20), ("grpc.max_send_message_length", 8 << 20)]
server = grpc.server(futures.ThreadPoolExecutor(max_workers=4), options=big)
server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler("tavrine.agent.v1.AgentService", handlers),))
if len(sys.argv) > 3:
    with open(sys.argv[2], "rb") as c, open(sys.argv[3], "rb") as k:
        creds = grpc.ssl_server_credentials([(k.read(), c.read())])
    port = server.add_secure_port("127.0.0.1:0", creds)
else:
    port = server.add_insecure_port("127.0.0.1:0")
server.start()
print(port, flush=True)
sys.stdin.read()
server.stop(0)
