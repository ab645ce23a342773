#!/usr/bin/env bash
# The controller road as a user walks it: `tavrine login` on both nodes against the test
# controller's provider (a denied login first), `tavrine network join KEY` on both, pings over the
# joined network, the local API's account calls through python3-grpcio (every refusal and a wrong
# token), `network leave` taking the network off one node (address, routes and nftables set
# gone), `tavrine logout` under a pseudo-terminal answered "no", with no input, "YES", and with
# --force while the controller refuses, and last a login, join, leave and logout that succeed
# through python3-grpcio alone.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tv_begin
# The denied login is one on purpose.
TV_ALLOWED_ERRORS='Failed to get token: .*access_denied'
tv_controller_road direct
ctl=$(tv_controller_url)
py=$TV_BUILD/proto/py
client=$TV_ROOT/tavrine-agent/grpc/account_interop_client.py

TV_AGENT_CONFIG_EXTRA=$'[dns]\ndisabled = true'
for n in 1 2; do
  tv_controller_node "$n"
  tv_agent_start "$n"
  tv_wait 20 "node $n's local API" tv_agent_serving "$n"
done

grpcio() {
  local n=$1
  shift
  tv_in "n$n" /usr/bin/python3 "$client" "$py" "$(tv_node_dir "$n")/Tavrine/auth.token" "$ctl" "$@"
}
out=$(grpcio 1 logged-out 2>&1) || tv_fail "grpcio before login: $out"
[[ $out == ok ]] || tv_fail "grpcio before login: $out"

tv_login 2 deny
[[ $(cat "$TV_TMP/login-2.rc") == 1 ]] || tv_fail "a denied login exited $(cat "$TV_TMP/login-2.rc")"
tail -n 1 "$TV_TMP/login-2.out" | grep -qxF 'Error: Authorization was denied.' ||
  tv_fail "a denied login said: $(cat "$TV_TMP/login-2.out")"
for n in 1 2; do
  tv_login "$n" approve
  [[ $(cat "$TV_TMP/login-$n.rc") == 0 ]] || tv_fail "node $n's login failed: $(cat "$TV_TMP/login-$n.out")"
  grep -qxF 'Device Authorization Required' "$TV_TMP/login-$n.out" || tv_fail "no authorization block"
  tail -n 1 "$TV_TMP/login-$n.out" | grep -qxF 'Authorization successful!' ||
    tv_fail "node $n's login said: $(cat "$TV_TMP/login-$n.out")"
  tv_wait 10 "node $n to store its login" grep -q '^shared_secret = ' "$(tv_node_config "$n")"
done

id=3f9a1c2e-0000-4000-8000-00000000acc0
key=$(tv_join_key)
tv_controller_join_network "$id" e2e "$key"

out=$(tv_cli 1 network join "$key" 2>&1) || tv_fail "node 1's join: $out"
[[ $out == 'Successfully joined network "e2e".' ]] || tv_fail "node 1's join said: $out"
out=$(grpcio 2 join-key "$key" "$id" e2e 2>&1) || tv_fail "node 2's join through grpcio: $out"
[[ $out == ok ]] || tv_fail "node 2's join through grpcio: $out"
tv_wait 60 "node 1 to reach node 2 over the joined network" tv_ping_once 1 2
tv_wait_settled 1 2
tv_expect_ping 1 2 10 0
tv_expect_ping 2 1 10 0

out=$(grpcio 1 logged-in user1@example.test "$id" 2>&1) || tv_fail "grpcio when logged in: $out"
[[ $out == ok ]] || tv_fail "grpcio when logged in: $out"

# Leaving takes the network off node 2 once the controller's next push arrives.
out=$(tv_cli 2 network leave "controller://$id" 2>&1) || tv_fail "node 2's leave: $out"
[[ $out == 'Successfully left the network.' ]] || tv_fail "node 2's leave said: $out"
address_gone() { ! tv_in n2 ip -4 addr show | grep -qF "$(tv_overlay_addr 2)/"; }
tv_wait 30 "node 2 to drop its overlay address" address_gone
tv_wait 10 "node 2 to drop its overlay routes" bash -c "! ip netns exec $(tv_ns n2) ip -4 route show | grep -qF '${TV_OVERLAY_PREFIX}.'"
set_gone() { ! tv_in n2 nft list ruleset 2>/dev/null | grep -qF "$(tv_overlay_addr 2)"; }
tv_wait 10 "node 2's firewall set for the network to go" set_gone
tv_ping_loss 1 2 3 | grep -qx 100 || tv_fail "node 1 still reaches node 2 after the leave"

# logout under a pseudo-terminal: the answer is typed, or the input ends.
logout_pty() {
  local n=$1 answer=$2
  shift 2
  [[ $answer == EOF ]] || answer+='\n'
  tv_pty "n$n" '[y/N] ' "$answer" env PROGRAMDATA="$(tv_node_dir "$n")" "$TV_AGENT" logout "$@"
}
question='Are you sure you want to log out (user1@example.test)? This device will be removed from all networks. [y/N] '
for answer in no EOF; do
  out=$(logout_pty 1 "$answer") && tv_fail "logout answered $answer went ahead: $out"
  [[ $out == "$question"*'Error: logout aborted' ]] || tv_fail "logout answered $answer said: $out"
done
grep -q '^shared_secret = ' "$(tv_node_config 1)" || tv_fail "an aborted logout cleared the login"
out=$(tv_cli 1 logout </dev/null 2>&1) && tv_fail "logout without a terminal went ahead"
[[ $out == *'refusing to log out from a non-interactive terminal; pass --yes'* ]] ||
  tv_fail "logout without a terminal said: $out"

tv_controller_hook /test/faults '{"rest_status": 500}' >/dev/null
out=$(logout_pty 1 YES --force) || tv_fail "a forced logout failed: $out"
[[ $out == *'Logged out on this device only.'*'The controller did not remove this device: fault switch'*'Run `tavrine logout` again to remove it there.'* ]] ||
  tv_fail "a forced logout said: $out"
tv_controller_hook /test/faults '{}' >/dev/null
out=$(logout_pty 2 YES) || tv_fail "node 2's logout failed: $out"
[[ $out == *'Logged out successfully. This device was removed from the controller.'* ]] ||
  tv_fail "node 2's logout said: $out"
for n in 1 2; do
  ! grep -q '^shared_secret = ' "$(tv_node_config "$n")" || tv_fail "node $n still holds its login"
done

# The same road through the local API alone: login, join, leave and logout, each succeeding.
out=$(grpcio 2 round-trip "$key" "$id" e2e user2@example.test 2>&1) || tv_fail "grpcio round trip: $out"
[[ $out == ok ]] || tv_fail "grpcio round trip: $out"
tv_pass "login, join, leave and logout on the controller road"
