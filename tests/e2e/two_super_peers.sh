#!/usr/bin/env bash
# The network names two super peers, and UDP between the two NATs is dropped: the nodes meet
# through the super peers only. Each super peer relays for the addresses it owns and the tunnels
# hold no path to the other super peer's relay addresses; the overlay carries pings, and when the
# first super peer stops, the connection goes on through the second.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tv_begin
tv_topology nat
tv_block_udp_between_nodes
tv_super_peer_start

# The second super peer, on an address of its own, with a certificate of the same test CA.
sp2_addr=$TV_UNDERLAY.3
tv_add_ns sp2
tv_plug sp2 sp2 "$sp2_addr"
pki=$TV_TMP/pki
tv_issue_cert sp2 "IP:$sp2_addr"
ip netns exec "$(tv_ns sp2)" "$TV_SUPER_PEER" --listen "$sp2_addr:$TV_SP_PORT" --cert "$pki/sp2.pem" \
  --key "$pki/sp2.key" --counters "$TV_TMP/super-peer-2.json" >"$TV_TMP/super-peer-2.log" 2>&1 &
sp2_pid=$!
TV_PIDS+=("$sp2_pid")
tv_wait 10 "the second super peer to listen" grep -q "listening on" "$TV_TMP/super-peer-2.log"
sp2_url="https://$sp2_addr:$TV_SP_PORT"
sp2_counter() {
  python3 -c 'import json, sys
try: print(json.load(open(sys.argv[1])).get(sys.argv[2], 0))
except FileNotFoundError: print(0)' "$TV_TMP/super-peer-2.json" "$1"
}

tv_node_start 1
tv_node_start 2
tv_write_definition
sed -i "s#^super_peers = \[\"\(.*\)\"\]#super_peers = [\"\1\", \"$sp2_url\"]#" "$TV_TMP/network.toml"
grep -q "$sp2_url" "$TV_TMP/network.toml" || tv_fail "the definition does not name the second super peer"
for n in 1 2; do tv_cli "$n" network add "$(tv_network_url)" >/dev/null; done
tv_wait 30 "node 1 to reach node 2 through a super peer" tv_ping_once 1 2
tv_wait 10 "a relayed path in node 1's status" tv_path_is 1 2 Relayed
tv_wait 10 "a relayed path in node 2's status" tv_path_is 2 1 Relayed
tv_wait_settled 1 2
tv_expect_ping 1 2 20 0
tv_expect_ping 2 1 20 0
(($(tv_sp_counter h3_connections) > 0)) || tv_fail "the first super peer saw no node"
(($(sp2_counter h3_connections) > 0)) || tv_fail "the second super peer saw no node"

# No relayed path runs through one super peer's tunnel to the other's relay address.
for n in 1 2; do
  tv_cli "$n" status --verbose >"$TV_TMP/status-$n.txt" 2>&1
  python3 - "$TV_TMP/status-$n.txt" "$TV_SP_ADDR" "$sp2_addr" <<'PY' || tv_fail "node $n: a tunnel carries a path to the other super peer's relay address"
import re, sys
text, sp1, sp2 = open(sys.argv[1]).read(), sys.argv[2], sys.argv[3]
remote = None
for line in text.splitlines():
    m = re.match(r"^ {12}Path [0-9]+: (\S+)", line)
    if m:
        remote = m.group(1)
        continue
    m = re.match(r"^ +MASQUE Tunnel: (\S+)", line)
    if m and remote and m.group(1) != "None":
        tunnel = m.group(1)
        for own, other in ((sp1, sp2), (sp2, sp1)):
            if own in tunnel and remote.startswith(other + ":"):
                print("path to", remote, "through", tunnel)
                sys.exit(1)
PY
done

# The first super peer goes: the connection goes on through the second.
kill -TERM "$TV_SP_PID"
wait "$TV_SP_PID" 2>/dev/null || true
# Dials still running through the gone super peer can hold the way for their 35 s handshake
# deadline first.
tv_wait 90 "node 1 to reach node 2 through the second super peer" tv_ping_once 1 2
tv_expect_ping 1 2 20 0
tv_expect_ping 2 1 20 0
tv_pass "two super peers"
