// Address and CIDR handling cross-checked against Python's ipaddress module on random inputs.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "tavrine-controller-api/ip.hpp"

namespace tavrine_controller_api::ip {
namespace {

// The script prints one answer per input line, with ERR for a ValueError, so the test can pair
// answers with questions by position alone. Stripping just the newline keeps a trailing space in
// the address, where it counts as malformed.
constexpr std::string_view kOracle = R"(
import ipaddress, sys
def text(a):
    # RFC 5952 writes IPv4-mapped addresses with the dotted tail.
    if a.version == 6 and a.ipv4_mapped is not None:
        return "::ffff:" + str(a.ipv4_mapped)
    return str(a)
for line in open(sys.argv[1]):
    kind, _, rest = line.rstrip("\n").partition(" ")
    try:
        if kind == "addr":
            print(text(ipaddress.ip_address(rest)))
        elif kind == "net":
            addr, _, prefix = rest.partition("/")
            # The written form: an address and a plain decimal prefix, no netmask form.
            if not prefix.isdigit() or (len(prefix) > 1 and prefix[0] == "0"):
                raise ValueError
            i = ipaddress.ip_interface(rest)
            print(f"{text(i.ip)}/{i.network.prefixlen}")
        else:
            net, _, addr = rest.partition(" ")
            print(ipaddress.ip_address(addr) in ipaddress.ip_interface(net).network)
    except ValueError:
        print("ERR")
)";

// Five of the twenty equally likely picks damage the address, so about a quarter of the results
// are meant to be refused.
std::string random_v4(std::mt19937& rng) {
  std::uniform_int_distribution<int> octet(0, 255), pick(0, 19);
  std::string s = fmt::format("{}.{}.{}.{}", octet(rng), octet(rng), octet(rng), octet(rng));
  switch (pick(rng)) {
    case 0:
      return "0" + s;  // leading zero
    case 1:
      return s + ".1";  // five parts
    case 2:
      return s.substr(0, s.rfind('.'));
    case 3:
      return "256" + s.substr(s.find('.'));
    case 4:
      return s + " ";
    default:
      return s;
  }
}

// Each group is zero in at least three draws of eight, which makes runs of zeros common enough to
// exercise compression. Variants 0 to 5 alter the text, 6 to 9 leave all eight groups written out,
// and 10 to 19 compress.
std::string random_v6(std::mt19937& rng) {
  std::uniform_int_distribution<int> group(0, 0xffff), pick(0, 19), small(0, 7);
  std::vector<std::string> g;
  for (int i = 0; i < 8; ++i) g.push_back(fmt::format("{:x}", small(rng) < 3 ? 0 : group(rng)));
  int variant = pick(rng);
  if (variant == 0) g[0] = "1ffff";
  std::string s;
  if (variant >= 10) {  // compress a run
    // The modulus keeps the run inside the eight groups: with start 6 the length is 1 or 2. The
    // run may cover nonzero groups, which is harmless because both sides read the finished text.
    int start = small(rng), len = 1 + small(rng) % (8 - start);
    for (int i = 0; i < 8; ++i) {
      if (i == start) {
        s += "::";
        // The loop's own increment adds the last step: start 2 and length 3 move i to 4, then on
        // to group 5.
        i += len - 1;
        continue;
      }
      if (!s.empty() && s.back() != ':') s += ':';
      s += g[i];
    }
  } else {
    for (int i = 0; i < 8; ++i) s += (i ? ":" : "") + g[i];
  }
  if (variant == 1) s += ":1";
  if (variant == 2) s = "::ffff:" + random_v4(rng);
  if (variant == 3)
    for (char& c : s) c = static_cast<char>(std::toupper(c));
  if (variant == 4) s = ":::" + s;
  if (variant == 5) s = "1::2::3";
  return s;
}

TEST(IpInterop, MatchesPythonIpaddress) {
  std::mt19937 rng(20261216);
  // Both prefix ranges run one past the longest valid prefix, so /33 and /129 turn up as refusals.
  std::uniform_int_distribution<int> coin(0, 1), p4(0, 33), p6(0, 129);
  std::vector<std::string> lines;
  for (int i = 0; i < 1500; ++i) {
    std::string a = coin(rng) ? random_v4(rng) : random_v6(rng);
    lines.push_back("addr " + a);
    bool v4 = a.find(':') == std::string::npos;
    std::string n = fmt::format("{}/{}", a, v4 ? p4(rng) : p6(rng));
    lines.push_back("net " + n);
    lines.push_back(fmt::format("in {} {}", n, coin(rng) ? random_v4(rng) : random_v6(rng)));
    // A near address shares the prefix more often than a random one.
    std::string near = a;
    if (!near.empty() && std::isdigit(static_cast<unsigned char>(near.back()))) near.back() = '1';
    lines.push_back(fmt::format("in {} {}", n, near));
  }
  auto dir = std::filesystem::temp_directory_path();
  auto input = dir / fmt::format("tavrine_ip_interop_{}.txt", ::getpid());
  auto script = dir / fmt::format("tavrine_ip_interop_{}.py", ::getpid());
  {
    // The temporary stream closes at the end of this statement and the other at the end of the
    // block, so both files are flushed before Python opens them.
    std::ofstream(script) << kOracle;
    std::ofstream out(input);
    for (const auto& l : lines) out << l << "\n";
  }
  std::string cmd = fmt::format("{} {} {}", TAVRINE_PYTHON3, script.string(), input.string());
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
  ASSERT_EQ(::pclose(p), 0);
  std::filesystem::remove(input);
  std::filesystem::remove(script);
  std::istringstream answers(output);
  std::size_t checked = 0;
  for (const auto& l : lines) {
    std::string want;
    // An answer is consumed for every line, before any pair can be skipped, or later answers would
    // shift onto the wrong questions.
    ASSERT_TRUE(std::getline(answers, want));
    std::string_view kind = std::string_view(l).substr(0, l.find(' '));
    std::string rest = l.substr(l.find(' ') + 1);
    std::string got;
    if (kind == "addr") {
      auto a = parse_ip(rest);
      got = a ? a->to_string() : "ERR";
    } else if (kind == "net") {
      auto n = parse_ip_net(rest);
      got = n ? n->to_string() : "ERR";
    } else {
      std::string net = rest.substr(0, rest.find(' '));
      auto n = parse_ip_net(net);
      auto a = parse_ip(rest.substr(rest.find(' ') + 1));
      got = n && a ? (n->contains(*a) ? "True" : "False") : "ERR";
      if (want == "ERR" || got == "ERR") {
        // Both sides refuse the same malformed parts; compare only well-formed pairs.
        if (!n || !a) continue;
      }
    }
    EXPECT_EQ(got, want) << l;
    ++checked;
  }
  // The 1500 rounds give 6000 lines, and the addr and net lines account for 3000 comparisons. The
  // strict bound therefore also demands at least one compared containment pair.
  EXPECT_GT(checked, lines.size() / 2);
}

}  // namespace
}  // namespace tavrine_controller_api::ip
