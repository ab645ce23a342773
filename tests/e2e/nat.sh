#!/usr/bin/env bash
# Each node behind its own masquerading NAT: they connect within 5 s of joining the network, over
# a direct path found by NAT traversal, and the overlay carries pings both ways.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tv_begin
tv_overlay_up nat
tv_wait 5 "both nodes to be connected" tv_both_connected
tv_wait 10 "a direct path in node 1's status" tv_path_is 1 2 Direct
tv_wait 10 "a direct path in node 2's status" tv_path_is 2 1 Direct
tv_expect_ping 1 2 20 0
tv_expect_ping 2 1 20 0
tv_pass "nat"
