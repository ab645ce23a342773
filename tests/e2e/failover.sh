#!/usr/bin/env bash
# Two nodes on a direct path, with the super peer's relayed path open beside it. While node 1
# pings node 2 every 50 ms, UDP between the nodes is cut for about 4 s: both ends move to the
# relayed path within a second (the pings that go unanswered add up to at most 1 s, allowed 3 s here so
# that a slow machine does not fail it; the direct path holding the traffic until its 15 s idle
# timeout loses them all), the status shows the relayed path meanwhile, and once the cut is
# lifted the connection goes back to the direct path. Then the same cut comes while the nodes
# are idle, before their pings start.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tv_begin
tv_overlay_up direct
tv_wait 30 "both nodes to be connected" tv_both_connected
tv_wait 20 "a direct path in node 1's status" tv_path_is 1 2 Direct
tv_wait 20 "a direct path in node 2's status" tv_path_is 2 1 Direct
# One direct and one relayed path on each side.
tv_wait 30 "node 1's relayed path beside its direct one" tv_path_count_is 1 2
tv_wait 30 "node 2's relayed path beside its direct one" tv_path_count_is 2 2
tv_wait_settled 1 2
tv_expect_ping 1 2 20 0

interval=0.05
count=240  # 12 s
tv_in n1 ping -q -c "$count" -i "$interval" -W 2 -w 20 "$(tv_overlay_addr 2)" >"$TV_TMP/ping.out" 2>&1 &
ping_pid=$!
sleep 3
tv_block_udp_between_nodes
tv_log "UDP between the nodes cut"
tv_wait 5 "node 1's traffic on the relayed path" tv_path_is 1 2 Relayed
tv_wait 5 "node 2's traffic on the relayed path" tv_path_is 2 1 Relayed
sleep 3
tv_lift_udp_between_nodes
tv_log "UDP between the nodes back"
wait "$ping_pid" || true
# The pings of ping's output FILE that went unanswered across a cut, as time at INTERVAL: with a
# deadline ping goes on until COUNT answers came, so what it sent beyond them went unanswered.
# Fails the scenario beyond 3 s (at most 1 s expected).
expect_pings_lost_within() {
  local file=$1 what=$2 sent received lost lost_ms
  sent=$(sed -n 's/^\([0-9]*\) packets transmitted.*/\1/p' "$file")
  received=$(sed -n 's/.* \([0-9]*\) received.*/\1/p' "$file")
  [[ -n $sent && -n $received ]] || tv_fail "no ping statistics: $(cat "$file")"
  lost=$((sent - received))
  lost_ms=$(python3 -c "print(round($lost * $interval * 1000))")
  tv_log "pings lost $what: $lost of $sent ($lost_ms ms)"
  ((lost_ms <= 3000)) || tv_fail "$what lost $lost_ms ms of pings (at most 1 s expected, 3 s allowed)"
}
expect_pings_lost_within "$TV_TMP/ping.out" "across the cut"

tv_wait 30 "node 1's path to move back to direct" tv_path_is 1 2 Direct
tv_wait 30 "node 2's path to move back to direct" tv_path_is 2 1 Direct
tv_expect_ping 1 2 20 0
tv_expect_ping 2 1 20 0

# Idle nodes: a connection that carries nothing is not looked at for failover until a datagram
# moves on it. UDP is cut while they are idle; the first pings after it wake the look, and the
# direct path, unanswered, gives way to the relayed path as it does under traffic.
sleep 8
tv_block_udp_between_nodes
tv_log "UDP between the idle nodes cut"
sleep 2
tv_in n1 ping -q -c 60 -i "$interval" -W 2 -w 20 "$(tv_overlay_addr 2)" >"$TV_TMP/ping2.out" 2>&1 ||
  true
tv_lift_udp_between_nodes
expect_pings_lost_within "$TV_TMP/ping2.out" "after the cut between idle nodes"
tv_wait 30 "node 1's path to move back to direct" tv_path_is 1 2 Direct
tv_wait 30 "node 2's path to move back to direct" tv_path_is 2 1 Direct
tv_pass "failover to the relayed path and back, busy and idle"
