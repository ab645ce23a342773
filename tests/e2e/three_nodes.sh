#!/usr/bin/env bash
# Three nodes; node 3's link goes dead (everything to and from it is dropped, the relay through
# the super peer too) while node 1 sends it a stream of datagrams its connection cannot carry.
# Nodes 1 and 2 go on pinging each other without a loss: one dead peer holds up nobody else.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tv_begin
TV_NODES="1 2 3"
tv_overlay_up direct
for m in 2 3; do tv_wait 30 "node 1 to reach node $m over the overlay" tv_ping_once 1 "$m"; done
tv_wait 30 "node 2 to reach node 1" tv_ping_once 2 1

tv_bridge_chain stall 'iifname "n3" drop'
ip netns exec "$(tv_ns internet)" nft 'add rule bridge tvnet stall oifname "n3" drop'
# 20 s of 1300-byte datagrams to node 3 at about 20 Mbit/s: far more than a dead path takes (its
# connection's queue is full within a second), and well within what node 1's agent reads even on
# a loaded machine (a flood beyond that would overflow the interface's own queue, which every
# peer's packets share, in the kernel, and ping would lose packets to load, not to the agent).
tv_in n1 python3 - "$(tv_overlay_addr 3)" >"$TV_TMP/flood.log" 2>&1 <<'PY' &
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setblocking(False)
start = time.monotonic()
sent = 0
while time.monotonic() - start < 20:
    due = int((time.monotonic() - start) * 2000)
    while sent < due:
        try:
            s.sendto(b"x" * 1300, (sys.argv[1], 9))
        except OSError:
            pass
        sent += 1
    time.sleep(0.001)
print("sent", sent)
PY
TV_PIDS+=("$!")
sleep 3
tv_expect_ping 1 2 200 0
tv_expect_ping 2 1 100 0
tv_pass "three nodes, one dead"
