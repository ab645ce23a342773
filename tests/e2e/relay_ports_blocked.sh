#!/usr/bin/env bash
# Three nodes meet only through the super peer (UDP between their NATs dropped). A node whose dial
# straight to a peer's relay address is answered leaves out, from then on, the second dial through
# its own tunnel. Then a firewall starts dropping UDP to the super peer's relay ports, its QUIC
# port still let through, with no change of any node's network, and two nodes that both left that
# dial out dial each other afresh (the network disabled and enabled on both): their straight
# dials go unanswered, and they meet again through their own tunnels.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tv_begin
TV_NODES="1 2 3"
tv_topology nat
publics="$(tv_public_addr 1), $(tv_public_addr 2), $(tv_public_addr 3)"
tv_bridge_chain p2p "ip saddr { $publics } ip daddr { $publics } meta l4proto udp drop"
tv_super_peer_start
for n in $TV_NODES; do tv_node_start "$n"; done
tv_write_definition
for n in $TV_NODES; do tv_cli "$n" network add "$(tv_network_url)" >/dev/null; done
for n in $TV_NODES; do
  for m in $TV_NODES; do
    ((n == m)) || tv_wait 30 "node $n to reach node $m through the super peer" tv_ping_once "$n" "$m"
  done
done

log_count() { grep -c "$2" "$(tv_node_dir "$1")/tavrine.log" || true; }
reached="A straight dial reached a super peer's relay"
unanswered="A straight dial to a super peer's relay went unanswered"
# Of two nodes the one with the smaller key dials first, and its connection is the one both keep:
# of three, the two with the smaller keys have each had a dial of theirs answered.
learnt() {
  local n
  pair=()
  for n in $TV_NODES; do (($(log_count "$n" "$reached") == 0)) || pair+=("$n"); done
  ((${#pair[@]} >= 2))
}
tv_wait 10 "two nodes to note that UDP reaches the relay" learnt
a=${pair[0]} b=${pair[1]}
tv_log "nodes $a and $b dial no peer's relay address through their tunnels"
tv_wait_settled "$a" "$b"

tv_bridge_chain relay_ports_out "ip daddr $TV_SP_ADDR udp dport != $TV_SP_PORT drop"
tv_bridge_chain relay_ports_in "ip saddr $TV_SP_ADDR udp sport != $TV_SP_PORT drop"
for n in $a $b; do tv_cli "$n" network disable "$(tv_network_url)" >/dev/null; done
tv_wait 15 "node $a's peer row for node $b to go" tv_path_is "$a" "$b" none
for n in $a $b; do tv_cli "$n" network enable "$(tv_network_url)" >/dev/null; done
# A straight dial that nothing answers ends at its 35 s deadline, before the tunnel is tried.
tv_wait 90 "node $a to reach node $b again" tv_ping_once "$a" "$b"
tv_wait 10 "a relayed path in node $a's status" tv_path_is "$a" "$b" Relayed
(($(log_count "$a" "$unanswered") + $(log_count "$b" "$unanswered") > 0)) ||
  tv_fail "nodes $a and $b met again without a straight dial gone unanswered"
tv_wait_settled "$a" "$b"
tv_expect_ping "$a" "$b" 20 0
tv_expect_ping "$b" "$a" 20 0
tv_pass "relay ports blocked after UDP reached them"
