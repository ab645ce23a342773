#!/usr/bin/python3
"""A python3-grpcio controller that decodes the agent's session messages and describes them.
usage: fake_controller.py PY_DIR; prints the port, then one line per message received,
serves until stdin closes."""
import sys
from concurrent import futures

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
import controller_pb2 as pb  # noqa: E402


def describe(m):
    kind = m.WhichOneof("msg")
    if kind == "hello":
        h = m.hello
        return "hello version=%s built_at=%s os=%s arch=%s os_version=%s" % (
            h.build.version, h.build.built_at, h.os, h.arch, h.os_version)
    if kind != "state":
        return "empty"
    s = m.state
    flags = ";".join("%s:%d,%d,%d,%d" % (k, v.first, v.value, v.second, v.third)
                     for k, v in sorted(s.flags.items()))
    nets = ";".join("%s:%d,%d,%d" % (k, v.counter_a, v.counter_b, v.flag)
                    for k, v in sorted(s.networks.items()))
    issues = ";".join("%d|%s|%s" % (i.kind, ",".join(r.WhichOneof("ref") + "=" + getattr(r, r.WhichOneof("ref"), "")
                                                   if r.WhichOneof("ref") != "marker" else "marker"
                                                   for r in i.refs), ",".join(i.args))
                      for i in s.issues.entries)
    present = ",".join(f.name for f, _ in s.ListFields())
    return "state full=%d fields=%s flags=[%s] networks=[%s] issues=[%s] addresses=[%s]" % (
        s.full, present, flags, nets, issues, ",".join(s.local_addresses.addresses))


def session(requests, ctx):
    for m in requests:
        print(describe(m), flush=True)
        yield pb.ControllerMessage(server_hello=pb.ServerHello())


handlers = {
    "Session": grpc.stream_stream_rpc_method_handler(
        session, request_deserializer=pb.AgentMessage.FromString,
        response_serializer=pb.ControllerMessage.SerializeToString),
}
server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler("tavrine.controller.v1.ControllerService", handlers),))
port = server.add_insecure_port("127.0.0.1:0")
server.start()
print(port, flush=True)
sys.stdin.read()
server.stop(0)
