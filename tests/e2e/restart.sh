#!/usr/bin/env bash
# One agent killed with SIGKILL and started again: its configuration still loads, and the peers
# are connected again within 10 s. While it is down, another user's program on its API port gets
# nothing from `tavrine status`.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tv_begin
tv_overlay_up direct
tv_wait 30 "node 1 to reach node 2 over the overlay" tv_ping_once 1 2
log=$(tv_node_dir 1)/tavrine.log
tv_agent_stop 1 KILL
lines=$(wc -l <"$log")

# While the agent is down any user may listen on its port: the command line checks who serves
# it before the token goes out, and tells the user.
squatter=$TV_TMP/squatter.out
tv_in n1 setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c '
import select, socket
s = socket.socket()
s.bind(("127.0.0.1", 22527))
s.listen(4)
print("listening", flush=True)
c, _ = s.accept()
got = 0
while select.select([c], [], [], 2)[0]:
    b = c.recv(65536)
    if not b:
        break
    got += len(b)
print(got, flush=True)
' >"$squatter" 2>&1 &
squatter_pid=$!
TV_PIDS+=("$squatter_pid")
tv_wait 10 "the other user's program to listen" grep -q listening "$squatter"
status=0
out=$(tv_cli 1 status 2>&1) || status=$?
[[ $status != 0 && $out == *"is served by a program of user 65534, not by the agent's service; the token was not sent"* ]] ||
  tv_fail "status against another user's program on the API port (exit $status): $out"
wait "$squatter_pid" || true
[[ $(tail -n 1 "$squatter") == 0 ]] || tv_fail "the program on the API port received: $(cat "$squatter")"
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
