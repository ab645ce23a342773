#!/usr/bin/env bash
# Both nodes on one bridge: once they have settled on one connection, the overlay carries
# ping -c 100 without loss both ways, each node's status shows a direct path to the other (with
# one relayed path kept beside it, the redundant one retired), and node 1's default and verbose
# reports match their golden texts once what changes from run to run is masked. With the super
# peer gone, node 1's status lists it as not reachable once its reconnect has failed. A report
# that cannot be written (a full disk) fails the command; one whose reader has gone does not.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tv_begin
tv_overlay_up direct
tv_wait 30 "node 1 to reach node 2 over the overlay" tv_ping_once 1 2
tv_wait_settled 1 2
tv_expect_ping 1 2 100 0
tv_expect_ping 2 1 100 0
tv_wait 10 "a direct path in node 1's status" tv_path_is 1 2 Direct
tv_wait 10 "a direct path in node 2's status" tv_path_is 2 1 Direct
tv_expect_status_golden 1 direct-status.txt
# Of the two relayed paths beside the direct one, the connection keeps one.
tv_wait 20 "node 1 to retire its redundant relayed path" tv_path_count_is 1 2
tv_expect_status_golden 1 direct-status-verbose.txt --verbose
full_rc=0
tv_cli 1 status >/dev/full 2>"$TV_TMP/status-full.err" || full_rc=$?
[[ $full_rc == 1 ]] && grep -qxF "    No space left on device" "$TV_TMP/status-full.err" ||
  tv_fail "status to a full disk: exit $full_rc, $(cat "$TV_TMP/status-full.err")"
set +o pipefail
tv_cli 1 status --verbose | head -c 1 >/dev/null
pipe_rc=${PIPESTATUS[0]}
set -o pipefail
[[ $pipe_rc == 0 ]] || tv_fail "status to a reader that went away: exit $pipe_rc"
kill -TERM "$TV_SP_PID"
tv_wait 90 "node 1's status to list the super peer as not reachable" \
  tv_status_error_is 1 "Super Peer $(tv_super_peer_url)/: Not reachable"
tv_pass "direct"
