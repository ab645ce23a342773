#!/usr/bin/env bash
# TCP goodput through a gateway beside the plain overlay, in one run between the same namespaces:
# node 1 sends with iperf3 (1 stream) to a resource host behind node 2 (node 2's agent terminates
# the flow in user space and relays it over its own socket), and to node 2's overlay address
# itself (the plain overlay). Both at LAN RTT, then with 20 ms added to the round trip of node 1's
# link (vde_switch and wirefilter: this kernel has no netem), where a third leg caps the plain
# overlay's window at 64 KiB to show what a stack with that window carries at that delay.
# Prints each figure and the gateway's ratio to the plain overlay. Root only; not a test.
#
# Usage: bench/gateway.sh [--seconds N] [--delay MS_EACH_WAY]
set -euo pipefail
seconds=10
delay=10
while (($#)); do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --delay) delay=$2; shift 2 ;;
    *) echo "usage: $0 [--seconds N] [--delay MS_EACH_WAY]" >&2; exit 2 ;;
  esac
done
source "$(dirname "$0")/../tests/e2e/lib.sh"
export TV_AGENT_LOG_LEVEL=${TV_AGENT_LOG_LEVEL:-info}
tv_begin
for tool in iperf3 vde_switch wirefilter; do
  command -v "$tool" >/dev/null || tv_fail "$tool is missing (scripts/setup)"
done

tv_topology direct
tv_super_peer_start
tv_node_start 1
tv_node_start 2
res_net=172.20.0
res=$res_net.2
tv_host_behind res 2 lab "$res_net"
# shellcheck disable=SC2034 # read by tv_definition
TV_DEFINITION_EXTRA=$(tv_gateway_route "$res_net.0/24" 2 lab tcp icmp)
tv_write_definition
for n in 1 2; do tv_cli "$n" network add "$(tv_network_url)" >/dev/null; done
tv_wait 30 "node 1 to reach node 2 over the overlay" tv_ping_once 1 2
tv_wait 30 "node 1 to reach the resource host" tv_in n1 ping -c 1 -W 1 "$res"
tv_wait 10 "a direct path" tv_path_is 1 2 Direct

port=$((5201 + RANDOM % 1000))
ip netns exec "$(tv_ns n2)" iperf3 -s -p "$port" -B "$(tv_overlay_addr 2)" >"$TV_TMP/iperf-n2.log" 2>&1 &
TV_PIDS+=("$!")
ip netns exec "$(tv_ns res)" iperf3 -s -p "$port" -B "$res" >"$TV_TMP/iperf-res.log" 2>&1 &
TV_PIDS+=("$!")
tv_wait 10 "the iperf3 servers" tv_listening n2 "$port"
tv_wait 10 "the iperf3 servers" tv_listening res "$port"

# Goodput in Mbit/s of `iperf3 -c ADDR` from node 1 (more iperf3 arguments after ADDR).
goodput() {
  local addr=$1
  shift
  tv_in n1 iperf3 -c "$addr" -p "$port" -t "$seconds" -J "$@" | python3 -c \
    'import json, sys; print("%.0f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e6))'
}
rtt() { tv_in n1 ping -q -c 20 -i 0.05 "$1" | sed -n 's|^rtt [^=]*= [0-9.]*/\([0-9.]*\)/.*|\1|p'; }
ratio() { python3 -c "import sys; a, b = map(float, sys.argv[1:]); print('%.2f' % (a / b if b else 0))" "$1" "$2"; }

declare -A mbit
measure() {
  local leg=$1
  tv_log "$leg: rtt $(rtt "$(tv_overlay_addr 2)") ms to node 2, $(rtt "$res") ms to the resource host"
  # Alternating the two transfers, twice, keeps a load change from falling on one of them only.
  local a b a2 b2
  a=$(goodput "$(tv_overlay_addr 2)")
  b=$(goodput "$res")
  a2=$(goodput "$(tv_overlay_addr 2)")
  b2=$(goodput "$res")
  mbit[$leg-overlay]=$(((a + a2) / 2))
  mbit[$leg-gateway]=$(((b + b2) / 2))
  tv_log "$leg: plain overlay $a, $a2 Mbit/s; through the gateway $b, $b2 Mbit/s"
}
measure lan

# Node 1's port of the internet bridge moves behind a delaying wire: br0 - tap B - wirefilter -
# vde hub - tap A - bridge tvdly - node 1.
inet=$(tv_ns internet)
vde_dir=$TV_TMP/vde
mkdir -p "$vde_dir"
ip -n "$inet" tuntap add tva mode tap
ip -n "$inet" tuntap add tvb mode tap
ip -n "$inet" link add tvdly type bridge
for l in tva tvb tvdly; do ip -n "$inet" link set "$l" up; done
ip -n "$inet" link set n1 nomaster
ip -n "$inet" link set n1 master tvdly
ip -n "$inet" link set tva master tvdly
ip -n "$inet" link set tvb master br0
ip netns exec "$inet" vde_switch --daemon --hub --tap tva --sock "$vde_dir/sw" \
  --pidfile "$vde_dir/sw.pid" </dev/null >"$TV_TMP/vde.log" 2>&1
ip netns exec "$inet" setsid -f sh -c "sleep infinity | wirefilter -v $vde_dir/sw:tap://tvb -d $delay" \
  </dev/null >"$TV_TMP/wirefilter.log" 2>&1
sleep 2
TV_PIDS+=("$(cat "$vde_dir/sw.pid")")
for pid in $(pgrep -f "wirefilter -v $vde_dir/sw"); do TV_PIDS+=("$pid"); done
tv_wait 30 "node 1 to reach node 2 over the delayed link" tv_ping_once 1 2
measure delayed
mbit[window64k]=$(goodput "$(tv_overlay_addr 2)" -w 32K)

echo
printf '%-36s %10s %10s %8s\n' "" "overlay" "gateway" "ratio"
printf '%-36s %10s %10s %8s\n' "LAN RTT, Mbit/s" "${mbit[lan-overlay]}" "${mbit[lan-gateway]}" \
  "$(ratio "${mbit[lan-gateway]}" "${mbit[lan-overlay]}")"
printf '%-36s %10s %10s %8s\n' "+$((2 * delay)) ms RTT, Mbit/s" "${mbit[delayed-overlay]}" \
  "${mbit[delayed-gateway]}" "$(ratio "${mbit[delayed-gateway]}" "${mbit[delayed-overlay]}")"
printf '%-36s %10s\n' "+$((2 * delay)) ms RTT, overlay, 64 KiB window" "${mbit[window64k]}"
