#!/usr/bin/env bash
# Queries per second of the agent's DNS server beside dnsmasq serving the same names, in one run
# on the same machine: one node in a network namespace with a network definition whose zone holds
# NAMES A records, dnsmasq in the same namespace with the same records, and dnsperf sending the
# same query file to each in turn (alternating, ROUNDS rounds of SECONDS seconds). Prints each
# round, the medians and the agent's ratio against dnsmasq. Root only; a benchmark, not a test.
# With --baseline BIN, each round also measures that second agent binary on the same node (the
# node's agent is restarted with it, and back), the two builds in alternating order, each beside
# a dnsmasq round of its own; the figures then hold min, median and max of each ratio.
#
# Usage: bench/dns_qps.sh [--seconds N] [--rounds N] [--names N] [--outstanding N] [--baseline BIN]
set -euo pipefail
seconds=10
rounds=3
names=200
outstanding=100
baseline=""
while (($#)); do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --names) names=$2; shift 2 ;;
    --outstanding) outstanding=$2; shift 2 ;;
    --baseline) baseline=$(realpath "$2"); shift 2 ;;
    *)
      echo "usage: $0 [--seconds N] [--rounds N] [--names N] [--outstanding N] [--baseline BIN]" >&2
      exit 2
      ;;
  esac
done

source "$(dirname "$0")/../tests/e2e/lib.sh"
# The service's own default level, as installed: debug writes lines for every query.
export TV_AGENT_LOG_LEVEL=${TV_AGENT_LOG_LEVEL:-info}
tv_begin
command -v dnsperf >/dev/null || tv_fail "dnsperf is missing (scripts/setup)"
[[ -z $baseline || -x $baseline ]] || tv_fail "the baseline agent $baseline is not executable"
[[ -x /usr/sbin/dnsmasq ]] || tv_fail "dnsmasq is missing (scripts/setup)"

tv_topology direct
tv_super_peer_start
tv_node_start 1
records=""
hosts=$TV_TMP/hosts
queries=$TV_TMP/queries
: >"$hosts"
: >"$queries"
for ((i = 0; i < names; i++)); do
  addr="10.88.$((i / 250)).$((i % 250 + 1))"
  records+="  { name = \"h$i\", a = \"$addr\" },"$'\n'
  printf '%s h%d.bench.test\n' "$addr" "$i" >>"$hosts"
  printf 'h%d.bench.test A\n' "$i" >>"$queries"
done
# shellcheck disable=SC2034 # read by tv_definition
TV_DEFINITION_EXTRA=$(printf '[dns]\n[[dns.zone]]\nname = "bench.test"\nrecords = [\n%s]\n' "$records")
tv_definition "$(tv_node_pk 1)" "$(tv_overlay_addr 1)" >"$TV_TMP/network.toml"
tv_cli 1 network add "$(tv_network_url)" >/dev/null
agent=10.77.0.254
answers() { [[ $(tv_in n1 dig +short +time=1 +tries=1 @"$1" h0.bench.test) == 10.88.0.1 ]]; }
tv_wait 30 "the agent to answer the zone" answers "$agent"

# dnsmasq with the same names, on the node's own address in the same namespace.
local_addr=$(tv_public_addr 1)
tv_in n1 /usr/sbin/dnsmasq --keep-in-foreground --conf-file=/dev/null --user=root --no-resolv \
  --no-hosts --addn-hosts="$hosts" --port=53 --listen-address="$local_addr" --bind-interfaces \
  --cache-size=10000 --pid-file="$TV_TMP/dnsmasq.pid" >"$TV_TMP/dnsmasq.log" 2>&1 &
TV_PIDS+=("$!")
tv_wait 10 "dnsmasq to answer the zone" answers "$local_addr"

qps() {
  tv_in n1 dnsperf -s "$1" -d "$queries" -l "$seconds" -q "$outstanding" 2>&1 |
    sed -n 's/^ *Queries per second: *\([0-9.]*\).*/\1/p'
}
if [[ -z $baseline ]]; then
  declare -a ours theirs
  for ((r = 1; r <= rounds; r++)); do
    a=$(qps "$agent")
    d=$(qps "$local_addr")
    ours+=("$a")
    theirs+=("$d")
    tv_log "round $r: agent $a qps, dnsmasq $d qps"
  done
  python3 - "${ours[*]}" "${theirs[*]}" <<'PY'
import statistics, sys
ours = [float(x) for x in sys.argv[1].split()]
theirs = [float(x) for x in sys.argv[2].split()]
a, d = statistics.median(ours), statistics.median(theirs)
print(f"median: agent {a:.0f} qps, dnsmasq {d:.0f} qps, ratio agent/dnsmasq {a / d:.2f}")
PY
  exit 0
fi

# Two builds: node 1's agent is restarted with the other binary between measurements.
build=$TV_AGENT
use_agent() {
  [[ $TV_AGENT == "$1" ]] && return 0
  tv_agent_stop 1
  TV_AGENT=$1
  tv_agent_start 1
  tv_wait 20 "node 1's local API" tv_agent_serving 1
  tv_wait 30 "the agent to answer the zone" answers "$agent"
}
declare -a build_qps build_dns base_qps base_dns
measure() {
  use_agent "$2"
  local a d
  a=$(qps "$agent")
  d=$(qps "$local_addr")
  eval "$1_qps+=(\"\$a\"); $1_dns+=(\"\$d\")"
  tv_log "round $r: $1 $a qps, dnsmasq $d qps"
}
for ((r = 1; r <= rounds; r++)); do
  if ((r % 2)); then
    measure build "$build"
    measure base "$baseline"
  else
    measure base "$baseline"
    measure build "$build"
  fi
done
use_agent "$build"
python3 - "${build_qps[*]}" "${build_dns[*]}" "${base_qps[*]}" "${base_dns[*]}" <<'PY'
import statistics, sys
b, bd, o, od = ([float(x) for x in a.split()] for a in sys.argv[1:5])
def spread(xs):
    return f"min {min(xs):.2f} median {statistics.median(xs):.2f} max {max(xs):.2f}"
print(f"median qps: this build {statistics.median(b):.0f}, baseline {statistics.median(o):.0f}, "
      f"dnsmasq {statistics.median(bd + od):.0f}")
print("this build/dnsmasq: " + spread([x / y for x, y in zip(b, bd)]))
print("baseline/dnsmasq:   " + spread([x / y for x, y in zip(o, od)]))
print("this build/baseline: " + spread([x / y for x, y in zip(b, o)]))
PY
