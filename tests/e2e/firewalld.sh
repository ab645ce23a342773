#!/usr/bin/env bash
# A host where firewalld runs: node 1's agent finds it on its system bus (a bus of this test's own,
# served by a small stand-in for firewalld that filters node 1's inbound traffic by its zones).
# With the overlay interface in no zone, the agent puts it into the zone "trusted": node 2's pings
# reach node 1. An interface the host had bound to a zone of its own keeps it, and the agent opens
# its overlay address there with a rich rule instead. Each stop takes away what the agent added,
# a stop after a SIGKILL and a restart too, and what the host had set stays.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tv_begin
python=/usr/bin/python3
"$python" -c 'import dbus, gi' 2>/dev/null || tv_fail "python3-dbus or python3-gi is missing (scripts/setup)"
tv_topology direct
bus=$TV_TMP/system_bus
state=$TV_TMP/firewalld.json
dbus-daemon --session --nofork --address="unix:path=$bus" >"$TV_TMP/dbus.log" 2>&1 &
TV_PIDS+=("$!")
tv_wait 10 "the test's bus" test -S "$bus"
TV_AGENT_ENV_1="DBUS_SYSTEM_BUS_ADDRESS=unix:path=$bus"

# Starts the stand-in in node 1 with the given bindings; stops the one running, if any.
firewalld_pid=
firewalld_start() {
  [[ -z $firewalld_pid ]] || { kill "$firewalld_pid"; wait "$firewalld_pid" 2>/dev/null || true; }
  rm -f "$state"
  # Not through a shell function: $! is then the stand-in itself, which `kill` ends.
  ip netns exec "$(tv_ns n1)" env DBUS_SESSION_BUS_ADDRESS="unix:path=$bus" "$python" \
    "$TV_ROOT/tests/e2e/tools/fake_firewalld.py" "$state" "$@" >>"$TV_TMP/firewalld.log" 2>&1 &
  firewalld_pid=$!
  TV_PIDS+=("$firewalld_pid")
  tv_wait 10 "the firewalld stand-in" test -s "$state"
}
# The stand-in's zones and rich rules, as "iface=zone ..." and "zone:address ...".
zones() { "$python" -c 'import json, sys
d = json.load(open(sys.argv[1]))
print(" ".join(f"{i}={z}" for i, z in sorted(d["zones"].items())))' "$state"; }
rich() { "$python" -c 'import json, re, sys
d = json.load(open(sys.argv[1]))
found = [(z, re.search(r"address=.([0-9.]+)", r).group(1)) for z, rs in sorted(d["rich"].items()) for r in rs]
print(" ".join(z + ":" + a for z, a in found))' "$state"; }
expect() {
  local what=$1 want=$2 got
  got=$("$what")
  [[ $got == "$want" ]] || tv_fail "firewalld's $what: '$got', expected '$want' ($3)"
}
no_table_of_ours() { ! tv_in n1 nft list table inet tavrine >/dev/null 2>&1; }
reached() {
  tv_wait 30 "node 2 to reach node 1 over the overlay" tv_ping_once 2 1
  tv_wait_settled 2 1
  tv_expect_ping 2 1 10 0
}
restart() {
  tv_agent_start 1
  tv_wait 20 "node 1's local API" tv_agent_serving 1
}

firewalld_start
tv_super_peer_start
tv_node_start 1
tv_node_start 2
tv_write_definition >/dev/null
for n in 1 2; do tv_cli "$n" network add "$(tv_network_url)" >/dev/null; done
reached
expect zones "tavrine=trusted" "while the agent runs"
tv_agent_stop 1
expect zones "" "after the agent's stop"
no_table_of_ours || tv_fail "the agent's stop left its table behind"

restart
reached
tv_agent_stop 1 KILL
restart
reached
expect zones "tavrine=trusted" "after a kill and a restart"
tv_agent_stop 1
expect zones "" "after a stop that followed a kill and a restart"

# The host keeps the overlay interface in a zone of its own: a rich rule opens the address.
firewalld_start tavrine=public
restart
reached
expect zones "tavrine=public" "the host's own binding"
expect rich "public:$(tv_overlay_addr 1)" "while the agent runs"
tv_agent_stop 1
expect zones "tavrine=public" "after the agent's stop"
expect rich "" "after the agent's stop"
no_table_of_ours || tv_fail "the agent's stop left its table behind"
tv_pass "firewalld"
