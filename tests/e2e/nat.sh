#!/usr/bin/env bash
# Each node behind its own masquerading NAT: they connect within 5 s of joining the network, over
# a direct path found by NAT traversal, and the overlay carries pings both ways. With the argument
# nat-open the routers accept what arrives unasked on their outside, and a router hop lies
# between them: each round of probes opens with short-lived ones, without which a peer's probe
# that arrives first moves the node's own probe to another port and the nodes stay relayed.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
mode=${1:-nat}
tv_begin
tv_overlay_up "$mode"
tv_wait 5 "both nodes to be connected" tv_both_connected
tv_wait 10 "a direct path in node 1's status" tv_path_is 1 2 Direct
tv_wait 10 "a direct path in node 2's status" tv_path_is 2 1 Direct
tv_wait_settled 1 2
tv_expect_ping 1 2 20 0
tv_expect_ping 2 1 20 0
tv_pass "$mode"
