#!/usr/bin/env bash
# QUIC over loopback: one 1 GB stream transfer and 1,000,000 datagrams of 1200 bytes between two
# quic-probe processes, beside the plain UDP ceiling (udp_ceiling) and a download of the same size
# between the independent example server and client (gtlsserver, gtlsclient). Prints Gbit/s and
# CPU seconds per GB (client and server together) for each, and the ratios to the anchors.
#
#   bench/quic_loopback.sh [BUILD_DIR]      (default: build/default)
#
# QUIC_PROBE names another probe binary (an earlier build, for a before/after pair in one run),
# QUIC_PROBE_ARGS adds options to both probes (for example --ack-eliciting-threshold 0);
# QUIC_LOOPBACK_BYTES and QUIC_LOOPBACK_DATAGRAMS change the sizes.
#
# Needs the probe and udp_ceiling built in BUILD_DIR, and scripts/setup's packages. Loopback only.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
probe=${QUIC_PROBE:-$build/tools/quic-probe/quic-probe}
ceiling=$build/bench/udp_ceiling
bytes=${QUIC_LOOPBACK_BYTES:-1000000000}
datagrams=${QUIC_LOOPBACK_DATAGRAMS:-1000000}
for f in "$probe" "$ceiling" /usr/sbin/gtlsserver /usr/bin/gtlsclient; do
  [[ -x $f ]] || { echo "missing $f" >&2; exit 1; }
done

work=$(mktemp -d /dev/shm/quic-loopback.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [[ -n ${KEEP:-} ]] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$work/key.pem" -out "$work/cert.pem" -days 1 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null

ticks=$(getconf CLK_TCK)
# CPU seconds a running process has used so far.
cpu_of() { awk -v t="$ticks" '{ printf "%.3f", ($14 + $15) / t }' "/proc/$1/stat"; }
free_port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2" | head -1; }

# ---- our stack ----
port=$(free_port)
"$probe" server ${QUIC_PROBE_ARGS:-} --listen "127.0.0.1:$port" --cert "$work/cert.pem" --key "$work/key.pem" \
  >"$work/probe-server.log" 2>&1 &
server=$!
pids+=("$server")
sleep 0.3

s0=$(cpu_of "$server")
stream_line=$("$probe" client ${QUIC_PROBE_ARGS:-} --connect "127.0.0.1:$port" --ca "$work/cert.pem" --bytes "$bytes" | grep '^stream')
s1=$(cpu_of "$server")
dgram_out=$("$probe" client ${QUIC_PROBE_ARGS:-} --connect "127.0.0.1:$port" --ca "$work/cert.pem" --datagrams "$datagrams" --size 1200)
s2=$(cpu_of "$server")
dgram_line=$(grep '^datagrams bytes' <<<"$dgram_out")
dgram_counts=$(grep '^datagrams sent' <<<"$dgram_out")
kill "$server"

q_gbit=$(field gbit_per_s "$stream_line")
q_secs=$(field seconds "$stream_line")
q_cpu=$(awk -v c="$(field cpu_s "$stream_line")" -v a="$s0" -v b="$s1" -v n="$bytes" \
  'BEGIN { printf "%.3f", (c + b - a) / (n / 1e9) }')
d_gbit=$(field gbit_per_s "$dgram_line")
d_cpu=$(awk -v c="$(field cpu_s "$dgram_line")" -v a="$s1" -v b="$s2" -v n="$((datagrams * 1200))" \
  'BEGIN { printf "%.3f", (c + b - a) / (n / 1e9) }')

# ---- plain UDP ceiling ----
ceiling_line=$("$ceiling" --bytes "$bytes" --segment-size 1200 --segments 10)
c_gbit=$(grep -o '[0-9.]* Gbit/s' <<<"$ceiling_line" | head -1 | awk '{print $1}')
c_cpu=$(grep -o '[0-9.]* CPU s/GB' <<<"$ceiling_line" | head -1 | awk '{print $1}')

# ---- independent stack: download of the same size ----
mkdir -p "$work/htdocs" "$work/dl"
head -c "$bytes" /dev/zero >"$work/htdocs/blob"
port=$(free_port)
/usr/sbin/gtlsserver -q -d "$work/htdocs" 127.0.0.1 "$port" "$work/key.pem" "$work/cert.pem" \
  >"$work/gtls-server.log" 2>&1 &
gserver=$!
pids+=("$gserver")
sleep 0.3
g0=$(cpu_of "$gserver")
/usr/bin/time -f "%e %U %S" -o "$work/gtls-time" /usr/bin/gtlsclient -q --exit-on-all-streams-close \
  --download="$work/dl" 127.0.0.1 "$port" "https://127.0.0.1:$port/blob" >"$work/gtls-client.log" 2>&1 ||
  echo "gtlsclient failed: $(tail -3 "$work/gtls-client.log")" >&2
g1=$(cpu_of "$gserver")
kill "$gserver"
read -r g_secs g_user g_sys < <(tail -1 "$work/gtls-time")
g_got=$(stat -c %s "$work/dl/blob" 2>/dev/null || echo 0)
g_gbit=$(awk -v n="$g_got" -v s="$g_secs" 'BEGIN { printf "%.3f", (s > 0 ? n * 8 / s / 1e9 : 0) }')
g_cpu=$(awk -v u="$g_user" -v y="$g_sys" -v a="$g0" -v b="$g1" -v n="$g_got" \
  'BEGIN { printf "%.3f", (n > 0 ? (u + y + b - a) / (n / 1e9) : 0) }')

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
echo "quic stream   ${bytes} B: ${q_gbit} Gbit/s, ${q_cpu} CPU s/GB (client+server), ${q_secs} s"
echo "quic datagram ${datagrams} x 1200 B: ${d_gbit} Gbit/s offered, ${d_cpu} CPU s/GB; ${dgram_counts#datagrams }"
echo "udp ceiling   ${bytes} B: ${c_gbit} Gbit/s, ${c_cpu} CPU s/GB"
echo "example       ${g_got} B download: ${g_gbit} Gbit/s, ${g_cpu} CPU s/GB (client+server)"
echo "ratios: stream/ceiling $(ratio "$q_gbit" "$c_gbit"), stream/example $(ratio "$q_gbit" "$g_gbit"), datagram/ceiling $(ratio "$d_gbit" "$c_gbit")"
