// The forwarder's upstream over libldns's stub resolver. The configuration is read again whenever
// its file changes; each lookup builds its own resolver from the servers read last, since one
// libldns resolver is not safe to share between threads, and runs on the blocking pool under the
// 8-second bound.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "runtime/core.hpp"
#include "tavrine-agent/agent/dns/ldns.hpp"
#include "tavrine-agent/agent/dns_forwarder.hpp"

namespace tavrine_agent::agent {
namespace {

using network::Ipv4Addr;
using namespace std::chrono_literals;

constexpr auto kLookupTimeout = 8s;

struct RdfList {
  std::vector<ldns_rdf*> servers;
  RdfList() = default;
  RdfList(const RdfList&) = delete;
  ~RdfList() {
    for (auto* r : servers) ldns_rdf_deep_free(r);
  }
};

struct ResolverFree {
  void operator()(ldns_resolver* r) const { ldns_resolver_deep_free(r); }
};
struct PacketFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using ResolverPtr = std::unique_ptr<ldns_resolver, ResolverFree>;
using PacketPtr = std::unique_ptr<ldns_pkt, PacketFree>;

std::string prepare_name(std::string_view domain) {
  auto b = domain.find_first_not_of(" \t\r\n\f\v");
  std::string t =
      b == std::string_view::npos
          ? std::string()
          : std::string(domain.substr(b, domain.find_last_not_of(" \t\r\n\f\v") - b + 1));
  if (t.empty() || t.back() != '.') t += '.';
  return t;
}

// The negative TTL of an answer: the smaller of its SOA's TTL and minimum field.
std::optional<std::uint32_t> negative_ttl(const ldns_pkt* p) {
  const ldns_rr_list* auth = ldns_pkt_authority(p);
  for (std::size_t i = 0; auth && i < ldns_rr_list_rr_count(auth); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(auth, i);
    if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_SOA || ldns_rr_rd_count(rr) < 7) continue;
    std::uint32_t minimum = ldns_rdf2native_int32(ldns_rr_rdf(rr, 6));
    return std::min(ldns_rr_ttl(rr), minimum);
  }
  return std::nullopt;
}

// The name servers of a resolver configuration file as last read, or why it could not be read.
struct ServerSet {
  std::shared_ptr<const RdfList> servers;
  std::string failure;
};

ServerSet read_servers(const std::string& path) {
  auto servers = std::make_shared<RdfList>();
  ldns_resolver* res = nullptr;
  ldns_status st = ldns_resolver_new_frm_file(&res, path.c_str());
  if (st != LDNS_STATUS_OK || !res)
    return {servers,
            fmt::format("DNS resolver configuration failed: {}", ldns_get_errorstr_by_id(st))};
  for (std::size_t i = 0; i < ldns_resolver_nameserver_count(res); ++i)
    servers->servers.push_back(ldns_rdf_clone(ldns_resolver_nameservers(res)[i]));
  ldns_resolver_deep_free(res);
  if (servers->servers.empty())
    return {servers, "DNS resolver configuration failed: no name server configured"};
  return {servers, std::string()};
}

// The host's DNS servers change under a running agent (a new lease, a resolver moved): the file is
// read again when it is not the one read last, so that no lookup goes to a server the host left.
class ResolverConfig {
 public:
  explicit ResolverConfig(std::string path) : path_(std::move(path)) {}

  ServerSet current() {
    const FileId now = identify();
    std::lock_guard lock(mu_);
    if (!read_ || *read_ != now) {
      set_ = read_servers(path_);
      read_ = now;
    }
    return set_;
  }

 private:
  struct FileId {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileId&) const = default;
  };

  FileId identify() const {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return {};
    return {true, st.st_dev, st.st_ino, st.st_size,
            std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
  }

  const std::string path_;
  std::mutex mu_;
  std::optional<FileId> read_;  // guarded by mu_
  ServerSet set_;               // guarded by mu_
};

class LdnsUpstream final : public ForwarderUpstream {
 public:
  explicit LdnsUpstream(std::string path) : config_(std::move(path)) {}

  runtime::Task<Ipv4LookupResult> lookup_ipv4(std::string domain) override {
    auto set = config_.current();
    if (!set.failure.empty()) co_return failed(set.failure);
    auto job =
        runtime::spawn_blocking([servers = set.servers, name = prepare_name(domain), domain] {
          return lookup_blocking(*servers, name, domain);
        });
    auto r = co_await runtime::timeout(kLookupTimeout, std::move(job));
    if (!r) co_return failed(fmt::format("DNS lookup timed out for {}", domain));
    if (!*r)
      co_return failed(fmt::format("DNS lookup failed for {}: the lookup was dropped", domain));
    co_return std::move(**r);
  }

  runtime::Task<RecordLookupResult> lookup_records(std::string domain,
                                                   std::uint16_t type) override {
    auto set = config_.current();
    if (!set.failure.empty()) co_return records_failed(set.failure);
    auto job =
        runtime::spawn_blocking([servers = set.servers, name = prepare_name(domain), domain, type] {
          return records_blocking(*servers, name, domain, type);
        });
    auto r = co_await runtime::timeout(kLookupTimeout, std::move(job));
    if (!r) co_return records_failed(fmt::format("DNS lookup timed out for {}", domain));
    if (!*r)
      co_return records_failed(
          fmt::format("DNS lookup failed for {}: the lookup was dropped", domain));
    co_return std::move(**r);
  }

 private:
  static RecordLookupResult records_failed(std::string text) {
    RecordLookupResult r;
    r.error = std::move(text);
    return r;
  }

  static RecordLookupResult records_blocking(const RdfList& servers, const std::string& name,
                                             const std::string& domain, std::uint16_t type) {
    auto parsed = dns::Name::parse(name);
    if (!parsed) return records_failed(parsed.error());
    auto p = query(servers, const_cast<ldns_rdf*>(parsed->rdf()), static_cast<ldns_rr_type>(type));
    if (!p) return records_failed(fmt::format("DNS lookup failed for {}: {}", domain, p.error()));
    return records_from_answer(p->get(), domain);
  }

  static Ipv4LookupResult failed(std::string text) {
    Ipv4LookupResult r;
    r.kind = Ipv4LookupResult::Kind::Failed;
    r.error = std::move(text);
    return r;
  }

  static ResolverPtr resolver_for(const RdfList& servers) {
    ResolverPtr res(ldns_resolver_new());
    for (auto* s : servers.servers) (void)ldns_resolver_push_nameserver(res.get(), s);
    ldns_resolver_set_recursive(res.get(), true);
    ldns_resolver_set_retry(res.get(), 2);
    ldns_resolver_set_timeout(res.get(), timeval{3, 0});
    return res;
  }

  // One query; the packet, or the failure text.
  static std::expected<PacketPtr, std::string> query(const RdfList& servers, ldns_rdf* name,
                                                     ldns_rr_type type) {
    auto res = resolver_for(servers);
    ldns_pkt* p = nullptr;
    ldns_status st =
        ldns_resolver_query_status(&p, res.get(), name, type, LDNS_RR_CLASS_IN, LDNS_RD);
    if (st != LDNS_STATUS_OK || !p) {
      if (p) ldns_pkt_free(p);
      return std::unexpected(std::string(ldns_get_errorstr_by_id(st)));
    }
    return PacketPtr(p);
  }

  static Ipv4LookupResult lookup_blocking(const RdfList& servers, const std::string& name,
                                          const std::string& domain) {
    ldns_rdf* dname = ldns_dname_new_frm_str(name.c_str());
    if (!dname) return failed(fmt::format("DNS lookup failed for {}: invalid name", domain));
    std::unique_ptr<ldns_rdf, decltype(&ldns_rdf_deep_free)> owned(dname, ldns_rdf_deep_free);
    auto a = query(servers, dname, LDNS_RR_TYPE_A);
    if (!a) return failed(fmt::format("DNS lookup failed for {}: {}", domain, a.error()));
    auto rcode = ldns_pkt_get_rcode(a->get());
    if (rcode != LDNS_RCODE_NOERROR && rcode != LDNS_RCODE_NXDOMAIN)
      return failed(fmt::format("DNS lookup failed for {}: server answered {}", domain,
                                static_cast<int>(rcode)));
    std::vector<Ipv4Addr> addresses;
    std::optional<std::uint32_t> ttl;
    const ldns_rr_list* answer = ldns_pkt_answer(a->get());
    for (std::size_t i = 0; answer && i < ldns_rr_list_rr_count(answer); ++i) {
      const ldns_rr* rr = ldns_rr_list_rr(answer, i);
      ttl = std::min(ttl.value_or(ldns_rr_ttl(rr)), ldns_rr_ttl(rr));
      if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_A || ldns_rr_rd_count(rr) < 1) continue;
      const ldns_rdf* rd = ldns_rr_rdf(rr, 0);
      if (ldns_rdf_size(rd) != 4) continue;
      const std::uint8_t* b = ldns_rdf_data(rd);
      addresses.push_back(Ipv4Addr{{b[0], b[1], b[2], b[3]}});
    }
    Ipv4LookupResult out;
    if (addresses.empty()) {
      // A name with only IPv6 addresses still has addresses, none of them usable here.
      if (rcode == LDNS_RCODE_NOERROR) {
        auto aaaa = query(servers, dname, LDNS_RR_TYPE_AAAA);
        if (aaaa) {
          const ldns_rr_list* six = ldns_pkt_answer(aaaa->get());
          std::optional<std::uint32_t> six_ttl;
          for (std::size_t i = 0; six && i < ldns_rr_list_rr_count(six); ++i)
            if (ldns_rr_get_type(ldns_rr_list_rr(six, i)) == LDNS_RR_TYPE_AAAA)
              six_ttl = std::min(six_ttl.value_or(ldns_rr_ttl(ldns_rr_list_rr(six, i))),
                                 ldns_rr_ttl(ldns_rr_list_rr(six, i)));
          if (six_ttl) {
            out.kind = Ipv4LookupResult::Kind::Addresses;
            out.ttl = std::chrono::seconds(std::clamp<std::uint32_t>(*six_ttl, 5, 3600));
            return out;
          }
        }
      }
      out.kind = Ipv4LookupResult::Kind::NoRecords;
      out.negative_ttl = negative_ttl(a->get());
      return out;
    }
    std::sort(addresses.begin(), addresses.end(),
              [](Ipv4Addr x, Ipv4Addr y) { return x.to_u32() < y.to_u32(); });
    addresses.erase(std::unique(addresses.begin(), addresses.end(),
                                [](Ipv4Addr x, Ipv4Addr y) { return x.to_u32() == y.to_u32(); }),
                    addresses.end());
    out.kind = Ipv4LookupResult::Kind::Addresses;
    out.addresses = std::move(addresses);
    out.ttl = std::chrono::seconds(std::clamp<std::uint32_t>(ttl.value_or(0), 5, 3600));
    return out;
  }

  ResolverConfig config_;
};

}  // namespace

RecordLookupResult records_from_answer(const ldns_struct_pkt* p, std::string_view domain) {
  auto rcode = ldns_pkt_get_rcode(p);
  RecordLookupResult out;
  const ldns_rr_list* answer = ldns_pkt_answer(p);
  const std::size_t count = answer ? ldns_rr_list_rr_count(answer) : 0;
  if (rcode == LDNS_RCODE_NXDOMAIN || (count == 0 && rcode == LDNS_RCODE_NOERROR)) {
    out.kind = rcode == LDNS_RCODE_NXDOMAIN ? RecordLookupResult::Kind::NxDomain
                                            : RecordLookupResult::Kind::NoData;
    out.negative_ttl = negative_ttl(p);
    return out;
  }
  if (rcode != LDNS_RCODE_NOERROR) {
    out.error = fmt::format("DNS lookup failed for {}: server answered {}", domain,
                            static_cast<int>(rcode));
    return out;
  }
  out.kind = RecordLookupResult::Kind::Records;
  for (std::size_t i = 0; i < count; ++i) {
    ldns_rr* rr = ldns_rr_clone(ldns_rr_list_rr(answer, i));
    ldns_rr_set_ttl(rr, std::clamp<std::uint32_t>(ldns_rr_ttl(rr), 5, 3600));
    out.records.push_back(dns::Record::copy_of(rr));
    ldns_rr_free(rr);
  }
  return out;
}

std::shared_ptr<ForwarderUpstream> system_dns_resolver(const char* resolv_conf) {
  return std::make_shared<LdnsUpstream>(resolv_conf ? resolv_conf : LDNS_RESOLV_CONF);
}

}  // namespace tavrine_agent::agent
