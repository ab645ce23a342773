#!/usr/bin/env bash
# Three nodes linked to the test controller (each node's config.toml holds the shared secret the
# controller registered for its key) receive one controller-managed network over the session and
# ping each other over it. With the controller stopped the overlay keeps running on the last
# known configuration, also across a restart of node 1.
set -euo pipefail
TV_NODES="1 2 3"
source "$(dirname "$0")/lib.sh"
tv_begin
tv_controller_road direct

for n in $TV_NODES; do
  tv_agent_start "$n"
  tv_wait 20 "node $n to write its configuration" grep -q '^sk = ' "$(tv_node_config "$n")"
  tv_agent_stop "$n"
  tv_controller_register "$n"
  tv_agent_start "$n"
  tv_wait 20 "node $n's local API" tv_agent_serving "$n"
done

id=3f9a1c2e-0000-4000-8000-00000000e2e0
tv_write_definition
tv_controller_network_body "$id" "$TV_TMP/push.json"
tv_controller_hook /test/networks "@$TV_TMP/push.json" >/dev/null

for pair in "1 2" "1 3" "2 3"; do
  # shellcheck disable=SC2086 # a pair of node numbers
  tv_wait 60 "node ${pair% *} to reach node ${pair#* } over the controller's network" tv_ping_once $pair
done
tv_wait_settled 1 2
tv_wait_settled 1 3
tv_expect_ping 1 2 20 0
tv_expect_ping 2 1 20 0
tv_expect_ping 3 1 10 0
grep -q 'controller-session: stream established' "$(tv_node_dir 1)/tavrine.log" ||
  tv_fail "node 1 logged no controller session"
known=$(dirname "$(tv_node_config 1)")/known-networks.toml
tv_wait 10 "node 1 to keep the pushed definition" grep -qE "^config_url = [\"']controller://$id[\"']$" "$known"

log=$(tv_node_dir 1)/tavrine.log
lines=$(wc -l <"$log")
tv_controller_stop
lost_controller() { tail -n +"$((lines + 1))" "$log" | grep -q 'controller-session: connection lost'; }
tv_wait 20 "node 1 to lose the controller" lost_controller
# Past the next fetch cycle and the session's further reconnects: the network stays.
sleep 12
tv_expect_ping 1 2 20 0
tv_status 1 | grep -qxF '  e2e' || tv_fail "node 1's status no longer lists the network"

lines=$(wc -l <"$log")
tv_agent_stop 1
tv_agent_start 1
started_from_last_known() {
  tv_agent_alive 1
  tail -n +"$((lines + 1))" "$log" | grep -q 'Starting from the last-known config of this network'
}
tv_wait 20 "node 1 to start from its last-known network config" started_from_last_known
reconnected() { tv_agent_serving 1 && tv_ping_once 1 2; }
tv_wait 60 "node 1 to reach node 2 again without the controller" reconnected
tv_wait_settled 2 1
tv_expect_ping 2 1 10 0
tv_pass "controller-managed network over the session, kept without the controller"
