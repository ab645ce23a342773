#!/usr/bin/env bash
# The DNS failover resolver: the nodes name their super peer by a host name their system resolver
# cannot resolve (its one server refuses), so each agent asks a DNS-over-HTTPS test server, which
# is reached at a fixed address under a name of the test CA; the nodes then meet through the super
# peer. Back: once the system resolver knows the name, a restarted node connects through it alone,
# with the DoH server gone.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tv_begin
tv_topology direct
sp_name=sp.tavrine.test
doh_name=doh.tavrine.test
doh_addr=$TV_UNDERLAY.54
# shellcheck disable=SC2034 # read by tv_make_pki
TV_SP_SAN=DNS:$sp_name
tv_make_pki
tv_super_peer_start
tv_super_peer_url() { echo "https://$sp_name:$TV_SP_PORT"; }

tv_add_ns doh
tv_plug doh doh "$doh_addr"
tv_issue_cert doh "DNS:$doh_name"
doh_log=$TV_TMP/doh.log
tv_in doh /usr/bin/python3 "$TV_ROOT/tests/e2e/doh_server.py" --listen "$doh_addr" \
  --cert "$TV_TMP/pki/doh.pem" --key "$TV_TMP/pki/doh.key" "$sp_name=$TV_SP_ADDR" >"$doh_log" 2>&1 &
doh_pid=$!
TV_PIDS+=("$doh_pid")
tv_wait 10 "the DoH server to listen" grep -q "listening on" "$doh_log"

for n in 1 2; do
  etc=/etc/netns/$(tv_ns "n$n")
  mkdir -p "$etc"
  TV_NETNS_ETC+=("$etc")
  printf 'nameserver 127.0.0.1\n' >"$etc/resolv.conf"
  eval "TV_AGENT_ENV_$n='TAVRINE_DNS_FAILOVER_URL=https://$doh_name/dns-query TAVRINE_DNS_FAILOVER_ADDRS=$doh_addr,fd00:99::54'"
done
tv_in n1 getent ahosts "$sp_name" >/dev/null && tv_fail "node 1's system resolver knows $sp_name"

tv_node_start 1
tv_node_start 2
tv_write_definition
for n in 1 2; do tv_cli "$n" network add "$(tv_network_url)" >/dev/null; done
tv_wait 40 "the nodes to meet through the super peer found over DoH" tv_both_connected
grep -q "query $sp_name 1" "$doh_log" || tv_fail "the DoH server was not asked for $sp_name"
for n in 1 2; do
  grep -q "resolved through the DNS failover resolver" "$(tv_node_dir "$n")/tavrine.log" ||
    tv_fail "node $n did not resolve through the failover resolver"
done
tv_wait 20 "node 1 to reach node 2 over the overlay" tv_ping_once 1 2
tv_pass "the super peer's name resolved through DoH"

# Back: the system resolver answers again, and the DoH server is gone.
kill -TERM "$doh_pid"
wait "$doh_pid" 2>/dev/null || true
etc=/etc/netns/$(tv_ns n1)
{
  cat /etc/hosts
  printf '%s %s\n' "$TV_SP_ADDR" "$sp_name"
} >"$etc/hosts"
tv_agent_stop 1
log=$(tv_node_dir 1)/tavrine.log
mv "$log" "$log.doh"
tv_agent_start 1
tv_wait 40 "node 1 to meet node 2 again through the system resolver" tv_both_connected
grep -q "asking the failover resolver" "$log" && tv_fail "node 1 asked the failover resolver again"
tv_wait 20 "node 1 to reach node 2 over the overlay" tv_ping_once 1 2
tv_pass "DNS failover resolution and back"
