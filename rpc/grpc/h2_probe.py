#!/usr/bin/python3
"""Raw HTTP/2 cases against our gRPC server, on python3-h2. usage: h2_probe.py PORT
Prints one JSON object: case name -> {"headers": {...}, "trailers": {...}, "data": n}."""
import json
import socket
import sys

import h2.config
import h2.connection
import h2.events


def frame(payload, flag=0):
    return bytes([flag]) + len(payload).to_bytes(4, "big") + payload


def run(port, path, body=b"", extra=(), end=True, want_early=False):
    sock = socket.create_connection(("127.0.0.1", port), timeout=5)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    sid = conn.get_next_available_stream_id()
    headers = [(":method", "POST"), (":scheme", "http"), (":path", path),
               (":authority", "localhost"), ("content-type", "application/grpc"),
               ("te", "trailers")] + list(extra)
    conn.send_headers(sid, headers, end_stream=(end and not body))
    if body:
        conn.send_data(sid, body, end_stream=end)
    sock.sendall(conn.data_to_send())
    result = {"headers": {}, "trailers": {}, "data": 0, "reset": False}
    done = False
    while not done:
        chunk = sock.recv(65536)
        if not chunk:
            break
        for ev in conn.receive_data(chunk):
            if isinstance(ev, h2.events.ResponseReceived):
                result["headers"] = {k.decode(): v.decode() for k, v in ev.headers}
                if want_early:
                    done = True
            elif isinstance(ev, h2.events.TrailersReceived):
                result["trailers"] = {k.decode(): v.decode() for k, v in ev.headers}
            elif isinstance(ev, h2.events.DataReceived):
                result["data"] += len(ev.data)
                conn.acknowledge_received_data(ev.flow_controlled_length, sid)
            elif isinstance(ev, h2.events.StreamReset):
                result["reset"] = True
                done = True
            if isinstance(ev, h2.events.StreamEnded):
                done = True
        sock.sendall(conn.data_to_send())
    sock.close()
    return result


def main():
    port = int(sys.argv[1])
    echo = "/t.S/Unary"
    good = frame(b"\x0a\x01a")
    out = {
        "unknown_path": run(port, "/t.S/Nope", good),
        "empty_body": run(port, echo),
        "ok": run(port, echo, good),
        "compressed_flag": run(port, echo, frame(b"\x0a\x01a", 1)),
        "bad_encoding": run(port, echo, good, extra=[("grpc-encoding", "gzip")]),
        "bad_utf8": run(port, echo, frame(b"\x0a\x01\xff")),
        # Only the prefix is sent; the answer must come without the 4 MiB body.
        "oversize": run(port, echo, bytes([0, 0x00, 0x40, 0x00, 0x01]), end=False,
                        want_early=True),
        "timeout": run(port, "/t.S/Never", good, extra=[("grpc-timeout", "100m")]),
    }
    print(json.dumps(out))


if __name__ == "__main__":
    main()
