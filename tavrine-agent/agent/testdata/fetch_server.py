#!/usr/bin/env python3
"""Definition server for the fetcher's tests: two loopback ports (A and B), printed as
"PORTS A B" once both listen. Every request's headers are appended to the log file given as the
first argument, one JSON object per line, with the port that took it.

Paths: /def (the definition in argv[2]), /redirect/N (N redirects, the last to /def), /status/N, /latin1 (a
definition in ISO-8859-1 that declares its charset), /cross (a redirect to port B's /def), /stall
(the head and part of the definition, then nothing for 3 s), /silent (no answer for 3 s), /big/N
(N bytes of a comment)."""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

log_path, definition_path = sys.argv[1], sys.argv[2]
log_lock = threading.Lock()
ports = {}


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        port = self.server.server_address[1]
        with log_lock, open(log_path, "a") as log:
            log.write(json.dumps({"port": port, "path": self.path,
                                  "headers": {k.lower(): v for k, v in self.headers.items()}}) + "\n")
        definition = open(definition_path, "rb").read()
        parts = self.path.strip("/").split("/")
        if parts[0] == "def":
            self.reply(200, definition, [("Content-Type", "text/plain")])
        elif parts[0] == "redirect":
            n = int(parts[1])
            target = "/def" if n <= 1 else f"/redirect/{n - 1}"
            self.reply(302, b"", [("Location", target)])
        elif parts[0] == "status":
            self.reply(int(parts[1]), b"network = this body is never read")
        elif parts[0] == "latin1":
            text = definition.decode() + 'name = "caf\u00e9"\n'
            self.reply(200, text.encode("iso-8859-1"),
                       [("Content-Type", "text/plain; charset=ISO-8859-1")])
        elif parts[0] == "stall":
            self.send_response(200)
            self.send_header("Content-Length", str(len(definition)))
            self.end_headers()
            self.wfile.write(definition[:10])
            self.wfile.flush()
            time.sleep(3)
        elif parts[0] == "big":
            self.reply(200, b"#" * int(parts[1]))
        elif parts[0] == "silent":
            time.sleep(3)
        elif parts[0] == "cross":
            self.reply(302, b"", [("Location", f"http://127.0.0.1:{ports['b']}/def")])
        else:
            self.reply(404)


servers = [ThreadingHTTPServer(("127.0.0.1", 0), Handler) for _ in range(2)]
ports["a"], ports["b"] = (s.server_address[1] for s in servers)
for s in servers:
    threading.Thread(target=s.serve_forever, daemon=True).start()
print(f"PORTS {ports['a']} {ports['b']}", flush=True)
sys.stdin.read()  # until the test closes our standard input
