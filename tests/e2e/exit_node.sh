#!/usr/bin/env bash
# An exit node: node 2 carries the network's default route, behind it a host in a third
# namespace (172.21.0.2, which node 1 has no route to of its own). Node 1 selects node 2 as its
# exit node through the local API; its default route then goes through the overlay, and node 2's
# agent relays its traffic in user space (ping and a UDP echo reach the host), and node 1's DNS
# names are resolved by node 2's own resolver through the tunnel (an answer too large for one
# packet through it comes cut to fit, marked truncated; glibc's resolver gets a name's 50
# addresses). Unselecting restores node 1's routes as they were.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tv_begin
proto_py=$TV_BUILD/proto/py
[[ -f $proto_py/agent_pb2.py ]] || tv_fail "missing $proto_py/agent_pb2.py (build the proto_py target)"
tv_topology direct
tv_super_peer_start
# Node 2's own resolver, which answers the names its exit-node clients ask through the tunnel.
big=()
for i in $(seq 10 29); do big+=("--txt-record=big.exit.test,$i$(printf 'x%.0s' $(seq 200))"); done
for i in $(seq 1 50); do big+=("--address=/many.exit.test/198.18.0.$i"); done
tv_resolver_for 2 "$TV_UNDERLAY.53" --address=/www.exit.test/203.0.113.7 \
  --txt-record=info.exit.test,"through the exit node" --address=/nothing.exit.test/ "${big[@]}"
tv_node_start 1
tv_node_start 2
far_net=172.21.0
far=$far_net.2
tv_host_behind far 2 out "$far_net"
# shellcheck disable=SC2034 # read by tv_definition
TV_DEFINITION_EXTRA=$(tv_gateway_route 0.0.0.0/0 2 internet icmp udp tcp)
tv_write_definition
for n in 1 2; do tv_cli "$n" network add "$(tv_network_url)" >/dev/null; done
tv_wait 30 "node 1 to reach node 2 over the overlay" tv_ping_once 1 2
tv_wait 10 "a direct path in node 1's status" tv_path_is 1 2 Direct

# One local API call of node 1: METHOD [TEXT]; prints "success|message|entries".
api() {
  tv_in n1 /usr/bin/python3 - "$proto_py" "$(cat "$(tv_node_dir 1)/Tavrine/auth.token")" "$@" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import grpc
import agent_pb2 as pb
token, method = sys.argv[2], sys.argv[3]
channel = grpc.insecure_channel("127.0.0.1:22527")
call = lambda name, req, resp: channel.unary_unary("/tavrine.agent.v1.AgentService/" + name,
    request_serializer=req.SerializeToString, response_deserializer=resp.FromString)
auth = (("authorization", "Bearer " + token),)
if method == "list":
    r = call("ListExitNodes", pb.ListExitNodesRequest, pb.ListExitNodesResponse)(pb.ListExitNodesRequest(), metadata=auth, timeout=10)
    print("%s|%s|%s" % (r.success, r.message, ",".join("%s:%s" % (e.ip, e.selected) for e in r.exit_nodes)))
elif method == "select":
    r = call("SelectExitNode", pb.SelectExitNodeRequest, pb.SelectExitNodeResponse)(pb.SelectExitNodeRequest(gateway_ip_or_hostname=sys.argv[4]), metadata=auth, timeout=10)
    print("%s|%s|" % (r.success, r.message))
else:
    r = call("UnselectExitNode", pb.UnselectExitNodeRequest, pb.UnselectExitNodeResponse)(pb.UnselectExitNodeRequest(), metadata=auth, timeout=10)
    print("%s|%s|" % (r.success, r.message))
PY
}
routes() { tv_in n1 ip -4 route show table all | grep -v '^local\|^broadcast' | sort; }
routes_restored() { [[ $(routes) == "$before" ]]; }
default_via_overlay() { tv_in n1 ip -4 route show | grep -q '^0.0.0.0/1 .*dev tavrine'; }

listing=$(api list)
[[ $listing == "True||$(tv_overlay_addr 2):False" ]] || tv_fail "ListExitNodes: $listing"
before=$(routes)
tv_in n1 ping -c 1 -W 1 "$far" >/dev/null 2>&1 && tv_fail "node 1 reaches $far without an exit node"

reply=$(api select "$(tv_overlay_addr 2)")
[[ $reply == True\|* ]] || tv_fail "SelectExitNode: $reply"
tv_log "SelectExitNode: ${reply#True|}"
tv_wait 20 "node 1's default route through the overlay" default_via_overlay
tv_wait 20 "node 1 to reach $far through its exit node" tv_in n1 ping -c 1 -W 1 "$far"
loss=$(tv_in n1 timeout 30 ping -q -c 50 -i 0.02 -W 2 "$far" | sed -n 's/.* \([0-9.]*\)% packet loss.*/\1/p')
[[ $loss == 0 ]] || tv_fail "ping -c 50 through the exit node lost $loss%"
[[ $(api list) == "True||$(tv_overlay_addr 2):True" ]] || tv_fail "the listing does not mark the selection"
tv_in far python3 -c 'import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("0.0.0.0", 7007))
while True:
    d, a = s.recvfrom(65535); s.sendto(d, a)' >"$TV_TMP/udp-echo.log" 2>&1 &
TV_PIDS+=("$!")
tv_wait 10 "the UDP echo" tv_in far ss -Hlun "sport = :7007"
echoed=$(tv_in n1 python3 -c 'import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(2)
ok = 0
for i in range(10):
    s.sendto(b"exit %d" % i, (sys.argv[1], 7007))
    try: ok += s.recvfrom(100)[0] == b"exit %d" % i
    except socket.timeout: pass
print(ok)' "$far")
((echoed >= 9)) || tv_fail "the UDP echo through the exit node answered $echoed of 10"
tv_pass "traffic through the exit node"

# Node 1's public names go through the tunnel to the exit node, which asks its own resolver: any
# record type, and NXDOMAIN as the resolver says.
dig1() { tv_in n1 dig +time=3 +tries=1 @10.77.0.254 "$@"; }
exit_answer_is() { [[ $(dig1 +short "$1" "$2") == "$3" ]]; }
tv_wait 20 "www.exit.test through the exit node" exit_answer_is www.exit.test A 203.0.113.7
grep -q "query\[A\] www.exit.test from $TV_UNDERLAY.12" "$TV_TMP/dnsmasq.log" ||
  tv_fail "node 2 did not ask its resolver for www.exit.test"
exit_answer_is info.exit.test TXT '"through the exit node"' || tv_fail "TXT through the exit node"
out=$(dig1 nothing.exit.test A || true)
[[ $out == *"status: NXDOMAIN"* ]] || tv_fail "a name the exit node's resolver does not know: $out"
# 20 records of 200 bytes: what one packet through the tunnel carries, marked truncated, for a
# client that takes 4096 bytes as for one that takes 1232.
for size in 4096 1232; do
  out=$(dig1 +bufsize=$size +ignore big.exit.test TXT || true)
  [[ $out == *"flags: qr tc rd ra;"* && $out =~ "MSG SIZE  rcvd: "([0-9]+) ]] ||
    tv_fail "a large answer for a client of $size bytes: $out"
  ((BASH_REMATCH[1] <= 1252)) || tv_fail "a large answer came in ${BASH_REMATCH[1]} bytes"
done
# glibc's resolver asks without EDNS and gives up on a truncated answer: it gets all 50 addresses.
etc=/etc/netns/$(tv_ns n1)
mkdir -p "$etc"
TV_NETNS_ETC+=("$etc")
echo "nameserver 10.77.0.254" >"$etc/resolv.conf"
found=$(tv_in n1 getent ahostsv4 many.exit.test | awk '{print $1}' | sort -u | wc -l)
rm -f "$etc/resolv.conf"
((found == 50)) || tv_fail "glibc found $found of the 50 addresses of many.exit.test"
tv_pass "exit-node DNS through the tunnel"

reply=$(api unselect)
[[ $reply == True\|*unselected* ]] || tv_fail "UnselectExitNode: $reply"
tv_wait 20 "node 1's routes as before the selection" routes_restored
[[ $(api unselect) == "True|No exit node was selected.|" ]] || tv_fail "a second unselect"
tv_pass "exit node"
