#!/usr/bin/env bash
# UDP between the two NATs is dropped, so the nodes can only meet through the super peer: traffic
# flows relayed over HTTP/3 (by the super peer's counters, each ping's round trip reaches a node
# through its HTTP/3 tunnel at least once, and none goes through HTTP/2) and the status shows a
# relayed path. Lifting the block moves the connection back to a direct path.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tv_begin
tv_topology nat
tv_block_udp_between_nodes
tv_super_peer_start
tv_node_start 1
tv_node_start 2
tv_write_definition
for n in 1 2; do tv_cli "$n" network add "$(tv_network_url)" >/dev/null; done
tv_wait 30 "node 1 to reach node 2 through the super peer" tv_ping_once 1 2
tv_wait 10 "a relayed path in node 1's status" tv_path_is 1 2 Relayed
tv_wait 10 "a relayed path in node 2's status" tv_path_is 2 1 Relayed
tv_wait_settled 1 2
h3_before=$(tv_sp_counter h3_datagrams_to_clients)
h2_before=$(tv_sp_counter h2_datagrams_to_clients)
tv_expect_ping 1 2 20 0
tv_expect_ping 2 1 20 0
(($(tv_sp_counter h3_connections) > 0)) || tv_fail "the super peer saw no HTTP/3 connection"
tv_expect_relayed h3 "$h3_before" 40
tv_expect_relayed h2 "$h2_before" 0 0
tv_lift_udp_between_nodes
tv_wait 90 "node 1's path to move back to direct" tv_path_is 1 2 Direct
tv_wait 30 "node 2's path to move back to direct" tv_path_is 2 1 Direct
tv_expect_ping 1 2 20 0
tv_pass "relay over HTTP/3"
