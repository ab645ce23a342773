#!/usr/bin/env bash
# `tavrine service install` into a temporary systemd root, and the installed service's files as a
# user then meets them: the unit systemd's own checker accepts (a working folder with a blank, an
# environment value with "$" and "%"), the enable link, and `tavrine status` run from another
# folder without PROGRAMDATA finding the service's token.
#
# Runs in mount and network namespaces of its own: /etc/systemd/system, /run and /var/lib are
# temporary folders there, systemctl is a stand-in that enables offline (`systemctl --root`) and
# answers "loaded, inactive", and the agent's port is on a private loopback. Nothing of the host's
# systemd, data folders or ports is touched.
set -euo pipefail

TV_ROOT=${TV_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
TV_BUILD=$(realpath -m "${TV_BUILD:-$TV_ROOT/build/default}")
TV_AGENT=$(realpath -m "${TV_AGENT:-$TV_BUILD/tavrine-agent/tavrine}")

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

if [[ ${1:-} != --inside ]]; then
  ((EUID == 0)) || fail "must run as root (mount and network namespaces)"
  [[ -x $TV_AGENT ]] || fail "missing $TV_AGENT (build the tavrine target)"
  command -v systemd-analyze >/dev/null || fail "systemd-analyze is missing (scripts/setup)"
  tmp=$(mktemp -d /tmp/tavrine-unit.XXXXXX)
  trap 'rm -rf "$tmp"' EXIT
  # A private mount table: the mounts below vanish with the namespace.
  TV_AGENT=$TV_AGENT TV_TMP=$tmp unshare --mount --propagation private --net \
    timeout 240 bash "$0" --inside
  exit
fi

tmp=$TV_TMP
real_systemctl=$(command -v systemctl)
root=$tmp/sdroot
mkdir -p "$root/etc/systemd/system" "$tmp/varlib" "$tmp/bin"
cp "$real_systemctl" "$tmp/bin/systemctl.real"
cat >"$tmp/bin/systemctl" <<EOF
#!/bin/sh
# Stand-in for systemctl in the test's mount namespace: enable goes to the temporary root.
echo "\$*" >>"$tmp/systemctl.calls"
case \$1 in
  daemon-reload) exit 0 ;;
  enable|disable) exec "$tmp/bin/systemctl.real" --root="$root" "\$@" ;;
  show) printf 'LoadState=loaded\nActiveState=inactive\nSubState=dead\n'; exit 0 ;;
  *) exit 0 ;;
esac
EOF
chmod +x "$tmp/bin/systemctl"

mount --bind "$root/etc/systemd/system" /etc/systemd/system
# /run/systemd/system marks a host booted with systemd.
mkdir -p "$tmp/runsd/system"
if [[ -d /run/systemd ]]; then
  mount --bind "$tmp/runsd" /run/systemd
else
  mount -t tmpfs tmpfs /run
  mkdir -p /run/systemd/system
fi
mount --bind "$tmp/bin/systemctl" "$real_systemctl"
mount --bind "$tmp/varlib" /var/lib
ip link set lo up
unset PROGRAMDATA ProgramData

workdir="/var/lib/tavrine work"
mkdir -p "$workdir"
"$TV_AGENT" service install --working-directory "$workdir" \
  --env 'TAVRINE_HOUSEKEEPING_INTERVAL=5' --env 'TV_NOTE=cost $5 or 10%' >"$tmp/install.out" 2>&1 ||
  fail "service install failed: $(cat "$tmp/install.out")"
unit=/etc/systemd/system/tavrine.service
[[ -f $unit ]] || fail "no unit written: $(cat "$tmp/install.out")"
cat "$unit"

# systemd's own checker: a quoted path or a stray specifier is a fatal error there.
systemd-analyze verify --man=no "$unit" || fail "systemd-analyze rejects the unit"
grep -qxF "WorkingDirectory=$workdir" "$unit" || fail "working directory not written as a path"
grep -qxF 'Environment="TV_NOTE=cost $5 or 10%%"' "$unit" || fail "environment value altered"
[[ -L $root/etc/systemd/system/multi-user.target.wants/tavrine.service ]] ||
  fail "the unit was not enabled"

# The service as its unit starts it, and a client from another folder without PROGRAMDATA.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[[ $exec_start == *"--config /var/lib/Tavrine/config.toml"* ]] || fail "unexpected paths: $exec_start"
[[ $exec_start == *"--token /var/lib/Tavrine/auth.token"* ]] || fail "unexpected paths: $exec_start"
mkdir -p /var/lib/Tavrine
(cd "$workdir" && exec "$TV_AGENT" service run --config /var/lib/Tavrine/config.toml \
  --token /var/lib/Tavrine/auth.token --log-file "$tmp/agent.log") &
agent=$!
trap 'kill -TERM $agent 2>/dev/null; wait $agent 2>/dev/null' EXIT
for _ in $(seq 150); do
  [[ -s /var/lib/Tavrine/auth.token ]] && ss -Hltn 'sport = :22527' | grep -q . && break
  sleep 0.2
done
cd /tmp
out=$("$TV_AGENT" status 2>&1) || fail "tavrine status from /tmp failed: $out"
grep -q '^Status' <<<"$out" || fail "unexpected status: $out"
kill -TERM $agent
wait $agent || fail "the agent did not stop cleanly"
trap - EXIT
echo "service unit scenario passed"
