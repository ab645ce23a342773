#!/usr/bin/python3
"""A python3-grpcio server with fixed replies for our client's interop test.
usage: grpcio_server.py PY_DIR; prints the port, serves until stdin closes."""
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
    "DownloadBundle": grpc.unary_stream_rpc_method_handler(
        failing, request_deserializer=pb.DownloadBundleRequest.FromString,
        response_serializer=pb.BundleChunk.SerializeToString),
}
server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler("tavrine.agent.v1.AgentService", handlers),))
port = server.add_insecure_port("127.0.0.1:0")
server.start()
print(port, flush=True)
sys.stdin.read()
server.stop(0)
