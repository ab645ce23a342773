#!/usr/bin/env bash
# A node whose network definition server has gone away keeps the network across a restart of
# `tavrine service run`: it starts from the definition it last fetched (known-networks.toml), puts
# its overlay address back on the TUN interface, shows the network in `tavrine status` and
# reaches its peer again.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tv_begin
tv_topology direct
tv_super_peer_start
tv_node_start 1
tv_node_start 2
# The definition on a web server beside the super peer: only fetched definitions are kept.
mkdir -p "$TV_TMP/www"
tv_write_definition
mv "$TV_TMP/network.toml" "$TV_TMP/www/network.toml"
tv_web_server_start sp "$TV_SP_ADDR" 8080 "$TV_TMP/www"
url="http://$TV_SP_ADDR:8080/network.toml"
for n in 1 2; do
  tv_cli "$n" network add "$url" >"$TV_TMP/network-add-$n.out" 2>&1 ||
    tv_fail "node $n: tavrine network add: $(cat "$TV_TMP/network-add-$n.out")"
done
tv_wait 30 "node 1 to reach node 2 over the overlay" tv_ping_once 1 2
known=$(dirname "$(tv_node_config 1)")/known-networks.toml
tv_wait 10 "node 1 to keep the applied definition" grep -qF "$url" "$known"

log=$(tv_node_dir 1)/tavrine.log
tv_agent_stop 1
kill -TERM "$TV_WWW_PID"
wait "$TV_WWW_PID" 2>/dev/null || true
lines=$(wc -l <"$log")
tv_agent_start 1
# The local API may serve before the agent's start has read the last-known config.
started_from_last_known() {
  tv_agent_alive 1
  tail -n +"$((lines + 1))" "$log" | grep -q 'Starting from the last-known config of this network'
}
tv_wait 20 "node 1 to start from its last-known network config" started_from_last_known
tv_wait 20 "node 1's local API after the restart" tv_agent_serving 1

# The fetch from the gone server fails at once; what follows holds after that failure.
listed() {
  local s
  s=$(tv_status 1)
  grep -qxF '  e2e' <<<"$s" && grep -qF "Tavrine IP: $(tv_overlay_addr 1)/24" <<<"$s" &&
    grep -q '^      Status: Config Error - .*network.toml.* (last-known config)$' <<<"$s"
}
tv_wait 20 "node 1's status to list the network with its failed fetch" listed
tv_status 1 --verbose | grep -qF 'Running From: Last-known config (known-networks.toml)' ||
  tv_fail "node 1's verbose status does not say it runs from the last-known config"
has_address() {
  local dev
  dev=$(tv_in n1 ip -4 -o addr show | awk -v a="$(tv_overlay_addr 1)/24" '$4 == a { print $2 }')
  [[ -n $dev ]] && tv_in n1 ip -d link show dev "$dev" | grep -qw tun
}
tv_wait 10 "node 1's overlay address on its TUN interface" has_address
reconnected() { tv_agent_serving 1 && tv_ping_once 1 2; }
tv_wait 30 "node 1 to reach node 2 again" reconnected
tv_expect_ping 2 1 10 10
tv_pass "last-known network kept across a restart"
