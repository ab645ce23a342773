#!/usr/bin/env bash
# A full mesh of N agents on one machine, each `tavrine service run` in its own namespace (with a
# steady clock of its own, as on a machine of its own) on one bridge, every fourth behind a
# masquerading NAT of its own, one test super peer and one manually managed network holding every
# node. For each size it measures the time from `network add` on
# every node until every node has pinged every other once, and each agent's RSS (anonymous) and
# CPU while idle after that; across the sizes, RSS per connected peer (the least-squares slope of
# the mean agent RSS over the number of peers) and the super peer's RSS per client. The largest size then
# soaks under churn: in turn, one agent killed with SIGKILL and started again, one node's network
# disabled and enabled, and UDP cut between two NAT routers (the previous cut restored). At its
# end every pair must ping again, no agent may have died, and each agent that was never killed
# must hold its RSS within a bound and be back to the descriptors it had before the soak.
# On the controller road every node is linked to the test controller instead, and the one
# network is pushed to all of them over their sessions: convergence counts from that push, and
# the controller's own RSS and CPU are figures too, and after the soak it must be back to its
# descriptors as well.
# With --floor, each size ends with the agents stopped and a bare program in every node's namespace
# sending and answering the same keep-alive datagrams an idle agent does (bench/idle_floor.cpp):
# its CPU is what the machine charges for those datagrams alone, the floor of the idle figure.
# Root only; a benchmark and soak, not a test. Prints one summary line per figure; with gnuplot
# installed (scripts/setup installs it), also a plot of convergence time and RSS against N.
#
# Usage: sudo bench/mesh.sh [--sizes "10 25 50"] [--road manual|controller|both] [--idle SECONDS]
#                           [--settle SECONDS] [--soak SECONDS] [--rss-bound KIB] [--floor]
#                           [--plot FILE.png] [--out DIR]
#   --sizes      node counts, each run as a mesh of its own (default "10 25 50")
#   --road       how the network reaches the nodes: `network add` on each (manual, the default),
#                pushed by the test controller (controller), or at each size the one and then
#                the other, with the ratios controller/manual (both)
#   --idle       idle measurement after convergence (default 60)
#   --settle     wait between convergence and the idle measurement (default 5)
#   --soak       churn at the largest size; 0 skips it (default 600)
#   --rss-bound  growth of a steady agent's RSS over the soak that fails it (default 8192 KiB)
#   --floor      after each size, the idle CPU of a bare program with the agents' datagrams
#   --plot       where the plot goes (default OUT/mesh.png)
#   --out        folder for the per-size results (default a new folder under /tmp)
# Binaries come from TV_BUILD (default build/default), as for the scenarios.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

sizes="10 25 50" road=manual idle=60 settle=5 soak=600 rss_bound=8192 floor= plot= out= one=
while (($#)); do
  case $1 in
    --sizes) sizes=$2; shift 2 ;;
    --road) road=$2; shift 2 ;;
    --idle) idle=$2; shift 2 ;;
    --settle) settle=$2; shift 2 ;;
    --soak) soak=$2; shift 2 ;;
    --rss-bound) rss_bound=$2; shift 2 ;;
    --floor) floor=--floor; shift ;;
    --plot) plot=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --one) one=$2; shift 2 ;; # internal: run one size, results to --out
    *) sed -n '22,36p' "$0" >&2; exit 2 ;;
  esac
done

# ---------------------------------------------------------------------------------------------
# The driver: each size and road in a process of its own (its own namespaces, teardown and folder).
if [[ -z $one ]]; then
  ((EUID == 0)) || { echo "mesh: must run as root (network namespaces)" >&2; exit 2; }
  for n in $sizes; do
    [[ $n =~ ^[0-9]+$ ]] && ((n >= 2 && n <= 250)) || { echo "mesh: a size is 2 to 250 nodes, not '$n'" >&2; exit 2; }
  done
  case $road in
    manual | controller) roads=$road ;;
    both) roads="manual controller" ;;
    *) echo "mesh: a road is manual, controller or both, not '$road'" >&2; exit 2 ;;
  esac
  out=${out:-$(mktemp -d /tmp/tavrine-mesh.XXXXXX)}
  mkdir -p "$out"
  largest=$(printf '%s\n' $sizes | sort -n | tail -1)
  status=0 turn=0
  for n in $sizes; do
    s=0
    ((n == largest)) && s=$soak
    # The roads take turns going first, so that a drift of the machine's load falls on both.
    order=$roads
    ((turn++ % 2 == 0)) || order=$(printf '%s\n' $roads | tac | xargs)
    for r in $order; do
      echo "== mesh of $n nodes, $r road" >&2
      "$0" --one "$n" --road "$r" --idle "$idle" --settle "$settle" --soak "$s" --rss-bound "$rss_bound" $floor --out "$out" || status=1
    done
  done
  # The value of KEY on the line of FIGURE in a result file: figure FILE FIGURE KEY.
  figure() { awk -v f="$2" -v k="$3" '$1 == f { for (i = 2; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) print kv[2] } }' "$1"; }
  echo
  echo "# results (folder $out)"
  for r in $roads; do
    for n in $sizes; do [[ -f $out/$r-$n.txt ]] && sed "s/^/$r /" "$out/$r-$n.txt"; done
    # RSS per connected peer: the slope of the mean RSS over the peers each agent holds.
    for n in $sizes; do
      [[ -f $out/$r-$n.txt ]] && echo "$((n - 1)) $(figure "$out/$r-$n.txt" idle rss_mean_kib)"
    done | awk 'NF == 2' >"$out/$r-rss.dat"
    for n in $sizes; do
      [[ -f $out/$r-$n.txt ]] && echo "$n $(figure "$out/$r-$n.txt" convergence seconds)"
    done | awk 'NF == 2' >"$out/$r-convergence.dat"
    if (($(wc -l <"$out/$r-rss.dat") >= 2)); then
      awk -v r="$r" '{ x += $1; y += $2; xx += $1 * $1; xy += $1 * $2; k++ }
           END { s = (k * xy - x * y) / (k * xx - x * x); printf "%s rss_per_peer kib=%.1f (slope of mean agent RSS over %d sizes)\n", r, s, k }' "$out/$r-rss.dat"
    fi
  done
  for r in $roads; do
    for n in $sizes; do
      f=$out/$r-$n.txt
      [[ -f $f && -n $(figure "$f" floor cpu_mean_pct) ]] || continue
      awk -v r="$r" -v n="$n" -v a="$(figure "$f" idle cpu_mean_pct)" -v b="$(figure "$f" floor cpu_mean_pct)" \
        -v da="$(figure "$f" idle udp_out_per_s)" -v db="$(figure "$f" floor udp_out_per_s)" \
        -v wa="$(figure "$f" idle wakes_per_s)" -v wb="$(figure "$f" floor wakes_per_s)" \
        'BEGIN { c = "-"; d = "-"; w = "-"
                 if (b > 0) c = sprintf("%.2f", a / b)
                 if (db > 0) d = sprintf("%.2f", da / db)
                 if (wa != "" && wb > 0) w = sprintf("%.2f", wa / wb)
                 printf "%s floor_ratio nodes=%d cpu=%s datagrams=%s wakes=%s (agent/floor)\n", r, n, c, d, w }'
    done
  done
  if [[ $road == both ]]; then
    ratio() { awk -v a="$(figure "$c" "$1" "$2")" -v b="$(figure "$m" "$1" "$2")" 'BEGIN { if (a == "" || b == "" || b == 0) print "-"; else printf "%.2f", a / b }'; }
    for n in $sizes; do
      m=$out/manual-$n.txt c=$out/controller-$n.txt
      [[ -f $m && -f $c ]] || continue
      echo "ratio nodes=$n (controller/manual) convergence=$(ratio convergence seconds)" \
        "rss_mean=$(ratio idle rss_mean_kib) cpu_mean=$(ratio idle cpu_mean_pct)" \
        "super_peer_rss_per_client=$(ratio super_peer rss_per_client_kib)"
    done
  fi
  if command -v gnuplot >/dev/null; then
    plot=${plot:-$out/mesh.png}
    conv_plots=() rss_plots=()
    for r in $roads; do
      conv_plots+=("\"$out/$r-convergence.dat\" using 1:2 with linespoints title \"full mesh pinged, $r\"")
      rss_plots+=("\"$out/$r-rss.dat\" using 1:2 with linespoints title \"mean agent RSS, $r\"")
    done
    gnuplot <<EOF
set terminal pngcairo size 900,420
set output "$plot"
set multiplot layout 1,2
set xlabel "nodes"
set ylabel "convergence (s)"
plot $(IFS=,; echo "${conv_plots[*]}")
set xlabel "peers per agent"
set ylabel "agent RSS (KiB)"
plot $(IFS=,; echo "${rss_plots[*]}")
unset multiplot
EOF
    echo "plot $plot"
  else
    echo "plot skipped: gnuplot is not installed (apt-get install gnuplot-nox)"
  fi
  exit "$status"
fi

# ---------------------------------------------------------------------------------------------
# One size.
N=$one
# shellcheck disable=SC2034 # read by lib.sh
TV_NODES=$(seq -s ' ' 1 "$N")
export TV_AGENT_LOG_LEVEL=${TV_AGENT_LOG_LEVEL:-info}
source "$here/../tests/e2e/lib.sh"
tv_begin
result=$out/$road-$N.txt
: >"$result"
ticks=$(getconf CLK_TCK)

behind_nat() { (($1 % 4 == 0)); }
# On a /16, so that hundreds of nodes fit: direct nodes at .1.N, NAT routers' outsides at .2.N.
TV_UNDERLAY_LEN=16
wan_of() { echo "11.99.2.$1"; }
# The address the other nodes reach node N at: its own, or its NAT router's outside.
node_addr() { if behind_nat "$1"; then wan_of "$1"; else echo "11.99.1.$1"; fi; }
mesh_topology() {
  TV_MODE=mixed
  tv_internet
  local n
  for n in $TV_NODES; do
    tv_add_ns "n$n"
    if behind_nat "$n"; then tv_nat_node "$n" "$(node_addr "$n")"; else tv_plug "n$n" "n$n" "$(node_addr "$n")"; fi
  done
}

# Anonymous memory only: the program's mapped text leaves RSS whenever the machine is short of
# memory, which would hide what the agent itself holds.
rss_kib() { awk '/^RssAnon:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
# A single-threaded process's CPU in nanoseconds: a tick is too coarse for the floor's figure.
cpu_ns() { awk '{ print $1 }' "/proc/$1/schedstat" 2>/dev/null || echo 0; }
# Each thread's times run so far ("TID COUNT" lines): an idle thread runs once a wake-up. A thread
# that ends within a spell takes its count with it; idle agents keep their threads.
thread_runs() { for f in /proc/"$1"/task/*/schedstat; do t=${f%/schedstat}; echo "${t##*/} $(awk '{ print $3 }' "$f" 2>/dev/null)"; done; }
# Wake-ups between two such snapshots: a thread new in the second counts from zero.
runs_between() { awk 'NR == FNR { a[$1] = $2; next } NF == 2 { d += $2 - a[$1] } END { print d + 0 }' "$1" "$2"; }
# A process that is gone has none (not a failed pipeline, which would end the run unannounced).
fd_count() { { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null || true; } | wc -l; }
# What PID holds once it is down to at most N or 30 s have passed: descriptors of connections
# still closing are let go within a few seconds.
fds_settled() {
  for _ in $(seq 30); do (($(fd_count "$1") <= $2)) && break; sleep 1; done
  fd_count "$1"
}
# UDP datagrams node N's namespace has sent.
udp_out() { tv_in "n$1" awk '$1 == "Udp:" && $2 ~ /^[0-9]+$/ { print $5 }' /proc/net/snmp 2>/dev/null || echo 0; }
# Per-node CPU ticks, RSS, descriptors, datagrams and wake-ups (the arrays c0 c1 u0 u1 rss fds
# and, where it is filled, wakes) into one idle-style line: FIGURE SECONDS CPU-UNITS-A-SECOND.
spell_line() {
  for n in $TV_NODES; do echo "${rss[$n]:-0} $(((c1[$n] - c0[$n]))) ${fds[$n]:-0} $(((u1[$n] - u0[$n]))) ${wakes[$n]:--}"; done |
    awk -v f="$1" -v n="$N" -v t="$3" -v s="$2" '
    { r += $1; if ($1 > rm) rm = $1; c = $2 / t / s * 100; cs += c; if (c > cm) cm = c; fd += $3; u += $4 / s
      if ($5 != "-") { w += $5 / s; nw++ } }
    END { printf "%s nodes=%d rss_mean_kib=%.0f rss_max_kib=%d cpu_mean_pct=%.3f cpu_max_pct=%.3f fds_mean=%.1f udp_out_per_s=%.2f",
          f, n, r / NR, rm, cs / NR, cm, fd / NR, u / NR
          if (nw) printf " wakes_per_s=%.1f", w / nw
          printf "\n" }'
}
now() { date +%s.%N; }

# Every node pings every other once (each source in parallel, one prober probing all its peers
# until each answered), until all pairs answered or SECONDS passed. Prints the time the last pair
# answered; fails with the pairs still missing.
all_pairs_ping() {
  local seconds=$1 dir
  dir=$(mktemp -d "$TV_TMP/pairs.XXXX")
  local src dst pids=()
  for src in $TV_NODES; do
    # No command substitution per pair: ten thousand forks would start the last prober late.
    local addrs=()
    for dst in $TV_NODES; do ((dst == src)) || addrs+=("$TV_OVERLAY_PREFIX.$dst"); done
    tv_in "n$src" python3 "$here/mesh_pinger.py" "$seconds" "${addrs[@]}" >"$dir/$src.out" &
    pids+=($!)
  done
  wait "${pids[@]}" || true
  local missing=0 last=0 t
  for src in $TV_NODES; do
    local m
    m=$(sed -n 1p "$dir/$src.out")
    [[ -z $m ]] || { missing=$((missing + $(wc -w <<<"$m"))); tv_log "node $src reached none of: ${m//$TV_OVERLAY_PREFIX./}"; }
    t=$(sed -n 2p "$dir/$src.out")
    [[ -n $t ]] || { missing=$((missing + N - 1)); tv_log "node $src: its prober failed"; t=0; }
    last=$(awk -v a="$last" -v b="$t" 'BEGIN { print (b > a) ? b : a }')
    local pair
    # shellcheck disable=SC2013 # one word per pair: ADDRESS@TIME
    for pair in $(sed -n 3p "$dir/$src.out"); do echo "${pair#*@} $src ${pair%@*}"; done
  done >"$TV_TMP/last-pairs.tmp"
  # The pairs that took longest, for the log: "TIME SRC ADDRESS" lines.
  sort -rn "$TV_TMP/last-pairs.tmp" | head -5 >"$TV_TMP/last-pairs"
  rm -rf "$dir"
  ((missing == 0)) || { tv_log "$missing of $((N * (N - 1))) pairs never answered"; return 1; }
  echo "$last"
}

# The pairs of the last all_pairs_ping that answered last, as "SRC -> DST at SECONDS" from $1.
slowest_pairs() {
  awk -v t0="$1" '{ n = split($3, a, "."); printf "%s%s -> %s at %.1f s", sep, $2, a[n], $1 - t0; sep = ", " }' "$TV_TMP/last-pairs"
}

agents_alive() {
  local n dead=0
  for n in $TV_NODES; do kill -0 "$(tv_agent_pid "$n")" 2>/dev/null || { tv_log "node $n's agent is gone"; dead=$((dead + 1)); }; done
  echo "$dead"
}

# --- the two roads ---------------------------------------------------------------------------
# Manual: `network add` of the definition's file on every node at once. Controller: every node
# linked to the test controller, which pushes the one network holding them all once each has
# its session open.
controller_network=3f9a1c2e-0000-4000-8000-00000000e5e0
if [[ $road == controller ]]; then
  network_url=controller://$controller_network
  road_setup() {
    tv_controller_start
    tv_controller_session_env
  }
  road_link() { for n in $TV_NODES; do tv_controller_register "$n"; done; }
  sessions_open() {
    local open
    open=$(tv_controller_hook /test/sessions 2>/dev/null | python3 -c 'import json, sys
print(len({s["node"] for s in json.load(sys.stdin) if s["open"] and s["hello"]}))') || return 1
    ((open == N))
  }
  # The network's hook body is ready before the clock starts: the push is its POST alone.
  road_before_push() {
    tv_controller_network_body "$controller_network" "$TV_TMP/push.json"
    tv_wait 120 "every node's controller session" sessions_open
  }
  road_push() { tv_controller_hook /test/networks "@$TV_TMP/push.json" >/dev/null || tv_fail "the controller refused the network"; }
else
  network_url=$(tv_network_url)
  road_setup() { :; }
  road_link() { :; }
  road_before_push() { :; }
  road_push() {
    local n adds=() failed=0
    for n in $TV_NODES; do
      tv_cli "$n" network add "$network_url" >"$TV_TMP/add-$n.out" 2>&1 &
      adds+=($!)
    done
    for job in "${adds[@]}"; do wait "$job" || failed=1; done
    ((failed == 0)) || tv_fail "a network add failed: $(cat "$TV_TMP"/add-*.out | sort -u | head -3)"
  }
fi

# --- set-up -----------------------------------------------------------------------------------
tv_log "mesh of $N nodes ($((N / 4)) behind NAT), $road road"
mesh_topology
tv_super_peer_start
road_setup
# Every node keeps a steady clock of its own, as separate machines do: whatever the agents time on
# a grid of their clock would otherwise fall due on all nodes at once, by the accident of one
# kernel's clock.
for n in $TV_NODES; do
  eval "TV_AGENT_WRAP_$n=\"$here/own_clock.py $(((RANDOM << 30) | (RANDOM << 15) | RANDOM))\""
done
# First runs write each node's identity; all at once, then stopped together.
for n in $TV_NODES; do tv_agent_start "$n"; done
for n in $TV_NODES; do tv_wait 60 "node $n to write its configuration" grep -q '^sk = ' "$(tv_node_config "$n")"; done
for n in $TV_NODES; do tv_agent_signal "$n"; done
for n in $TV_NODES; do tv_agent_stop "$n"; done
road_link
for n in $TV_NODES; do tv_agent_start "$n"; done
for n in $TV_NODES; do tv_wait 60 "node $n's local API" tv_agent_serving "$n"; done
tv_write_definition
road_before_push

# --- convergence ------------------------------------------------------------------------------
t0=$(now)
road_push
t1=$(all_pairs_ping 300) || tv_fail "the mesh did not converge within 300 s"
conv=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }')
tv_log "every pair answered after ${conv}s"
tv_log "the last pairs to answer: $(slowest_pairs "$t0")"
echo "convergence seconds=$conv nodes=$N pairs=$((N * (N - 1)))" >>"$result"

# --- idle -------------------------------------------------------------------------------------
sleep "$settle"
declare -A c0 c1 u0 u1 rss fds wakes
for n in $TV_NODES; do u0[$n]=$(udp_out "$n"); done
for n in $TV_NODES; do
  p=$(tv_agent_pid "$n")
  c0[$n]=$(cpu_ticks "$p")
  thread_runs "$p" >"$TV_TMP/runs0-$n"
done
sp0=$(cpu_ticks "$TV_SP_PID")
[[ $road != controller ]] || ctl0=$(cpu_ticks "$TV_CTL_PID")
tv_log "idle for ${idle}s"
sleep "$idle"
for n in $TV_NODES; do
  p=$(tv_agent_pid "$n")
  c1[$n]=$(cpu_ticks "$p")
  thread_runs "$p" >"$TV_TMP/runs1-$n"
  rss[$n]=$(rss_kib "$p")
  fds[$n]=$(fd_count "$p")
done
for n in $TV_NODES; do wakes[$n]=$(runs_between "$TV_TMP/runs0-$n" "$TV_TMP/runs1-$n"); done
sp1=$(cpu_ticks "$TV_SP_PID")
[[ $road != controller ]] || ctl1=$(cpu_ticks "$TV_CTL_PID")
for n in $TV_NODES; do u1[$n]=$(udp_out "$n"); done
spell_line idle "$idle" "$ticks" >>"$result"
sp_rss=$(rss_kib "$TV_SP_PID")
awk -v r="$sp_rss" -v n="$N" -v c="$((sp1 - sp0))" -v t="$ticks" -v s="$idle" 'BEGIN {
  printf "super_peer clients=%d rss_kib=%d rss_per_client_kib=%.1f cpu_pct=%.3f\n", n, r, r / n, c / t / s * 100 }' >>"$result"
if [[ $road == controller ]]; then
  awk -v r="$(rss_kib "$TV_CTL_PID")" -v n="$N" -v c="$((ctl1 - ctl0))" -v t="$ticks" -v s="$idle" 'BEGIN {
    printf "controller sessions=%d rss_kib=%d cpu_pct=%.3f\n", n, r, c / t / s * 100 }' >>"$result"
fi
tail -n +2 "$result" >&2

# --- soak -------------------------------------------------------------------------------------
if ((soak > 0)); then
  # The first half is churned (killed, toggled); the second half is never killed, and its RSS and
  # descriptors must come back to what they were.
  half=$((N / 2))
  declare -A rss0 fd0
  for n in $(seq $((half + 1)) "$N"); do
    rss0[$n]=$(rss_kib "$(tv_agent_pid "$n")")
    fd0[$n]=$(fd_count "$(tv_agent_pid "$n")")
  done
  # The controller holds one session a node through the churn, as many after it as before.
  [[ $road == controller ]] && ctl_fd0=$(fd_count "$TV_CTL_PID")
  nat_nodes=()
  for n in $TV_NODES; do behind_nat "$n" && nat_nodes+=("$n"); done
  deaths=0 kills=0 toggles=0 cuts=0 step=0
  end=$((SECONDS + soak))
  tv_log "soak for ${soak}s"
  while ((SECONDS < end)); do
    d=$(agents_alive)
    deaths=$((deaths + d))
    ((d == 0)) || break
    case $((step % 3)) in
      0)
        v=$(((step / 3) % half + 1))
        tv_agent_stop "$v" KILL 2>/dev/null # not the shell's "Killed" line
        tv_agent_start "$v"
        tv_wait 30 "node $v's local API after its restart" tv_agent_serving "$v"
        kills=$((kills + 1))
        ;;
      1)
        v=$((((step / 3) + half / 2) % half + 1))
        tv_cli "$v" network disable "$network_url" >/dev/null 2>&1 || tv_fail "node $v: network disable failed"
        sleep 1
        tv_cli "$v" network enable "$network_url" >/dev/null 2>&1 || tv_fail "node $v: network enable failed"
        toggles=$((toggles + 1))
        ;;
      2)
        if ((${#nat_nodes[@]} >= 2)); then
          i=$(((step / 3) % ${#nat_nodes[@]}))
          a=${nat_nodes[$i]} b=${nat_nodes[$(((i + 1) % ${#nat_nodes[@]}))]}
          tv_bridge_chain cut "ip saddr { $(wan_of "$a"), $(wan_of "$b") } ip daddr { $(wan_of "$a"), $(wan_of "$b") } meta l4proto udp drop"
          cuts=$((cuts + 1))
        fi
        ;;
    esac
    step=$((step + 1))
    sleep 3
  done
  tv_bridge_lift cut
  tv_log "soak done: $kills kills, $toggles toggles, $cuts cuts, $deaths deaths"
  sleep 20
  t2=$(all_pairs_ping 120) || tv_fail "after the soak not every pair answered within 120 s"
  deaths=$((deaths + $(agents_alive)))
  grown=0 worst=0 leaked=0
  for n in $(seq $((half + 1)) "$N"); do
    p=$(tv_agent_pid "$n")
    g=$(($(rss_kib "$p") - rss0[$n]))
    ((g > worst)) && worst=$g
    ((g <= rss_bound)) || { grown=$((grown + 1)); tv_log "node $n's RSS grew by $g KiB"; }
    f=$(fds_settled "$p" "${fd0[$n]}")
    ((f <= fd0[$n])) || { leaked=$((leaked + 1)); tv_log "node $n holds $f descriptors, $((fd0[$n])) before the soak"; }
  done
  if [[ $road == controller ]]; then
    f=$(fds_settled "$TV_CTL_PID" "$ctl_fd0")
    ((f <= ctl_fd0)) || { leaked=$((leaked + 1)); tv_log "the controller holds $f descriptors, $ctl_fd0 before the soak"; }
  fi
  echo "soak seconds=$soak kills=$kills toggles=$toggles cuts=$cuts deaths=$deaths rss_growth_max_kib=$worst over_bound=$grown fd_leaks=$leaked" >>"$result"
  tail -1 "$result" >&2
  ((deaths == 0 && grown == 0 && leaked == 0)) || tv_fail "the soak left $deaths deaths, $grown agents over the RSS bound, $leaked with more descriptors"
fi

# --- floor ------------------------------------------------------------------------------------
if [[ -n $floor ]]; then
  for n in $TV_NODES; do tv_agent_signal "$n"; done
  for n in $TV_NODES; do tv_agent_stop "$n"; done
  floor_bin=$TV_BUILD/bench/idle_floor
  [[ -x $floor_bin ]] || tv_fail "missing $floor_bin (build the idle_floor target)"
  declare -A fpid
  # Every peer list from one table: a command substitution per pair (ten thousand forks at 100
  # nodes) started the last programs so late that the first had ended before they were read.
  all_peers=()
  for m in $TV_NODES; do all_peers+=("$m=$(node_addr "$m")"); done
  for n in $TV_NODES; do
    peers=("${all_peers[@]:0:n-1}" "${all_peers[@]:n}")
    ip netns exec "$(tv_ns "n$n")" "$floor_bin" --id "$n" --port 41000 --seconds $((idle + 12)) "${peers[@]}" >"$TV_TMP/floor-$n.out" 2>&1 &
    fpid[$n]=$!
  done
  sleep 5
  for n in $TV_NODES; do u0[$n]=$(udp_out "$n"); done
  for n in $TV_NODES; do c0[$n]=$(cpu_ns "${fpid[$n]}"); done
  tv_log "floor for ${idle}s"
  sleep "$idle"
  for n in $TV_NODES; do
    c1[$n]=$(cpu_ns "${fpid[$n]}")
    rss[$n]=$(rss_kib "${fpid[$n]}")
    fds[$n]=$(fd_count "${fpid[$n]}")
  done
  for n in $TV_NODES; do u1[$n]=$(udp_out "$n"); done
  for n in $TV_NODES; do wait "${fpid[$n]}" || tv_fail "node $n's floor program failed: $(cat "$TV_TMP/floor-$n.out")"; done
  # The floor program counts its own wake-ups.
  wakes=()
  floor_wakes=$(cat "$TV_TMP"/floor-*.out | sed -n 's/.* wakes_per_s=\([0-9.]*\).*/\1/p' | awk '{ s += $1 } END { printf "%.1f", s / NR }')
  spell_line floor "$idle" 1000000000 | sed "s/\$/ wakes_per_s=$floor_wakes/" >>"$result"
  tail -1 "$result" >&2
fi
tv_pass "mesh of $N nodes"
