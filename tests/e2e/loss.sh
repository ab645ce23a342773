#!/usr/bin/env bash
# 5 % random loss on each node's link, both ways: an iperf3 TCP run through the overlay delivers
# at least 1 MiB in 5 s, and ping loses about what the links lose, nothing more of its own. A
# round trip crosses a lossy link four times (1 - 0.95^4, about 18.5 % expected); over 400 pings
# the bound of 30 % leaves room for chance (more than five standard deviations), not for a lossy
# overlay.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tv_begin
tv_overlay_up nat
tv_wait 30 "node 1 to reach node 2 over the overlay" tv_ping_once 1 2
tv_link_loss 5
ip netns exec "$(tv_ns n2)" iperf3 -s -B "$(tv_overlay_addr 2)" >"$TV_TMP/iperf3-server.log" 2>&1 &
TV_PIDS+=("$!")
tv_wait 10 "the iperf3 server" tv_listening n2 5201
# 5 s of iperf3 must deliver at least 1 MiB: the lossy links carry far more even on a busy host
# (the bound is a few hundred kB/s), so only an overlay that stalls under loss falls short.
tv_in n1 timeout 60 iperf3 -c "$(tv_overlay_addr 2)" -t 5 -J >"$TV_TMP/iperf3.json" ||
  tv_fail "iperf3 through the lossy overlay did not complete: $(tail -c 400 "$TV_TMP/iperf3.json")"
received=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["end"]["sum_received"]["bytes"])' \
  "$TV_TMP/iperf3.json")
((received >= 1024 * 1024)) || tv_fail "iperf3 delivered $received bytes in 5 s (at least 1 MiB expected)"
tv_log "iperf3 delivered $received bytes in 5 s through the lossy overlay"
tv_expect_ping 1 2 400 30
tv_pass "loss"
