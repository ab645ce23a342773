#!/usr/bin/env bash
# The resource subnet behind a gateway node, with the gateway's ICMP through the system ping
# program instead of a raw socket (as on a host that grants none): ping without loss and the UDP
# echo, the TCP legs being the same as in the gateway scenario.
set -euo pipefail
# Traced, so that the scenario can tell which way node 2 answered.
export TV_AGENT_ENV_2=TAVRINE_FORCE_PING_FALLBACK=1 TV_GATEWAY_UDP_ONLY=1 TV_AGENT_LOG_LEVEL=trace
exec bash "$(dirname "$0")/gateway.sh"
