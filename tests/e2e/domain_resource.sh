#!/usr/bin/env bash
# A domain resource: *.corp.test is served by node 2 as its gateway, whose host resolver is
# dnsmasq in a namespace of its own. Node 1 asks its DNS service address for www.corp.test; the
# query goes to node 2, which resolves it upstream, and the answer reaches node 1 only once its
# address has a route through the overlay towards node 2. AAAA for the name is answered empty,
# a name of 100 addresses comes cut to what one tunnel packet carries (TC set), a name of no
# resource stays with node 1's own DNS server, and node 2's answer cache serves the
# name again after the upstream has gone. Node 1's status shows the learned route as wanted, node
# 2's the resource its DNS forwarder serves. app.corp.test, a resource of its own name, node 1
# resolves by itself: its route is there before any host asks, stays while node 1 renews the
# name each time the answer's TTL runs out, and moves when the answer changes. Given another
# resolver while it runs, node 2 asks that one.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tv_begin
TV_NODES="1 2"
tv_topology direct
tv_super_peer_start

# The corporate resolver, reachable from node 2's host only; it answers app.corp.test from a
# hosts file that it reads again on SIGHUP.
printf '198.51.100.40 app.corp.test\n' >"$TV_TMP/corp.hosts"
: >"$TV_TMP/many.hosts"
tv_resolver_for 2 "$TV_UNDERLAY.53" --address=/www.corp.test/198.51.100.20 \
  --host-record=db.corp.test,198.51.100.21,300 --addn-hosts="$TV_TMP/corp.hosts" \
  --addn-hosts="$TV_TMP/many.hosts"
# The program itself: the job's PID is the shell that waits for it.
dnsmasq_pid=$(cat "$TV_TMP/dnsmasq.pid")

tv_node_start 1
tv_node_start 2
# shellcheck disable=SC2034 # read by tv_definition
TV_DEFINITION_EXTRA=$(cat <<EOF
[[resource]]
dest = "*.corp.test"
gw = "$(tv_node_pk 2)"
groups = ["corp"]
[[resource]]
dest = "app.corp.test"
gw = "$(tv_node_pk 2)"
groups = ["corp"]
[[policy]]
source_groups = ["e2e"]
destination_groups = ["corp"]
[[policy.rule]]
protocol = "tcp"
ports = "443"
EOF
)
tv_write_definition
for n in 1 2; do tv_cli "$n" network add "$(tv_network_url)" >/dev/null; done
tv_wait 30 "the nodes to connect" tv_both_connected

service=10.77.0.254
dig1() { tv_in n1 dig +time=3 +tries=1 @"$service" "$@"; }
answer_is() { [[ $(dig1 +short "$1" A) == "$2" ]]; }
tv_wait 30 "www.corp.test through node 2" answer_is www.corp.test 198.51.100.20
tv_log "www.corp.test resolved through the gateway"

# The answer came after the route: the address now goes into the overlay.
route=$(tv_in n1 ip -4 route get 198.51.100.20)
[[ $route == *"dev tavrine"* ]] || tv_fail "no route through the overlay for 198.51.100.20: $route"
grep -q "query\[A\] www.corp.test from $TV_UNDERLAY.12" "$TV_TMP/dnsmasq.log" ||
  tv_fail "node 2 did not ask its resolver for www.corp.test"

# The status shows the learned route as wanted and applied alike (one table, no Current and
# Desired), the policy's rule, and on node 2 the resource it serves.
learned_route_shown() {
  status=$(tv_status 1 --verbose)
  local resources
  resources=$(sed -n '/^ *Accessible Resources:$/,/^ *Served Resources:$/p' <<<"$status")
  [[ $resources =~ IP\ +198\.51\.100\.20/32\ +10\.77\.0\.2\  && $resources != *Desired:* ]]
}
tv_wait 30 "node 1's status to show the learned route once" learned_route_shown
[[ $status =~ e2e\ +corp\ +tcp\ ports\ 443\ \(both\ ways\) ]] ||
  tv_fail "node 1's status does not show the policy's rule: $status"
served=$(tv_status 2 --verbose | sed -n '/^ *Served Resources:$/,$p')
[[ $served =~ Domain\ +\*\.corp\.test ]] || tv_fail "node 2's served resources: $served"

# AAAA for a resource name: NOERROR without records, answered on node 1.
out=$(dig1 www.corp.test AAAA)
[[ $out == *"status: NOERROR"* && $out == *"ANSWER: 0"* ]] || tv_fail "AAAA answer: $out"
# A name of no resource is node 1's own DNS server's: its own node names still resolve.
[[ $(dig1 +short node2.tavrine.internal) == 10.77.0.2 ]] || tv_fail "node 1's own names"
# A name of 100 addresses: as many as one packet through the tunnel carries, marked truncated,
# each of them routed.
for i in $(seq 1 100); do printf '198.51.102.%d many.corp.test\n' "$i"; done >"$TV_TMP/many.hosts"
kill -HUP "$dnsmasq_pid"
# Its first answer waits for the gateway's resolver, over UDP and then TCP, and for both nodes'
# routes.
out=$(tv_in n1 dig +ignore +time=8 +tries=1 +bufsize=4096 @"$service" many.corp.test A) ||
  tv_fail "a name of 100 addresses: no answer: $out"
[[ $out == *"flags: qr tc rd ra;"* && $out =~ "MSG SIZE  rcvd: "([0-9]+) ]] ||
  tv_fail "a name of 100 addresses: $out"
((BASH_REMATCH[1] <= 1252)) || tv_fail "a name of 100 addresses came in ${BASH_REMATCH[1]} bytes"
first=$(grep -m 1 -o '198\.51\.102\.[0-9]*$' <<<"$out")
[[ $(tv_in n1 ip -4 route get "$first") == *"dev tavrine"* ]] || tv_fail "no route for $first"

# app.corp.test: no host has asked for it, yet node 1 resolved it when it was configured.
routed() { [[ $(tv_in n1 ip -4 route get "$1") == *"dev tavrine"* ]]; }
tv_wait 60 "node 1 to route app.corp.test's address on its own" routed 198.51.100.40
log1=$(tv_node_dir 1)/tavrine.log
grep -q "Resolving a domain resource without waiting for a host query.*app.corp.test" "$log1" ||
  tv_fail "node 1 did not log its own query for app.corp.test"
# Its answer's TTL (raised to 5 s) runs out again and again: node 2's resolver keeps being asked,
# and the route stays meanwhile.
app_queries() { grep -c "query\[A\] app.corp.test from $TV_UNDERLAY.12" "$TV_TMP/dnsmasq.log"; }
renewed_twice_since() { (($(app_queries) >= $1 + 2)); }
tv_wait 60 "node 1 to renew app.corp.test" renewed_twice_since "$(app_queries)"
grep -q "the record TTL of its last answer ran out" "$log1" || tv_fail "no renewal on the TTL"
routed 198.51.100.40 || tv_fail "app.corp.test's route went while the name was renewed"
# A changed answer moves the route at the next renewal.
printf '198.51.100.41 app.corp.test\n' >"$TV_TMP/corp.hosts"
kill -HUP "$dnsmasq_pid"
moved() { routed 198.51.100.41 && ! routed 198.51.100.40; }
tv_wait 60 "app.corp.test's route to follow its new address" moved
answer_is app.corp.test 198.51.100.41 || tv_fail "app.corp.test after the change"
tv_log "app.corp.test renewed by node 1 and its route moved with the answer"

# The gateway's cache answers once the upstream has gone; another name then fails.
answer_is db.corp.test 198.51.100.21 || tv_fail "db.corp.test"
kill -TERM "$dnsmasq_pid"
gone() { ! kill -0 "$dnsmasq_pid" 2>/dev/null; }
tv_wait 10 "dnsmasq to stop" gone
answer_is db.corp.test 198.51.100.21 || tv_fail "db.corp.test from node 2's cache"
# The gateway gives up on the silent upstream after its 8 s bound.
out=$(tv_in n1 dig +time=20 +tries=1 @"$service" other.corp.test A || true)
[[ $out == *"status: SERVFAIL"* ]] || tv_fail "an unresolvable resource name: $out"

# Node 2's host gets another resolver, as from a new lease: its resolv.conf, rewritten in place,
# names it, and the gateway asks it from then on.
tv_dnsmasq_host resolver2 rsv2 "$TV_UNDERLAY.54" dnsmasq2 --address=/corp.test/198.51.100.30
tv_wait 10 "the second resolver" tv_in n2 dig +time=1 +tries=1 @"$TV_UNDERLAY.54" localhost.invalid
printf 'nameserver %s\n' "$TV_UNDERLAY.54" >"/etc/netns/$(tv_ns n2)/resolv.conf"
tv_wait 30 "new.corp.test through node 2's new resolver" answer_is new.corp.test 198.51.100.30
grep -q "query\[A\] new.corp.test from $TV_UNDERLAY.12" "$TV_TMP/dnsmasq2.log" ||
  tv_fail "node 2 did not ask its new resolver for new.corp.test"
tv_pass "domain resource resolution and routing"
