#!/usr/bin/env bash
# Overlay throughput and latency beside its anchors, in one run between the same two namespaces:
# raw veth (the underlay itself), wireguard-go, and the Tavrine overlay. For each: ping RTT
# (200 pings 5 ms apart, and 20 pings 200 ms apart: a machine idle between pings runs colder and
# wakes slower, as an interactive ping sees it), iperf3 TCP goodput with 1 and 4 streams, and CPU
# seconds per GB (iperf3 at both ends as iperf3 reports it, plus the tunnel processes from /proc;
# kernel work outside them is not counted).
# Prints the overlay's ratios against both anchors. Root only; a benchmark, not a test.
#
# Usage: bench/overlay.sh [--seconds N] [--no-overlay] [--perf FILE]
#   --perf FILE   record a perf profile of both agents (node 1 sends) during the overlay's
#                 1-stream run and write its report (top symbols of each agent) to FILE
set -euo pipefail
seconds=10
overlay=1
perf_out=
while (($#)); do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --no-overlay) overlay=0; shift ;;
    --perf) perf_out=$2; shift 2 ;;
    *) echo "usage: $0 [--seconds N] [--no-overlay] [--perf FILE]" >&2; exit 2 ;;
  esac
done

source "$(dirname "$0")/../tests/e2e/lib.sh"
# The agents log at the service's own default level, as installed: the scenarios' debug level
# writes a line for every datagram an overloaded receiver drops, which is work of its own.
export TV_AGENT_LOG_LEVEL=${TV_AGENT_LOG_LEVEL:-info}
tv_begin
command -v iperf3 >/dev/null || tv_fail "iperf3 is missing (scripts/setup)"
command -v wireguard-go >/dev/null || tv_fail "wireguard-go is missing (scripts/setup)"

ticks=$(getconf CLK_TCK)
# CPU seconds used so far by the given processes (user + system, all threads).
proc_cpu() {
  local total=0 pid t
  for pid in "$@"; do
    t=$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)
    total=$((total + t))
  done
  echo "$total"
}

declare -A gbps1 gbps4 rtt idle_rtt cpu_gb
results=$TV_TMP/results
mkdir -p "$results"

# Runs one leg against ADDR (reached from n1 at n2); TUNNEL_PIDS are the leg's tunnel processes.
run_leg() {
  local leg=$1 addr=$2
  shift 2
  local pids=("$@")
  tv_log "$leg: ping"
  rtt[$leg]=$(tv_in n1 ping -q -c 200 -i 0.005 "$addr" | sed -n 's|^rtt [^=]*= [0-9.]*/\([0-9.]*\)/.*|\1|p')
  idle_rtt[$leg]=$(tv_in n1 ping -q -c 20 -i 0.2 "$addr" | sed -n 's|^rtt [^=]*= [0-9.]*/\([0-9.]*\)/.*|\1|p')
  local port=$((5201 + RANDOM % 1000))
  ip netns exec "$(tv_ns n2)" iperf3 -s -p "$port" -B "$addr" >"$results/$leg-server.log" 2>&1 &
  local server=$!
  TV_PIDS+=("$server")
  tv_wait 10 "$leg iperf3 server" tv_listening n2 "$port"
  local streams bytes=0 cpu_s=0
  for streams in 1 4; do
    tv_log "$leg: iperf3 -P $streams for ${seconds}s"
    local before perf_pid=
    before=$(proc_cpu "${pids[@]}")
    if [[ -n $perf_out && $leg == overlay && $streams == 1 ]]; then
      perf record -F 999 -o "$TV_TMP/perf.data" -p "$(tv_agent_pid 1),$(tv_agent_pid 2)" -- sleep "$seconds" \
        >"$results/perf.log" 2>&1 &
      perf_pid=$!
    fi
    tv_in n1 iperf3 -c "$addr" -p "$port" -t "$seconds" -P "$streams" -J >"$results/$leg-$streams.json"
    [[ -z $perf_pid ]] || wait "$perf_pid" || true
    local after
    after=$(proc_cpu "${pids[@]}")
    read -r g b c < <(python3 - "$results/$leg-$streams.json" "$seconds" "$(((after - before)))" "$ticks" <<'EOF'
import json, sys
d = json.load(open(sys.argv[1]))
secs, tunnel_ticks, ticks = float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
recv = d["end"]["sum_received"]
cpu = d["end"]["cpu_utilization_percent"]
iperf_cpu = (cpu["host_total"] + cpu["remote_total"]) / 100.0 * recv["seconds"]
print(f'{recv["bits_per_second"] / 1e9:.3f} {recv["bytes"]} {iperf_cpu + tunnel_ticks / ticks:.3f}')
EOF
    )
    if ((streams == 1)); then gbps1[$leg]=$g; else gbps4[$leg]=$g; fi
    bytes=$((bytes + b))
    cpu_s=$(python3 -c "print($cpu_s + $c)")
  done
  cpu_gb[$leg]=$(python3 -c "print(f'{$cpu_s / ($bytes / 1e9):.2f}')")
  kill "$server" 2>/dev/null || true
}

tv_topology direct

# Raw veth: the underlay addresses themselves.
run_leg raw "$(tv_public_addr 2)"

# wireguard-go between the same namespaces. Its control sockets live in a folder shared by all
# namespaces, so the interfaces carry this run's id.
wg_if() { echo "${TV_ID}w$1"; }
mkdir -p "$TV_TMP/wg"
umask 077
for n in 1 2; do
  wg genkey >"$TV_TMP/wg/$n.key"
  wg pubkey <"$TV_TMP/wg/$n.key" >"$TV_TMP/wg/$n.pub"
done
wg_pids=()
for n in 1 2; do
  m=$((3 - n))
  ip netns exec "$(tv_ns n$n)" env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 \
    wireguard-go -f "$(wg_if $n)" >"$TV_TMP/wg/$n.log" 2>&1 &
  wg_pids+=("$!")
  TV_PIDS+=("$!")
  tv_wait 10 "wireguard-go in n$n" tv_in "n$n" ip link show "$(wg_if $n)"
  tv_in "n$n" wg set "$(wg_if $n)" private-key "$TV_TMP/wg/$n.key" listen-port 51820 \
    peer "$(cat "$TV_TMP/wg/$m.pub")" allowed-ips "10.88.0.$m/32" \
    endpoint "$(tv_public_addr $m):51820"
  tv_in "n$n" ip addr add "10.88.0.$n/24" dev "$(wg_if $n)"
  tv_in "n$n" ip link set "$(wg_if $n)" mtu 1420 up
done
tv_wait 10 "the wireguard-go tunnel" tv_in n1 ping -c 1 -W 1 10.88.0.2
run_leg wg 10.88.0.2 "${wg_pids[@]}"
for pid in "${wg_pids[@]}"; do kill "$pid" 2>/dev/null || true; done

if ((overlay)); then
  tv_log "overlay: starting the super peer and both agents"
  tv_super_peer_start
  tv_node_start 1
  tv_node_start 2
  tv_write_definition >/dev/null
  for n in 1 2; do tv_cli "$n" network add "$(tv_network_url)" >/dev/null; done
  # Without a connection the anchors are still printed; the overlay's row and ratios are not.
  deadline=$((SECONDS + 30))
  until tv_ping_once 1 2 >/dev/null 2>&1 || ((SECONDS >= deadline)); do sleep 0.2; done
  if tv_ping_once 1 2 >/dev/null 2>&1; then
    run_leg overlay "$(tv_overlay_addr 2)" "$(tv_agent_pid 1)" "$(tv_agent_pid 2)"
  else
    tv_log "overlay: node 1 does not reach node 2 within 30 s; no overlay figures"
    perf_out=
  fi
  if [[ -n $perf_out ]]; then
    # One table per agent: sorted by thread, the work of a runtime that spreads over all its
    # workers falls below any limit.
    for n in 1 2; do
      echo "# node $n (pid $(tv_agent_pid "$n"))"
      perf report -i "$TV_TMP/perf.data" --pid "$(tv_agent_pid "$n")" --percentage relative \
        --no-children --stdio --percent-limit 0.5 --sort dso,symbol -g none 2>/dev/null |
        grep -v -e '^$' -e '^#' | head -n 40  || true
    done >"$perf_out"
    tv_log "perf report of the agents: $perf_out"
  fi
fi

printf '\n%-8s %12s %12s %10s %14s %12s\n' leg "1x Gbit/s" "4x Gbit/s" "RTT ms" "idle RTT ms" "CPU-s/GB"
for leg in raw wg overlay; do
  [[ -n ${gbps1[$leg]:-} ]] || continue
  printf '%-8s %12s %12s %10s %14s %12s\n' "$leg" "${gbps1[$leg]}" "${gbps4[$leg]}" "${rtt[$leg]}" \
    "${idle_rtt[$leg]}" "${cpu_gb[$leg]}"
done
if [[ -n ${gbps1[overlay]:-} ]]; then
  python3 - "${gbps1[overlay]}" "${gbps4[overlay]}" "${gbps1[wg]}" "${gbps4[wg]}" \
    "${gbps1[raw]}" "${gbps4[raw]}" "${rtt[overlay]}" "${rtt[raw]}" "${cpu_gb[overlay]}" \
    "${cpu_gb[wg]}" "${idle_rtt[overlay]}" "${idle_rtt[raw]}" "${idle_rtt[wg]}" <<'EOF'
import sys
o1, o4, w1, w4, r1, r4, ort, rrt, ocpu, wcpu, oit, rit, wit = map(float, sys.argv[1:])
print()
print(f"overlay / wireguard-go goodput: 1 stream {o1 / w1:.2f}x, 4 streams {o4 / w4:.2f}x (bar 3x, aim 5x)")
print(f"overlay / raw veth goodput:     1 stream {o1 / r1:.3f}, 4 streams {o4 / r4:.3f} (aim 0.25)")
print(f"overlay RTT - raw veth RTT:     {(ort - rrt) * 1000:.0f} us (bar 150 us)")
print(f"  the same at 200 ms intervals:  {(oit - rit) * 1000:.0f} us (wireguard-go {(wit - rit) * 1000:.0f} us)")
print(f"overlay / wireguard-go CPU/GB:  {ocpu / wcpu:.2f} (bar 0.5)")
EOF
fi
