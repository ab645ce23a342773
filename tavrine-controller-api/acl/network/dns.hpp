// The DNS section check: zones, records and forwarding servers of a network definition become a
// NetworkDns, or the first error text. Pure; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tavrine-controller-api/ip.hpp"
#include "tavrine-controller-api/network_toml.hpp"

namespace tavrine_controller_api::acl::network {

inline constexpr std::uint32_t kDefaultRecordTtl = 60;

struct DnsRecordValue {
  std::variant<ip::Ipv4Addr, std::string> value;  // A address or CNAME target
  std::string to_string() const;                  // "A 192.0.2.1", "CNAME target.example"
  friend bool operator==(const DnsRecordValue&, const DnsRecordValue&) = default;
};

struct NetworkDnsRecord {
  std::string name;  // relative, normalized; empty at the apex
  DnsRecordValue value;
  std::uint32_t ttl = kDefaultRecordTtl;
};

struct NetworkDnsZone {
  std::string name;
  std::vector<std::string> groups;
  std::vector<NetworkDnsRecord> records;
  bool search_domain = false;
};

struct DnsServerAddr {
  ip::IpAddr ip;
  std::optional<std::uint16_t> port;
  // Port 0 is refused: no server listens there and a query to it cannot be sent.
  static std::expected<DnsServerAddr, std::string> parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const DnsServerAddr&, const DnsServerAddr&) = default;
};

struct NetworkDnsServerDomain {
  std::string name;  // normalized, or "."
  bool search_domain = false;
};

struct DohEndpoint {
  std::string host;
  std::string path;
};

enum class DnsServerProtocol : std::uint8_t { Udp, Https };

struct NetworkDnsServer {
  std::vector<DnsServerAddr> addrs;
  std::vector<NetworkDnsServerDomain> domains;
  std::vector<std::string> groups;
  std::optional<DohEndpoint> doh;
  DnsServerProtocol protocol = DnsServerProtocol::Udp;
};

struct SkippedDnsServer {
  std::string name;      // the server's label
  std::string protocol;  // trimmed, as written
};

struct NetworkDns {
  std::vector<NetworkDnsZone> zones;
  std::vector<NetworkDnsServer> servers;
  std::vector<SkippedDnsServer> skipped_servers;
};

// "{name}.{zone}", or the zone alone for the apex.
std::string qualify_dns_name(std::string_view record, std::string_view zone);

std::expected<NetworkDns, std::string> validate_dns(NetworkDnsToml dns);
std::expected<NetworkDnsZone, std::string> validate_dns_zone(NetworkDnsZoneToml zone);
std::expected<NetworkDnsRecord, std::string> validate_dns_record(NetworkDnsRecordToml record,
                                                                 std::string_view zone);
std::expected<std::variant<NetworkDnsServer, SkippedDnsServer>, std::string> validate_dns_server(
    NetworkDnsServerToml server);
std::expected<std::vector<NetworkDnsServerDomain>, std::string> validate_dns_server_domains(
    std::string_view label, const std::vector<NetworkDnsServerDomainToml>& domains);
std::expected<std::pair<DohEndpoint, std::optional<std::uint16_t>>, std::string> validate_doh_url(
    std::string_view url);

}  // namespace tavrine_controller_api::acl::network
