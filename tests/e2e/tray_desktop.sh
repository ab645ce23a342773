#!/usr/bin/env bash
# The tray app on a desktop session of its own against the real agent: `tavrine service run` on
# a private loopback (a network namespace of the test's own), a session bus and a virtual X
# server (dbus-run-session -- xvfb-run -a), a notification daemon mock and a StatusNotifierWatcher
# of the test's own. What it checks is in tavrine-ui/desktop_test/session_test.py.
set -euo pipefail

TV_ROOT=${TV_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
TV_BUILD=$(realpath -m "${TV_BUILD:-$TV_ROOT/build/default}")
TV_AGENT=$(realpath -m "${TV_AGENT:-$TV_BUILD/tavrine-agent/tavrine}")
TV_UI=$(realpath -m "${TV_UI:-$TV_BUILD/tavrine-ui/tavrine_ui}")

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

if [[ ${1:-} != --inside ]]; then
  ((EUID == 0)) || fail "must run as root (a network namespace, the agent's TUN device)"
  [[ -x $TV_AGENT ]] || fail "missing $TV_AGENT (build the tavrine target)"
  [[ -x $TV_UI ]] || fail "missing $TV_UI (build the tavrine_ui target)"
  for tool in dbus-run-session xvfb-run xdotool; do
    command -v $tool >/dev/null || fail "$tool is missing (scripts/setup)"
  done
  tmp=$(mktemp -d /tmp/tavrine-tray.XXXXXX)
  trap 'rm -rf "$tmp"' EXIT
  if ! TV_AGENT=$TV_AGENT TV_UI=$TV_UI TV_TMP=$tmp unshare --net timeout 240 bash "$0" --inside; then
    for log in "$tmp"/*.log; do
      echo "--- $log" >&2
      tail -n 40 "$log" >&2
    done
    exit 1
  fi
  exit
fi

tmp=$TV_TMP
ip link set lo up
cd "$tmp"
export PROGRAMDATA=$tmp/data
mkdir -p "$PROGRAMDATA/Tavrine"
# The installed service's own paths, under the test's PROGRAMDATA: the tray looks there.
"$TV_AGENT" --log-file "$tmp/agent.log" --log-level debug service run \
  --config "$PROGRAMDATA/Tavrine/config.toml" --token "$PROGRAMDATA/Tavrine/auth.token" \
  >"$tmp/agent-stdout.log" 2>&1 &
agent=$!
trap 'kill -9 $agent 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  ss -Hltn "sport = :22527" | grep -q . && break
  sleep 0.1
done
ss -Hltn "sport = :22527" | grep -q . || fail "the agent's local API did not come up"
# The service answers while its agent is stopped: the tray offers "Start Agent".
"$TV_AGENT" disconnect >/dev/null
# No accessibility bus: nothing here reads it, and starting it only slows the session down.
export NO_AT_BRIDGE=1
# The tray keeps its icon files in the session's runtime folder.
export XDG_RUNTIME_DIR=$tmp/run
mkdir -m 0700 "$XDG_RUNTIME_DIR"
dbus-run-session -- xvfb-run -a -s "-screen 0 1024x768x24" \
  /usr/bin/python3 "$TV_ROOT/tavrine-ui/desktop_test/session_test.py" "$TV_UI" "$agent" "$tmp"
