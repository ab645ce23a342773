#!/usr/bin/env bash
# `tavrine network disable` takes the network's interface address, its routes and its entry in
# the nftables address set away; `tavrine network enable` brings all three back, and the overlay
# carries traffic again. Read as the system shows them (`ip -j`, `nft -j`).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tv_begin
tv_overlay_up direct
tv_wait 30 "node 1 to reach node 2 over the overlay" tv_ping_once 1 2

# What node 1's system holds for the overlay: "address route set" as three 0/1 flags.
overlay_state() {
  local addrs routes set
  addrs=$(tv_in n1 ip -j addr show 2>/dev/null)
  routes=$(tv_in n1 ip -j route show table main 2>/dev/null)
  set=$(tv_in n1 nft -j list set inet tavrine addresses 2>/dev/null || echo '{}')
  python3 - "$(tv_overlay_addr 1)" "$TV_OVERLAY_PREFIX." "$addrs" "$routes" "$set" <<'PY'
import json, sys
me, prefix, addrs, routes, nft = sys.argv[1], sys.argv[2], *map(json.loads, sys.argv[3:])
has_addr = any(a.get("local") == me for link in addrs for a in link.get("addr_info", []))
has_route = any(r.get("dst", "").startswith(prefix) and r.get("metric") == 4900 for r in routes)
elems = []
for item in nft.get("nftables", []):
    elems += item.get("set", {}).get("elem", [])
has_set = any(me in json.dumps(e) for e in elems)
print(int(has_addr), int(has_route), int(has_set))
PY
}
state_is() { [[ $(overlay_state) == "$1" ]]; }

tv_wait 10 "node 1's address, route and set entry" state_is "1 1 1"
tv_cli 1 network disable "$(tv_network_url)" >"$TV_TMP/disable.out" 2>&1 ||
  tv_fail "tavrine network disable: $(cat "$TV_TMP/disable.out")"
tv_wait 15 "the address, the routes and the set entry to go" state_is "0 0 0"
tv_in n1 ping -c 1 -W 1 "$(tv_overlay_addr 2)" >/dev/null 2>&1 && tv_fail "the disabled network still carries pings"
tv_cli 1 network enable "$(tv_network_url)" >"$TV_TMP/enable.out" 2>&1 ||
  tv_fail "tavrine network enable: $(cat "$TV_TMP/enable.out")"
tv_wait 15 "the address, the routes and the set entry to come back" state_is "1 1 1"
tv_wait 30 "node 1 to reach node 2 again" tv_ping_once 1 2
tv_pass "network disable and enable"
