/*
 * Applies one DNS rule to a network interface by turning registry-style values into per-link
 * settings of systemd-resolved, sent over the system bus. The public operations that need the
 * resolver take the mutex, then ask connect() for a usable bus. With a bus, "GenericDNSServers"
 * becomes the link's DNS server, "Name" its routing domains, and other values stay in a map; reads
 * of the first two come back from the resolver. Without one, the key and value operations go to an
 * in-memory table and flushing succeeds with nothing done.
 */
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>

#include "base/log/log.hpp"
#include "platform/dns_policy.hpp"
#include "platform/ip_helper.hpp"

namespace platform::dns_policy {

namespace {

constexpr std::string_view kLog = "tavrine_agent::agent::dns::windows";
constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kManagerPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
constexpr const char* kLink = "org.freedesktop.resolve1.Link";

struct BusFree {
  void operator()(sd_bus* b) const noexcept { sd_bus_flush_close_unref(b); }
};
struct MessageFree {
  void operator()(sd_bus_message* m) const noexcept { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusFree>;
using Message = std::unique_ptr<sd_bus_message, MessageFree>;

// Owns the error that a bus call fills in; text() prefers the message sent by the service and
// otherwise turns the negative errno around, so r = -13 gives the text of EACCES.
struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
  std::string text(int r) const {
    if (e.message) return e.message;
    return std::strerror(-r);
  }
};

// sd-bus returns failures as negative errno values, while from_errno takes them positive: -2
// becomes 2.
OsError os_error(int negative_errno) {
  return OsError::from_errno(negative_errno < 0 ? -negative_errno : negative_errno);
}

// Two processes share a network namespace when their namespace files lead to the same inode on the
// same device. A failed stat, as for a process that has just ended, counts as a different
// namespace.
bool same_netns(pid_t pid) {
  struct stat mine {
  }, theirs{};
  if (::stat("/proc/self/ns/net", &mine) != 0) return false;
  if (::stat(fmt::format("/proc/{}/ns/net", pid).c_str(), &theirs) != 0) return false;
  return mine.st_ino == theirs.st_ino && mine.st_dev == theirs.st_dev;
}

// The rule applied through systemd-resolved's per-link settings of the overlay interface, or held
// in memory where resolved is not there to apply it.
class ResolvedPolicy final : public PolicyTable {
 public:
  explicit ResolvedPolicy(std::string interface_name) : interface_(std::move(interface_name)) {}

  std::expected<void, OsError> create_rule_key() override {
    std::lock_guard lock(mu_);
    auto bus = connect();
    if (!bus) return memory_.create_rule_key();
    // Nothing is created on the link here: the key comes to exist once a server or routing domain
    // is set, so only the interface's presence is checked.
    if (!link_index()) return std::unexpected(OsError{kErrorNotFound, 0});
    return {};
  }

  std::expected<void, OsError> set_rule_value(std::string_view name,
                                              const registry::Value& value) override {
    std::lock_guard lock(mu_);
    auto bus = connect();
    if (!bus) {
      if (name == "GenericDNSServers") warn_unapplied(string_entry(value).value_or(""));
      return memory_.set_rule_value(name, value);
    }
    auto index = link_index();
    if (!index) return std::unexpected(OsError{kErrorNotFound, 0});
    if (name == "GenericDNSServers") {
      auto text = string_entry(value);
      in_addr addr{};
      if (!text || ::inet_pton(AF_INET, text->c_str(), &addr) != 1)
        return std::unexpected(OsError{kErrorInvalidData, 0});
      if (auto r = set_link_dns(bus, *index, addr); !r) return r;
      // False for the default route keeps lookups that match no routing domain away from this
      // link's server. It is sent only after the server was accepted, and its result is the result
      // of the whole write.
      return call(bus, "SetLinkDefaultRoute", "ib", *index, 0);
    }
    if (name == "Name") {
      auto entries = multi_string_entries(value);
      if (!entries) return std::unexpected(OsError{kErrorInvalidData, 0});
      return set_link_domains(bus, *index, *entries);
    }
    others_[std::string(name)] = value;
    return {};
  }

  std::expected<void, OsError> open_rule_key() override {
    std::lock_guard lock(mu_);
    auto bus = connect();
    if (!bus) return memory_.open_rule_key();
    auto link = read_link(bus);
    if (!link) return std::unexpected(link.error());
    // The rule has no record of its own: an IPv4 server or a routing domain on the link counts as
    // the rule being there, whoever set it.
    if (link->dns.empty() && link->routing.empty())
      return std::unexpected(OsError{kErrorFileNotFound, 0});
    return {};
  }

  std::expected<registry::Value, OsError> query_rule_value(std::string_view name) override {
    std::lock_guard lock(mu_);
    auto bus = connect();
    if (!bus) return memory_.query_rule_value(name);
    if (name == "GenericDNSServers" || name == "Name") {
      auto link = read_link(bus);
      if (!link) return std::unexpected(link.error());
      if (name == "Name") return multi_string_value(link->routing);
      if (link->dns.empty()) return std::unexpected(OsError{kErrorFileNotFound, 0});
      return registry::string_value(link->dns.front());
    }
    auto it = others_.find(std::string(name));
    if (it == others_.end()) return std::unexpected(OsError{kErrorFileNotFound, 0});
    return it->second;
  }

  std::expected<void, OsError> open_parent_key() override { return {}; }

  std::expected<void, OsError> delete_rule_key() override {
    std::lock_guard lock(mu_);
    auto bus = connect();
    if (!bus) return memory_.delete_rule_key();
    // Cleared before the interface is looked up, so these values go even when the link has already
    // vanished.
    others_.clear();
    auto index = link_index();
    if (!index) return std::unexpected(OsError{kErrorFileNotFound, 0});
    // RevertLink drops the link's own settings together, so servers, domains and the default-route
    // flag need no separate calls.
    return call(bus, "RevertLink", "i", *index);
  }

  // resolved applies each link setting as it is made: nothing is left to refresh.
  std::expected<void, OsError> refresh_machine_policy() override { return {}; }

  std::expected<FlushOutput, std::string> flush_caches() override {
    std::lock_guard lock(mu_);
    auto bus = connect();
    if (!bus) return FlushOutput{};  // no resolver cache of the host's to flush
    BusError error;
    int r = sd_bus_call_method(bus, kService, kManagerPath, kManager, "FlushCaches", &error.e,
                               nullptr, "");
    if (r < 0) return FlushOutput{1, error.text(r)};
    return FlushOutput{};
  }

 private:
  struct LinkState {
    std::vector<std::string> dns;      // IPv4 servers, dotted quad
    std::vector<std::string> routing;  // as policy namespace entries (".example", ".")
  };

  // The system bus when resolved runs there in this network namespace; none otherwise (after one
  // warning for each reason met). The connection is kept between calls: a new one costs the bus
  // daemon an authentication and a greeting, and every reconciliation of the agent asks.
  sd_bus* connect() {
    // At most two passes: the second runs only when the connection turned out closed during the
    // name lookup. The returned pointer still belongs to bus_, so callers use it only under mu_
    // and never free it.
    for (int attempt = 0;; ++attempt) {
      if (!bus_ || sd_bus_is_open(bus_.get()) <= 0) {
        bus_.reset();
        sd_bus* raw = nullptr;
        int r = sd_bus_open_system(&raw);
        if (r < 0) {
          absent(fmt::format("no system bus: {}", std::strerror(-r)));
          return nullptr;
        }
        bus_.reset(raw);
      }
      sd_bus_creds* creds = nullptr;
      // The owner's pid leads to its network namespace below. creds is filled only on success, so
      // the failure path has nothing to release.
      int r = sd_bus_get_name_creds(bus_.get(), kService, SD_BUS_CREDS_PID, &creds);
      if (r < 0) {
        // A kept connection that the bus has closed since (its daemon restarted): a new one.
        if (attempt == 0 && sd_bus_is_open(bus_.get()) <= 0) continue;
        absent(fmt::format("{} is not on the system bus", kService));
        return nullptr;
      }
      pid_t pid = 0;
      r = sd_bus_creds_get_pid(creds, &pid);
      sd_bus_creds_unref(creds);
      // An ifindex names another link in another namespace: such a resolver is left alone.
      if (r < 0 || !same_netns(pid)) {
        absent("systemd-resolved runs in another network namespace");
        return nullptr;
      }
      return bus_.get();
    }
  }

  void absent(std::string reason) {
    if (reason == absent_reason_) return;
    absent_reason_ = std::move(reason);
  }

  void warn_unapplied(const std::string& server) {
    // connect() has just failed when this runs, so absent_reason_ is not empty. Comparing the two
    // texts gives one warning per change: reasons A, A, B warn twice.
    if (warned_ == absent_reason_) return;
    warned_ = absent_reason_;
    BASE_LOG_WARN(kLog,
                  "systemd-resolved is not available ({}): the system resolver does not send the "
                  "overlay's names to the agent; they resolve through its DNS service address {}",
                  absent_reason_, server);
  }

  // Looked up anew for each operation, because an interface that is removed and created again can
  // get another index. Zero is no valid index and counts as absent.
  std::optional<int> link_index() const {
    auto index = ip_helper::name_to_index(interface_);
    if (!index || *index == 0) return std::nullopt;
    return static_cast<int>(*index);
  }

  // The arguments pass through C varargs, where nothing converts them to the signature: each must
  // have the type its letter expects, such as int for both "i" and "b".
  template <typename... A>
  std::expected<void, OsError> call(sd_bus* bus, const char* method, const char* types, A... args) {
    BusError error;
    int r = sd_bus_call_method(bus, kService, kManagerPath, kManager, method, &error.e, nullptr,
                               types, args...);
    if (r < 0) {
      BASE_LOG_DEBUG(kLog, "systemd-resolved {} failed: {}", method, error.text(r));
      return std::unexpected(os_error(r));
    }
    return {};
  }

  std::expected<void, OsError> set_link_dns(sd_bus* bus, int index, in_addr addr) {
    sd_bus_message* raw = nullptr;
    int r =
        sd_bus_message_new_method_call(bus, &raw, kService, kManagerPath, kManager, "SetLinkDNS");
    if (r < 0) return std::unexpected(os_error(r));
    Message m(raw);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&addr.s_addr);
    // Builds an array holding a single (family, address) struct. Containers close innermost first,
    // and the chain stops at the first failure with r holding its code.
    if ((r = sd_bus_message_append(m.get(), "i", index)) < 0 ||
        (r = sd_bus_message_open_container(m.get(), 'a', "(iay)")) < 0 ||
        (r = sd_bus_message_open_container(m.get(), 'r', "iay")) < 0 ||
        (r = sd_bus_message_append(m.get(), "i", AF_INET)) < 0 ||
        (r = sd_bus_message_append_array(m.get(), 'y', bytes, 4)) < 0 ||
        (r = sd_bus_message_close_container(m.get())) < 0 ||
        (r = sd_bus_message_close_container(m.get())) < 0)
      return std::unexpected(os_error(r));
    return send(bus, m.get(), "SetLinkDNS");
  }

  std::expected<void, OsError> set_link_domains(sd_bus* bus, int index,
                                                const std::vector<std::string>& entries) {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus, &raw, kService, kManagerPath, kManager,
                                           "SetLinkDomains");
    if (r < 0) return std::unexpected(os_error(r));
    Message m(raw);
    if ((r = sd_bus_message_append(m.get(), "i", index)) < 0 ||
        (r = sd_bus_message_open_container(m.get(), 'a', "(sb)")) < 0)
      return std::unexpected(os_error(r));
    for (const auto& e : entries) {
      // ".corp.example" is the routing domain "corp.example"; "." routes every name.
      std::string domain = e == "." ? e : (e.starts_with('.') ? e.substr(1) : e);
      // The 1 marks the domain as routing-only: it steers matching lookups to this link and is not
      // appended to short names. read_link keeps only domains with this mark.
      if ((r = sd_bus_message_append(m.get(), "(sb)", domain.c_str(), 1)) < 0)
        return std::unexpected(os_error(r));
    }
    if ((r = sd_bus_message_close_container(m.get())) < 0) return std::unexpected(os_error(r));
    return send(bus, m.get(), "SetLinkDomains");
  }

  std::expected<void, OsError> send(sd_bus* bus, sd_bus_message* m, const char* method) {
    BusError error;
    int r = sd_bus_call(bus, m, 0, &error.e, nullptr);
    if (r < 0) {
      BASE_LOG_DEBUG(kLog, "systemd-resolved {} failed: {}", method, error.text(r));
      return std::unexpected(os_error(r));
    }
    return {};
  }

  // The overlay link's DNS servers and routing domains as resolved holds them.
  std::expected<LinkState, OsError> read_link(sd_bus* bus) {
    auto index = link_index();
    if (!index) return std::unexpected(OsError{kErrorFileNotFound, 0});
    BusError error;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call_method(bus, kService, kManagerPath, kManager, "GetLink", &error.e, &raw,
                               "i", *index);
    // Any failure here is reported as a missing file, so a link the resolver does not know reads
    // as an absent rule.
    if (r < 0) return std::unexpected(OsError{kErrorFileNotFound, 0});
    Message reply(raw);
    const char* path = nullptr;
    if ((r = sd_bus_message_read(reply.get(), "o", &path)) < 0) return std::unexpected(os_error(r));
    std::string link_path(path);
    LinkState out;

    raw = nullptr;
    r = sd_bus_get_property(bus, kService, link_path.c_str(), kLink, "DNS", &error.e, &raw,
                            "a(iay)");
    if (r < 0) return std::unexpected(os_error(r));
    Message dns(raw);
    if ((r = sd_bus_message_enter_container(dns.get(), 'a', "(iay)")) < 0)
      return std::unexpected(os_error(r));
    // Entering a struct gives a positive value, 0 at the end of the array and a negative one on
    // error, which is why r is tested again after the loop.
    while ((r = sd_bus_message_enter_container(dns.get(), 'r', "iay")) > 0) {
      int family = 0;
      const void* data = nullptr;
      std::size_t size = 0;
      if ((r = sd_bus_message_read(dns.get(), "i", &family)) < 0 ||
          (r = sd_bus_message_read_array(dns.get(), 'y', &data, &size)) < 0)
        return std::unexpected(os_error(r));
      // IPv6 servers are skipped. data points into the message and is valid only while dns lives.
      if (family == AF_INET && size == 4) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, data, text, sizeof text);
        out.dns.emplace_back(text);
      }
      if ((r = sd_bus_message_exit_container(dns.get())) < 0) return std::unexpected(os_error(r));
    }
    if (r < 0) return std::unexpected(os_error(r));

    raw = nullptr;
    r = sd_bus_get_property(bus, kService, link_path.c_str(), kLink, "Domains", &error.e, &raw,
                            "a(sb)");
    if (r < 0) return std::unexpected(os_error(r));
    Message domains(raw);
    if ((r = sd_bus_message_enter_container(domains.get(), 'a', "(sb)")) < 0)
      return std::unexpected(os_error(r));
    const char* domain = nullptr;
    int routing_only = 0;
    while ((r = sd_bus_message_read(domains.get(), "(sb)", &domain, &routing_only)) > 0) {
      if (!routing_only) continue;
      std::string d(domain);
      // Undoes the conversion in set_link_domains: "corp.example" becomes ".corp.example" again,
      // and "." stays as it is.
      out.routing.push_back(d == "." ? d : "." + d);
    }
    if (r < 0) return std::unexpected(os_error(r));
    return out;
  }

  // Not recursive: the public operations take it once, and private methods that use the bus rely
  // on the caller holding it.
  std::mutex mu_;
  Bus bus_;  // guarded by mu_
  std::string interface_;
  // The rule where resolved is absent.
  MemoryPolicyTable memory_{MemoryPolicyTable::Journal::kNone};
  std::map<std::string, registry::Value> others_;  // values resolved has no setting for
  std::string absent_reason_, warned_;
};

}  // namespace

std::shared_ptr<PolicyTable> open_resolved_policy(std::string interface_name) {
  return std::make_shared<ResolvedPolicy>(std::move(interface_name));
}

}  // namespace platform::dns_policy
