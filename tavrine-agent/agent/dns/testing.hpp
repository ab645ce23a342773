// Test support for the DNS tests: queries and answers as wire bytes, a TUN device that keeps what
// is written to it, and networks of the agent's table built from definition texts.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavrine-agent/agent/dns/ldns.hpp"
#include "tavrine-agent/agent/dns/networks.hpp"
#include "tavrine-agent/agent/dns/reply_packet.hpp"
#include "tavrine-agent/agent/dns/wire.hpp"
#include "tavrine-agent/agent/netif/netif.hpp"
#include "tavrine-agent/agent/network_state.hpp"

namespace tavrine_agent::agent::dns::testing {

// A query for `name` (fully qualified) of `type`, RD set; with an EDNS payload size when given.
inline std::vector<std::uint8_t> query_bytes(std::string_view name, std::uint16_t type,
                                             std::uint16_t id = 0x1234,
                                             std::optional<std::uint16_t> edns = std::nullopt) {
  ldns_pkt* p = nullptr;
  std::string n(name);
  ldns_pkt_query_new_frm_str(&p, n.c_str(), static_cast<ldns_rr_type>(type), LDNS_RR_CLASS_IN,
                             LDNS_RD);
  ldns_pkt_set_id(p, id);
  if (edns) ldns_pkt_set_edns_udp_size(p, *edns);
  std::vector<std::uint8_t> out;
  (void)encode_message(p, 65535, out);
  ldns_pkt_free(p);
  return out;
}

// A name server's answer to `query` (a query whose names are not compressed) made of any bytes:
// the query's ID, then the flags and counts of the first 8 bytes of `body` with one question,
// the query's question, and the rest of `body`, so that it always gets past the ID and question
// match to whatever its sections hold.
inline std::vector<std::uint8_t> answer_from(std::span<const std::uint8_t> query,
                                             std::span<const std::uint8_t> body) {
  if (query.size() < 12) return {};
  std::size_t end = 12;
  while (end < query.size() && query[end] != 0) end += 1u + query[end];
  end = std::min(query.size(), end + 5);
  std::vector<std::uint8_t> out(query.begin(), query.begin() + 2);
  const auto head = body.subspan(0, std::min<std::size_t>(8, body.size()));
  out.insert(out.end(), head.begin(), head.end());
  out.resize(10, 0);
  out.insert(out.begin() + 4, {0, 1});
  out.insert(out.end(), query.begin() + 12, query.begin() + static_cast<std::ptrdiff_t>(end));
  out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(head.size()), body.end());
  return out;
}

// The decoded answer: its response code, and its answer section as "owner ttl type data" lines.
struct Answer {
  std::uint16_t id = 0;
  std::uint8_t rcode = 0;
  bool tc = false;
  std::vector<std::string> answers;
  std::size_t questions = 0;
};
inline Answer answer_of(std::span<const std::uint8_t> wire) {
  Answer a;
  auto m = decode_message(wire);
  if (!m) {
    a.rcode = 0xff;
    return a;
  }
  a.id = ldns_pkt_id(m->get());
  a.rcode = static_cast<std::uint8_t>(ldns_pkt_get_rcode(m->get()));
  a.tc = ldns_pkt_tc(m->get());
  a.questions = question_count(m->get());
  for (const auto& r : answer_records(m->get())) a.answers.push_back(r.text());
  return a;
}

// The UDP payload of an IPv4/UDP packet.
inline std::span<const std::uint8_t> udp_payload(std::span<const std::uint8_t> packet) {
  std::size_t ihl = (packet[0] & 0x0f) * 4u;
  return packet.subspan(ihl + 8);
}

// An IPv4/UDP packet from `src:sport` to `dst:dport` carrying `payload`; `protocol` replaces
// the protocol number.
inline std::vector<std::uint8_t> udp_packet(Ipv4Addr src, std::uint16_t sport, Ipv4Addr dst,
                                            std::uint16_t dport,
                                            std::span<const std::uint8_t> payload,
                                            std::uint8_t protocol = 17) {
  auto p = build_ipv4_udp_packet(SocketAddr{IpAddr{src}, sport}, SocketAddr{IpAddr{dst}, dport},
                                 payload);
  p->at(9) = protocol;
  return *p;
}

// Writes land in `written`; reads never complete.
class CapturedDevice final : public netif::TunDevice {
 public:
  tunkit::async_device::AsyncDevice* async_device() override { return nullptr; }
  std::expected<std::string, netif::IoError> name() const override { return "tvdns0"; }
  std::optional<std::uint32_t> if_index() const override { return 9; }
  std::expected<std::vector<base::IpAddr>, netif::IoError> addresses() const override {
    return std::vector<base::IpAddr>{};
  }
  std::expected<void, netif::IoError> add_address_v4(base::Ipv4Addr, std::uint8_t) override {
    return {};
  }
  std::expected<void, netif::IoError> remove_address(const base::IpAddr&) override { return {}; }
  runtime::Poll<std::expected<std::size_t, netif::IoError>> poll_recv(
      runtime::Context&, std::span<std::uint8_t>) override {
    return runtime::pending;
  }
  runtime::Poll<std::expected<std::size_t, netif::IoError>> poll_send(
      runtime::Context&, std::span<const std::uint8_t> packet) override {
    std::lock_guard lock(mutex);
    written.emplace_back(packet.begin(), packet.end());
    return std::expected<std::size_t, netif::IoError>(packet.size());
  }
  std::expected<std::size_t, netif::IoError> try_send(
      std::span<const std::uint8_t> packet) override {
    if (full) return std::unexpected(netif::IoError::of(tunkit::ErrorKind::WouldBlock));
    std::lock_guard lock(mutex);
    written.emplace_back(packet.begin(), packet.end());
    return packet.size();
  }
  std::vector<std::vector<std::uint8_t>> packets() {
    std::lock_guard lock(mutex);
    return written;
  }
  // A device without room: only `try_send` notices.
  bool full = false;

 private:
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> written;
};

// The public key whose 32 bytes are all `b`, and its text.
inline std::string key_hex(std::uint8_t b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}
inline PubKey key(std::uint8_t b) {
  return *PubKey::from_str(key_hex(b));
}

// One network of the agent's table from a definition text, as the driver leaves it for this node
// (`self`): its address, host names and domain desired, its definition retrieved.
inline NetworkState network_from(std::string_view toml, const PubKey& self) {
  auto cfg = network::network_config_from_toml(toml);
  if (!cfg) throw std::runtime_error(cfg.error().to_string());
  NetworkState st;
  auto shared = std::make_shared<const network::NetworkConfig>(std::move(*cfg));
  st.retrieval_result = shared;
  if (shared->domain) st.domain = network_state::node_domain_for_hostnames(*shared->domain);
  if (auto it = shared->nodes.find(self); it != shared->nodes.end()) {
    st.desired_state.address.value = OverlayAddress{it->second.ip, shared->network.prefix};
    st.desired_state.hostnames.value = network_state::collect_node_hostnames(*shared);
  }
  return st;
}
// A map of networks by URL text.
inline Networks networks_of(std::vector<std::pair<std::string, NetworkState>> entries) {
  Networks out;
  for (auto& [url, st] : entries) out.emplace(*base::Url::parse(url), std::move(st));
  return out;
}

}  // namespace tavrine_agent::agent::dns::testing
