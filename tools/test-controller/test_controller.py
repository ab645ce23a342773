#!/usr/bin/python3
"""A controller for tests and the demo: the REST endpoints the agent calls, the session stream,
and an OpenID Connect provider with the device authorization grant. It checks every HMAC-Auth
value and challenge signature itself (Python's hmac and the cryptography package), apart from the
agent's own code.

usage: test_controller.py --port P --state DIR [--grpc-port G] [--bind ADDR]
                          [--cert PEM --key PEM] [--proto-py DIR] [--node PK[:SECRET]]...

Prints "listening on http(s)://ADDR:P grpc ADDR:G" once both listen; stops on SIGTERM. The
state folder keeps nodes.json (linked nodes and their shared secrets) and networks.json.

Test hooks (JSON bodies, answers JSON):
  POST /test/nodes      {"public_key", "shared_secret"?}     register a node -> {"shared_secret"}
  POST /test/networks   {"id", "toml", "members": [pk...], "name"?, "join_key"?}
                                                             put a network; pushed to sessions;
                                                             a join key adds its joiner
  POST /test/faults     {"rest_status"?, "grpc_status"?, "end_stream_after"?, "stall"?,
                         "skew"?, "slow_down"?, "rest_delay"?, "refuse_join"?}
                                                             fault switches (absent: off);
                                                             refuse_join: the join by key
                                                             answers 403 with that error text
  POST /test/device     {"user_code", "action": "approve"|"deny"|"expire", "email"?}
  GET  /test/sessions   the sessions seen: node, hello, message counts, whether open
  POST /test/update-offer {"target"?: ARTIFACT, "installable"?: [ARTIFACT...]}, an ARTIFACT
                        being {"version", "url", "built_at"?, "sha256"?, "build"?: false}
                                                             the update offer: in every server
                                                             hello, and sent to open sessions
"""
import argparse
import base64
import hashlib
import hmac
import json
import os
import secrets
import signal
import ssl
import sys
import threading
import time
import urllib.parse
from concurrent import futures
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--grpc-port", type=int, default=0)
parser.add_argument("--state", required=True)
parser.add_argument("--bind", default="127.0.0.1")
parser.add_argument("--cert")
parser.add_argument("--key")
parser.add_argument("--proto-py", default=os.environ.get("TAVRINE_PROTO_PY", ""))
parser.add_argument("--node", action="append", default=[])
args = parser.parse_args()
if args.proto_py:
    sys.path.insert(0, args.proto_py)

import grpc  # noqa: E402
import controller_pb2 as pb  # noqa: E402
from cryptography.exceptions import InvalidSignature  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ed25519, padding, rsa  # noqa: E402

os.makedirs(args.state, exist_ok=True)
lock = threading.Condition()
scheme = "https" if args.cert else "http"
issuer = ""  # set once the REST port is bound
challenge_key = secrets.token_bytes(32)
rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
CLIENT_ID = "tavrine-agent"
MAX_SESSIONS = 256


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def b64url_decode(text: str) -> bytes:
    if "=" in text or "+" in text or "/" in text:
        raise ValueError("not unpadded URL-safe base64")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def load(name, default):
    try:
        with open(os.path.join(args.state, name)) as f:
            return json.load(f)
    except FileNotFoundError:
        return default


def save(name, value):
    path = os.path.join(args.state, name)
    with open(path + ".tmp", "w") as f:
        json.dump(value, f, indent=1)
    os.replace(path + ".tmp", path)


nodes = load("nodes.json", {})        # pk -> {"shared_secret", "email"}
networks = load("networks.json", {})  # id -> {"toml", "members"}
faults = {}
update_offer = [None, 0]  # the offer (a hook body) and a counter bumped at each change
devices = {}    # device_code -> {"user_code", "state", "email", "expires", "interval", "last"}
tokens = {}     # access token -> email
sessions = []   # dicts, one per stream
version = [0]   # bumped whenever networks change


for entry in args.node:
    pk, _, secret = entry.partition(":")
    nodes[pk] = {"shared_secret": secret or b64url(secrets.token_bytes(32)), "email": None}
save("nodes.json", nodes)


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


def check_hmac(pk: str, value: str, body: bytes) -> str:
    """'' when the HMAC-Auth value is right for the node, else why not."""
    node = nodes.get(pk)
    if node is None:
        return "unknown node"
    if not value.startswith("HMAC-Auth "):
        return "not HMAC-Auth"
    stamp, _, rest = value[len("HMAC-Auth "):].partition(":")
    if not rest.startswith("sha256:32:hmac:"):
        return "bad scheme"
    try:
        seconds = int(stamp)
    except ValueError:
        return "bad time"
    if abs(time.time() - seconds) > 300:
        return "stale"
    key = b64url_decode(node["shared_secret"])
    mac = hmac.new(key, stamp.encode() + hashlib.sha256(body).digest(), hashlib.sha256).digest()
    return "" if hmac.compare_digest(b64url(mac), rest[len("sha256:32:hmac:"):]) else "bad mac"


def challenge_hmac(payload: dict) -> str:
    return b64url(hmac.new(challenge_key, json.dumps(payload, sort_keys=True).encode(),
                           hashlib.sha256).digest())


def new_challenge(kind: str, pk: str, user_id=None) -> dict:
    now = int(time.time()) + int(faults.get("skew", 0))
    payload = {"type": kind, "public_key": pk, "nonce": secrets.token_hex(8)}
    if user_id is not None:
        payload["user_id"] = user_id
    payload["iat"] = now
    payload["exp"] = now + 300
    return {"challenge": payload, "hmac": challenge_hmac(payload)}


def check_signed(body: dict, kind: str, pk: str) -> str:
    c = body.get("challenge", {})
    if body.get("hmac") != challenge_hmac(c):
        return "challenge not issued here"
    if c.get("type") != kind or c.get("public_key") != pk:
        return "challenge for another node or purpose"
    if c.get("exp", 0) < time.time() + int(faults.get("skew", 0)) - 5:
        return "challenge expired"
    label = body.get("label")
    fields = [c["type"], c["public_key"], c["nonce"]]
    if "user_id" in c:
        fields.append(c["user_id"])
    fields += [str(c["iat"]), str(c["exp"]), body["hmac"], label or ""]
    sig = body.get("signature", {})
    if sig.get("alg") != "Ed25519":
        return "not Ed25519"
    try:
        key = ed25519.Ed25519PublicKey.from_public_bytes(bytes.fromhex(pk))
        key.verify(b64url_decode(sig.get("value", "")), "".join(fields).encode())
    except (InvalidSignature, ValueError):
        return "bad signature"
    return ""


def id_token(email: str) -> str:
    header = {"alg": "RS256", "typ": "JWT", "kid": "k1"}
    now = int(time.time())
    claims = {"iss": issuer, "aud": CLIENT_ID, "sub": email, "email": email, "iat": now,
              "exp": now + 600}
    signing_input = b64url(json.dumps(header).encode()) + "." + b64url(json.dumps(claims).encode())
    sig = rsa_key.sign(signing_input.encode(), padding.PKCS1v15(), hashes.SHA256())
    return signing_input + "." + b64url(sig)


def jwks() -> dict:
    n = rsa_key.public_key().public_numbers()
    def be(i):
        return i.to_bytes((i.bit_length() + 7) // 8, "big")
    return {"keys": [{"kty": "RSA", "kid": "k1", "alg": "RS256", "use": "sig",
                      "n": b64url(be(n.n)), "e": b64url(be(n.e))}]}


def multi_network_toml(pk: str) -> str:
    if not any(pk in net["members"] for net in networks.values()):
        return "network = []\n"
    out = ""
    for net_id, net in sorted(networks.items()):
        if pk not in net["members"]:
            continue
        out += f'[[network]]\nid = "{net_id}"\n'
        for line in net["toml"].splitlines():
            s = line.strip()
            if s.startswith("[[") and s.endswith("]]"):
                line = "[[network." + s[2:-2].strip() + "]]"
            elif s.startswith("[") and s.endswith("]"):
                line = "[network." + s[1:-1].strip() + "]"
            out += line + "\n"
    return out


class Rest(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *a):
        log("rest:", fmt % a)

    def reply(self, status, value=None, form=False):
        body = b"" if value is None else json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def body(self) -> bytes:
        n = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(n) if n else b""

    def bearer_email(self):
        auth = self.headers.get("Authorization", "")
        return tokens.get(auth[len("Bearer "):]) if auth.startswith("Bearer ") else None

    def route(self, method):
        url = urllib.parse.urlsplit(self.path)
        path, query = url.path, urllib.parse.parse_qs(url.query)
        raw = self.body()
        pk = self.headers.get("tavrine-pk", "")
        if not path.startswith("/test/") and faults.get("rest_delay"):
            time.sleep(float(faults["rest_delay"]))
        with lock:
            if path.startswith("/test/"):
                return self.test_hook(method, path, raw)
            if path.startswith("/oidc/") or path == "/.well-known/openid-configuration":
                return self.oidc(method, path, raw)
            if "rest_status" in faults:
                return self.reply(int(faults["rest_status"]), {"error": "fault switch"})
            if method == "GET" and path == "/users/me/node/auth-challenge":
                email = self.bearer_email()
                if email is None:
                    return self.reply(401, {"error": "not signed in"})
                return self.reply(200, new_challenge("node-link", pk, user_id=email))
            if method == "POST" and path == "/users/me/node/link":
                email = self.bearer_email()
                if email is None:
                    return self.reply(401, {"error": "not signed in"})
                why = check_signed(json.loads(raw or b"{}"), "node-link", pk)
                if why:
                    return self.reply(403, {"error": why})
                secret = b64url(secrets.token_bytes(32))
                nodes[pk] = {"shared_secret": secret, "email": email}
                save("nodes.json", nodes)
                lock.notify_all()
                return self.reply(201, {"shared_secret": secret})
            if method == "GET" and path == "/nodes/me/auth-challenge":
                kind = "device-delete" if query.get("type") == ["device-delete"] else "device-auth"
                return self.reply(200, new_challenge(kind, pk))
            if method == "DELETE" and path == "/nodes/me/unlink":
                why = check_signed(json.loads(raw or b"{}"), "device-delete", pk)
                if why:
                    return self.reply(403, {"error": why})
                if nodes.pop(pk, None) is None:
                    return self.reply(404, {"error": "no such node"})
                save("nodes.json", nodes)
                return self.reply(200, {})
            if method == "POST" and path == "/nodes/me/auth":
                why = check_signed(json.loads(raw or b"{}"), "device-auth", pk)
                if why:
                    return self.reply(403, {"error": why})
                secret = b64url(secrets.token_bytes(32))
                nodes[pk] = {"shared_secret": secret, "email": None}
                save("nodes.json", nodes)
                return self.reply(200, {"shared_secret": secret})
            if method == "POST" and path == "/nodes/me/networks/join-keys/join":
                why = check_hmac(pk, self.headers.get("Authorization", ""), raw)
                if why:
                    return self.reply(401, {"error": why})
                if faults.get("refuse_join"):
                    return self.reply(403, {"error": faults["refuse_join"]})
                keys = json.loads(raw or b"{}").get("join_keys", [])
                joined = []
                for net_id, net in sorted(networks.items()):
                    if net.get("join_key") in keys:
                        if pk not in net["members"]:
                            net["members"].append(pk)
                        joined.append({"id": net_id, "name": net.get("name", net_id)})
                if joined:
                    save("networks.json", networks)
                    version[0] += 1
                    lock.notify_all()
                return self.reply(200, {"joined_networks": joined})
            if method == "DELETE" and path.startswith("/nodes/me/networks/") and \
                    path.endswith("/leave"):
                why = check_hmac(pk, self.headers.get("Authorization", ""), raw)
                if why:
                    return self.reply(403, {"error": why})
                net = networks.get(path[len("/nodes/me/networks/"):-len("/leave")])
                if net is None or pk not in net["members"]:
                    return self.reply(404, {"error": "not a member of that network"})
                net["members"].remove(pk)
                save("networks.json", networks)
                version[0] += 1
                lock.notify_all()
                return self.reply(204)
            if method == "POST" and path == "/nodes/me/networks/join":
                why = check_hmac(pk, self.headers.get("Authorization", ""), raw)
                if why:
                    return self.reply(401, {"error": why})
                return self.reply(200, {"joined_networks": []})
            return self.reply(404, {"error": "no such endpoint"})

    def oidc(self, method, path, raw):
        form = urllib.parse.parse_qs(raw.decode())
        one = {k: v[0] for k, v in form.items()}
        if path == "/.well-known/openid-configuration":
            return self.reply(200, {
                "issuer": issuer, "jwks_uri": issuer + "/oidc/jwks",
                "token_endpoint": issuer + "/oidc/token",
                "device_authorization_endpoint": issuer + "/oidc/device",
                "userinfo_endpoint": issuer + "/oidc/userinfo",
                "response_types_supported": ["code"], "subject_types_supported": ["public"],
                "id_token_signing_alg_values_supported": ["RS256"]})
        if path == "/oidc/jwks":
            return self.reply(200, jwks())
        if path == "/oidc/device" and method == "POST":
            if one.get("client_id") != CLIENT_ID:
                return self.reply(400, {"error": "invalid_client"})
            code, user = secrets.token_urlsafe(16), secrets.token_hex(3).upper()
            devices[code] = {"user_code": user, "state": "pending", "email": None,
                             "expires": time.time() + int(faults.get("device_lifetime", 600)),
                             "interval": int(faults.get("interval", 1))}
            return self.reply(200, {"device_code": code, "user_code": user,
                                    "verification_uri": issuer + "/device",
                                    "verification_uri_complete": issuer + "/device?code=" + user,
                                    "expires_in": int(faults.get("device_lifetime", 600)),
                                    "interval": devices[code]["interval"]})
        if path == "/oidc/token" and method == "POST":
            d = devices.get(one.get("device_code", ""))
            if one.get("grant_type") != "urn:ietf:params:oauth:grant-type:device_code" or d is None:
                return self.reply(400, {"error": "invalid_grant"})
            if one.get("client_id") != CLIENT_ID:
                return self.reply(400, {"error": "invalid_client"})
            if time.time() > d["expires"] or d["state"] == "expired":
                return self.reply(400, {"error": "expired_token",
                                        "error_description": "the device code has expired"})
            if d["state"] == "denied":
                return self.reply(400, {"error": "access_denied",
                                        "error_description": "the user denied the request"})
            if d["state"] == "pending":
                if faults.get("slow_down", 0) > 0:
                    faults["slow_down"] -= 1
                    return self.reply(400, {"error": "slow_down"})
                return self.reply(400, {"error": "authorization_pending"})
            token = secrets.token_urlsafe(24)
            tokens[token] = d["email"]
            reply = {"access_token": token, "token_type": "Bearer", "expires_in": 600}
            if not faults.get("no_id_token"):
                reply["id_token"] = id_token(d["email"])
            del devices[one["device_code"]]
            return self.reply(200, reply)
        if path == "/oidc/userinfo":
            email = self.bearer_email()
            if email is None:
                return self.reply(401, {"error": "invalid_token"})
            return self.reply(200, {"sub": email, "email": email})
        return self.reply(404, {"error": "no such endpoint"})

    def test_hook(self, method, path, raw):
        body = json.loads(raw or b"{}")
        if path == "/test/nodes" and method == "POST":
            secret = body.get("shared_secret") or b64url(secrets.token_bytes(32))
            nodes[body["public_key"]] = {"shared_secret": secret, "email": None}
            save("nodes.json", nodes)
            return self.reply(200, {"shared_secret": secret})
        if path == "/test/networks" and method == "POST":
            networks[body["id"]] = {"toml": body["toml"], "members": body.get("members", []),
                                    "name": body.get("name", body["id"]),
                                    "join_key": body.get("join_key")}
            save("networks.json", networks)
            version[0] += 1
            lock.notify_all()
            return self.reply(200, {})
        if path == "/test/faults" and method == "POST":
            faults.clear()
            faults.update({k: v for k, v in body.items() if v is not None})
            lock.notify_all()
            return self.reply(200, faults)
        if path == "/test/device" and method == "POST":
            for d in devices.values():
                if d["user_code"] == body["user_code"]:
                    d["state"] = {"approve": "approved", "deny": "denied",
                                  "expire": "expired"}[body["action"]]
                    d["email"] = body.get("email", "user@example.test")
                    return self.reply(200, {})
            return self.reply(404, {"error": "no such user code"})
        if path == "/test/update-offer" and method == "POST":
            update_offer[0] = body
            update_offer[1] += 1
            lock.notify_all()
            return self.reply(200, {})
        if path == "/test/sessions" and method == "GET":
            return self.reply(200, [{k: v for k, v in s.items() if k != "context"}
                                    for s in sessions])
        return self.reply(404, {"error": "no such hook"})

    def do_GET(self):
        self.route("GET")

    def do_POST(self):
        self.route("POST")

    def do_DELETE(self):
        self.route("DELETE")


def offer_message(body):
    def artifact(a):
        out = pb.VersionArtifact(url=a.get("url", ""), sha256=a.get("sha256", ""))
        if a.get("build", True):
            out.build.CopyFrom(pb.BuildId(version=a.get("version", ""),
                                          built_at=a.get("built_at", "")))
        return out
    offer = pb.UpdateOffer(installable=[artifact(a) for a in body.get("installable", [])])
    if body.get("target"):
        offer.target.CopyFrom(artifact(body["target"]))
    return offer


def session_stream(requests, context):
    md = dict(context.invocation_metadata())
    pk = md.get("tavrine-pk", "")
    with lock:
        code = faults.get("grpc_status")
        if code:
            status = next(s for s in grpc.StatusCode if s.value[0] == int(code))
            context.abort(status, "fault switch")
        why = check_hmac(pk, md.get("authorization", ""), b"")
        if why:
            log("session: refused", pk, why)
            context.abort(grpc.StatusCode.UNAUTHENTICATED, why)
        record = {"node": pk, "hello": None, "reports": 0, "open": True}
        sessions.append(record)
        end_after = faults.get("end_stream_after")
        stall = faults.get("stall")

    def reader():
        # What arrives is only counted: no session waits for it, and waking every session at
        # each node's report (one every 10 s) grows with the square of the nodes.
        try:
            for m in requests:
                with lock:
                    if m.WhichOneof("msg") == "hello":
                        record["hello"] = {"version": m.hello.build.version, "os": m.hello.os}
                    elif m.WhichOneof("msg") == "state":
                        record["reports"] += 1
        except grpc.RpcError as e:
            # The agent went away: the stream is over all the same. grpc keeps the error on the
            # call's state, and its traceback holds frames that hold that state: a cycle that
            # kept each ended session's connection and descriptor until the collector of cycles
            # ran, which in a quiet controller is seldom.
            e.__traceback__ = None
        with lock:
            record["open"] = False
            lock.notify_all()

    threading.Thread(target=reader, daemon=True).start()
    started = time.time()
    try:
        if stall:
            while context.is_active() and record["open"]:
                time.sleep(0.2)
            return
        with lock:
            hello = pb.ServerHello()
            if update_offer[0] is not None:
                hello.offer.CopyFrom(offer_message(update_offer[0]))
            offered = update_offer[1]
        yield pb.ControllerMessage(server_hello=hello)
        sent = -1
        while context.is_active() and record["open"]:
            with lock:
                if version[0] != sent:
                    sent = version[0]
                    text = multi_network_toml(pk)
                else:
                    text = None
                offer = None
                if update_offer[1] != offered:
                    offered = update_offer[1]
                    offer = offer_message(update_offer[0])
            if offer is not None:
                yield pb.ControllerMessage(update_offer=offer)
            if text is not None:
                yield pb.ControllerMessage(config_update=pb.ConfigUpdate(config_toml=text,
                                                                         serial=sent))
            wait = 5.0  # every change a stream sends or ends on notifies; this is a backstop
            if end_after is not None:
                wait = float(end_after) - (time.time() - started)
                if wait <= 0:
                    return
            with lock:
                if version[0] == sent and update_offer[1] == offered and record["open"]:
                    lock.wait(min(wait, 5.0))
    finally:
        with lock:
            record["open"] = False


def main():
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
    global issuer
    rest = ThreadingHTTPServer((args.bind, args.port), Rest)
    rest.daemon_threads = True
    host = f"[{args.bind}]" if ":" in args.bind else args.bind
    issuer = f"{scheme}://{host}:{rest.server_address[1]}"
    if args.cert:
        rest.socket = ctx.wrap_socket(rest.socket, server_side=True)
    handlers = {"Session": grpc.stream_stream_rpc_method_handler(
        session_stream, request_deserializer=pb.AgentMessage.FromString,
        response_serializer=pb.ControllerMessage.SerializeToString)}
    # Each open session holds a worker for its whole life: room for the largest mesh the
    # benchmark builds (250 nodes), and a refusal, which the agent retries, past that.
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=MAX_SESSIONS),
                         maximum_concurrent_rpcs=MAX_SESSIONS)
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(
        "tavrine.controller.v1.ControllerService", handlers),))
    target = f"{args.bind}:{args.grpc_port}"
    if args.cert:
        creds = grpc.ssl_server_credentials([(open(args.key, "rb").read(),
                                              open(args.cert, "rb").read())])
        grpc_port = server.add_secure_port(target, creds)
    else:
        grpc_port = server.add_insecure_port(target)
    server.start()
    threading.Thread(target=rest.serve_forever, daemon=True).start()
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    print(f"listening on {issuer} grpc {args.bind}:{grpc_port}", flush=True)
    stop.wait()
    server.stop(0.5)
    rest.shutdown()


main()
