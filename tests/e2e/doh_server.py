#!/usr/bin/env python3
"""A small DNS-over-HTTPS server for the scenarios: POST /dns-query with an application/dns-message
body. It answers A queries for the names given as NAME=ADDRESS, and every other query with NOERROR
and no answer. Each query is printed as "query NAME TYPE" once it is answered; "listening on" is
printed once it listens."""
import argparse
import socketserver
import ssl
import struct
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def parse_question(msg):
    pos, labels = 12, []
    while True:
        n = msg[pos]
        pos += 1
        if n == 0:
            break
        labels.append(msg[pos:pos + n].decode("ascii", "replace"))
        pos += n
    qtype, qclass = struct.unpack("!HH", msg[pos:pos + 4])
    return ".".join(labels).lower(), qtype, msg[12:pos + 4]


def answer(msg, names):
    ident = msg[:2]
    name, qtype, question = parse_question(msg)
    records = b""
    count = 0
    if qtype == 1 and name in names:
        addr = bytes(int(o) for o in names[name].split("."))
        records = struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + addr
        count = 1
    header = ident + struct.pack("!HHHHH", 0x8180, 1, count, 0, 0)
    return name, qtype, header + question + records


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", required=True)
    ap.add_argument("--port", type=int, default=443)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("names", nargs="*")
    args = ap.parse_args()
    names = dict(n.lower().split("=", 1) for n in args.names)

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            if self.path != "/dns-query" or self.headers.get("Content-Type") != "application/dns-message":
                self.send_response(415)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            name, qtype, reply = answer(body, names)
            self.send_response(200)
            self.send_header("Content-Type", "application/dns-message")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)
            print("query %s %d" % (name, qtype), flush=True)

    class Server(ThreadingHTTPServer):
        # The base class looks its own address up in DNS, which a namespace without one waits on.
        def server_bind(self):
            socketserver.TCPServer.server_bind(self)
            self.server_name, self.server_port = self.server_address[:2]

    server = Server((args.listen, args.port), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    ctx.set_alpn_protocols(["http/1.1"])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("listening on %s:%d" % (args.listen, args.port), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
