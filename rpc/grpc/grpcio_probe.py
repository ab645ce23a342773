#!/usr/bin/python3
"""python3-grpcio client cases against our gRPC server. usage: grpcio_probe.py PY_DIR PORT CASE"""
import sys
import time

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
import agent_pb2  # noqa: E402

port, case = int(sys.argv[2]), sys.argv[3]
channel = grpc.insecure_channel("127.0.0.1:%d" % port)
grpc.channel_ready_future(channel).result(timeout=5)


def unary(path, req, resp):
    return channel.unary_unary(path, request_serializer=req.SerializeToString,
                               response_deserializer=resp.FromString)


if case == "unary":
    r = unary("/t.S/Unary", agent_pb2.AddNetworkRequest, agent_pb2.AddNetworkResponse)(
        agent_pb2.AddNetworkRequest(config_url="controller://x"), timeout=5)
    assert r.message == "controller://x", r
    for path in ("/t.S/Nope", "/t.S/unary", "/t.S/Unary/"):
        try:
            unary(path, agent_pb2.AddNetworkRequest, agent_pb2.AddNetworkResponse)(
                agent_pb2.AddNetworkRequest(), timeout=5)
            sys.exit("no error for " + path)
        except grpc.RpcError as e:
            assert e.code() == grpc.StatusCode.UNIMPLEMENTED, (path, e.code())
    print("ok")
elif case == "cancel":
    call = channel.unary_stream("/t.S/Watch", request_serializer=agent_pb2.AddNetworkRequest.SerializeToString,
                                response_deserializer=agent_pb2.AddNetworkResponse.FromString)(
        agent_pb2.AddNetworkRequest(config_url="w"))
    next(call)
    call.cancel()
    # Ask on the same connection until the server has dropped the stream: bounded, and the
    # connection stays open all the while, so a drop seen here is the cancel's.
    asked = unary("/t.S/WatchDropped", agent_pb2.AddNetworkRequest, agent_pb2.AddNetworkResponse)
    for _ in range(2000):
        if asked(agent_pb2.AddNetworkRequest(), timeout=30).message == "yes":
            print("dropped before close")
            break
        time.sleep(0.01)
    else:
        print("still not dropped")
elif case == "slow":
    call = channel.unary_stream("/t.S/Big", request_serializer=agent_pb2.AddNetworkRequest.SerializeToString,
                                response_deserializer=agent_pb2.BundleChunk.FromString)(
        agent_pb2.AddNetworkRequest(config_url="big"))
    total = 0
    for i, chunk in enumerate(call):
        total += len(chunk.data)
        if i % 16 == 0:
            time.sleep(0.005)
    print("total %d" % total)
else:
    sys.exit("unknown case " + case)
