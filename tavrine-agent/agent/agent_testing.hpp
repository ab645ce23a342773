// Small helpers the agent's tests share: a configuration with a fixed identity, URLs and IPv4
// networks written as literals, shell commands and threads inside a network namespace.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/url.hpp"
#include "tavrine-agent/agent/config.hpp"
#include "tavrine-agent/network/routes.hpp"

namespace tavrine_agent::agent::testing {

// A configuration whose identity comes from a zero key pair but for its first byte, so tests
// that need two agents can tell them apart.
inline config::AgentConfig test_config(std::uint8_t first_key_byte = 0) {
  std::array<std::uint8_t, 64> kp{};
  kp[0] = first_key_byte;
  return config::AgentConfig(tavrine_p2p_proto::identity::Identity::from_keypair(kp));
}

inline base::Url url(std::string_view text) {
  return *base::Url::parse(text);
}

// A definition's route of group "internet" to `dest` through the gateways (64 hex characters
// each), a gateway pool when there are several.
inline std::string route_toml(const std::vector<std::string>& gateways,
                              std::string_view dest = "0.0.0.0/0") {
  std::string r = "[[route]]\ndest = \"" + std::string(dest) + "\"\ngw = \"" + gateways.front() +
                  "\"\ngroups = [\"internet\"]\n";
  if (gateways.size() > 1) {
    r += "gateway = [";
    for (std::size_t i = 0; i < gateways.size(); ++i)
      r += std::string(i ? ", " : "") + "{ pk = \"" + gateways[i] + "\" }";
    r += "]\n";
  }
  return r;
}

inline network::Ipv4Net net(std::uint32_t a, std::uint8_t prefix) {
  return network::Ipv4Net{network::Ipv4Addr::from_u32(a), prefix};
}

// Runs a shell command and returns what it printed, stderr included.
inline std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  std::array<char, 512> buf;
  while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
  ::pclose(p);
  return out;
}

// Runs `fn` on a thread that has entered the named network namespace, so the test's own
// thread stays where it was.
template <typename Fn>
void inside_netns(const std::string& name, Fn fn) {
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    fn();
  });
  t.join();
}

}  // namespace tavrine_agent::agent::testing
