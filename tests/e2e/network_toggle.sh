#!/usr/bin/env bash
# `tavrine network disable` takes the network's interface address, its routes and its host
# firewall rule (kept in the nftables set of rules) away; `tavrine network enable` brings all
# three back. Read as the system shows them (`ip -j`, `nft -j`). The verbose status shows the
# definition's domain resource on both sides (reached through node 2 on node 1, served on node 2)
# and the destinations its exclusion leaves out of connection attempts.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tv_begin
tv_topology direct
tv_super_peer_start
tv_node_start 1
tv_node_start 2
# A subnet behind node 2 that node 1 may reach, so that node 1 programs a route of its own.
# shellcheck disable=SC2034 # read by tv_definition
TV_DEFINITION_EXTRA=$(printf '%s\n' '[[route]]' 'dest = "172.20.0.0/24"' "gw = \"$(tv_node_pk 2)\"" \
  'groups = ["lab"]' '[[resource]]' 'dest = "wiki.lab.test"' "gw = \"$(tv_node_pk 2)\"" \
  'groups = ["lab"]' '[[policy]]' 'source_groups = ["ALL"]' 'destination_groups = ["lab"]' \
  '[[policy.rule]]' 'protocol = "icmp"' '[[p2p.exclusion]]' 'destinations = ["192.0.2.0/24"]')
tv_write_definition
for n in 1 2; do tv_cli "$n" network add "$(tv_network_url)" >/dev/null; done

# What node 1's system holds for the overlay: "address route set" as three 0/1 flags. The set
# counts as 1 when it holds exactly node 1's overlay address (on the overlay interface), as 0
# when it is empty or gone; anything else (another address, a range around it) is neither and
# fails the wait.
overlay_state() {
  local addrs routes set
  addrs=$(tv_in n1 ip -j addr show 2>/dev/null)
  routes=$(tv_in n1 ip -j route show table main 2>/dev/null)
  set=$(tv_in n1 nft -j list set inet tavrine rules 2>/dev/null || echo '{}')
  python3 - "$(tv_overlay_addr 1)" "$addrs" "$routes" "$set" <<'PY'
import json, sys
me, addrs, routes, nft = sys.argv[1], *map(json.loads, sys.argv[2:])
has_addr = any(a.get("local") == me for link in addrs for a in link.get("addr_info", []))
has_route = any(r.get("dst") == "172.20.0.0/24" and r.get("metric") == 4900 for r in routes)
elems = []
for item in nft.get("nftables", []):
    elems += item.get("set", {}).get("elem", [])
# An element is an address, or an object holding one ({"elem": {"val": ...}}, a prefix), after
# the interface ({"concat": ["tavrine", address]}).
def value(e):
    while isinstance(e, dict) and "elem" in e:
        e = e["elem"]
    if isinstance(e, dict) and "val" in e:
        e = e["val"]
    if isinstance(e, dict) and "concat" in e and e["concat"][:1] == ["tavrine"]:
        e = e["concat"][-1]
    if isinstance(e, dict) and "prefix" in e and e["prefix"].get("len") == 32:
        e = e["prefix"]["addr"]
    return e if isinstance(e, str) else json.dumps(e)
values = sorted(value(e) for e in elems)
has_set = 1 if values == [me] else 0 if not values else "x" + ",".join(values)
print(int(has_addr), int(has_route), has_set)
PY
}
state_is() { [[ $(overlay_state) == "$1" ]]; }

tv_wait 10 "node 1's address, route and set entry" state_is "1 1 1"
tv_cli 1 network disable "$(tv_network_url)" >"$TV_TMP/disable.out" 2>&1 ||
  tv_fail "tavrine network disable: $(cat "$TV_TMP/disable.out")"
tv_wait 15 "the address, the routes and the set entry to go" state_is "0 0 0"
tv_cli 1 network enable "$(tv_network_url)" >"$TV_TMP/enable.out" 2>&1 ||
  tv_fail "tavrine network enable: $(cat "$TV_TMP/enable.out")"
tv_wait 15 "the address, the routes and the set entry to come back" state_is "1 1 1"

verbose_has() { tv_status "$1" --verbose | grep -qE "$2"; }
tv_wait 10 "node 1's verbose status to list the domain resource through node 2" verbose_has 1 \
  "^ +Domain +wiki\.lab\.test +$(tv_overlay_addr 2) +node2\.[a-z.]+ +$(tv_node_pk 2)"
tv_wait 10 "node 2's verbose status to list the domain resource as served" verbose_has 2 \
  "^ +Domain +wiki\.lab\.test *$"
for n in 1 2; do
  verbose_has "$n" "^ +Ignored Destinations: 192\.0\.2\.0/24$" ||
    tv_fail "node $n's verbose status: no ignored destinations: $(tv_status "$n" --verbose)"
done
tv_pass "network disable and enable"
