#!/usr/bin/env python3
"""A stand-in of the support bundle service for the end-to-end scenarios, over HTTPS.

Over plain HTTP without --cert (the unit tests). GET /v1/upload-url answers {"id": ..., "url": ...} to the bearer token in the file --token-file
(401 with a body of "  bad token\\n" to any other); PUT /put/<id> takes the zip and appends
"<id> <sha256> <length>" to --record, and records nothing of a body cut short. Serves until
killed.
"""
import argparse
import hashlib
import http.server
import json
import socketserver
import ssl
import threading


def main():
    p = argparse.ArgumentParser()
    for name in ("--bind", "--token-file", "--record"):
        p.add_argument(name, required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--port", type=int, default=0)
    # Another answer to the GET: "nourl" leaves out the url, "status:N" answers N, "hang" none.
    p.add_argument("--get-answer", default="")
    # The PUT's answer comes this many seconds after its body; a negative number: never.
    p.add_argument("--put-delay", type=float, default=0)
    a = p.parse_args()
    counter = [0]

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def answer(self, code, body, content_type="text/plain"):
            data = body.encode()
            self.send_response(code)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if self.path != "/v1/upload-url":
                return self.answer(404, "no such path\n")
            with open(a.token_file) as f:
                expected = "Bearer " + f.read().strip()
            if self.headers.get("Authorization") != expected:
                return self.answer(401, "  bad token\n")
            counter[0] += 1
            bundle_id = "e2e-bundle-%d" % counter[0]
            if a.get_answer == "hang":
                threading.Event().wait()
            if a.get_answer.startswith("status:"):
                return self.answer(int(a.get_answer[7:]), "")
            scheme = "https" if a.cert else "http"
            url = "%s://%s:%d/put/%s" % (scheme, a.bind, server.server_address[1], bundle_id)
            if a.get_answer == "nourl":
                return self.answer(200, json.dumps({"id": bundle_id}), "application/json")
            self.answer(200, json.dumps({"id": bundle_id, "url": url, "expires": 60}),
                        "application/json")

        def do_PUT(self):
            if not self.path.startswith("/put/") or "Authorization" in self.headers:
                return self.answer(400, "unexpected upload\n")
            length = int(self.headers.get("Content-Length", "0"))
            digest = hashlib.sha256()
            left = length
            while left > 0:
                chunk = self.rfile.read(min(left, 65536))
                if not chunk:
                    break
                digest.update(chunk)
                left -= len(chunk)
            if left:
                print("upload %s cut short after %d bytes" % (self.path[5:], length - left), flush=True)
                self.close_connection = True
                return
            if a.put_delay < 0:
                threading.Event().wait()
            threading.Event().wait(a.put_delay)
            with open(a.record, "a") as f:
                f.write("%s %s %d\n" % (self.path[5:], digest.hexdigest(), length - left))
            self.answer(200, "stored\n")

        def log_message(self, fmt, *args):
            print(fmt % args, flush=True)

    server = socketserver.ThreadingTCPServer((a.bind, a.port), Handler)
    if a.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(a.cert, a.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("listening on %s:%d" % (a.bind, server.server_address[1]), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
