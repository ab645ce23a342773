#!/usr/bin/env bash
# `tavrine service run --join-key KEY` against the test controller, on nodes that never logged in:
# the service authenticates the device, stores the secret it got, joins the key's network, and
# the two nodes ping each other over it; the key no longer shows in the service's arguments. A
# key of the wrong form stops the command before the agent starts; a key the controller does not
# know joins nothing and the service runs on; a key the controller refuses is logged as the error
# and ends the service with a failure.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tv_begin
refusal='This join key was revoked'
# The refused key's failure is one on purpose.
TV_ALLOWED_ERRORS="Error: $refusal"
tv_controller_road direct

log_has() { grep -qF -- "$2" "$(tv_node_dir "$1")/tavrine.log"; }
has_address() { tv_in "n$1" ip -4 addr show | grep -qF "$(tv_overlay_addr "$1")/"; }
exited() { ! kill -0 "$1" 2>/dev/null; }

TV_AGENT_CONFIG_EXTRA=$'[dns]\ndisabled = true'
for n in 1 2; do tv_controller_node "$n"; done

# The command's own check, before any agent runs.
out=$(tv_in n1 env PROGRAMDATA="$(tv_node_dir 1)" timeout 20 "$TV_AGENT" service run \
  --config "$(tv_node_config 1)" --join-key "$(tv_join_key)" --join-key tavrine_jk_ 2>&1) &&
  tv_fail "service run with a malformed key went ahead: $out"
[[ $out == *'Invalid join key: Join key must not be empty after the prefix'*"Join keys must start with 'tavrine_jk_' followed by URL-safe base64 (no padding)."* ]] ||
  tv_fail "service run with a malformed key said: $out"
! grep -q '^shared_secret = ' "$(tv_node_config 1)" || tv_fail "a malformed key reached the controller"

id=3f9a1c2e-0000-4000-8000-0000000071c0
key=$(tv_join_key)
tv_controller_join_network "$id" at-start "$key"

# Node 2 names its key twice: it still joins the one network once.
TV_AGENT_ARGS_1="--join-key $key" TV_AGENT_ARGS_2="--join-key $key --join-key $key"
for n in 1 2; do
  tv_agent_start "$n"
  tv_wait 30 "node $n to join by its key" log_has "$n" 'Joined 1 network(s) via join key(s)'
  grep -q '^shared_secret = ' "$(tv_node_config "$n")" || tv_fail "node $n stored no secret from its device authentication"
done
# The key is a secret, and a process's arguments are open to every local user while it runs.
for n in 1 2; do
  args=$(tr '\0' ' ' </proc/"$(tv_agent_pid "$n")"/cmdline)
  [[ $args == *"--join-key x"* && $args != *"$key"* ]] || tv_fail "node $n's arguments show its join key: $args"
done
for n in 1 2; do
  tv_wait 30 "node $n's overlay address" has_address "$n"
done
tv_wait 60 "node 1 to reach node 2 over the joined network" tv_ping_once 1 2
tv_wait_settled 1 2
tv_expect_ping 1 2 10 0
tv_expect_ping 2 1 10 0

# A key the controller does not know joins nothing; the service runs on.
tv_agent_stop 2
TV_AGENT_ARGS_2="--join-key $(tv_join_key)"
tv_agent_start 2
tv_wait 30 "node 2 to report the empty join" log_has 2 'Join keys supplied but no network was joined.'
sleep 1
tv_agent_serving 2
tv_wait 30 "node 1 to reach node 2 again" tv_ping_once 1 2

# A key the controller refuses: the error is logged and the service ends with a failure.
tv_agent_stop 2
tv_controller_hook /test/faults "{\"refuse_join\": \"$refusal\"}" >/dev/null
tv_agent_start 2
pid=$(tv_agent_pid 2)
tv_wait 30 "node 2's service to end after the refusal" exited "$pid"
status=0
wait "$pid" || status=$?
TV_AGENT_PID_2=
((status != 0)) || tv_fail "the service ended with status 0 after a refused key"
grep -E "^[^ ]+ ERROR .*Error: $refusal" "$(tv_node_dir 2)/tavrine.log" >/dev/null ||
  tv_fail "no ERROR line with the controller's refusal: $(grep ERROR "$(tv_node_dir 2)/tavrine.log" | tail -n 3)"
tv_controller_hook /test/faults '{}' >/dev/null
tv_pass "service run --join-key: joined and pinging, an unknown key joins nothing, a refused key ends the service (status $status)"
