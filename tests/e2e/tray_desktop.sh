#!/usr/bin/env bash
# The tray app on a desktop session of its own against the real agent: `tavrine service run` on
# a private loopback (a network namespace of the test's own), a session bus and a virtual X
# server (dbus-run-session -- xvfb-run -a), a notification daemon mock and a StatusNotifierWatcher
# of the test's own; the test controller's login provider answers the tray's log-in, approved as
# a user does in the browser the tray opened (the test's own xdg-open in a private mount
# namespace). A second, short session on an X server without GLX shows the dialogs' fallback to
# EGL with OpenGL ES. What it checks is in tavrine-ui/desktop_test/session_test.py.
set -euo pipefail

TV_ROOT=${TV_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
TV_BUILD=$(realpath -m "${TV_BUILD:-$TV_ROOT/build/default}")
TV_AGENT=$(realpath -m "${TV_AGENT:-$TV_BUILD/tavrine-agent/tavrine}")
TV_UI=$(realpath -m "${TV_UI:-$TV_BUILD/tavrine-ui/tavrine_ui}")
TV_CONTROLLER=$(realpath -m "${TV_CONTROLLER:-$TV_BUILD/tools/test-controller/test-controller}")
TV_SLOW_BUS=$(realpath -m "${TV_SLOW_BUS:-$TV_BUILD/tavrine-ui/libslow-session-bus.so}")

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

if [[ ${1:-} != --inside ]]; then
  ((EUID == 0)) || fail "must run as root (a network namespace, the agent's TUN device)"
  [[ -x $TV_AGENT ]] || fail "missing $TV_AGENT (build the tavrine target)"
  [[ -x $TV_UI ]] || fail "missing $TV_UI (build the tavrine_ui target)"
  [[ -x $TV_CONTROLLER ]] || fail "missing $TV_CONTROLLER (build the test-controller target)"
  [[ -f $TV_SLOW_BUS ]] || fail "missing $TV_SLOW_BUS (build the slow-session-bus target)"
  for tool in dbus-run-session xvfb-run xdotool openssl; do
    command -v $tool >/dev/null || fail "$tool is missing (scripts/setup)"
  done
  tmp=$(mktemp -d /tmp/tavrine-tray.XXXXXX)
  trap 'rm -rf "$tmp"' EXIT
  if ! TV_AGENT=$TV_AGENT TV_UI=$TV_UI TV_CONTROLLER=$TV_CONTROLLER TV_SLOW_BUS=$TV_SLOW_BUS TV_TMP=$tmp \
    unshare --net --mount --propagation private timeout 240 bash "$0" --inside; then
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
config=$PROGRAMDATA/Tavrine/config.toml

# The test controller on the private loopback over TLS, with a certificate of a CA of the test's
# own that this mount namespace's system store trusts; the browser the tray opens is a stand-in
# that writes down the address it was given.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=tray-ca \
  -keyout ca.key -out ca.pem -addext basicConstraints=critical,CA:true \
  -addext keyUsage=critical,keyCertSign 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=controller \
  -keyout ctl.key -out ctl.csr 2>/dev/null
openssl x509 -req -in ctl.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out ctl.pem \
  -extfile <(printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n') 2>/dev/null
cat "$(readlink -f /etc/ssl/certs/ca-certificates.crt)" ca.pem >ca-bundle.crt
mount --bind ca-bundle.crt /etc/ssl/certs/ca-certificates.crt
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >>"%s/opened-urls"\n' "$tmp" >xdg-open
chmod +x xdg-open
mount --bind xdg-open /usr/bin/xdg-open
"$TV_CONTROLLER" --bind 127.0.0.1 --port 8443 --grpc-port 50051 --cert ctl.pem --key ctl.key \
  --state "$tmp/controller" >"$tmp/controller.log" 2>&1 &
controller=$!
trap 'kill -9 $controller 2>/dev/null || true' EXIT
for _ in $(seq 200); do
  grep -q "listening on" "$tmp/controller.log" && break
  sleep 0.1
done
grep -q "listening on" "$tmp/controller.log" || fail "the test controller did not come up"

# The installed service's own paths, under the test's PROGRAMDATA: the tray looks there.
start_agent() {
  TAVRINE_CONTROLLER_GRPC_URL=https://127.0.0.1:50051 "$TV_AGENT" --log-file "$tmp/agent.log" \
    --log-level debug service run --config "$config" --token "$PROGRAMDATA/Tavrine/auth.token" \
    >>"$tmp/agent-stdout.log" 2>&1 &
  agent=$!
  trap 'kill -9 $agent $controller 2>/dev/null || true' EXIT
  for _ in $(seq 100); do
    ss -Hltn "sport = :22527" | grep -q . && break
    sleep 0.1
  done
  ss -Hltn "sport = :22527" | grep -q . || fail "the agent's local API did not come up"
}
# The first start writes the node's configuration; the controller is added to it as an
# administrator would, and the service starts again with it.
start_agent
for _ in $(seq 100); do
  grep -q '^sk = ' "$config" 2>/dev/null && break
  sleep 0.1
done
grep -q '^sk = ' "$config" || fail "the agent wrote no configuration"
kill -TERM $agent
wait $agent || true
printf '\n[controller]\nurl = "%s"\nauth_url = "%s"\nauth_client_id = "tavrine-agent"\n' \
  https://127.0.0.1:8443 https://127.0.0.1:8443 >>"$config"
start_agent
# The service answers while its agent is stopped: the tray offers "Start Agent".
"$TV_AGENT" disconnect >/dev/null
# No accessibility bus: nothing here reads it, and starting it only slows the session down.
export NO_AT_BRIDGE=1
# The tray keeps its icon files in the session's runtime folder.
export XDG_RUNTIME_DIR=$tmp/run
mkdir -m 0700 "$XDG_RUNTIME_DIR"
dbus-run-session -- xvfb-run -a -s "-screen 0 1024x768x24" \
  /usr/bin/python3 "$TV_ROOT/tavrine-ui/desktop_test/session_test.py" "$TV_UI" "$agent" "$tmp"
# Without GLX on the X server the dialogs come up through EGL with OpenGL ES (the agent the first
# session killed serves again). The tray item's first request for the session bus goes unanswered
# here, as on a busy host: the tray must still show.
start_agent
TV_UI_PRELOAD=$TV_SLOW_BUS dbus-run-session -- xvfb-run -a -s "-screen 0 1024x768x24 -extension GLX" \
  /usr/bin/python3 "$TV_ROOT/tavrine-ui/desktop_test/session_test.py" --without-glx "$TV_UI" 0 \
  "$tmp"
