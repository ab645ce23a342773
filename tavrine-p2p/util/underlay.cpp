/*
 * Turns an interface name into a mask of independent kind bits, so one name can set several.
 * Prefix and exact tests read the name as given, while substring tests read a lowercased copy:
 * "docker0" sets both docker bits, but "My-Docker" sets only the substring one.
 */
#include "tavrine-p2p/util/underlay.hpp"

#include <algorithm>
#include <string>

namespace tavrine_p2p::util::underlay {
namespace {

bool starts_with(std::string_view s, std::string_view p) {
  // substr clamps to the length of s, so a name shorter than the prefix, such as "tu" against
  // "tun", just compares unequal.
  return s.substr(0, p.size()) == p;
}

}  // namespace

std::uint32_t classify_interface_name(std::string_view name, bool loopback) {
  std::string lower(name);
  // Only ASCII letters are folded, which keeps the result independent of the locale.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  auto has = [&](std::string_view n) { return lower.find(n) != std::string::npos; };
  std::uint32_t k = 0;
  if (loopback) k |= kKindLoopbackFlag;
  if (name == "lo") k |= kKindLo;
  if (name == "lo0") k |= kKindLo0;
  if (has("loopback")) k |= kKindContainsLoopback;
  if (starts_with(name, "tun") || starts_with(name, "utun")) k |= kKindTun;
  if (starts_with(name, "feth")) k |= kKindFeth;
  if (starts_with(name, "tavrine")) k |= kKindTavrinePrefix;
  if (has("tavrine")) k |= kKindContainsTavrine;
  if (starts_with(name, "docker")) k |= kKindDockerPrefix;
  if (has("docker")) k |= kKindContainsDocker;
  if (starts_with(name, "br-")) k |= kKindBridge;
  if (starts_with(name, "zt")) k |= kKindZt;
  if (starts_with(name, "wg")) k |= kKindWg;
  if (starts_with(name, "awdl") || starts_with(name, "llw")) k |= kKindAwdl;
  if (has("tailscale") || has("zerotier")) k |= kKindOverlayVendor;
  if (has("wireguard") || has("wintun")) k |= kKindWireguardWintun;
  if (has("openvpn") || has("tap-windows")) k |= kKindOpenvpnTap;
  if (has("vethernet") || has("virtualbox") || has("vmware") || has("npcap")) k |= kKindHypervisor;
  return k;
}

}  // namespace tavrine_p2p::util::underlay
