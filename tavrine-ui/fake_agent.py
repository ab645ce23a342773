#!/usr/bin/python3
"""A python3-grpcio stand-in of the agent's local API for the tray's call tests.

usage: fake_agent.py PY_DIR SCRIPT.json CALLS.jsonl; prints the port, serves until stdin closes.
The script names, per method, the answers of its successive calls (the last one repeats):
  {"success": true, "message": "..."}   a reply (CheckUpdate may add "latest_version")
  {"code": 14, "details": "..."}        the call fails with that status
  {"status": "FILE"}                    GetStatus: the reply's bytes from FILE
  {"items": ["FILE", ...], "end": {"code": 14}}  WatchStatus: items, then the end (OK without)
  {"events": [{"pending": {...}}, {"succeeded": {...}}]}  Login
Every call is appended to CALLS.jsonl with its method, request and "authorization" metadata.
Methods the script does not name answer UNIMPLEMENTED."""
import json
import sys
import threading
from concurrent import futures

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
from google.protobuf import json_format  # noqa: E402
import agent_pb2 as pb  # noqa: E402

script = json.load(open(sys.argv[2]))
CODES = {c.value[0]: c for c in grpc.StatusCode}
calls_path = sys.argv[3]
lock = threading.Lock()
counts = {}

REQUESTS = {
    "GetStatus": pb.GetStatusRequest, "WatchStatus": pb.GetStatusRequest,
    "Login": pb.LoginRequest, "Logout": pb.LogoutRequest, "StartAgent": pb.StartAgentRequest,
    "SetUiSettings": pb.SetUiSettingsRequest, "EnableNetwork": pb.EnableNetworkRequest,
    "DisableNetwork": pb.DisableNetworkRequest, "AddNetwork": pb.AddNetworkRequest,
    "RemoveNetwork": pb.RemoveNetworkRequest, "CheckUpdate": pb.CheckUpdateRequest,
    "StartUpdate": pb.StartUpdateRequest,
}


def answer_for(method, request, ctx):
    md = dict(ctx.invocation_metadata())
    with lock:
        n = counts.get(method, 0)
        counts[method] = n + 1
        with open(calls_path, "a") as f:
            f.write(json.dumps({"method": method, "authorization": md.get("authorization", ""),
                                "ui_version": md.get("tavrine-ui-version", ""),
                                "request": json_format.MessageToDict(
                                    request, preserving_proto_field_name=True)}) + "\n")
    answers = script.get(method)
    if not answers:
        ctx.abort(grpc.StatusCode.UNIMPLEMENTED, "not in the script")
    a = answers[min(n, len(answers) - 1)]
    if "code" in a:
        ctx.abort(CODES[a["code"]], a.get("details", ""))
    return a


def status_reply(path):
    return pb.GetStatusResponse.FromString(open(path, "rb").read())


def unary(method):
    def handle(request, ctx):
        a = answer_for(method, request, ctx)
        if method == "GetStatus":
            return status_reply(a["status"])
        reply = getattr(pb, method + "Response")(success=a["success"], message=a.get("message", ""))
        if "latest_version" in a:
            reply.latest_version = a["latest_version"]
        return reply
    return handle


def watch(request, ctx):
    a = answer_for("WatchStatus", request, ctx)
    for item in a.get("items", []):
        yield status_reply(item)
    end = a.get("end")
    if end:
        ctx.abort(CODES[end["code"]], end.get("details", ""))


def login(request, ctx):
    a = answer_for("Login", request, ctx)
    for e in a["events"]:
        ev = pb.LoginEvent()
        if "pending" in e:
            ev.pending.CopyFrom(pb.LoginPending(**e["pending"]))
        elif "failed" in e:
            ev.failed.CopyFrom(pb.LoginFailed(**e["failed"]))
        else:
            ev.succeeded.CopyFrom(pb.LoginSucceeded(**e["succeeded"]))
        yield ev


handlers = {}
for method, req in REQUESTS.items():
    resp = pb.GetStatusResponse if method in ("GetStatus", "WatchStatus") else (
        pb.LoginEvent if method == "Login" else getattr(pb, method + "Response"))
    if method == "WatchStatus":
        h = grpc.unary_stream_rpc_method_handler(watch, req.FromString, resp.SerializeToString)
    elif method == "Login":
        h = grpc.unary_stream_rpc_method_handler(login, req.FromString, resp.SerializeToString)
    else:
        h = grpc.unary_unary_rpc_method_handler(unary(method), req.FromString, resp.SerializeToString)
    handlers[method] = h

server = grpc.server(futures.ThreadPoolExecutor(max_workers=8))
server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(
    "tavrine.agent.v1.AgentService", handlers),))
port = server.add_insecure_port("127.0.0.1:0")
server.start()
print(port, flush=True)
sys.stdin.read()
server.stop(0)
