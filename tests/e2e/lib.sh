# shellcheck shell=bash
# Shared shell library of the end-to-end scenarios, scripts/demo and bench/overlay.sh: network
# namespaces for a super peer and two nodes (or more: TV_NODES), the real `tavrine` agents and
# `test-super-peer` in them, and the manually managed network definition that joins the nodes.
# Source it from bash.
#
# Topology (every name carries the process id, so parallel runs never collide):
#   internet  a bridge "br0"; ports "sp", "n1"/"n2" (direct) or "r1"/"r2" (behind NAT)
#   sp        the super peer at $TV_SP_ADDR
#   n1, n2    the nodes: on the bridge ($TV_UNDERLAY.11/.12) in "direct" mode, or each behind
#   r1, r2    its own masquerading NAT router (LAN 192.168.N.0/24, WAN $TV_UNDERLAY.2N)
#   n3 ...    further nodes alike, when TV_NODES (default "1 2") names them before tv_topology
# Everything is torn down on exit, on Ctrl-C and on failure. With TV_LOGS set, the programs' logs
# are copied into that folder first.

TV_ROOT=${TV_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
# Absolute: the programs start from their node's own folder.
TV_BUILD=$(realpath -m "${TV_BUILD:-$TV_ROOT/build/default}")
TV_AGENT=$(realpath -m "${TV_AGENT:-$TV_BUILD/tavrine-agent/tavrine}")
TV_SUPER_PEER=$(realpath -m "${TV_SUPER_PEER:-$TV_BUILD/tools/test-super-peer/test-super-peer}")
TV_CONTROLLER=$(realpath -m "${TV_CONTROLLER:-$TV_BUILD/tools/test-controller/test-controller}")
TV_ID=${TV_ID:-tv$$}
# A public range: the agents take no documentation range (198.51.100.0/24, ...) for a candidate.
TV_UNDERLAY=11.99.0
TV_SP_ADDR=$TV_UNDERLAY.1
TV_GATEWAY=$TV_UNDERLAY.254
TV_SP_PORT=4433
TV_CTL_ADDR=$TV_UNDERLAY.3
TV_CTL_PORT=8443
TV_CTL_GRPC_PORT=50051
TV_OVERLAY_NET=10.77.0.0/24
TV_OVERLAY_PREFIX=10.77.0
TV_NODES=${TV_NODES:-1 2}
# The agents honour the environment's proxies: a scenario names its own, never the host's.
TV_NO_PROXY="-u http_proxy -u HTTP_PROXY -u https_proxy -u HTTPS_PROXY -u all_proxy -u ALL_PROXY -u no_proxy -u NO_PROXY"
TV_TMP=
TV_PIDS=()
TV_NAMESPACES=()
TV_NETNS_ETC=()
# What went wrong when an agent was stopped with SIGTERM (a status other than 0, no exit in
# time); the teardown fails an otherwise passing run on it.
TV_STOP_FAULTS=()

# Messages go to the script's own standard error (fd 9), also from inside silenced commands.
exec 9>&2
tv_log() { printf '[%s] %s\n' "$(date +%H:%M:%S)" "$*" >&9; }
tv_fail() {
  tv_log "FAIL: $*"
  exit 1
}

# Full namespace name of a role (sp, internet, n1, n2, r1, r2).
tv_ns() { printf '%s%s' "$TV_ID" "$1"; }
tv_in() {
  local role=$1
  shift
  ip netns exec "$(tv_ns "$role")" "$@"
}

tv_cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  set +e
  # The agents go first, as a user stops them (SIGTERM), while what they talk to still runs.
  local var
  for var in ${!TV_AGENT_PID_@}; do tv_agent_stop "${var#TV_AGENT_PID_}"; done
  if ((rc == 0)) && [[ -n $TV_TMP ]] && ! tv_agents_stopped_cleanly; then rc=1; fi
  if ((rc != 0)) && [[ -n $TV_TMP ]]; then tv_dump_logs; fi
  local pid live=() i
  for pid in "${TV_PIDS[@]}"; do tv_own_child "$pid" && live+=("$pid"); done
  for pid in "${live[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${live[@]}"; do
    for ((i = 0; i < 30; i++)); do tv_own_child "$pid" || break; tv_pause 0.1; done
    ! tv_own_child "$pid" || kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  # A process still holding a namespace (an iperf3 server, a ping) goes with it.
  local ns
  for ns in "${TV_NAMESPACES[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    ip netns delete "$ns" 2>/dev/null
  done
  local etc
  for etc in "${TV_NETNS_ETC[@]}"; do [[ $etc == /etc/netns/"$TV_ID"* ]] && rm -rf "$etc"; done
  # Copied once every program has exited, so that what each wrote as it ended is in.
  if [[ -n ${TV_LOGS:-} && -n $TV_TMP ]]; then
    mkdir -p "$TV_LOGS"
    (cd "$TV_TMP" && find . -name '*.log' -exec cp --parents {} "$TV_LOGS" \;)
  fi
  if [[ -n $TV_TMP && $TV_TMP == /tmp/tavrine-e2e.* ]]; then
    if [[ ${TV_KEEP_TMP:-0} == 1 ]]; then tv_log "kept $TV_TMP"; else rm -rf "$TV_TMP"; fi
  fi
  exit "$rc"
}

# True while PID is a process this script started and has not yet reaped. The kernel hands a PID
# out again once it is free (pid_max is 32768 on our machines), so a stale one, such as an agent
# killed and restarted long ago, may by now name a process of another run.
# Neither this nor tv_pause starts a process: the shell forgets an exited child's status when it
# starts a child that the kernel gives the same PID, and the PIDs that children just freed are the
# next ones handed out once the kernel's count has come round to them, so between a child's exit
# and the wait for it nothing may be started.
tv_own_child() {
  local stat
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  stat=${stat##*) } # the fields after the name, which may hold anything: state, ppid, ...
  stat=${stat#* }
  [[ ${stat%% *} == "$$" ]]
}

# Sleeps SECONDS (a fraction too).
tv_pause() {
  [[ -n ${TV_PAUSE_FD:-} ]] || exec {TV_PAUSE_FD}<> <(:)
  read -rt "$1" -u "$TV_PAUSE_FD" _ || true
}

# Call first: checks root and the programs, makes the temporary folder and installs the teardown.
tv_begin() {
  ((EUID == 0)) || tv_fail "must run as root (network namespaces)"
  [[ -x $TV_AGENT ]] || tv_fail "missing $TV_AGENT (build the tavrine target)"
  [[ -x $TV_SUPER_PEER ]] || tv_fail "missing $TV_SUPER_PEER (build the test-super-peer target)"
  TV_TMP=$(mktemp -d /tmp/tavrine-e2e.XXXXXX)
  tv_pause 0 # opens its pipe now, before there are children to wait for
  trap tv_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

tv_dump_logs() {
  local f
  for f in "$TV_TMP"/*.log "$TV_TMP"/*/tavrine.log; do
    [[ -f $f ]] || continue
    printf '\n===== %s (last 60 lines) =====\n' "${f#"$TV_TMP"/}" >&9
    tail -n 60 "$f" >&9
  done
}

# Polls a command every 0.2 s until it succeeds; fails after SECONDS. Usage:
# tv_wait SECONDS WHAT cmd...
tv_wait() {
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  while ! "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || tv_fail "timed out after ${seconds}s waiting for $what"
    tv_pause 0.2
  done
}

tv_add_ns() {
  local ns
  ns=$(tv_ns "$1")
  ip netns add "$ns"
  TV_NAMESPACES+=("$ns")
  ip -n "$ns" link set lo up
}

# A veth pair from role A (interface IFA) to role B (interface IFB), created in place.
tv_veth() {
  ip link add "$2" netns "$(tv_ns "$1")" type veth peer name "$4" netns "$(tv_ns "$3")"
  ip -n "$(tv_ns "$1")" link set "$2" up
  ip -n "$(tv_ns "$3")" link set "$4" up
}

# A port of the internet bridge leading to ROLE, where it is called "wan" (or LAN).
tv_plug() {
  local role=$1 port=$2 addr=$3
  tv_veth "$role" wan internet "$port"
  ip -n "$(tv_ns internet)" link set "$port" master br0
  ip -n "$(tv_ns "$role")" addr add "$addr/${TV_UNDERLAY_LEN:-24}" dev wan
  ip -n "$(tv_ns "$role")" route add default via "$TV_GATEWAY"
}

# The internet bridge with the super peer on it.
tv_internet() {
  tv_add_ns internet
  ip -n "$(tv_ns internet)" link add br0 type bridge
  ip -n "$(tv_ns internet)" link set br0 up
  # The "provider's router": every host on the bridge has its default route through it.
  ip -n "$(tv_ns internet)" addr add "$TV_GATEWAY/${TV_UNDERLAY_LEN:-24}" dev br0
  tv_add_ns sp
  tv_plug sp sp "$TV_SP_ADDR"
}

# Builds the namespaces. MODE: direct (nodes on the bridge), nat (each behind its NAT router), or
# nat-open: routers that accept what arrives unasked on their outside, each reaching the other
# through the provider's router (an address of its own on the bridge, no route to the others), so
# that a router hop lies between them as on the internet.
tv_topology() {
  TV_MODE=$1
  tv_internet
  local n
  for n in $TV_NODES; do
    tv_add_ns "n$n"
    if [[ $TV_MODE == direct ]]; then
      tv_plug "n$n" "n$n" "$TV_UNDERLAY.1$n"
    else
      tv_nat_node "$n" "$TV_UNDERLAY.2$n"
    fi
  done
}

# Node N behind its own masquerading NAT router rN, whose outside is WAN_ADDR on the bridge.
tv_nat_node() {
  local n=$1 wan_addr=$2
  tv_add_ns "r$n"
  tv_plug "r$n" "r$n" "$wan_addr"
  if [[ $TV_MODE == nat-open ]]; then
    ip -n "$(tv_ns "r$n")" addr flush dev wan
    ip -n "$(tv_ns "r$n")" addr add "$wan_addr/32" dev wan
    ip -n "$(tv_ns "r$n")" route add "$TV_GATEWAY" dev wan
    ip -n "$(tv_ns "r$n")" route add default via "$TV_GATEWAY"
    tv_in internet sysctl -qw net.ipv4.ip_forward=1 net.ipv4.conf.all.send_redirects=0 \
      net.ipv4.conf.br0.send_redirects=0
  fi
  tv_veth "r$n" lan "n$n" wan
  ip -n "$(tv_ns "r$n")" addr add "192.168.$n.1/24" dev lan
  ip -n "$(tv_ns "n$n")" addr add "192.168.$n.2/24" dev wan
  ip -n "$(tv_ns "n$n")" route add default via "192.168.$n.1"
  tv_in "r$n" sysctl -qw net.ipv4.ip_forward=1
  tv_in "r$n" nft -f - <<EOF
table ip nat {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan" masquerade
  }
}
EOF
  # As a home router does, it turns away what arrives unasked on its outside (nat-open
  # leaves that out: the nodes' short-lived first probes are what keeps a peer's early probe
  # from leaving a conntrack entry there that would move the node's own probe to another
  # port).
  [[ $TV_MODE == nat-open ]] || tv_in "r$n" nft -f - <<EOF
table ip filter {
  chain input {
    type filter hook input priority filter; policy accept;
    iifname "wan" ct state new drop
  }
}
EOF
}

# A host ROLE behind node N: a link IFNAME on the node at NET.1/24, the host at NET.2 on eth0
# with its default route through the node.
tv_host_behind() {
  local role=$1 n=$2 ifname=$3 net=$4
  tv_add_ns "$role"
  tv_veth "n$n" "$ifname" "$role" eth0
  ip -n "$(tv_ns "n$n")" addr add "$net.1/24" dev "$ifname"
  ip -n "$(tv_ns "$role")" addr add "$net.2/24" dev eth0
  ip -n "$(tv_ns "$role")" route add default via "$net.1"
}

# Definition tables for a route to DEST through node N's gateway, for GROUP, with a policy that
# lets every node reach GROUP over the PROTOCOLS given (for TV_DEFINITION_EXTRA).
tv_gateway_route() {
  local dest=$1 n=$2 group=$3 p
  shift 3
  printf '[[route]]\ndest = "%s"\ngw = "%s"\ngroups = ["%s"]\n' "$dest" "$(tv_node_pk "$n")" "$group"
  printf '[[policy]]\nsource_groups = ["ALL"]\ndestination_groups = ["%s"]\n' "$group"
  for p in "$@"; do printf '[[policy.rule]]\nprotocol = "%s"\n' "$p"; done
}

# dnsmasq at ADDR on the bridge, in namespace ROLE of its own (its port PORT), logging its
# queries to $TV_TMP/NAME.log; $TV_TMP/NAME.pid holds dnsmasq's own pid (the job's is the shell
# that waits for it). The further arguments are dnsmasq's (--address=/name/ip, ...).
tv_dnsmasq_host() {
  local role=$1 port=$2 addr=$3 name=$4
  shift 4
  tv_add_ns "$role"
  tv_plug "$role" "$port" "$addr"
  tv_in "$role" /usr/sbin/dnsmasq --keep-in-foreground --conf-file=/dev/null --user=root \
    --no-resolv --no-hosts --port=53 --listen-address="$addr" --bind-interfaces --log-queries \
    --log-facility=- --pid-file="$TV_TMP/$name.pid" "$@" >"$TV_TMP/$name.log" 2>&1 &
  TV_PIDS+=("$!")
}

# The resolver of node N's host: dnsmasq at ADDR (tv_dnsmasq_host, logging to
# $TV_TMP/dnsmasq.log); node N's resolv.conf names it alone. The further arguments are dnsmasq's.
tv_resolver_for() {
  local n=$1 addr=$2 etc
  shift 2
  tv_dnsmasq_host resolver rsv "$addr" dnsmasq "$@"
  etc=/etc/netns/$(tv_ns "n$n")
  mkdir -p "$etc"
  TV_NETNS_ETC+=("$etc")
  printf 'nameserver %s\n' "$addr" >"$etc/resolv.conf"
  tv_wait 10 "dnsmasq" tv_in "n$n" dig +time=1 +tries=1 @"$addr" localhost.invalid
}

# The underlay address a node is seen at from the internet.
tv_public_addr() {
  if [[ $TV_MODE == direct ]]; then echo "$TV_UNDERLAY.1$1"; else echo "$TV_UNDERLAY.2$1"; fi
}
tv_overlay_addr() { echo "$TV_OVERLAY_PREFIX.$1"; }

# Rules in the internet bridge (nftables bridge family): each function owns one chain of the
# table "tvnet", so they can be set and lifted independently.
tv_bridge_chain() {
  local chain=$1 body=$2
  local ns
  ns=$(tv_ns internet)
  ip netns exec "$ns" nft add table bridge tvnet
  ip netns exec "$ns" nft "add chain bridge tvnet $chain { type filter hook forward priority 0; policy accept; }"
  ip netns exec "$ns" nft flush chain bridge tvnet "$chain"
  [[ -z $body ]] || ip netns exec "$ns" nft "add rule bridge tvnet $chain $body"
}
tv_bridge_lift() { ip netns exec "$(tv_ns internet)" nft delete chain bridge tvnet "$1" 2>/dev/null || true; }

# UDP between the two nodes' public addresses is dropped (a path only a relay can carry).
tv_block_udp_between_nodes() {
  tv_bridge_chain p2p "ip saddr { $(tv_public_addr 1), $(tv_public_addr 2) } ip daddr { $(tv_public_addr 1), $(tv_public_addr 2) } meta l4proto udp drop"
}
tv_lift_udp_between_nodes() { tv_bridge_lift p2p; }
# UDP to and from the super peer is dropped (only its TCP, HTTP/2, is left).
tv_block_udp_to_super_peer() {
  tv_bridge_chain spudp "ip saddr $TV_SP_ADDR meta l4proto udp drop"
  ip netns exec "$(tv_ns internet)" nft "add rule bridge tvnet spudp ip daddr $TV_SP_ADDR meta l4proto udp drop"
}
# PERCENT random loss on each node's link, both directions.
tv_link_loss() {
  local p=$1 ports
  if [[ $TV_MODE == direct ]]; then ports='"n1", "n2"'; else ports='"r1", "r2"'; fi
  tv_bridge_chain loss "iifname { $ports } numgen random mod 100 < $p drop"
  ip netns exec "$(tv_ns internet)" nft "add rule bridge tvnet loss oifname { $ports } numgen random mod 100 < $p drop"
}

# A test CA and the super peer's certificate for its address (and the names in TV_SP_SAN, as
# "DNS:sp.test,..."); the nodes trust the CA.
tv_make_pki() {
  local d=$TV_TMP/pki
  mkdir -p "$d"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj /CN=tavrine-e2e-ca -keyout "$d/ca.key" -out "$d/ca.pem" \
    -addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign 2>/dev/null
  tv_issue_cert sp "IP:$TV_SP_ADDR${TV_SP_SAN:+,$TV_SP_SAN}"
  TV_CA=$d/ca.pem
}
# A server certificate of the test CA: tv_issue_cert NAME SUBJECT_ALT_NAMES ("IP:11.99.0.3" or
# "DNS:doh.test,..."), written to $TV_TMP/pki/NAME.pem and NAME.key.
tv_issue_cert() {
  local d=$TV_TMP/pki
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$1" \
    -keyout "$d/$1.key" -out "$d/$1.csr" 2>/dev/null
  openssl x509 -req -in "$d/$1.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 2 \
    -extfile <(printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$2") \
    -out "$d/$1.pem" 2>/dev/null
}

# Starts the test super peer (extra arguments are its switches) and waits until it listens.
tv_super_peer_start() {
  [[ -n ${TV_CA:-} ]] || tv_make_pki
  local log=$TV_TMP/super-peer.log
  ip netns exec "$(tv_ns sp)" "$TV_SUPER_PEER" --listen "$TV_SP_ADDR:$TV_SP_PORT" --cert "$TV_TMP/pki/sp.pem" \
    --key "$TV_TMP/pki/sp.key" --counters "$TV_TMP/super-peer.json" "$@" >"$log" 2>&1 &
  TV_SP_PID=$!
  TV_PIDS+=("$TV_SP_PID")
  tv_wait 10 "the super peer to listen" grep -q "listening on" "$log"
}
tv_super_peer_url() { echo "https://$TV_SP_ADDR:$TV_SP_PORT"; }

# The node's machine trusts the test CA the way a host trusts a private CA: in its system bundle.
# `ip netns exec` lays /etc/netns/NAME/* over /etc/*, so the bundle changes only for that namespace.
tv_trust_test_ca() {
  local etc
  etc=/etc/netns/$(tv_ns "$1")
  [[ -n ${TV_CA:-} && ! -d $etc/ssl ]] || return 0
  mkdir -p "$etc"
  TV_NETNS_ETC+=("$etc")
  cp -a /etc/ssl "$etc/ssl"
  local bundle=$etc/ssl/certs/ca-certificates.crt
  [[ -L $bundle ]] && cp --remove-destination "$(readlink -f "$bundle")" "$bundle"
  cat "$TV_CA" >>"$bundle"
}

# The test controller in a namespace of its own on the bridge ($TV_CTL_ADDR), over TLS with a
# certificate of the test CA for its address: REST and the OIDC provider on $TV_CTL_PORT, the
# session on $TV_CTL_GRPC_PORT.
tv_controller_start() {
  [[ -x $TV_CONTROLLER ]] || tv_fail "missing $TV_CONTROLLER (build the test-controller target)"
  [[ -n ${TV_CA:-} ]] || tv_make_pki
  local d=$TV_TMP/pki log=$TV_TMP/controller.log
  if [[ ! -f $d/ctl.pem ]]; then
    tv_issue_cert ctl "IP:$TV_CTL_ADDR"
    tv_add_ns ctl
    tv_plug ctl ctl "$TV_CTL_ADDR"
  fi
  ip netns exec "$(tv_ns ctl)" "$TV_CONTROLLER" --bind "$TV_CTL_ADDR" --port "$TV_CTL_PORT" \
    --grpc-port "$TV_CTL_GRPC_PORT" --cert "$d/ctl.pem" --key "$d/ctl.key" \
    --state "$TV_TMP/controller" >>"$log" 2>&1 &
  TV_CTL_PID=$!
  TV_PIDS+=("$TV_CTL_PID")
  tv_wait 20 "the controller to listen" grep -q "listening on" "$log"
}
tv_controller_stop() {
  kill -TERM "$TV_CTL_PID" 2>/dev/null || true
  wait "$TV_CTL_PID" 2>/dev/null || true
}
tv_controller_url() { echo "https://$TV_CTL_ADDR:$TV_CTL_PORT"; }
# The controller road's set-up: the TOPOLOGY, the test super peer, the test controller, and the
# controller's session address in every node's environment.
tv_controller_road() {
  tv_topology "$1"
  tv_super_peer_start
  tv_controller_start
  tv_controller_session_env
}
# The controller's session address in the environment of every node of TV_NODES, after any
# words the caller set there (a bench's preload, a test's own setting).
tv_controller_session_env() {
  local n
  for n in $TV_NODES; do
    eval "TV_AGENT_ENV_$n=\"\${TV_AGENT_ENV_$n:+\$TV_AGENT_ENV_$n }TAVRINE_CONTROLLER_GRPC_URL=https://$TV_CTL_ADDR:$TV_CTL_GRPC_PORT\""
  done
}
# Links node N (its agent stopped, its identity written) to the test controller without a
# login: the controller registers N's key, and N's configuration names the controller with the
# shared secret it was given.
tv_controller_register() {
  local n=$1 secret
  secret=$(tv_controller_hook /test/nodes "{\"public_key\": \"$(tv_node_pk "$n")\"}" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["shared_secret"])') ||
    tv_fail "the controller did not register node $n"
  printf '\n[controller]\nurl = "%s"\nshared_secret = "%s"\n' \
    "$(tv_controller_url)" "$secret" >>"$(tv_node_config "$n")"
}
# Node N's first start on the controller road: the agent writes its configuration and is
# stopped, and the configuration names the test controller as its controller and login provider
# (and gets the TOML text of TV_AGENT_CONFIG_EXTRA when set). The caller starts it again.
tv_controller_node() {
  local n=$1 cfg
  cfg=$(tv_node_config "$n")
  tv_agent_start "$n"
  tv_wait 20 "node $n to write its configuration" grep -q '^sk = ' "$cfg"
  tv_agent_stop "$n"
  printf '\n[controller]\nurl = "%s"\nauth_url = "%s"\nauth_client_id = "tavrine-agent"\n' \
    "$(tv_controller_url)" "$(tv_controller_url)" >>"$cfg"
  [[ -z ${TV_AGENT_CONFIG_EXTRA:-} ]] || printf '\n%s\n' "$TV_AGENT_CONFIG_EXTRA" >>"$cfg"
}
# The body of the test hook that puts controller network ID with the definition of every node
# (tv_write_definition) and all of TV_NODES as its members, written to FILE; tv_controller_hook
# /test/networks @FILE posts it.
tv_controller_network_body() {
  local id=$1 file=$2 n members=()
  for n in $TV_NODES; do members+=("$(tv_node_pk "$n")"); done
  python3 -c 'import json, sys
print(json.dumps({"id": sys.argv[1], "name": "e2e", "toml": open(sys.argv[2]).read(), "members": sys.argv[3:]}))' \
    "$id" "$TV_TMP/network.toml" "${members[@]}" >"$file"
}
# A join key of the form the controller hands out.
tv_join_key() { echo "tavrine_jk_$(python3 -c 'import base64, os; print(base64.urlsafe_b64encode(os.urandom(18)).decode())')"; }
# Puts controller network ID named NAME, with the definition of nodes 1 and 2 and no members yet,
# that KEY joins.
tv_controller_join_network() {
  local id=$1 name=$2 key=$3 definition
  definition=$(tv_definition "$(tv_node_pk 1)" "$(tv_overlay_addr 1)" "$(tv_node_pk 2)" "$(tv_overlay_addr 2)")
  tv_controller_hook /test/networks "$(python3 -c 'import json, sys
print(json.dumps({"id": sys.argv[1], "name": sys.argv[2], "toml": sys.argv[3], "members": [],
                  "join_key": sys.argv[4]}))' "$id" "$name" "$definition" "$key")" >/dev/null
}
# A test hook of the controller: tv_controller_hook PATH [JSON]; prints the answer. Without JSON
# it is a GET.
tv_controller_hook() {
  tv_in ctl curl -sS --fail --cacert "$TV_CA" -H 'Content-Type: application/json' \
    ${2+-d "$2"} "$(tv_controller_url)$1"
}

# `tavrine login` on node N, answered ACTION (approve or deny) through the test provider once the
# code shows, as the user would in the browser. Output in $TV_TMP/login-N.out, status in .rc.
tv_login() {
  local n=$1 action=$2 code
  rm -f "$TV_TMP/login-$n.rc"
  # Emptied here, not by the command's redirection: the wait below must not read an earlier
  # login's code before the new command has started.
  : >"$TV_TMP/login-$n.out"
  (
    status=0
    tv_cli "$n" login >"$TV_TMP/login-$n.out" 2>&1 || status=$?
    echo "$status" >"$TV_TMP/login-$n.rc"
  ) &
  TV_PIDS+=("$!")
  tv_wait 20 "node $n's login to show its code" grep -q '^Waiting for authorization' "$TV_TMP/login-$n.out"
  code=$(sed -n 's/^Code: //p' "$TV_TMP/login-$n.out" | tr -d -)
  tv_controller_hook /test/device \
    "{\"user_code\": \"$code\", \"action\": \"$action\", \"email\": \"user$n@example.test\"}" >/dev/null
  tv_wait 30 "node $n's login to end" test -f "$TV_TMP/login-$n.rc"
}

# A static web server for FOLDER on ADDR:PORT in ROLE's namespace, in the background (its pid in
# TV_WWW_PID). Plain TCPServer: http.server's own would look the address up in DNS first.
tv_web_server_start() {
  local role=$1 addr=$2 port=$3 folder=$4
  # Not through tv_in: a backgrounded function is a subshell, and $! must be the server itself.
  ip netns exec "$(tv_ns "$role")" /usr/bin/python3 -c 'import functools, http.server, socketserver, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[3])
socketserver.ThreadingTCPServer((sys.argv[1], int(sys.argv[2])), handler).serve_forever()' \
    "$addr" "$port" "$folder" >"$TV_TMP/www-$role.log" 2>&1 &
  TV_WWW_PID=$!
  TV_PIDS+=("$TV_WWW_PID")
  tv_wait 10 "the web server in $role" tv_listening "$role" "$port"
}

# BYTES random bytes served by ROLE's web server on ADDR:8080, fetched by FETCHER's curl and
# hashed on both sides; fails saying the file fetched WHAT differs.
tv_fetch_compared() {
  local bytes=$1 role=$2 addr=$3 fetcher=$4 what=$5 want got
  mkdir -p "$TV_TMP/www"
  head -c "$bytes" /dev/urandom >"$TV_TMP/www/blob"
  want=$(sha256sum "$TV_TMP/www/blob" | cut -d' ' -f1)
  tv_web_server_start "$role" "$addr" 8080 "$TV_TMP/www"
  got=$(tv_in "$fetcher" curl -sS --max-time 120 "http://$addr:8080/blob" | sha256sum | cut -d' ' -f1)
  [[ $got == "$want" ]] || tv_fail "the file fetched $what differs (sha256 $got)"
}

tv_node_dir() { echo "$TV_TMP/n$1"; }
tv_node_config() { echo "$(tv_node_dir "$1")/Tavrine/config.toml"; }

# Runs a `tavrine` command line as the node's user would: in its namespace, with its data folder.
tv_cli() {
  local n=$1
  shift
  tv_in "n$n" env PROGRAMDATA="$(tv_node_dir "$n")" "$TV_AGENT" "$@"
}

# Starts `tavrine service run` of node N in the background (its log: <node dir>/tavrine.log).
# TV_AGENT_ENV_<N>, when set, holds NAME=VALUE words added to the agent's environment, and
# TV_AGENT_ARGS_<N> words added to its `service run` command line.
tv_agent_start() {
  local n=$1 dir extra wrap args
  dir=$(tv_node_dir "$n")
  mkdir -p "$dir/Tavrine"
  tv_trust_test_ca "n$n"
  eval "extra=\${TV_AGENT_ENV_$n:-}"
  eval "args=\${TV_AGENT_ARGS_$n:-}"
  # TV_AGENT_WRAP_<N>, when set, holds words that run the agent's command line (they exec it).
  eval "wrap=\${TV_AGENT_WRAP_$n:-}"
  # The service's own defaults are relative to its working folder; name the node's files.
  # shellcheck disable=SC2086 # the extra words are split on purpose
  (cd "$dir" && exec $wrap ip netns exec "$(tv_ns "n$n")" env $TV_NO_PROXY PROGRAMDATA="$dir" $extra "$TV_AGENT" \
    --log-file "$dir/tavrine.log" --log-level "${TV_AGENT_LOG_LEVEL:-debug}" service run \
    --config "$dir/Tavrine/config.toml" --token "$dir/Tavrine/auth.token" $args) >>"$dir/stdout.log" 2>&1 &
  eval "TV_AGENT_PID_$n=$!"
  TV_PIDS+=("$!")
}

tv_agent_pid() { eval "echo \${TV_AGENT_PID_$1:-}"; }

# Sends node N's agent SIGTERM (or the signal given), if it runs; starts no process (tv_own_child),
# so that agents signalled together can all be waited for.
tv_agent_signal() {
  local pid
  eval "pid=\${TV_AGENT_PID_$1:-}"
  [[ -z $pid ]] || ! tv_own_child "$pid" || kill "-${2:-TERM}" "$pid" 2>/dev/null || true
}

# Stops node N's agent: SIGTERM (or the signal given), then waits for it to exit. An agent that
# does not exit with status 0 within 10 s of SIGTERM is noted in TV_STOP_FAULTS.
tv_agent_stop() {
  local n=$1 sig=${2:-TERM} pid status=0
  eval "pid=\${TV_AGENT_PID_$n:-}"
  [[ -n $pid ]] || return 0
  tv_agent_signal "$n" "$sig"
  local deadline=$((SECONDS + 10))
  while tv_own_child "$pid" && ((SECONDS < deadline)); do tv_pause 0.1; done
  if tv_own_child "$pid"; then
    [[ $sig != TERM ]] || TV_STOP_FAULTS+=("node $n's agent did not exit within 10 s of SIGTERM")
    kill -KILL "$pid" 2>/dev/null || true
    sig=KILL
  fi
  wait "$pid" 2>/dev/null || status=$?
  if [[ $sig == TERM ]] && ((status != 0)); then
    TV_STOP_FAULTS+=("node $n's agent exited with status $status on SIGTERM")
  fi
  eval "TV_AGENT_PID_$n="
}

# True when every agent stopped with SIGTERM exited with status 0 and no agent's log holds an
# ERROR line (but those matching TV_ALLOWED_ERRORS, the ones a scenario provokes on purpose);
# otherwise logs what went wrong.
tv_agents_stopped_cleanly() {
  local ok=0 fault f lines
  for fault in "${TV_STOP_FAULTS[@]}"; do
    tv_log "FAIL: $fault"
    ok=1
  done
  for f in "$TV_TMP"/n*/tavrine.log; do
    [[ -f $f ]] || continue
    lines=$(grep -E '^[^ ]+ ERROR ' "$f" | grep -vE "${TV_ALLOWED_ERRORS:-^\$}" | head -n 5)
    [[ -z $lines ]] && continue
    tv_log "FAIL: ${f#"$TV_TMP"/} holds ERROR lines:"
    printf '%s\n' "$lines" >&9
    ok=1
  done
  return "$ok"
}

# True when something in ROLE listens on TCP PORT (checked without connecting to it).
tv_listening() { tv_in "$1" ss -Hltn "sport = :$2" | grep -q .; }
tv_api_up() { tv_listening "n$1" 22527; }

# First start of node N: the agent generates its configuration; it is stopped, the TOML text of
# TV_AGENT_CONFIG_EXTRA (when set) is added to that configuration, and the agent is started again
# and waited for until its local API serves.
tv_node_start() {
  local n=$1 cfg
  cfg=$(tv_node_config "$n")
  if [[ ! -f $cfg ]]; then
    tv_agent_start "$n"
    tv_wait 20 "node $n to write its configuration" grep -q '^sk = ' "$cfg"
    tv_agent_stop "$n"
    [[ -z ${TV_AGENT_CONFIG_EXTRA:-} ]] || printf '\n%s\n' "$TV_AGENT_CONFIG_EXTRA" >>"$cfg"
  fi
  tv_agent_start "$n"
  tv_wait 20 "node $n's local API" tv_agent_serving "$n"
}

# A stand-in for systemd-resolved's D-Bus interface in node N's namespace, on a private bus that
# node N's agent takes as its system bus; its state is $TV_TMP/resolved-N/state.json. Call before
# the node starts.
tv_fake_resolved_start() {
  local n=$1 dir
  dir=$TV_TMP/resolved-$n
  mkdir -p "$dir"
  tv_in "n$n" /usr/bin/python3 "$TV_ROOT/tests/e2e/fake_resolved.py" --dir "$dir" \
    --state "$dir/state.json" >"$dir/fake.log" 2>&1 &
  TV_PIDS+=("$!")
  tv_wait 10 "the resolved stand-in of node $n" test -s "$dir/address"
  eval "TV_AGENT_ENV_$n=DBUS_SYSTEM_BUS_ADDRESS=$(cat "$dir/address")"
}
# The per-link DNS settings the stand-in of node N holds for the TUN interface, as
# "dns|domains|default_route" ("none" while the link is gone or has the defaults).
tv_resolved_link() {
  python3 - "$TV_TMP/resolved-$1/state.json" <<'PY'
import json, sys
links = json.load(open(sys.argv[1]))["links"].values()
ours = [l for l in links if l["name"] == "tavrine" and (l["dns"] or l["domains"] or not l["default_route"])]
if not ours:
    print("none")
else:
    l = ours[0]
    domains = ",".join(("~" if r else "") + d for d, r in l["domains"])
    print("%s|%s|%s" % (",".join(l["dns"]), domains, str(l["default_route"]).lower()))
PY
}

# Descriptors of node N's agent that a program it starts would inherit, one "FD TARGET" a line:
# those without close-on-exec, less the standard three and what this script handed down.
tv_inheritable_fds() {
  local pid f fd flags
  pid=$(tv_agent_pid "$1")
  for f in /proc/"$pid"/fdinfo/*; do
    fd=${f##*/}
    ((fd > 2)) || continue
    flags=$(awk '/^flags:/ {print $2}' "$f" 2>/dev/null) || continue
    [[ -n $flags ]] && ((8#$flags & 8#2000000)) && continue
    [[ -e /proc/$$/fd/$fd ]] && continue
    echo "$fd $(readlink "/proc/$pid/fd/$fd")"
  done
}

# Fails at once, with the agent's last error, when node N's agent has exited.
tv_agent_alive() {
  local pid
  pid=$(tv_agent_pid "$1")
  if [[ -z $pid ]] || ! kill -0 "$pid" 2>/dev/null; then
    tv_fail "node $1's agent exited: $(grep -E 'ERROR|FATAL' "$(tv_node_dir "$1")/tavrine.log" | tail -n 1)"
  fi
}
tv_agent_serving() {
  tv_agent_alive "$1"
  tv_api_up "$1"
}

# The node's public key: the last 64 hex digits of the identity's secret key text.
tv_node_pk() {
  local sk
  sk=$(sed -n 's/^sk = "\([0-9a-f]\{128\}\)"$/\1/p' "$(tv_node_config "$1")")
  [[ -n $sk ]] || tv_fail "no identity in $(tv_node_config "$1")"
  echo "${sk:64:64}"
}

# A manually managed network definition with the test super peer, allowing every protocol
# between its nodes. Arguments: pairs of a public key and an overlay address, one per node.
tv_definition() {
  printf 'network = "%s"\nname = "e2e"\nsuper_peers = ["%s"]\n' "$TV_OVERLAY_NET" "$(tv_super_peer_url)"
  local i=0
  while (($# >= 2)); do
    i=$((i + 1))
    printf '\n[[node]]\npk = "%s"\nip = "%s"\nhostname = "node%s"\ngroups = ["e2e"]\n' "$1" "$2" "$i"
    shift 2
  done
  printf '\n[[policy]]\nsource_groups = ["ALL"]\ndestination_groups = ["ALL"]\n'
  printf '[[policy.rule]]\nprotocol = "%s"\n' icmp tcp udp
  # Further tables a scenario needs (routes, resources).
  [[ -z ${TV_DEFINITION_EXTRA:-} ]] || printf '\n%s\n' "$TV_DEFINITION_EXTRA"
}

# Writes the definition of every node (keys from their configurations) to $TV_TMP/network.toml.
tv_write_definition() {
  local n pairs=()
  for n in $TV_NODES; do pairs+=("$(tv_node_pk "$n")" "$(tv_overlay_addr "$n")"); done
  tv_definition "${pairs[@]}" >"$TV_TMP/network.toml"
}
tv_network_url() { echo "file://$TV_TMP/network.toml"; }

# The whole set-up: topology, super peer, every agent, the definition, `network add` on each.
tv_overlay_up() {
  tv_topology "$1"
  shift
  tv_super_peer_start "$@"
  local n
  for n in $TV_NODES; do tv_node_start "$n"; done
  tv_write_definition >/dev/null
  for n in $TV_NODES; do
    tv_cli "$n" network add "$(tv_network_url)" >"$TV_TMP/network-add-$n.out" 2>&1 ||
      tv_fail "node $n: tavrine network add: $(cat "$TV_TMP/network-add-$n.out")"
  done
}

# True once node N answers a ping of node M's overlay address.
tv_ping_once() { tv_in "n$1" ping -c 1 -W 1 "$(tv_overlay_addr "$2")"; }

tv_status() { tv_cli "$1" status "${@:2}" 2>&1; }
# True while node N's status lists exactly the one error TEXT.
tv_status_error_is() { tv_status "$1" | grep -qxF "  Errors: $2"; }

# The path to node M as node N's `tavrine status` shows it in its peer row ("Direct",
# "Relayed", "Connecting", "Idle"), or "none" without a row.
tv_path_kind() {
  local row
  row=$(tv_status "$1" | grep -E "[[:space:]]$(tv_overlay_addr "$2" | sed 's/\./\\./g')[[:space:]]" | head -n 1)
  local w
  for w in Direct Relayed Connecting Idle; do
    if grep -qw "$w" <<<"$row"; then
      echo "$w"
      return
    fi
  done
  echo none
}
tv_path_is() { [[ $(tv_path_kind "$1" "$2") == "$3" ]]; }
# True when node N's verbose status lists COUNT QUIC paths of its node-peer connections in all.
tv_path_count_is() { [[ $(tv_cli "$1" status --verbose 2>&1 | grep -cE '^ {12}Path [0-9]+: ') == "$2" ]]; }

# The QUIC connections node N lists to node M in its verbose status, a line each: the
# connection's label, its state and whether it is the preferred one.
tv_connections() {
  tv_cli "$1" status --verbose 2>&1 | python3 -c '
import re, sys
pk, inside = sys.argv[1], False
for line in sys.stdin:
    line = line.rstrip("\n")
    if re.match(r"^  \S", line) or not line.startswith(" "):
        inside = line.startswith("  " + pk + " ")
    elif inside:
        m = re.match(r"^ {6}(Connection \S+)( \(preferred\))?:$", line)
        if m:
            label = m.group(1) + (" preferred" if m.group(2) else "")
        m = re.match(r"^ {10}State: (\S+)$", line)
        if m:
            print(label, m.group(1))' "$(tv_node_pk "$2")"
}

# True once nodes N and M each list one connection to the other, preferred and connected, and
# still the same ones 1.5 s later. When one node's dials race, it closes the losers 1 s after
# choosing, while the other end may still send on one of them until the close reaches it, and
# what it sent in that moment is gone: a count of pings that must lose nothing waits for this.
tv_settled() {
  local first
  first=$(tv_connections "$1" "$2" && tv_connections "$2" "$1")
  [[ $(grep -c 'preferred Connected$' <<<"$first") == 2 && $(grep -c . <<<"$first") == 2 ]] ||
    return 1
  sleep 1.5
  [[ $(tv_connections "$1" "$2" && tv_connections "$2" "$1") == "$first" ]]
}
tv_wait_settled() { tv_wait 30 "nodes $1 and $2 to settle on one connection" tv_settled "$1" "$2"; }

# Packet loss in percent of `ping -c COUNT` from node N to node M. A deadline keeps ping waiting
# for late replies (a busy machine delays some by hundreds of milliseconds); without one, ping
# stops soon after its last probe and counts what is still on its way as lost.
tv_ping_loss() {
  local n=$1 m=$2 count=$3 interval=${4:-0.05} out deadline
  deadline=$(python3 -c "import math, sys; print(math.ceil(float(sys.argv[1]) * float(sys.argv[2])) + 5)" "$count" "$interval")
  out=$(tv_in "n$n" ping -q -c "$count" -i "$interval" -W 2 -w "$deadline" "$(tv_overlay_addr "$m")" 2>&1 || true)
  sed -n 's/.* \([0-9.]*\)% packet loss.*/\1/p' <<<"$out"
}

# True while node N's status shows a connection to node M (a direct or a relayed path).
tv_connected() { [[ $(tv_path_kind "$1" "$2") =~ ^(Direct|Relayed)$ ]]; }
tv_both_connected() { tv_connected 1 2 && tv_connected 2 1; }

# Fails unless the overlay carries `ping -c COUNT` from node N to node M with at most MAX % loss.
tv_expect_ping() {
  local n=$1 m=$2 count=$3 max=$4 loss
  loss=$(tv_ping_loss "$n" "$m" "$count")
  [[ -n $loss ]] || tv_fail "no ping statistics from node $n to node $m"
  python3 -c "import sys; sys.exit(0 if float('$loss') <= $max else 1)" ||
    tv_fail "ping -c $count from node $n to node $m lost $loss% (at most $max% allowed)"
  tv_log "ping -c $count node $n -> node $m: $loss% loss"
}

tv_pass() { tv_log "PASS: $*"; }

# A counter of the super peer (its --counters file), 0 before the file exists.
tv_sp_counter() {
  python3 -c 'import json, sys
try: print(json.load(open(sys.argv[1])).get(sys.argv[2], 0))
except FileNotFoundError: print(0)' "$TV_TMP/super-peer.json" "$1"
}

# The datagrams the super peer relayed to clients over TRANSPORT (h3 or h2) since its counter
# stood at BEFORE.
tv_relayed_since() { echo $(($(tv_sp_counter "${1}_datagrams_to_clients") - $2)); }
tv_relayed_at_least() { (($(tv_relayed_since "$1" "$2") >= $3)); }
# Fails unless the super peer relayed at least MIN (and at most MAX, when given) datagrams to
# clients over TRANSPORT since its counter stood at BEFORE. The counters file lags the relay by
# up to 50 ms: the minimum is waited for a moment.
tv_expect_relayed() {
  local transport=$1 before=$2 min=$3 max=${4:-} delta
  tv_wait 5 "the super peer to relay $min datagrams over $transport" \
    tv_relayed_at_least "$transport" "$before" "$min"
  delta=$(tv_relayed_since "$transport" "$before")
  [[ -z $max ]] || ((delta <= max)) ||
    tv_fail "the super peer relayed $delta datagrams over $transport (at most $max expected)"
  tv_log "the super peer relayed $delta datagrams over $transport"
}

# Node N's `tavrine status` (further arguments passed on) with what differs from run to run
# replaced by a placeholder: both nodes' keys, the data folder, the build, UDP ports, connection
# ids, the client/server side, ages, counters and the sizes that path MTU discovery moves. Table
# padding is squeezed to two blanks, since the column widths follow the values.
tv_status_masked() {
  local n=$1 pk1 pk2
  shift
  pk1=$(tv_node_pk 1)
  pk2=$(tv_node_pk 2)
  tv_cli "$n" status "$@" 2>&1 | sed -E \
    -e "s/$pk1/<PK1>/g" -e "s/$pk2/<PK2>/g" -e "s#$TV_TMP#<TMP>#g" \
    -e 's/^(  (Agent|Version): ).*/\1<VERSION>/' -e 's/^(  Built: ).*/\1<BUILT>/' \
    -e 's/^(  Profile: ).*/\1<PROFILE>/' -e 's/^(    Port: )[0-9]+/\1<PORT>/' \
    -e 's/(\b[0-9]{1,3}(\.[0-9]{1,3}){3}):[0-9]+/\1:<PORT>/g' \
    -e 's/Connection 0x[0-9a-f]+/Connection <ID>/' -e 's/^( +Side: ).*/\1<SIDE>/' \
    -e 's/\b[0-9]+ (ms|s|min|d)\b/<T>/g' -e 's/\bin <T>/<T>/g' -e 's/\bdue\b/<T>/g' \
    -e 's/=[0-9]+/=<N>/g' -e 's/remote_status=[A-Za-z]+/remote_status=<S>/' \
    -e 's/^( {12,}MTU: )[0-9]+/\1<N>/' \
    -e 's/^( +Max datagram size: )[0-9]+/\1<N>/' \
    -e 's/([^ ]) {2,}/\1  /g' -e 's/ +$//' | tv_order_paths
}

# A connection's paths after its first in a fixed order (by their text, numbered from 1 again):
# which side opens its relayed paths first, and so which path id each takes, differs from run to
# run. So does the relayed path a connection settles on when two of them tie on RTT: a relayed
# path after the first shows <RELAYED> for its remote and its tunnel. On a busy host the relayed
# dial can beat the direct one, so a direct first path is moved ahead, and the connection's line
# names the remote of the path now first.
tv_order_paths() {
  python3 -c 'import re, sys
lines = sys.stdin.read().splitlines()
out, i = [], 0
head = re.compile(r"^( +)Path [0-9]+: ")
tunnel = re.compile(r"^( +)MASQUE Tunnel: (?!None$)")
while i < len(lines):
    m = head.match(lines[i])
    if not m:
        out.append(lines[i]); i += 1; continue
    indent, blocks = m.group(1), []
    while i < len(lines) and lines[i].startswith(indent + "Path "):
        block = [lines[i]]; i += 1
        while i < len(lines) and lines[i].startswith(indent + " "):
            block.append(lines[i]); i += 1
        if blocks and any(tunnel.match(l) for l in block):
            block[0] = re.sub(r"^( +Path [0-9]+: )\S+", r"\1<RELAYED>", block[0])
            block = [tunnel.match(l).group(1) + "MASQUE Tunnel: <RELAYED>" if tunnel.match(l) else l
                     for l in block]
        blocks.append(block)
    relayed = lambda b: any(tunnel.match(l) for l in b)
    if relayed(blocks[0]):
        direct = [b for b in blocks if not relayed(b)]
        if direct:
            first = direct[0]
            blocks.remove(first)
            blocks = [first] + blocks
            for b in blocks[1:]:
                if relayed(b):
                    b[0] = re.sub(r"^( +Path [0-9]+: )\S+", r"\1<RELAYED>", b[0])
                    b[:] = [tunnel.match(l).group(1) + "MASQUE Tunnel: <RELAYED>" if tunnel.match(l) else l
                            for l in b]
            conn = len(out) - 1
            while conn >= 0 and not re.match(r"^ +\S+ -> \S+:$", out[conn]):
                conn -= 1
            remote = re.match(r"^ +Path [0-9]+: (\S+)", first[0])
            if conn >= 0 and remote:
                out[conn] = re.sub(r"-> \S+:$", "-> %s:" % remote.group(1), out[conn])
    rest = sorted(blocks[1:], key=lambda b: [head.sub("", l) for l in b])
    for n, block in enumerate([blocks[0]] + rest):
        out.append(head.sub(lambda m: "%sPath %d: " % (m.group(1), n), block[0]))
        out.extend(block[1:])
print("\n".join(out))'
}

# Fails with the difference unless node N's masked status (arguments after the golden file's
# name passed on) equals tests/e2e/golden/NAME.
tv_expect_status_golden() {
  local n=$1 name=$2 golden actual
  shift 2
  golden=$TV_ROOT/tests/e2e/golden/$name
  actual=$TV_TMP/status-$n-$name
  tv_status_masked "$n" "$@" >"$actual"
  diff -u "$golden" "$actual" >&9 || tv_fail "node $n: tavrine status $* differs from golden/$name"
  tv_log "node $n: tavrine status $* matches golden/$name"
}

# tv_pty NS WAIT KEYS CMD...: runs CMD in namespace NS at a pseudo-terminal; once its output shows
# WAIT it types KEYS (a Python bytes literal's body, e.g. 'no\n' or '\x03'; the word EOF ends
# the input). Prints what the terminal showed and exits with CMD's status.
tv_pty() {
  local ns=$1 wait=$2 keys=$3
  shift 3
  tv_in "$ns" /usr/bin/python3 - "$wait" "$keys" "$@" <<'PY'
import ast, os, pty, sys, time
wait, keys, argv = sys.argv[1].encode(), sys.argv[2], sys.argv[3:]
keys = b"\x04" if keys == "EOF" else ast.literal_eval("b'" + keys + "'")
pid, fd = pty.fork()
if pid == 0:
    os.execvp(argv[0], argv)
seen = b""
deadline = time.time() + 30
while wait not in seen and time.time() < deadline:
    try:
        seen += os.read(fd, 4096)
    except OSError:
        break
if wait in seen:
    os.write(fd, keys)
while True:
    try:
        chunk = os.read(fd, 4096)
    except OSError:
        break
    if not chunk:
        break
    seen += chunk
_, status = os.waitpid(pid, 0)
sys.stdout.write(seen.decode(errors="replace").replace("\r\n", "\n"))
sys.exit(os.waitstatus_to_exitcode(status))
PY
}
