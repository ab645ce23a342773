#!/usr/bin/env bash
# A node whose network definition file has gone away keeps the network across a restart of
# `tavrine service run`: it starts from the definition it last applied (known-networks.toml), puts
# its overlay address back on the TUN interface, shows the network in `tavrine status` and
# reaches its peer again.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tv_begin
tv_overlay_up direct
tv_wait 30 "node 1 to reach node 2 over the overlay" tv_ping_once 1 2
known=$(dirname "$(tv_node_config 1)")/known-networks.toml
tv_wait 10 "node 1 to keep the applied definition" grep -qF "$(tv_network_url)" "$known"

log=$(tv_node_dir 1)/tavrine.log
tv_agent_stop 1
rm "$TV_TMP/network.toml"
lines=$(wc -l <"$log")
tv_agent_start 1
# The local API may serve before the agent's start has read the last-known config.
started_from_last_known() {
  tv_agent_alive 1
  tail -n +"$((lines + 1))" "$log" | grep -q 'Starting from the last-known config of this network'
}
tv_wait 20 "node 1 to start from its last-known network config" started_from_last_known
tv_wait 20 "node 1's local API after the restart" tv_agent_serving 1

# The fetch of the missing file fails at once; what follows holds after that failure.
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
