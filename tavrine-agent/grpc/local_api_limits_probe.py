#!/usr/bin/python3
"""A python3-grpcio client against the agent's local API, with many idle connections open.
usage: local_api_limits_probe.py PY_DIR PORT TOKEN_FILE IDLE
Opens IDLE TCP connections to the port that never send a byte, then asks GetStatus with the
token through grpcio; prints "status answered in N ms" or why not. Bounded: every wait has a
time-out and the idle sockets are closed at the end."""
import socket
import sys
import time

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
import agent_pb2  # noqa: E402

port, token_file, idle = int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
with open(token_file) as f:
    token = f.read().strip()

held = []
for _ in range(idle):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(5)
    try:
        s.connect(("127.0.0.1", port))
    except OSError as e:
        # The backlog is full: the agent has not accepted the others yet. Those held still count.
        print("connect stopped after %d: %s" % (len(held), e))
        s.close()
        break
    held.append(s)
print("holding %d idle connections" % len(held))

channel = grpc.insecure_channel("127.0.0.1:%d" % port)
get_status = channel.unary_unary("/tavrine.agent.v1.AgentService/GetStatus",
                                 request_serializer=agent_pb2.GetStatusRequest.SerializeToString,
                                 response_deserializer=agent_pb2.GetStatusResponse.FromString)
start = time.monotonic()
try:
    reply = get_status(agent_pb2.GetStatusRequest(), timeout=10,
                       metadata=(("authorization", "Bearer " + token),))
    print("status answered in %d ms (config %s)" % ((time.monotonic() - start) * 1000,
                                                    reply.config_path))
except grpc.RpcError as e:
    print("status failed: %s %s" % (e.code(), e.details()))
for s in held:
    s.close()
