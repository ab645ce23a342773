#!/usr/bin/env bash
# A resource subnet behind a gateway node: node 2 serves 172.20.0.0/24, where a host in a third
# namespace ("res", 172.20.0.2) answers, and node 1 reaches it through node 2 over the overlay.
# Node 2's agent relays what node 1 sends in user space (its host does not route): ping without
# loss, a UDP echo, a 100 MB file over HTTP with equal sha256, iperf3 both ways, and 120
# connections at once that leave node 2's memory as it was. Node 2 starts with the descriptor
# limit a systemd service gets and raises it.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tv_begin
command -v iperf3 >/dev/null || tv_fail "iperf3 is missing (scripts/setup)"
tv_topology direct
tv_super_peer_start
tv_node_start 1
# Node 2 starts as a systemd service does, with a soft limit of 1024 descriptors: fewer than a
# gateway's flows may hold. Its agent takes the hard limit.
TV_AGENT_WRAP_2="prlimit --nofile=1024:"
tv_node_start 2
read -r _ _ _ soft hard _ < <(grep '^Max open files' "/proc/$(tv_agent_pid 2)/limits")
((hard <= 1024 || soft == hard)) || tv_fail "node 2's agent kept a soft limit of $soft descriptors (hard $hard)"
res_net=172.20.0
res_addr=$res_net.2
tv_host_behind res 2 lab "$res_net"
# shellcheck disable=SC2034 # read by tv_definition
TV_DEFINITION_EXTRA=$(tv_gateway_route "$res_net.0/24" 2 lab icmp tcp udp)
tv_write_definition
for n in 1 2; do tv_cli "$n" network add "$(tv_network_url)" >/dev/null; done
tv_wait 30 "node 1 to reach node 2 over the overlay" tv_ping_once 1 2
tv_wait 30 "node 1 to reach the resource host through node 2" \
  tv_in n1 ping -c 1 -W 1 "$res_addr"
# The loss count starts once the overlay has settled on its direct path.
tv_wait 10 "a direct path in node 1's status" tv_path_is 1 2 Direct

# Without a deadline ping counts every request: a reply still on its way is not a loss.
loss=$(tv_in n1 timeout 40 ping -q -c 100 -i 0.02 -W 2 "$res_addr" | sed -n 's/.* \([0-9.]*\)% packet loss.*/\1/p')
[[ $loss == 0 ]] || tv_fail "ping -c 100 to the resource host lost $loss%"
tv_log "ping -c 100 node 1 -> resource host: 0% loss"

# A UDP echo on the resource host; node 1 sends 20 datagrams and counts the answers.
tv_in res python3 -c 'import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("0.0.0.0", 7007))
while True:
    d, a = s.recvfrom(65535); s.sendto(d[::-1], a)' >"$TV_TMP/udp-echo.log" 2>&1 &
TV_PIDS+=("$!")
tv_wait 10 "the UDP echo" tv_in res ss -Hlun "sport = :7007"
answered=$(tv_in n1 python3 -c 'import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(2)
ok = 0
for i in range(20):
    msg = ("datagram %d " % i).encode() * 50
    s.sendto(msg, (sys.argv[1], 7007))
    try:
        d, _ = s.recvfrom(65535)
        ok += d == msg[::-1]
    except socket.timeout:
        pass
print(ok)' "$res_addr")
((answered >= 18)) || tv_fail "the UDP echo answered $answered of 20 datagrams"
tv_log "UDP echo through the gateway: $answered of 20 answered"

if [[ ${TV_AGENT_ENV_2:-} == *TAVRINE_FORCE_PING_FALLBACK=1* ]]; then
  grep -q "Started ping fallback worker" "$(tv_node_dir 2)/tavrine.log" ||
    tv_fail "node 2 did not answer the pings through the ping program"
  tv_log "node 2 answered the pings through the ping program"
fi
if [[ ${TV_GATEWAY_UDP_ONLY:-0} == 1 ]]; then tv_pass "gateway (ICMP and UDP)"; exit 0; fi

# HTTP: a 100 MB file, fetched by node 1, hashed on both sides.
tv_fetch_compared 100000000 res "$res_addr" n1 "through the gateway"
tv_log "curl of 100 MB through the gateway: sha256 equal"

ip netns exec "$(tv_ns res)" iperf3 -s -p 5201 -B "$res_addr" >"$TV_TMP/iperf-server.log" 2>&1 &
TV_PIDS+=("$!")
tv_wait 10 "the iperf3 server" tv_listening res 5201
for dir in "" "-R"; do
  out=$(tv_in n1 iperf3 -c "$res_addr" -p 5201 -t 3 $dir -J) || tv_fail "iperf3 $dir through the gateway failed"
  bytes=$(python3 -c 'import json, sys; print(int(json.load(sys.stdin)["end"]["sum_received"]["bytes"]))' <<<"$out")
  ((bytes > 1000000)) || tv_fail "iperf3 $dir moved only $bytes bytes through the gateway"
  tv_log "iperf3 ${dir:-(upload)} through the gateway: $bytes bytes"
done

# 120 connections open at once, more than the buffer budget gives large buffers to: what they
# leave in node 2's memory once closed must be small (a flow's buffers were touched whole as they
# were made, and the heap kept them once freed: half a gigabyte stayed).
tv_in res python3 -c 'import socket, threading
def echo(c):
    with c:
        while d := c.recv(65536): c.sendall(d)
l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(("0.0.0.0", 7000)); l.listen(512)
while True:
    c, _ = l.accept(); threading.Thread(target=echo, args=(c,), daemon=True).start()' >"$TV_TMP/tcp-echo.log" 2>&1 &
TV_PIDS+=("$!")
tv_wait 10 "the TCP echo" tv_listening res 7000
rss() { awk '/^RssAnon:/ {print $2}' "/proc/$(tv_agent_pid 2)/status"; }
rss_before=$(rss)
echoed=$(tv_in n1 python3 -c 'import socket, sys
conns = [socket.create_connection((sys.argv[1], 7000), timeout=5) for _ in range(120)]
ok = 0
for s in conns:
    s.sendall(b"x" * 100)
    got = b""
    while len(got) < 100 and (d := s.recv(4096)): got += d
    ok += got == b"x" * 100
for s in conns: s.close()
print(ok)' "$res_addr")
((echoed == 120)) || tv_fail "the TCP echo answered $echoed of 120 connections"
grown=$(($(rss) - rss_before))
((grown < 65536)) || tv_fail "120 connections at once grew node 2's memory by $grown KiB"
tv_log "120 connections at once through the gateway: node 2 grew by $grown KiB"
# A program an agent starts (the system ping among them) gets none of its sockets.
for n in 1 2; do
  leaked=$(tv_inheritable_fds "$n")
  [[ -z $leaked ]] || tv_fail "node $n's agent would hand to the programs it starts: $leaked"
done
tv_pass "gateway"
