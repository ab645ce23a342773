#!/usr/bin/env bash
# UDP between the NATs and UDP to the super peer are both dropped: only TCP to the super peer is
# left, and the HTTP/2 tunnel carries the overlay's traffic (the super peer counts every ping and
# answer on the nodes' HTTP/2 tunnels). Each node also has a more specific route to the super
# peer's address into a dead end, as an exit node's default route through the overlay would take
# it: the super-peer client's sockets, its TCP one too, stay on the node's physical interface.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tv_begin
tv_topology nat
tv_block_udp_between_nodes
tv_block_udp_to_super_peer
tv_super_peer_start
for n in 1 2; do
  tv_in "n$n" ip link add decoy type veth peer name decoy-end
  tv_in "n$n" ip link set decoy up
  tv_in "n$n" ip link set decoy-end up
  tv_in "n$n" ip route add "$TV_SP_ADDR/32" dev decoy
done
tv_node_start 1
tv_node_start 2
tv_write_definition
for n in 1 2; do tv_cli "$n" network add "$(tv_network_url)" >/dev/null; done
tv_wait 60 "node 1 to reach node 2 through the super peer" tv_ping_once 1 2
tv_wait 10 "a relayed path in node 1's status" tv_path_is 1 2 Relayed
tv_wait 10 "a relayed path in node 2's status" tv_path_is 2 1 Relayed
tv_wait_settled 1 2
h2_before=$(tv_sp_counter h2_datagrams_to_clients)
tv_expect_ping 1 2 20 0
tv_expect_ping 2 1 20 0
(($(tv_sp_counter h3_connections) == 0)) || tv_fail "a QUIC connection reached the super peer"
(($(tv_sp_counter h2_connections) > 0)) || tv_fail "the super peer saw no HTTP/2 connection"
tv_expect_relayed h2 "$h2_before" 80
(($(tv_sp_counter h3_datagrams_to_clients) == 0)) || tv_fail "the super peer relayed over HTTP/3"

# A file of 8 MB from node 2's web server, fetched by node 1 and hashed on both sides: bursts
# larger than a TLS record, in both directions of both TLS connections.
tv_fetch_compared 8000000 n2 "$(tv_overlay_addr 2)" n1 "over the HTTP/2 relay"
tv_log "8 MB over the HTTP/2 relay: sha256 equal"
(($(tv_sp_counter h3_datagrams_to_clients) == 0)) || tv_fail "the super peer relayed over HTTP/3"
tv_pass "relay over HTTP/2"
