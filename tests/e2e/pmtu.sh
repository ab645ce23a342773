#!/usr/bin/env bash
# Two nodes whose TUN MTUs differ, 1400 and 1280, under a policy that lets only node 1 open
# flows to node 2: node 1 admits from node 2 only what its own flows bring back.
# - A TCP transfer from node 1, whose peer announces segments larger than its MTU, completes:
#   node 2's agent answers the oversized segments with ICMP Fragmentation Needed, and node 1's
#   firewall admits that error about its own flow, so path MTU discovery lowers the segments.
# - Node 1's `ping -M do` of 1400 bytes gets the same answer, and node 1's kernel keeps MTU 1280
#   for node 2.
# - With node 2's interface MTU raised to 1500 by hand, node 2's agent answers a 1428-byte
#   `ping -M do` read from its TUN with the MTU it reads with, and counts the drop in its status.
# - IPv6 into node 1's TUN interface is refused at once: administratively prohibited.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tv_begin
tv_topology direct
tv_super_peer_start
mtu_of() { if (($1 == 1)); then echo 1400; else echo 1280; fi; }
for n in 1 2; do
  tv_node_start "$n"
  tv_agent_stop "$n"
  sed -i "1i mtu = $(mtu_of "$n")" "$(tv_node_config "$n")"
  tv_agent_start "$n"
  tv_wait 20 "node $n's local API" tv_agent_serving "$n"
done
{
  printf 'network = "%s"\nname = "e2e"\nsuper_peers = ["%s"]\n' "$TV_OVERLAY_NET" "$(tv_super_peer_url)"
  for n in 1 2; do
    printf '\n[[node]]\npk = "%s"\nip = "%s"\nhostname = "node%s"\ngroups = ["g%s"]\n' \
      "$(tv_node_pk "$n")" "$(tv_overlay_addr "$n")" "$n" "$n"
  done
  printf '\n[[policy]]\nsource_groups = ["g1"]\ndestination_groups = ["g2"]\n'
  printf '[[policy.rule]]\nprotocol = "%s"\nbidirectional = false\n' icmp tcp udp
} >"$TV_TMP/network.toml"
for n in 1 2; do tv_cli "$n" network add "$(tv_network_url)" >/dev/null; done
tv_wait 30 "node 1 to reach node 2 over the overlay" tv_ping_once 1 2
[[ $(tv_in n1 ip -j link show tavrine | python3 -c 'import json, sys; print(json.load(sys.stdin)[0]["mtu"])') == 1400 ]] ||
  tv_fail "node 1's TUN interface does not have MTU 1400"
# The QUIC path carries a datagram of 1400 bytes once its MTU discovery got that far; below
# that, node 1's own agent would answer with the connection's limit, and node 2 would not be
# asked.
carries_1400() {
  tv_cli 1 status --verbose 2>&1 | sed -n 's/^ *Max datagram size: \([0-9]*\)$/\1/p' |
    awk '$1 >= 1400 { ok = 1 } END { exit !ok }'
}
tv_wait 60 "node 1's connection to carry 1400-byte datagrams" carries_1400

# Node 2 announces 1360-byte segments towards node 1 (more than its own MTU lets in).
tv_in n2 ip route add "$(tv_overlay_addr 1)/32" dev tavrine src "$(tv_overlay_addr 2)" advmss 1360
ip netns exec "$(tv_ns n2)" iperf3 -s -B "$(tv_overlay_addr 2)" >"$TV_TMP/iperf3-server.log" 2>&1 &
TV_PIDS+=("$!")
tv_wait 10 "the iperf3 server" tv_listening n2 5201
tv_in n1 timeout 60 iperf3 -c "$(tv_overlay_addr 2)" -n 4M -J >"$TV_TMP/iperf3.json" ||
  tv_fail "a TCP transfer that needs path MTU discovery did not complete: $(tail -c 400 "$TV_TMP/iperf3.json")"
tv_log "4 MiB sent over TCP by path MTU discovery"

tv_in n1 ip route flush cache
out=$(tv_in n1 ping -c 3 -i 0.3 -W 1 -M do -s 1372 "$(tv_overlay_addr 2)" 2>&1 || true)
grep -q "mtu = 1280" <<<"$out" || tv_fail "node 1's 1400-byte ping learnt no MTU: $out"
tv_in n1 ip route get "$(tv_overlay_addr 2)" | grep -q "mtu 1280" ||
  tv_fail "node 1's kernel keeps no MTU of 1280 for node 2: $(tv_in n1 ip route get "$(tv_overlay_addr 2)")"
tv_log "node 1: Fragmentation Needed from node 2 admitted, path MTU 1280"

tv_in n2 ip link set dev tavrine mtu 1500
out=$(tv_in n2 ping -c 2 -i 0.3 -W 1 -M do -s 1400 "$(tv_overlay_addr 1)" 2>&1 || true)
grep -Eq "mtu ?= ?1280" <<<"$out" || tv_fail "node 2's oversized read was not answered: $out"
oversized() { tv_cli 2 status --verbose 2>&1 | sed -n 's/^  Oversized Packets Dropped: \([0-9]*\)$/\1/p'; }
(($(oversized) >= 1)) || tv_fail "node 2's status counts no oversized packet: '$(oversized)'"
grep -q "Dropped a packet from the TUN device that is larger than its MTU" "$(tv_node_dir 2)/tavrine.log" ||
  tv_fail "node 2 did not warn of the oversized packet"
tv_log "node 2: oversized read answered and counted ($(oversized))"

tv_in n1 ip -6 addr add fd77::1/64 dev tavrine nodad
tv_in n1 ip -6 route add 2001:db8::/32 dev tavrine
out=$(tv_in n1 ping -6 -c 1 -W 3 2001:db8::1 2>&1 || true)
grep -q "Administratively prohibited" <<<"$out" || tv_fail "IPv6 into the overlay was not refused: $out"
tv_pass "path MTU"
