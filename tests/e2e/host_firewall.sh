#!/usr/bin/env bash
# Hosts whose own firewall drops what arrives unasked, as users have them: node 1 with a plain
# nftables input chain of `policy drop` and IPv6 switched off, node 2 with iptables-nft's INPUT
# chain dropping by default and, as a host of an older distribution has it, the legacy iptables
# tables' INPUT too. The overlay carries ping both ways (each ping's request is new
# inbound traffic on the other node's overlay interface). The agent's stop leaves each host's
# ruleset exactly as it was; so does a stop after the agent was killed with SIGKILL and started
# again, which finds its rules left behind and applies them once, not twice.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tv_begin
command -v iptables-nft >/dev/null || tv_fail "iptables-nft is missing (scripts/setup)"
tv_topology direct
tv_in n1 sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
tv_in n1 nft -f - <<'NFT'
table inet filter {
  chain input {
    type filter hook input priority filter; policy drop;
    ct state established,related accept
    iif "lo" accept
  }
}
NFT
tv_in n2 iptables-nft -P INPUT DROP
tv_in n2 iptables-nft -A INPUT -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT
tv_in n2 iptables-nft -A INPUT -i lo -j ACCEPT
legacy=0
if command -v iptables-legacy >/dev/null && tv_in n2 iptables-legacy -w -P INPUT DROP 2>/dev/null; then
  legacy=1
  tv_in n2 iptables-legacy -w -A INPUT -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT
  tv_in n2 iptables-legacy -w -A INPUT -i lo -j ACCEPT
else
  tv_log "no legacy iptables tables on this kernel: node 2 goes without them"
fi

# Node N's ruleset as `nft -j` lists it, its counters at zero (traffic moves them, not the agent),
# and with `shape` its rule handles left out as well (a rule applied again has a new handle).
ruleset() {
  tv_in "n$1" nft -j list ruleset 2>/dev/null | python3 -c 'import json, sys
d = json.load(sys.stdin)
def walk(v):
    if isinstance(v, dict):
        if "counter" in v and isinstance(v["counter"], dict): v["counter"] = {"packets": 0, "bytes": 0}
        if sys.argv[1] == "shape": v.pop("handle", None)
        for x in v.values(): walk(x)
    elif isinstance(v, list):
        for x in v: walk(x)
walk(d)
print(json.dumps(d, sort_keys=True, indent=1))' "${2:-exact}"
  ((legacy == 0)) || tv_in "n$1" iptables-legacy -w -S
}
shape() { ruleset "$1" shape; }
as_before() {
  diff -u "$TV_TMP/before-$1.json" <(ruleset "$1") >&9 ||
    tv_fail "node $1's ruleset is not as it was before the agent, after $2"
}
both_ways() {
  tv_wait 30 "node 1 to reach node 2 over the overlay" tv_ping_once 1 2
  tv_wait_settled 1 2
  tv_expect_ping 1 2 10 0
  tv_expect_ping 2 1 10 0
}
restart_both() {
  local n
  for n in 1 2; do tv_agent_start "$n"; done
  for n in 1 2; do tv_wait 20 "node $n's local API" tv_agent_serving "$n"; done
}
for n in 1 2; do ruleset "$n" >"$TV_TMP/before-$n.json"; done

tv_super_peer_start
tv_node_start 1
tv_node_start 2
tv_write_definition >/dev/null
for n in 1 2; do tv_cli "$n" network add "$(tv_network_url)" >/dev/null; done
both_ways
for n in 1 2; do shape "$n" >"$TV_TMP/running-$n.json"; done
# A second run beside the serving agent (the service, and one started by hand) ends on the local
# API's port, and leaves the running agent's rules and overlay as they were.
dir=$(tv_node_dir 1)
if (cd "$dir" && exec ip netns exec "$(tv_ns n1)" env $TV_NO_PROXY PROGRAMDATA="$dir" timeout 20 \
  "$TV_AGENT" service run --config "$dir/Tavrine/config.toml" --token "$dir/Tavrine/auth.token") \
  >"$TV_TMP/second-run.out" 2>&1; then
  tv_fail "a second run beside node 1's agent did not fail"
fi
grep -q "Failed to bind gRPC server" "$TV_TMP/second-run.out" ||
  tv_fail "a second run beside node 1's agent: $(tail -n 1 "$TV_TMP/second-run.out")"
diff -u "$TV_TMP/running-1.json" <(shape 1) >&9 || tv_fail "a second run changed node 1's ruleset"
both_ways
for n in 1 2; do
  tv_agent_stop "$n"
  as_before "$n" "the agent's stop"
done

restart_both
both_ways
for n in 1 2; do tv_agent_stop "$n" KILL; done
restart_both
both_ways
for n in 1 2; do
  diff -u "$TV_TMP/running-$n.json" <(shape "$n") >&9 ||
    tv_fail "node $n's ruleset after the kill and the restart is not what the first run applied"
done
for n in 1 2; do
  tv_agent_stop "$n"
  as_before "$n" "a stop that followed a kill and a restart"
done
tv_pass "host firewall"
