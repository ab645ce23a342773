#!/usr/bin/env bash
# Support bundles on a real agent, driven as a user does: `tavrine bundle create --duration 3s
# --output DIR` writes a bundle that unzip -t accepts and that holds none of the secrets planted
# in the configuration and the log beforehand (the node's secret key, the bundle upload token, a
# network URL's password, the local API token); a second capture while one runs is refused;
# DownloadBundle of a path through ".." is refused; a host command that sleeps past its deadline
# is reported as timed out and leaves no process behind. Uploads go to a stand-in of the support
# bundle service over HTTPS (a certificate of the test CA the node trusts): the bytes it receives
# are the local file's, for a bundle named on the command line (with its comment stored first),
# for the agent's newest one and for `bundle create --upload`; a token it refuses gives the 401
# text, and ends `bundle create --upload` too. Under a pseudo-terminal Enter stops a rolling
# capture and Ctrl-C a continuous one, each still written. On a full file system the command
# reports that the archive could not be written, and a copy into a full `--output` folder fails
# without leaving a cut-off archive there.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
TV_NODES=1
tv_begin
tv_topology direct
tv_super_peer_start

upload_token=BundleUploadToken-e2e-$$-0123456789
url_password=UrlPassw0rd-$$-secret
TV_AGENT_CONFIG_EXTRA=$(printf '[bundle]\ntoken = "%s"\n' "$upload_token")
export TV_AGENT_CONFIG_EXTRA
dir=$(tv_node_dir 1)
mkdir -p "$dir/tmp" "$dir/out" "$TV_TMP/www"
sink_addr=$(tv_public_addr 1)
tv_issue_cert sink "IP:$sink_addr"
export TV_AGENT_ENV_1="TMPDIR=$dir/tmp TAVRINE_SUPPORT_BUNDLE_URL=https://$sink_addr:8443/"
# The agent's own view of /usr/bin/ss (a host command of the bundle) is a program that hangs.
cat >"$TV_TMP/hang.sh" <<HANG
#!/bin/sh
sleep 120 &
echo "\$! \$\$" >>"$TV_TMP/hang.pids"
exec sleep 121
HANG
cat >"$TV_TMP/wrap.sh" <<WRAP
#!/bin/sh
mount --bind "$TV_TMP/hang.sh" /usr/bin/ss && exec "\$@"
WRAP
chmod +x "$TV_TMP/hang.sh" "$TV_TMP/wrap.sh"
export TV_AGENT_WRAP_1="unshare --mount --propagation private $TV_TMP/wrap.sh"
tv_node_start 1

tv_write_definition
cp "$TV_TMP/network.toml" "$TV_TMP/www/net.toml"
tv_web_server_start n1 "$(tv_public_addr 1)" 8080 "$TV_TMP/www"
tv_cli 1 network add "http://bundleuser:$url_password@$(tv_public_addr 1):8080/net.toml" >/dev/null

sk=$(sed -n 's/^sk = "\([0-9a-f]\{128\}\)"$/\1/p' "$(tv_node_config 1)")
api_token=$(cat "$dir/Tavrine/auth.token")
[[ -n $sk && -n $api_token ]] || tv_fail "no secret key or API token to plant"

# The capture runs in the background (standard input at its end: Enter never stops it).
tv_cli 1 bundle create --duration 3s --comment "e2e run" --output "$dir/out" \
  </dev/null >"$TV_TMP/create.out" 2>&1 &
create=$!
tv_wait 10 "the capture to start" grep -q '^Capturing for 3s' "$TV_TMP/create.out"
# The secrets go into the log: the log-level command logs the filter it was given.
tv_cli 1 service log-level "debug,t$sk=trace,t$upload_token=trace,t$url_password=trace,t$api_token=trace" \
  >/dev/null 2>&1 || tv_cli 1 service log-level "debug" >/dev/null
second=$(tv_cli 1 bundle create --duration 3s </dev/null 2>&1) && tv_fail "a second capture ran: $second"
grep -qF 'a support bundle capture is already running' <<<"$second" ||
  tv_fail "the second capture was not refused as running: $second"
wait "$create" || tv_fail "bundle create failed: $(cat "$TV_TMP/create.out")"
grep -qF '✔ Bundle written to ' "$TV_TMP/create.out" || tv_fail "no bundle written: $(cat "$TV_TMP/create.out")"

zip=$(find "$dir/out" -name 'tavrine-support-bundle-*.zip')
[[ -f $zip ]] || tv_fail "no bundle in the output folder"
unzip -t "$zip" >/dev/null || tv_fail "unzip -t refuses the bundle"
cmp -s "$zip" "$dir/tmp/tavrine/$(basename "$zip")" || tv_fail "the copy differs from the agent's bundle"
listing=$(unzip -Z1 "$zip")
for entry in README.md manifest.json config/config.json logs/capture.log network/interfaces.txt \
  network/routes.txt system/system.txt; do
  grep -qxF "$entry" <<<"$listing" || tv_fail "the bundle lacks $entry"
done
grep -q '^status/0001_' <<<"$listing" || tv_fail "the bundle has no status snapshot"
contents=$(unzip -p "$zip")
grep -qF "t[REDACTED]=trace" <<<"$contents" || tv_fail "the planted log line is not in the capture log"
for secret in "$sk" "$upload_token" "$url_password" "$api_token" "${sk:0:64}"; do
  if grep -qF "$secret" <<<"$contents"; then tv_fail "the bundle holds a secret: ${secret:0:12}..."; fi
done
grep -qF "\"comment\": \"e2e run\"" <<<"$(unzip -p "$zip" manifest.json)" || tv_fail "no comment in the manifest"
# The public half of the key stays: diagnosis needs it.
grep -qF "${sk:64:64}" <<<"$contents" || tv_fail "the node's public key is missing"

# The hanging host command was given up at its deadline, with everything it started.
grep -qF '<timed out after 5s>' <<<"$(unzip -p "$zip" network/sockets.txt)" ||
  tv_fail "the hanging command was not reported as timed out"
[[ -s $TV_TMP/hang.pids ]] || tv_fail "the hanging command did not run"
# Killed at the deadline, a process may stay a zombie for a moment until its reaper runs.
hang_left() {
  local pid
  for pid in $(cat "$TV_TMP/hang.pids"); do
    [[ $(ps -o stat= -p "$pid" 2>/dev/null) =~ ^[^Z] ]] && return 0
  done
  return 1
}
if hang_left; then tv_fail "the hanging command left a process: $(cat "$TV_TMP/hang.pids")"; fi

# DownloadBundle refuses a path that leaves the bundle directory.
refused=$(tv_in n1 /usr/bin/python3 - "$TV_BUILD/proto/py" "$api_token" "$dir/tmp/tavrine/../tavrine/$(basename "$zip")" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import grpc, agent_pb2
channel = grpc.insecure_channel("127.0.0.1:22527")
call = channel.unary_stream("/tavrine.agent.v1.AgentService/DownloadBundle",
                            request_serializer=agent_pb2.DownloadBundleRequest.SerializeToString,
                            response_deserializer=agent_pb2.BundleChunk.FromString)
try:
    for _ in call(agent_pb2.DownloadBundleRequest(path=sys.argv[3]),
                  metadata=[("authorization", "Bearer " + sys.argv[2])], timeout=10):
        pass
    print("served")
except grpc.RpcError as e:
    print(e.code().name, e.details())
PY
)
[[ $refused == "INVALID_ARGUMENT not a support bundle path" ]] || tv_fail "DownloadBundle of .. answered: $refused"
# Uploads through the agent to the stand-in service.
printf '%s\n' "$upload_token" >"$TV_TMP/sink-token"
ip netns exec "$(tv_ns n1)" /usr/bin/python3 "$TV_ROOT/tests/e2e/bundle_sink.py" --bind "$sink_addr" \
  --port 8443 --cert "$TV_TMP/pki/sink.pem" --key "$TV_TMP/pki/sink.key" \
  --token-file "$TV_TMP/sink-token" --record "$TV_TMP/sink-record" >"$TV_TMP/sink.log" 2>&1 &
TV_PIDS+=("$!")
tv_wait 10 "the bundle service stand-in" tv_listening n1 8443
received() { grep -qxF "$1 $(sha256sum "$2" | cut -d' ' -f1) $(stat -c %s "$2")" "$TV_TMP/sink-record"; }

tv_cli 1 bundle upload "$zip" --comment "sent from the e2e run" >"$TV_TMP/upload.out" 2>&1 ||
  tv_fail "bundle upload failed: $(cat "$TV_TMP/upload.out")"
grep -qF '✔ Upload complete.' "$TV_TMP/upload.out" || tv_fail "no upload: $(cat "$TV_TMP/upload.out")"
grep -qxF '  Bundle ID: e2e-bundle-1' "$TV_TMP/upload.out" || tv_fail "no bundle ID: $(cat "$TV_TMP/upload.out")"
grep -qF '"comment": "sent from the e2e run"' <<<"$(unzip -p "$zip" manifest.json)" ||
  tv_fail "the comment was not stored in the local bundle"
received e2e-bundle-1 "$zip" || tv_fail "the service received other bytes than the local bundle"

tv_cli 1 bundle upload >"$TV_TMP/upload2.out" 2>&1 || tv_fail "upload of the newest bundle failed: $(cat "$TV_TMP/upload2.out")"
grep -qF "Uploading $(basename "$zip") (" "$TV_TMP/upload2.out" || tv_fail "the newest bundle was not named: $(cat "$TV_TMP/upload2.out")"
received e2e-bundle-2 "$dir/tmp/tavrine/$(basename "$zip")" || tv_fail "the service received other bytes than the agent's bundle"

tv_cli 1 bundle create --duration 1s --include status,config --upload </dev/null >"$TV_TMP/create-upload.out" 2>&1 ||
  tv_fail "bundle create --upload failed: $(cat "$TV_TMP/create-upload.out")"
grep -qxF '  Bundle ID: e2e-bundle-3' "$TV_TMP/create-upload.out" || tv_fail "create --upload: $(cat "$TV_TMP/create-upload.out")"
newest=$(find "$dir/tmp/tavrine" -name 'tavrine-support-bundle-0002_*.zip')
received e2e-bundle-3 "$newest" || tv_fail "the service received other bytes than the new bundle"

printf 'another-token\n' >"$TV_TMP/sink-token"
refused=$(tv_cli 1 bundle upload 2>&1) && tv_fail "an upload with a refused token passed: $refused"
grep -qF 'Failed to upload the support bundle: ' <<<"$refused" &&
  grep -qF 'the support bundle service rejected the request: 401 Unauthorized (bad token)' <<<"$refused" ||
  tv_fail "the refused token gave: $refused"
# `bundle create` ARGS run to its end, in time: a command that waits for ever fails the scenario.
# Sets `out` and `rc`.
create_to_end() {
  set +e
  out=$(timeout 60 ip netns exec "$(tv_ns n1)" env PROGRAMDATA="$dir" "$TV_AGENT" bundle create "$@" \
    </dev/null 2>&1)
  rc=$?
  set -e
}
# The same refusal after `bundle create --upload` ends the command too, while its capture's
# request stream is still open.
create_to_end --duration 1s --include status --upload
((rc == 1)) && grep -qF 'the support bundle service rejected the request: 401 Unauthorized (bad token)' <<<"$out" ||
  tv_fail "bundle create --upload with a refused token ended with $rc: $out"
# At a terminal, Enter ends a rolling capture and Ctrl-C a continuous one long before its end;
# either way the bundle is written.
bundle_pty() {
  local key='\r'
  [[ $1 == enter ]] || key='\x03'
  # The key once the capture shows its progress, as a user reacts to it.
  tv_pty n1 'status snapshots' "$key" env PROGRAMDATA="$dir" "$TV_AGENT" bundle create "${@:2}"
}
mkdir -p "$dir/out-pty"
out=$(bundle_pty enter --rolling --duration 10s --include status,logs --output "$dir/out-pty") ||
  tv_fail "the rolling capture stopped by Enter failed: $out"
grep -qF 'Rolling capture, keeping the last 10s. Press Enter or Ctrl-C to stop and save.' <<<"$out" &&
  grep -qF 'Capture stopped, finalizing the last 10s…' <<<"$out" &&
  grep -qF '✔ Bundle written to ' <<<"$out" || tv_fail "the rolling capture stopped by Enter said: $out"
rolling=$(find "$dir/out-pty" -name 'tavrine-support-bundle-*.zip')
[[ -f $rolling ]] && unzip -t "$rolling" >/dev/null || tv_fail "no sound bundle from the rolling capture"
grep -qF '"mode": "rolling"' <<<"$(unzip -p "$rolling" manifest.json)" || tv_fail "the rolling bundle's manifest: $(unzip -p "$rolling" manifest.json)"

out=$(bundle_pty ctrl-c --duration 1h --include status,logs) ||
  tv_fail "the capture stopped by Ctrl-C failed: $out"
grep -qE 'Capture stopped after [0-9]+s, finalizing bundle…' <<<"$out" &&
  grep -qF '✔ Bundle created: ' <<<"$out" || tv_fail "the capture stopped by Ctrl-C said: $out"
stopped=$(sed -n 's/.*✔ Bundle created: \(.*\) ([^)]*)$/\1/p' <<<"$out")
[[ -f $stopped ]] && unzip -t "$stopped" >/dev/null || tv_fail "no sound bundle from the capture stopped by Ctrl-C: $out"
elapsed=$(unzip -p "$stopped" manifest.json | python3 -c 'import json, sys; print(json.load(sys.stdin)["capture"]["elapsed_seconds"])')
((elapsed < 3600)) || tv_fail "the capture stopped by Ctrl-C ran $elapsed s"

# An --output folder on a full file system (of its own, in a mount namespace of the command's
# own): the copy fails, naming the cause, and removes what it wrote.
full_out=$(set +e; unshare --mount --propagation private sh -c '
  mkdir -p "$1" && mount -t tmpfs -o size=16k tmpfs "$1" || exit 99
  dd if=/dev/zero of="$1/fill" bs=4k 2>/dev/null
  timeout 60 ip netns exec "$2" env PROGRAMDATA="$3" "$4" bundle create --duration 1s \
    --include status,logs --output "$1" </dev/null 2>&1
  echo "rc=$? left=$(ls -A "$1" | tr "\n" " ")"' sh "$TV_TMP/full-out" "$(tv_ns n1)" "$dir" "$TV_AGENT")
grep -qF "No space left on device" <<<"$full_out" && grep -q "^rc=1 left=fill $" <<<"$full_out" ||
  tv_fail "bundle create into a full --output folder: $full_out"

# A bundle folder on a full file system (mounted where the agent sees it): the archive cannot be
# written, and the command says why and ends, with no part of an archive left behind.
agent=$(tv_agent_pid 1)
nsenter --mount --target "$agent" sh -c "mount -t tmpfs -o size=256k,mode=700 tmpfs '$dir/tmp/tavrine' &&
  { dd if=/dev/zero of='$dir/tmp/tavrine/fill' bs=4k 2>/dev/null; true; }"
create_to_end --duration 1s --include status
((rc == 1)) || tv_fail "bundle create on a full file system ended with $rc: $out"
grep -qF 'Failed to create the support bundle: ' <<<"$out" &&
  grep -qF 'failed to write the bundle archive: No space left on device' <<<"$out" ||
  tv_fail "bundle create on a full file system said: $out"
left=$(nsenter --mount --target "$agent" ls -A "$dir/tmp/tavrine")
[[ $left == fill ]] || tv_fail "the failed bundle left files: $left"
tv_pass "bundle create, scrubbed and checked, uploaded, stopped from a terminal, and refused on a full disk"
