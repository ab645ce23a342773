#!/usr/bin/python3
"""Drives the account and controller-network calls of a running agent with python3-grpcio.
usage: account_interop_client.py PY_DIR TOKEN_PATH CONTROLLER_URL PHASE [ARG...]
PHASE is "logged-out" (the node has no shared secret), "logged-in ACCOUNT NETWORK_ID" (it is
logged in as ACCOUNT and a member of NETWORK_ID), "join-key KEY NETWORK_ID NAME" (KEY joins
NETWORK_ID, named NAME) or "round-trip KEY NETWORK_ID NAME ACCOUNT" (a logged-out node logs in as
ACCOUNT, the client approving its code in the test provider, joins with KEY, leaves and logs
out). Prints "ok" or exits with the first mismatch."""
import json
import ssl
import sys
import urllib.request

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
import agent_pb2 as pb  # noqa: E402

token_path, controller, phase, rest = sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
channel = grpc.insecure_channel("127.0.0.1:22527")
grpc.channel_ready_future(channel).result(timeout=30)
with open(token_path) as f:
    auth = (("authorization", "Bearer " + f.read().strip()),)
wrong = (("authorization", "Bearer " + "0" * 48),)


def check(got, want, what):
    if got != want:
        sys.exit("mismatch: %s: %r, wanted %r" % (what, got, want))


def unary(method, request, reply, metadata=auth):
    rpc = channel.unary_unary("/tavrine.agent.v1.AgentService/" + method,
                              request_serializer=type(request).SerializeToString,
                              response_deserializer=reply.FromString)
    return rpc(request, metadata=metadata, timeout=60)


def login(request, metadata=auth):
    rpc = channel.unary_stream("/tavrine.agent.v1.AgentService/Login",
                               request_serializer=pb.LoginRequest.SerializeToString,
                               response_deserializer=pb.LoginEvent.FromString)
    return list(rpc(request, metadata=metadata, timeout=60))


def status_of(call):
    try:
        call()
    except grpc.RpcError as e:
        return e.code(), e.details()
    return None


def hook(path, body):
    ctx = ssl.create_default_context()
    req = urllib.request.Request(controller + path, json.dumps(body).encode(),
                                 {"Content-Type": "application/json"})
    urllib.request.urlopen(req, context=ctx, timeout=10).read()


def fault(**switches):
    hook("/test/faults", switches)


def failed_login(events, what):
    check(len(events), 1, what + ": number of events")
    check(events[0].WhichOneof("event"), "failed", what + ": event")
    return events[0].failed.message


def leave(url):
    r = unary("LeaveNetwork", pb.LeaveNetworkRequest(network_url=url), pb.LeaveNetworkResponse)
    return r.success, r.message


def join(*keys):
    r = unary("JoinNetworks", pb.JoinNetworksRequest(join_keys=list(keys)),
              pb.JoinNetworksResponse)
    return r.success, [(n.id, n.name) for n in r.joined_networks], r.message


hmac_login = "Error: Leave requires HMAC authentication. Log in first with: tavrine login"
expected = " Expected format: controller://{uuid}"

# Every call is refused without the right token, before its handler runs.
refused = (grpc.StatusCode.UNAUTHENTICATED, "token wrong")
check(status_of(lambda: login(pb.LoginRequest(), wrong)), refused, "login, wrong token")
check(status_of(lambda: unary("Logout", pb.LogoutRequest(), pb.LogoutResponse, wrong)), refused,
      "logout, wrong token")
check(status_of(lambda: unary("JoinNetworks", pb.JoinNetworksRequest(join_keys=["tavrine_jk_AA"]),
                              pb.JoinNetworksResponse, wrong)), refused, "join, wrong token")
check(status_of(lambda: unary("LeaveNetwork", pb.LeaveNetworkRequest(network_url="controller://a"),
                              pb.LeaveNetworkResponse, wrong)), refused, "leave, wrong token")

# A network URL that names no network is the caller's error.
for url, text in [("https://abc", "Network URL must use scheme 'controller'."),
                  ("", "Invalid network URL."), ("plain words", "Invalid network URL."),
                  ("controller:abc", "Network URL must contain a network ID (UUID)."),
                  ("controller:/a/b", "Network URL must contain a network ID (UUID).")]:
    check(status_of(lambda: leave(url)), (grpc.StatusCode.INVALID_ARGUMENT, text + expected),
          "leave " + repr(url))

# Login targets are checked before anything changes.
check(failed_login(login(pb.LoginRequest(auth_url="https://issuer.example")), "half a target"),
      "auth-url and auth-client-id must be provided together", "login with an issuer alone")
check(failed_login(login(pb.LoginRequest(controller_url="ftp://c.example")), "ftp controller"),
      "controller must use http or https", "login with an ftp controller")

if phase == "logged-out":
    check(leave("controller://3f9a"), (False, hmac_login), "leave without a secret")
elif phase == "logged-in":
    account, network_id = rest
    check(failed_login(login(pb.LoginRequest()), "second login"),
          "Already logged in as " + account, "login when logged in")
    check(leave("controller://not-a-member"), (False, "Error: not a member of that network"),
          "leave of a network the node is not in")
    fault(rest_status=500)
    check(leave("controller://" + network_id), (False, "Failed to leave network: fault switch"),
          "leave refused with 500")
    check(join("tavrine_jk_AAAA"), (False, [], "Failed to join: fault switch"),
          "join refused with 500")
    fault(rest_status=403)
    check(leave("controller://" + network_id), (False, hmac_login), "leave refused with 403")
    check(join("tavrine_jk_AAAA"), (False, [], "Error: fault switch"), "join refused with 403")
    r = unary("Logout", pb.LogoutRequest(force=False), pb.LogoutResponse)
    check((r.success, r.controller_delete_failed, r.message),
          (False, True, "The controller did not remove this device: fault switch"),
          "logout the controller refuses")
    fault()
    check(join("tavrine_jk_AAAA"), (True, [], ""), "join with a key the controller does not know")
elif phase == "join-key":
    key, network_id, name = rest
    check(join(key, "tavrine_jk_AAAA"), (True, [(network_id, name)], ""), "join with a key")
elif phase == "round-trip":
    key, network_id, name, account = rest
    rpc = channel.unary_stream("/tavrine.agent.v1.AgentService/Login",
                               request_serializer=pb.LoginRequest.SerializeToString,
                               response_deserializer=pb.LoginEvent.FromString)
    events = rpc(pb.LoginRequest(), metadata=auth, timeout=60)
    first = next(events)
    check(first.WhichOneof("event"), "pending", "first login event")
    check(bool(first.pending.user_code and first.pending.verification_url), True,
          "a pending login names its code and URL")
    hook("/test/device", {"user_code": first.pending.user_code, "action": "approve",
                          "email": account})
    rest_of = list(events)
    check([e.WhichOneof("event") for e in rest_of], ["succeeded"], "login events after approval")
    check(rest_of[0].succeeded.email, account, "the account logged in")
    check(bool(rest_of[0].succeeded.access_token), True, "an access token")
    check(join(key), (True, [(network_id, name)], ""), "join once logged in")
    check(leave("controller://" + network_id), (True, ""), "leave of the joined network")
    r = unary("Logout", pb.LogoutRequest(force=False), pb.LogoutResponse)
    check((r.success, r.controller_delete_failed, r.message), (True, False, ""), "logout")
    check(leave("controller://" + network_id), (False, hmac_login), "leave after the logout")
else:
    sys.exit("unknown phase " + phase)
print("ok")
