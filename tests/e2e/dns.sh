#!/usr/bin/env bash
# The overlay's DNS with real agents: node 1 answers its peers' names, the definition's zones and a
# forward zone at its DNS service address (a name of 4000 addresses cut to fit), checked with dig
# and kdig; a name resolves for ping through the namespace's resolver configuration; a malformed
# query gets FORMERR and a burst of 300 queries over the bound gets SERVFAIL for the overflow. Node
# 1's host resolver is a stand-in of systemd-resolved: the agent gives the TUN link the DNS server,
# the routing domains and default route off, puts them right when they are changed by hand, and the
# host's settings are as they were after stop, after network disable and after kill -9 plus restart.
# Node 2 has no resolved and says so.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tv_begin
tv_topology direct
tv_super_peer_start

# The forward zone's name server, on the super peer's host: dnsmasq answers fwd.test, and
# many.fwd.test with 4000 addresses (over TCP); a second zone's server drops every query, so that
# requests for it hold the DNS server's workers.
python3 -c 'for i in range(4000): print(f"10.100.{i // 256}.{i % 256} many.fwd.test")' \
  >"$TV_TMP/many.hosts"
tv_in sp /usr/sbin/dnsmasq --keep-in-foreground --conf-file=/dev/null --user=root --no-resolv --no-hosts \
  --port=53 --listen-address="$TV_SP_ADDR" --bind-interfaces --address=/fwd.test/192.0.2.77 \
  --addn-hosts="$TV_TMP/many.hosts" \
  --pid-file="$TV_TMP/dnsmasq.pid" >"$TV_TMP/dnsmasq.log" 2>&1 &
TV_PIDS+=("$!")
tv_in sp nft -f - <<'EOF'
table inet tvdnsdrop {
  chain input {
    type filter hook input priority filter; policy accept;
    udp dport 5354 drop
    tcp dport 5354 drop
  }
}
EOF

tv_fake_resolved_start 1
tv_node_start 1
tv_node_start 2
# shellcheck disable=SC2034 # read by tv_definition
TV_DEFINITION_EXTRA=$(cat <<EOF
[dns]
[[dns.zone]]
name = "zone.test"
records = [
  { name = "www", cname = "node2.tavrine.internal" },
  { name = "app", a = "10.77.0.99" },
]
[[dns.server]]
addrs = ["$TV_SP_ADDR"]
domains = ["fwd.test"]
[[dns.server]]
addrs = ["$TV_SP_ADDR:5354"]
domains = ["slow.test"]
EOF
)
tv_write_definition
for n in 1 2; do tv_cli "$n" network add "$(tv_network_url)" >/dev/null; done
tv_wait 30 "the nodes to connect" tv_both_connected

service=10.77.0.254
dig1() { tv_in n1 dig +time=2 +tries=1 @"$service" "$@"; }
answer_is() {
  local want=$1
  shift
  [[ $(dig1 +noall +answer "$@" | tr -s ' \t' ' ') == "$want" ]]
}
status_is() {
  local want=$1
  shift
  dig1 +noall +comments "$@" | grep -q "status: $want"
}

tv_wait 20 "node 1 to answer node 2's name" answer_is "node2.tavrine.internal. 10 IN A 10.77.0.2" node2.tavrine.internal A
status_is NOERROR node2.tavrine.internal AAAA || tv_fail "AAAA of a host name is not NODATA"
[[ -z $(dig1 +short node2.tavrine.internal AAAA) ]] || tv_fail "AAAA of a host name has records"
status_is NXDOMAIN nobody.tavrine.internal || tv_fail "a missing host name is not NXDOMAIN"
answer_is "app.zone.test. 60 IN A 10.77.0.99" app.zone.test A || tv_fail "app.zone.test: $(dig1 app.zone.test)"
answer_is "$(printf '%s\n' 'www.zone.test. 60 IN CNAME node2.tavrine.internal.' 'node2.tavrine.internal. 10 IN A 10.77.0.2')" \
  www.zone.test A || tv_fail "the alias across zones: $(dig1 www.zone.test)"
status_is NXDOMAIN nothing.zone.test || tv_fail "a missing name of a zone is not NXDOMAIN"
tv_wait 10 "the forward zone's answer" answer_is "host.fwd.test. 0 IN A 192.0.2.77" host.fwd.test A
[[ $(tv_in n1 kdig +short +time=2 +retry=0 @"$service" node2.tavrine.internal) == 10.77.0.2 ]] ||
  tv_fail "kdig does not read node 2's address"
[[ $(tv_in n2 kdig +short +time=2 +retry=0 @"$service" node1.tavrine.internal) == 10.77.0.1 ]] ||
  tv_fail "node 2 does not answer node 1's name"
# A name of 4000 addresses: the client gets as many as it takes, marked truncated.
for size in 512 1232; do
  out=$(tv_in n1 dig +ignore +time=8 +tries=1 +bufsize="$size" @"$service" many.fwd.test A) ||
    tv_fail "many.fwd.test at $size bytes: no answer: $out"
  [[ $out == *"flags: qr tc rd ra;"* && $out =~ "MSG SIZE  rcvd: "([0-9]+) ]] ||
    tv_fail "many.fwd.test at $size bytes: $out"
  [[ ${BASH_REMATCH[1]} -le $size && $(grep -c "IN	A" <<<"$out") -gt $((size / 20)) ]] ||
    tv_fail "many.fwd.test at $size bytes: ${BASH_REMATCH[1]} bytes, $(grep -c "IN	A" <<<"$out") records"
done
tv_log "host names, zones, the alias across zones and the forward zone answers"

# The host's resolver: the stand-in holds the TUN link's settings.
link_is() { [[ $(tv_resolved_link 1) == "$1" ]]; }
want="$service|~fwd.test,~slow.test,~tavrine.internal,~zone.test|false"
tv_wait 10 "the TUN link's resolver settings" link_is "$want"
# A setting changed behind the agent's back is put right by its next reconciliation.
ifindex=$(tv_in n1 cat /sys/class/net/tavrine/ifindex)
tv_in n1 env DBUS_SYSTEM_BUS_ADDRESS="$(cat "$TV_TMP/resolved-1/address")" busctl call \
  org.freedesktop.resolve1 /org/freedesktop/resolve1 org.freedesktop.resolve1.Manager \
  SetLinkDomains 'ia(sb)' "$ifindex" 1 elsewhere.test true
tv_wait 30 "the routing domains changed by hand to be set again" link_is "$want"
grep -q "systemd-resolved is not available" "$(tv_node_dir 2)/tavrine.log" ||
  tv_fail "node 2 did not say that it has no systemd-resolved"

# A name through the namespace's own resolver configuration, as a program on the node uses it.
etc=/etc/netns/$(tv_ns n1)
mkdir -p "$etc"
TV_NETNS_ETC+=("$etc")
printf 'nameserver %s\n' "$service" >"$etc/resolv.conf"
tv_in n1 ping -c 1 -W 2 node2.tavrine.internal >/dev/null || tv_fail "ping node2.tavrine.internal"
tv_log "ping node2.tavrine.internal through the resolver configuration"

# A malformed query (a question cut short) gets FORMERR with the query's ID.
formerr=$(tv_in n1 python3 - "$service" <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
s.sendto(bytes.fromhex("abcd0100000100000000000005"), (sys.argv[1], 53))
reply = s.recv(512)
print(reply[:2].hex(), reply[3] & 0x0f)
PY
)
[[ $formerr == "abcd 1" ]] || tv_fail "a malformed query got '$formerr', not FORMERR"

# 300 queries at once for the zone whose server never answers: 32 workers wait on it, 256 wait in
# the queue, and the rest are answered SERVFAIL at once.
burst=$(tv_in n1 python3 - "$service" <<'PY'
import socket, struct, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
def query(i):
    name = b"".join(bytes([len(p)]) + p for p in [b"q%d" % i, b"slow", b"test"]) + b"\0"
    return struct.pack(">HHHHHH", i, 0x0100, 1, 0, 0, 0) + name + struct.pack(">HH", 1, 1)
for i in range(300):
    s.sendto(query(i), (sys.argv[1], 53))
s.settimeout(1.5)
servfail = 0
try:
    while True:
        reply = s.recv(512)
        if reply[3] & 0x0f == 2:
            servfail += 1
except socket.timeout:
    pass
print(servfail)
PY
)
((burst >= 1)) || tv_fail "no SERVFAIL for the queries over the bound"
tv_agent_alive 1
tv_log "malformed query: FORMERR; $burst of 300 queries over the bound: SERVFAIL at once"

# The host's settings go with a stop, come back with a start, go with network disable, and go
# with kill -9 (the TUN link goes with the process); the next start sets them again.
tv_agent_stop 1
tv_wait 10 "the settings to go at stop" link_is none
tv_agent_start 1
tv_wait 30 "the settings after a restart" link_is "$want"
tv_cli 1 network disable "$(tv_network_url)" >/dev/null
tv_wait 15 "the settings to go at network disable" link_is none
tv_cli 1 network enable "$(tv_network_url)" >/dev/null
tv_wait 15 "the settings after network enable" link_is "$want"
tv_agent_stop 1 KILL
tv_wait 10 "the settings to go with the killed agent" link_is none
tv_agent_start 1
tv_wait 30 "the settings after kill -9 and restart" link_is "$want"
tv_wait 20 "node 1 to answer again" answer_is "node2.tavrine.internal. 10 IN A 10.77.0.2" node2.tavrine.internal A
tv_agent_stop 1
tv_wait 10 "the settings to go at the last stop" link_is none
tv_pass "dns"
