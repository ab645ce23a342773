#!/usr/bin/python3
"""Drives the local API server with python3-grpcio: authorization, then a status stream.
usage: server_interop_client.py PY_DIR PORT TOKEN_PATH MARKER_DIR
Writes MARKER_DIR/first after the first stream item and MARKER_DIR/second after the next one;
prints "ok" or exits with the first mismatch."""
import os
import sys

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
import agent_pb2 as pb  # noqa: E402

port, token_path, markers = sys.argv[2], sys.argv[3], sys.argv[4]
channel = grpc.insecure_channel("127.0.0.1:%s" % port)
grpc.channel_ready_future(channel).result(timeout=30)
get = channel.unary_unary("/tavrine.agent.v1.AgentService/GetStatus",
                          request_serializer=pb.GetStatusRequest.SerializeToString,
                          response_deserializer=pb.GetStatusResponse.FromString)
watch = channel.unary_stream("/tavrine.agent.v1.AgentService/WatchStatus",
                             request_serializer=pb.GetStatusRequest.SerializeToString,
                             response_deserializer=pb.GetStatusResponse.FromString)


def check(cond, what):
    if not cond:
        sys.exit("mismatch: " + what)


def refused(metadata):
    try:
        get(pb.GetStatusRequest(), metadata=metadata, timeout=30)
    except grpc.RpcError as e:
        return e.code(), e.details()
    return grpc.StatusCode.OK, ""


with open(token_path) as f:
    token = f.read()
check(len(token) == 48, "token length %d" % len(token))
UNAUTH = grpc.StatusCode.UNAUTHENTICATED
cases = [
    ((), (UNAUTH, "bearer token missing")),
    ((("authorization", "Basic " + token),), (UNAUTH, "token wrong")),
    ((("authorization", "Bearer" + token),), (UNAUTH, "bearer token missing")),
    ((("authorization", "Bearer " + token[:-1]),), (UNAUTH, "token wrong")),
    ((("authorization", "Bearer " + token[:-1] + ("0" if token[-1] != "0" else "1")),), (UNAUTH, "token wrong")),
    ((("authorization", "bearer " + token),), (grpc.StatusCode.OK, "")),
]
for metadata, want in cases:
    got = refused(metadata)
    check(got == want, "%r: %r" % (metadata, got))

ok = get(pb.GetStatusRequest(), metadata=(("authorization", "Bearer " + token),), timeout=30)
check(ok.agent_status == pb.AGENT_RUN_STATE_DISCONNECTED, "config status")
check(ok.opts.id.secret_key == "", "secret key sent")

# A rewritten file takes effect with the next request; a deleted one refuses every request.
with open(token_path, "w") as f:
    f.write("ab" * 24 + "\n")
check(refused((("authorization", "Bearer " + token),)) == (UNAUTH, "token wrong"), "old token")
check(refused((("authorization", "Bearer " + "ab" * 24),)) == (grpc.StatusCode.OK, ""), "new token")
os.remove(token_path)
check(refused((("authorization", "Bearer " + token),)) == (grpc.StatusCode.INTERNAL, "token file not found"),
      "deleted token file")
with open(token_path, "w") as f:
    f.write(token)

stream = watch(pb.GetStatusRequest(), metadata=(("authorization", "Bearer " + token),), timeout=120)
first = next(stream)
check(not first.dns_disabled, "first item")
open(os.path.join(markers, "first"), "w").close()
second = next(stream)
check(second.dns_disabled, "second item after the change")
open(os.path.join(markers, "second"), "w").close()
rest = list(stream)  # ends when the service stops, with no error status
check(rest == [], "items after the change: %d" % len(rest))
print("ok")
