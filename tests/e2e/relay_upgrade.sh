#!/usr/bin/env bash
# Two nodes behind NATs that only the super peer joins (UDP between them is dropped). Node 1's UDP
# to the super peer is dropped at first, so its super-peer client starts on HTTP/2 and the pair
# meets through node 1's HTTP/2 tunnel. Then node 1's UDP passes again: its client moves to
# HTTP/3 and closes the HTTP/2 tunnel, whose relay address dies with it. The pair meets again
# through node 1's new tunnel, node 2 having given up, on node 1's offer of the new address, the
# connection that ran over the old one (instead of holding it until its 30 s idle timeout).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tv_begin
tv_topology nat
tv_block_udp_between_nodes
tv_bridge_chain n1spudp "ip saddr $TV_SP_ADDR ip daddr $(tv_public_addr 1) meta l4proto udp drop"
ip netns exec "$(tv_ns internet)" nft "add rule bridge tvnet n1spudp ip saddr $(tv_public_addr 1) ip daddr $TV_SP_ADDR meta l4proto udp drop"
tv_super_peer_start
tv_node_start 1
tv_node_start 2
tv_write_definition
for n in 1 2; do tv_cli "$n" network add "$(tv_network_url)" >/dev/null; done
tv_wait 60 "node 1 to reach node 2 through the super peer" tv_ping_once 1 2
tv_wait 10 "node 2 to reach node 1 through the super peer" tv_ping_once 2 1
on_h2() { tv_status 1 --verbose | grep -A3 '^    H2:' | grep -q 'MASQUE Tunnel: status=Active'; }
on_h2 || tv_fail "node 1's relay tunnel is not its HTTP/2 one"

# Past the short window in which a node still dials a peer it just got a connection to.
sleep 5
h2_closed() { tv_status 1 --verbose | grep -q "TCP: Closed (upgraded to H3)"; }
tv_bridge_lift n1spudp
tv_log "node 1's UDP to the super peer passes again"
tv_wait 60 "node 1's super-peer client to move to HTTP/3" h2_closed
tv_log "node 1 moved to HTTP/3"
upgraded=$SECONDS
tv_wait 60 "node 1 to reach node 2 again after its move to HTTP/3" tv_ping_once 1 2
tv_wait 10 "node 2 to reach node 1 again after node 1's move to HTTP/3" tv_ping_once 2 1
tv_log "the pair met again $((SECONDS - upgraded)) s after the move"
# What the pair waited for otherwise was the idle timeout of node 2's connection over the dead
# address; that it gave way on node 1's offer is what node 2's log says.
grep -q "no longer names the relay address of a connection" "$(tv_node_dir 2)/tavrine.log" ||
  tv_fail "node 2 held on to its connection over node 1's HTTP/2 tunnel"
tv_wait_settled 1 2
tv_expect_ping 1 2 20 0
tv_expect_ping 2 1 20 0
tv_pass "a relayed pair survives a node's move from HTTP/2 to HTTP/3"
