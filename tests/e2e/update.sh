#!/usr/bin/env bash
# A node installed as a service takes the update the test controller offers: `tavrine update
# --check` reports it (status 2); a package that does not match the offer's digest is deleted and
# never runs (its canary file stays absent); a download answered 404 leaves no folder; then the
# real test build (this program with another version stamped in) is installed: the service comes
# back on the new version, and the marker and the download folder are gone.
#
# This machine's systemd runs no units, so the service runs under the supervised-process service
# manager, in a folder of the test's own (TAVRINE_SERVICE_PROCESS_DIR).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
TV_NODES=1
tv_begin
tv_topology direct
tv_controller_start

dir=$(tv_node_dir 1)
config=$dir/Tavrine/config.toml
token=$dir/Tavrine/auth.token
services=$TV_TMP/services
downloads=$TV_TMP/tmp
bin=$TV_TMP/bin
www=$TV_TMP/www
canary=$TV_TMP/canary
mkdir -p "$services" "$downloads" "$bin" "$www/tampered"
# The installed program is a copy: the update replaces it, never the build's own.
cp "$TV_AGENT" "$bin/tavrine"
printf '9.9.9-e2e' >"$TV_TMP/version"
truncate -s 32 "$TV_TMP/version"
objcopy --strip-debug --update-section .tavrine_version="$TV_TMP/version" "$TV_AGENT" "$www/tavrine"
[[ $("$www/tavrine" version) == "Version  : 9.9.9-e2e "* ]] || tv_fail "the test build has no new version"
printf '#!/bin/sh\ntouch %s\n' "$canary" >"$www/tampered/tavrine"
chmod 755 "$www/tampered/tavrine"
digest=$(sha256sum "$www/tavrine" | cut -d' ' -f1)

# The download server: HTTPS with the controller's certificate, in the controller's namespace.
dl_port=9443
ip netns exec "$(tv_ns ctl)" /usr/bin/python3 -c 'import functools, http.server, socketserver, ssl, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[3])
server = socketserver.ThreadingTCPServer((sys.argv[1], int(sys.argv[2])), handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[4], sys.argv[5])
server.socket = ctx.wrap_socket(server.socket, server_side=True)
server.serve_forever()' "$TV_CTL_ADDR" "$dl_port" "$www" "$TV_TMP/pki/ctl.pem" "$TV_TMP/pki/ctl.key" \
  >"$TV_TMP/www.log" 2>&1 &
TV_PIDS+=("$!")
tv_wait 10 "the download server" tv_listening ctl "$dl_port"
dl=https://$TV_CTL_ADDR:$dl_port

# As the node's administrator runs it: in the node's namespace, with its service manager.
node() {
  tv_in n1 env PROGRAMDATA="$dir" TAVRINE_SERVICE_PROCESS_DIR="$services" "$bin/tavrine" "$@"
}
with_token() {
  local cmd=$1
  shift
  node "$cmd" --token "$token" "$@"
}

# The node's identity, registered with the controller.
tv_agent_start 1
tv_wait 20 "node 1 to write its configuration" grep -q '^sk = ' "$config"
tv_agent_stop 1
unset TV_AGENT_PID_1
secret=$(tv_controller_hook /test/nodes "{\"public_key\": \"$(tv_node_pk 1)\"}" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["shared_secret"])')
printf '\n[controller]\nurl = "%s"\nshared_secret = "%s"\n' "$(tv_controller_url)" "$secret" >>"$config"

out=$(with_token update --check 2>&1) && tv_fail "update ran without an installed service: $out"
[[ $out == "Error: Update install requires Tavrine to be installed as a system service"* ]] ||
  tv_fail "unexpected refusal without a service: $out"

node service install --service-config "$config" --service-token "$token" \
  --service-log-file "$dir/tavrine.log" --service-log-level debug \
  --env "TAVRINE_CONTROLLER_GRPC_URL=https://$TV_CTL_ADDR:$TV_CTL_GRPC_PORT" \
  --env "TMPDIR=$downloads" >/dev/null
node service start >/dev/null
serving() { with_token status --verbose >"$TV_TMP/status.txt" 2>&1; }
version_is() { serving && grep -q "^  Version: $1 (" "$TV_TMP/status.txt"; }
tv_wait 30 "the service to serve" version_is 0.1.0

offer() {
  tv_controller_hook /test/update-offer "$(python3 -c 'import json, sys
a = {"version": "9.9.9-e2e", "url": sys.argv[1], "sha256": sys.argv[2], "built_at": "2026-12-01T10:00:00.5Z"}
print(json.dumps({"target": a, "installable": [a]}))' "$1" "$digest")" >/dev/null
}
offered() { serving && grep -qxF '  Update Available: 9.9.9-e2e' "$TV_TMP/status.txt"; }
log=$dir/tavrine.log
logged_since() { tail -n +"$(($1 + 1))" "$log" | grep -qF "$2"; }
downloads_empty() { [[ -z $(ls -A "$downloads") ]]; }

offer "$dl/tampered/tavrine"
tv_wait 30 "the offer to reach the node" offered
set +e
with_token update --check >"$TV_TMP/check.out" 2>&1
rc=$?
set -e
((rc == 2)) || tv_fail "update --check ended with $rc: $(cat "$TV_TMP/check.out")"
grep -qxF 'Installed version: 0.1.0' "$TV_TMP/check.out" &&
  grep -qxF 'Offered version:   9.9.9-e2e' "$TV_TMP/check.out" &&
  grep -qxF 'Update available: Tavrine 0.1.0 → 9.9.9-e2e.' "$TV_TMP/check.out" &&
  grep -qxF 'Run without --check to install Tavrine 9.9.9-e2e.' "$TV_TMP/check.out" ||
  tv_fail "unexpected check report: $(cat "$TV_TMP/check.out")"
tv_pass "update --check reports the offer with status 2"

# A package that does not match the offer's digest.
lines=$(wc -l <"$log")
with_token update | grep -qxF 'Install of Tavrine 9.9.9-e2e started; it runs in the background.' ||
  tv_fail "the tampered install did not start"
tv_wait 30 "the tampered package to be refused" logged_since "$lines" 'Update task failed: the downloaded update'
logged_since "$lines" "its SHA-256 digest is $(sha256sum "$www/tampered/tavrine" | cut -d' ' -f1), but the update offer says $digest" ||
  tv_fail "the refusal does not say why: $(grep 'Update task failed' "$log" | tail -n 1)"
sleep 1
[[ ! -e $canary ]] || tv_fail "the tampered package ran"
downloads_empty || tv_fail "the tampered download was left behind: $(ls -A "$downloads")"
[[ ! -e $dir/Tavrine/pending-update ]] || tv_fail "a marker was written for the tampered package"
serving && ! grep -q 'Update Status' "$TV_TMP/status.txt" || tv_fail "the failed install still shows"
tv_pass "a tampered package is deleted, never runs, and the error says why"

# A download answered 404.
lines=$(wc -l <"$log")
offer "$dl/missing/tavrine"
tv_wait 30 "the new offer" logged_since "$lines" 'update offer targets Tavrine 9.9.9-e2e'
with_token update >/dev/null
tv_wait 30 "the 404 to be reported" logged_since "$lines" \
  "Update task failed: update download from $dl/missing/tavrine failed with status 404 Not Found"
downloads_empty || tv_fail "the 404 left a folder behind: $(ls -A "$downloads")"
tv_pass "a 404 leaves no folder behind"

# The real test build.
lines=$(wc -l <"$log")
offer "$dl/tavrine"
tv_wait 30 "the good offer" logged_since "$lines" 'update offer targets Tavrine 9.9.9-e2e'
with_token update >/dev/null
tv_wait 90 "the service to come back on the new version" version_is 9.9.9-e2e
tv_wait 10 "the new agent to report the update" grep -qF 'Update completed: now running Tavrine 9.9.9-e2e' "$log"
[[ ! -e $dir/Tavrine/pending-update ]] || tv_fail "the marker is still there"
tv_wait 10 "the download folder to go" downloads_empty
[[ $("$bin/tavrine" version) == "Version  : 9.9.9-e2e "* ]] || tv_fail "the installed program was not replaced"
[[ ! -e $canary ]] || tv_fail "the tampered package ran"
grep -q '^installed the update as ' "$dir/Tavrine/update-install.log" ||
  tv_fail "the install script did not report: $(cat "$dir/Tavrine/update-install.log")"
tv_pass "the update installs, and the service runs the new version"

node service stop >/dev/null
tv_wait 30 "the service to stop" test ! -e "$services/tavrine.pid"
set +e
out=$(with_token update --check 2>&1)
rc=$?
set -e
((rc == 1)) && [[ $out == "Error: The Tavrine agent service is not running."* ]] ||
  tv_fail "update with the service stopped ended with $rc: $out"
tv_pass "update with the service stopped says so"
