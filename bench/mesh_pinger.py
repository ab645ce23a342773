#!/usr/bin/env python3
"""Echoes IPv4 addresses from the namespace it runs in until each has answered once.

Usage: mesh_pinger.py SECONDS ADDRESS...

Every half second it sends one ICMP echo request to each address that has not answered yet, for
at most SECONDS. It prints three lines: the addresses that never answered (empty when all did),
the wall-clock time of the last answer (of the start when none came), and the last three to
answer, each as ADDRESS@TIME. One process probes all of a node's peers at once: a ping process
per pair, one after the other, made the bench's own cost and its one-second waits the figure at
a hundred nodes."""

import os
import select
import socket
import struct
import sys
import time

ROUND = 0.5  # seconds between two probes of one address: at most 2 a second each


def checksum(data: bytes) -> int:
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


def echo_request(ident: int, seq: int) -> bytes:
    payload = b"tavrine-mesh"
    head = struct.pack("!BBHHH", 8, 0, 0, ident, seq)
    return struct.pack("!BBHHH", 8, 0, checksum(head + payload), ident, seq) + payload


def main() -> int:
    if len(sys.argv) < 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    seconds = float(sys.argv[1])
    pending = set(sys.argv[2:])
    sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    sock.setblocking(False)
    ident = os.getpid() & 0xFFFF
    start = time.time()
    answered = []  # (time, address), in the order they came
    deadline = time.monotonic() + seconds
    next_round = 0.0
    seq = 0
    while pending:
        now = time.monotonic()
        if now >= deadline:
            break
        if now >= next_round:
            for addr in pending:
                seq = (seq + 1) & 0xFFFF
                try:
                    sock.sendto(echo_request(ident, seq), (addr, 0))
                except OSError:
                    pass  # no route or a full queue while the overlay comes up: the next round
            next_round = now + ROUND
        ready, _, _ = select.select([sock], [], [], max(0.0, min(next_round, deadline) - now))
        while ready:
            try:
                data, (src, _) = sock.recvfrom(2048)
            except BlockingIOError:
                break
            ihl = (data[0] & 0x0F) * 4
            if len(data) < ihl + 8:
                continue
            kind, _, _, rid, _ = struct.unpack("!BBHHH", data[ihl : ihl + 8])
            if kind == 0 and rid == ident and src in pending:
                pending.discard(src)
                answered.append((time.time(), src))
    print(" ".join(sorted(pending)))
    print(f"{answered[-1][0] if answered else start:.3f}")
    print(" ".join(f"{addr}@{at:.3f}" for at, addr in answered[-3:]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
