#!/usr/bin/env bash
# A node whose only way to the controller's web API is its office's HTTPS proxy: its firewall
# turns away what it sends to the API straight, and its agent's environment names the proxy
# (HTTPS_PROXY). `tavrine login` and `tavrine network join` go through the proxy's CONNECT
# tunnels, and the joined network carries pings to a node that reaches the controller directly
# and never asks the proxy.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tv_begin
tv_controller_road direct
proxy_addr=$TV_UNDERLAY.5
tv_add_ns proxy
tv_plug proxy proxy "$proxy_addr"
ip netns exec "$(tv_ns proxy)" /usr/bin/python3 "$TV_ROOT/tests/e2e/tools/connect_proxy.py" \
  "$proxy_addr" 3128 "$TV_TMP/proxy.log" >"$TV_TMP/proxy.out" 2>&1 &
TV_PIDS+=("$!")
tv_wait 10 "the proxy to listen" tv_listening proxy 3128
tv_in n1 nft -f - <<EOF2
table inet office {
  chain output {
    type filter hook output priority filter; policy accept;
    ip daddr $TV_CTL_ADDR tcp dport $TV_CTL_PORT drop
  }
}
EOF2
TV_AGENT_ENV_1="$TV_AGENT_ENV_1 HTTPS_PROXY=http://$proxy_addr:3128"

# shellcheck disable=SC2034 # read by tv_controller_node
TV_AGENT_CONFIG_EXTRA=$'[dns]\ndisabled = true'
for n in 1 2; do
  tv_controller_node "$n"
  tv_agent_start "$n"
  tv_wait 20 "node $n's local API" tv_agent_serving "$n"
  tv_login "$n" approve
  [[ $(cat "$TV_TMP/login-$n.rc") == 0 ]] || tv_fail "node $n's login failed: $(cat "$TV_TMP/login-$n.out")"
  tail -n 1 "$TV_TMP/login-$n.out" | grep -qxF 'Authorization successful!' ||
    tv_fail "node $n's login said: $(cat "$TV_TMP/login-$n.out")"
done
grep -qxF "$TV_UNDERLAY.11 CONNECT $TV_CTL_ADDR:$TV_CTL_PORT" "$TV_TMP/proxy.log" ||
  tv_fail "node 1's login asked the proxy for no tunnel to the controller: $(cat "$TV_TMP/proxy.log")"

id=3f9a1c2e-0000-4000-8000-00000000b0c5
key=$(tv_join_key)
tv_controller_join_network "$id" e2e "$key"
tunnels=$(wc -l <"$TV_TMP/proxy.log")
for n in 1 2; do
  out=$(tv_cli "$n" network join "$key" 2>&1) || tv_fail "node $n's join: $out"
  [[ $out == 'Successfully joined network "e2e".' ]] || tv_fail "node $n's join said: $out"
done
(($(wc -l <"$TV_TMP/proxy.log") > tunnels)) || tv_fail "node 1's join asked the proxy for no tunnel"
tv_wait 60 "node 1 to reach node 2 over the joined network" tv_ping_once 1 2
tv_expect_ping 1 2 10 0
tv_expect_ping 2 1 10 0
if grep -v "^$TV_UNDERLAY.11 " "$TV_TMP/proxy.log"; then tv_fail "another node asked the proxy"; fi
tv_pass proxy
