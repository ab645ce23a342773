#!/usr/bin/env bash
# A peer sends a packet whose inner source is not its own overlay address: the receiving node
# drops it with the source-mismatch warning, and nothing of it reaches the receiver's TUN.
# The forging peer is a real agent whose own copy of the definition gives it the overlay address
# of a third node; node 2's copy holds the true table.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tv_begin
tv_topology direct
tv_super_peer_start
tv_node_start 1
tv_node_start 2
third_pk=$(openssl rand -hex 32)
forged=$(tv_overlay_addr 3)
tv_definition "$(tv_node_pk 1)" "$forged" "$(tv_node_pk 2)" "$(tv_overlay_addr 2)" \
  >"$TV_TMP/forger.toml"
tv_definition "$(tv_node_pk 1)" "$(tv_overlay_addr 1)" "$(tv_node_pk 2)" "$(tv_overlay_addr 2)" \
  "$third_pk" "$forged" >"$TV_TMP/network.toml"
tv_cli 1 network add "file://$TV_TMP/forger.toml" >/dev/null
tv_cli 2 network add "$(tv_network_url)" >/dev/null

# Node 2 counts what arrives on its TUN interface from the forged source.
tv_in n2 nft -f - <<NFT
table ip tvforge {
  chain pre {
    type filter hook prerouting priority -300; policy accept;
    ip saddr $forged counter
  }
}
NFT
forged_seen() { tv_in n2 nft -j list table ip tvforge | python3 -c 'import json, sys
d = json.load(sys.stdin)
print(sum(r["expr"][-1]["counter"]["packets"] for r in (i["rule"] for i in d["nftables"] if "rule" in i)))'; }
warned() { grep -q "Security violation: packet source mismatch - received from peer $(tv_node_pk 1) with source IP $forged" "$(tv_node_dir 2)/tavrine.log"; }

tv_wait 30 "node 1 to connect to node 2" tv_connected 1 2
tv_in n1 ping -c 5 -i 0.2 -W 1 "$(tv_overlay_addr 2)" >/dev/null 2>&1 && tv_fail "a forged ping was answered"
tv_wait 10 "node 2's source-mismatch warning" warned
seen=$(forged_seen)
((seen == 0)) || tv_fail "$seen packets from the forged source reached node 2's TUN"
tv_pass "forged source"
