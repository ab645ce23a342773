#!/usr/bin/env bash
# One agent killed with SIGKILL and started again: its configuration still loads, and the peers
# are connected again within 10 s.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tv_begin
tv_overlay_up direct
tv_wait 30 "node 1 to reach node 2 over the overlay" tv_ping_once 1 2
log=$(tv_node_dir 1)/tavrine.log
tv_agent_stop 1 KILL
lines=$(wc -l <"$log")
tv_agent_start 1
start=$SECONDS
reconnected() { tv_agent_serving 1 && tv_ping_once 1 2; }
tv_wait 10 "node 1 to reach node 2 again after the restart" reconnected
tv_log "reconnected $((SECONDS - start)) s after the restart"
# Counted rather than `grep -q`: an early exit of grep would fail the pipeline on the log's tail.
(($(tail -n +"$((lines + 1))" "$log" | grep -c 'Agent config loaded/generated successfully') > 0)) ||
  tv_fail "node 1's configuration did not load after the restart"
grep -qF "$(tv_network_url)" "$(tv_node_config 1)" || tv_fail "node 1's configuration lost the network"
tv_wait_settled 2 1
tv_expect_ping 2 1 20 0
tv_pass "restart"
