#!/usr/bin/env bash
# 5 % random loss on each node's link, both ways: an iperf3 TCP run through the overlay completes,
# and ping loses about what the links lose, nothing more of its own. A round trip crosses a lossy
# link four times (about 19 % expected); the bound leaves room for chance, not for a lossy overlay.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tv_begin
tv_overlay_up nat
tv_wait 30 "node 1 to reach node 2 over the overlay" tv_ping_once 1 2
tv_link_loss 5
ip netns exec "$(tv_ns n2)" iperf3 -s -B "$(tv_overlay_addr 2)" >"$TV_TMP/iperf3-server.log" 2>&1 &
TV_PIDS+=("$!")
tv_wait 10 "the iperf3 server" tv_listening n2 5201
tv_in n1 timeout 60 iperf3 -c "$(tv_overlay_addr 2)" -t 5 -J >"$TV_TMP/iperf3.json" ||
  tv_fail "iperf3 through the lossy overlay did not complete: $(tail -c 400 "$TV_TMP/iperf3.json")"
python3 - "$TV_TMP/iperf3.json" <<'PY' || tv_fail "iperf3 moved nothing"
import json, sys
d = json.load(open(sys.argv[1]))
sys.exit(0 if d["end"]["sum_received"]["bytes"] > 0 else 1)
PY
tv_expect_ping 1 2 200 40
tv_pass "loss"
