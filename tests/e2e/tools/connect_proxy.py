#!/usr/bin/env python3
"""An HTTPS proxy as an office has one: CONNECT tunnels only. Usage: connect_proxy.py ADDR PORT LOG.
Each tunnel asked for is appended to LOG as "CLIENT_ADDR CONNECT HOST:PORT" before it opens."""
import select
import socket
import socketserver
import sys
import threading

addr, port, log_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
log_lock = threading.Lock()


class Tunnel(socketserver.BaseRequestHandler):
    def handle(self):
        client = self.request
        head = b""
        while b"\r\n\r\n" not in head:
            got = client.recv(4096)
            if not got:
                return
            head += got
        method, target, _ = head.split(b"\r\n", 1)[0].decode("latin-1").split(" ", 2)
        if method != "CONNECT":
            client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        with log_lock, open(log_path, "a") as log:
            log.write(f"{self.client_address[0]} CONNECT {target}\n")
        host, _, target_port = target.rpartition(":")
        try:
            upstream = socket.create_connection((host.strip("[]"), int(target_port)), timeout=10)
        except OSError:
            client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        rest = head.split(b"\r\n\r\n", 1)[1]
        if rest:
            upstream.sendall(rest)
        ends = {client: upstream, upstream: client}
        with upstream:
            while True:
                ready, _, _ = select.select(list(ends), [], [], 60)
                if not ready:
                    return
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    ends[s].sendall(data)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


Server((addr, port), Tunnel).serve_forever()
