/*
 * Checks is_control_packet from two sides: against packets built by a scapy script run through a
 * shell, and against small byte vectors laid out by hand. The script prints a name and a hex dump
 * per packet, scapy_packets decodes them into a map, and the first test looks each name up in a
 * table of expected answers for both port sides. The vector tests cover byte order and bad lengths
 * without needing Python.
 */
#include "tavrine-agent/agent/control_packet.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace tavrine_agent::agent::control_packet {
namespace {

constexpr std::uint16_t kPort = 22528;  // 0x5800

std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  // Takes two digits per byte, so a trailing odd digit is dropped; std::stoul throws on text that
  // is not hex.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Real packets built by an independent packet library; one "name hex" line each.
std::map<std::string, std::vector<std::uint8_t>> scapy_packets() {
  const char* script = R"PY(
from scapy.all import IP, UDP, TCP, IPOption_RR, raw, fragment
P = 22528
pkts = {
  "udp_dst": IP(src="10.0.0.1", dst="10.0.0.2")/UDP(sport=4000, dport=P)/b"hello",
  "udp_src": IP(src="10.0.0.1", dst="10.0.0.2")/UDP(sport=P, dport=4000)/b"hello",
  "udp_other": IP(src="10.0.0.1", dst="10.0.0.2")/UDP(sport=1, dport=2),
  "tcp_dst": IP(src="10.0.0.1", dst="10.0.0.2")/TCP(sport=4000, dport=P),
  "udp_options_dst": IP(src="10.0.0.1", dst="10.0.0.2", options=[IPOption_RR(routers=[])])/UDP(sport=4000, dport=P),
}
frags = fragment(IP(src="10.0.0.1", dst="10.0.0.2")/UDP(sport=P, dport=P)/(b"x" * 64), fragsize=24)
pkts["frag_first"] = frags[0]
# A later fragment whose payload happens to hold the port where a UDP header would be.
pkts["frag_later"] = IP(src="10.0.0.1", dst="10.0.0.2", proto=17, frag=3)/(bytes([0x58, 0, 0x58, 0]) + b"\0" * 12)
for name, p in pkts.items():
  b = raw(p)
  print(name, b.hex())
u = raw(IP(src="10.0.0.1", dst="10.0.0.2")/UDP(sport=P, dport=P))
print("udp_7_after", u[:27].hex())
print("udp_8_after", u[:28].hex())
)PY";
  // The script is passed inside single quotes, so a single quote anywhere in it, even in a Python
  // comment, would end the shell argument early.
  std::string cmd = std::string(TAVRINE_PYTHON3) + " -c '" + script + "'";
  std::map<std::string, std::vector<std::uint8_t>> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  // The scan widths 63 and 4095 leave one byte in each buffer for the terminating NUL.
  char name[64], hex[4096];
  while (std::fscanf(p, "%63s %4095s", name, hex) == 2) out[name] = from_hex(hex);
  ::pclose(p);
  return out;
}

TEST(IsControlPacket, RealPacketsFromAnIndependentBuilder) {
  auto packets = scapy_packets();
  struct Case {
    const char* name;
    bool by_source, by_destination;
  };
  // frag_first is at offset 0 and its 24 payload bytes include the UDP header, so both ports
  // match; udp_7_after is one byte short of that 8-byte header.
  const Case cases[] = {
      {"udp_dst", false, true},     {"udp_src", true, false},         {"udp_other", false, false},
      {"tcp_dst", false, false},    {"udp_options_dst", false, true}, {"frag_first", true, true},
      {"frag_later", false, false}, {"udp_7_after", false, false},    {"udp_8_after", true, true},
  };
  ASSERT_EQ(packets.size(), std::size(cases)) << "python3-scapy did not build the packets";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& pkt = packets.at(c.name);
    ASSERT_GE(pkt.size(), 20u);
    std::size_t ihl = (pkt[0] & 0x0f) * 4u;
    if (std::string(c.name) == "udp_options_dst") {
      EXPECT_EQ(ihl, 24u);
    }
    EXPECT_EQ(is_control_packet(pkt, ihl, kPort, PortSide::Source), c.by_source);
    EXPECT_EQ(is_control_packet(pkt, ihl, kPort, PortSide::Destination), c.by_destination);
  }
}

TEST(IsControlPacket, PortIsReadInNetworkOrder) {
  std::vector<std::uint8_t> pkt(28, 0);
  pkt[0] = 0x45;
  pkt[9] = 17;
  pkt[20] = 0x58;
  pkt[21] = 0x00;
  // Bytes 0x58, 0x00 read high byte first give 0x5800 = 22528; a swapped read would give 0x0058.
  EXPECT_TRUE(is_control_packet(pkt, 20, 22528, PortSide::Source));
  EXPECT_FALSE(is_control_packet(pkt, 20, 0x0058, PortSide::Source));
}

TEST(IsControlPacket, InconsistentHeaderLengthIsNotAControlPacket) {
  std::vector<std::uint8_t> pkt(28, 0);
  pkt[0] = 0x45;
  pkt[9] = 17;
  // The port bytes are zero and the port asked for is 0, so the ports would match; the false must
  // come from 60 exceeding the 28 bytes.
  EXPECT_FALSE(is_control_packet(pkt, 60, 0, PortSide::Source));
  EXPECT_FALSE(
      is_control_packet(std::span<const std::uint8_t>(pkt).first(10), 20, 0, PortSide::Source));
}

}  // namespace
}  // namespace tavrine_agent::agent::control_packet
