#include <endian.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <malloc.h>
#include <nftables/libnftables.h>
#include <sched.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/host_firewall.hpp"
#include "platform/ip_helper.hpp"
#include "platform/netlink_linux.hpp"
#include "platform/run_program.hpp"

namespace platform::host_firewall {
namespace {

using nlohmann::json;

constexpr std::string_view kFamily = "inet";
constexpr std::string_view kTable = "tavrine";
constexpr std::string_view kSet = "rules";
// Every rule name of ours starts so: "Tavrine (10.1.2.3)".
constexpr std::string_view kNamePrefix = "Tavrine (";
constexpr std::string_view kTrustedZone = "trusted";

std::string dotted(const base::Ipv4Addr& a) {
  return fmt::format("{}.{}.{}.{}", a.octets[0], a.octets[1], a.octets[2], a.octets[3]);
}

// Texts end up in rule comments and firewalld's rich rules: nothing may end a quote or a line.
bool quotable(std::string_view text) {
  for (unsigned char c : text)
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  return true;
}

FirewallError invalid_arg() {
  return FirewallError{kEInvalidArg, "The parameter is incorrect."};
}

FirewallError error_from(std::string_view text) {
  std::string message(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  if (message.empty()) message = "nftables command failed";
  bool denied = message.find("Operation not permitted") != std::string::npos ||
                message.find("Permission denied") != std::string::npos;
  return FirewallError{denied ? kEAccessDenied : kEFail, std::move(message)};
}

// A rule of ours as the set keeps it.
struct Stored {
  std::string name;
  std::string interface_name;
  std::string address;
};

// firewalld over its D-Bus interface (firewalld.dbus(5)): zone bindings of interfaces and rich
// rules, in its runtime configuration only, so that a restart of firewalld forgets them too.
class Firewalld {
 public:
  // None when the system bus cannot be reached or nobody owns firewalld's name there; asking
  // firewalld itself would have the bus start it.
  static std::unique_ptr<Firewalld> connect() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return nullptr;
    auto fw = std::unique_ptr<Firewalld>(new Firewalld(bus));
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int owned = 0;
    int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s", kName);
    if (r >= 0) r = sd_bus_message_read(reply, "b", &owned);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    if (r < 0 || !owned) return nullptr;
    return fw;
  }
  ~Firewalld() { sd_bus_flush_close_unref(bus_); }
  Firewalld(const Firewalld&) = delete;
  Firewalld& operator=(const Firewalld&) = delete;

  // The zone the interface is bound to; empty for none.
  Result<std::string> zone_of(const std::string& interface_name) {
    return call_s("getZoneOfInterface", "s", interface_name.c_str());
  }
  // Each answers success also when firewalld says that it is so already.
  Result<void> add_interface(const std::string& zone, const std::string& interface_name) {
    return done(call_s("addInterface", "ss", zone.c_str(), interface_name.c_str()),
                {"ZONE_ALREADY_SET", "ALREADY_ENABLED"});
  }
  Result<void> remove_interface(const std::string& zone, const std::string& interface_name) {
    return done(call_s("removeInterface", "ss", zone.c_str(), interface_name.c_str()),
                {"UNKNOWN_INTERFACE", "NOT_ENABLED"});
  }
  Result<void> add_rich_rule(const std::string& zone, const std::string& rule) {
    return done(call_s("addRichRule", "ssi", zone.c_str(), rule.c_str(), 0), {"ALREADY_ENABLED"});
  }
  Result<void> remove_rich_rule(const std::string& zone, const std::string& rule) {
    return done(call_s("removeRichRule", "ss", zone.c_str(), rule.c_str()), {"NOT_ENABLED"});
  }

 private:
  static constexpr const char* kName = "org.fedoraproject.FirewallD1";
  explicit Firewalld(sd_bus* bus) : bus_(bus) {}

  template <class... A>
  Result<std::string> call_s(const char* method, const char* types, A... args) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_, kName, "/org/fedoraproject/FirewallD1",
                               "org.fedoraproject.FirewallD1.zone", method, &error, &reply, types,
                               args...);
    const char* text = nullptr;
    if (r >= 0) r = sd_bus_message_read(reply, "s", &text);
    Result<std::string> out = std::string(text ? text : "");
    if (r < 0) {
      std::string message = error.message ? error.message : fmt::format("firewalld: {}", method);
      bool denied = sd_bus_error_has_name(&error, SD_BUS_ERROR_ACCESS_DENIED) ||
                    message.find("ACCESS_DENIED") != std::string::npos;
      out = std::unexpected(FirewallError{denied ? kEAccessDenied : kEFail, message});
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return out;
  }
  static Result<void> done(const Result<std::string>& r, std::initializer_list<const char*> ok) {
    if (r) return {};
    for (const char* code : ok)
      if (r.error().message.find(code) != std::string::npos) return {};
    return std::unexpected(r.error());
  }

  sd_bus* bus_;
};

// The legacy iptables tables, where a host's firewall still lives on older distributions and
// with tools that load them: a packet passes those too, and nftables rules do not open them.
// Asked through the legacy program, by absolute path and argument vector.
class LegacyIptables {
 public:
  // None while this network namespace has no legacy filter table, or without the program.
  static std::unique_ptr<LegacyIptables> find() {
    std::ifstream names("/proc/net/ip_tables_names");
    bool filter = false;
    for (std::string l; std::getline(names, l);) filter = filter || l == "filter";
    if (!filter) return nullptr;
    for (const char* p : {"/usr/sbin/iptables-legacy", "/sbin/iptables-legacy"})
      if (::access(p, X_OK) == 0) return std::unique_ptr<LegacyIptables>(new LegacyIptables(p));
    // Where the legacy tables are the only ones, the program carries the plain name.
    for (const char* p : {"/usr/sbin/iptables", "/sbin/iptables"}) {
      if (::access(p, X_OK) != 0) continue;
      auto v = run_program({p, "-V"});
      if (v && v->exit_code == 0 && v->output.find("nf_tables") == std::string::npos)
        return std::unique_ptr<LegacyIptables>(new LegacyIptables(p));
    }
    return nullptr;
  }

  // At the head of INPUT, after the removal of any rule of the same name.
  Result<void> add(const Stored& s) {
    if (auto r = remove_where([&](std::string_view c) { return c == s.name; }); !r) return r;
    auto added = run({"-I", "INPUT", "1", "-i", s.interface_name, "-d", s.address + "/32", "-m",
                      "comment", "--comment", s.name, "-j", "ACCEPT"});
    if (!added) return std::unexpected(added.error());
    return {};
  }

  // Deletes each INPUT rule whose comment `ours` takes.
  template <class Ours>
  Result<void> remove_where(Ours ours) {
    auto listed = run({"-S", "INPUT"});
    if (!listed) return std::unexpected(listed.error());
    std::istringstream lines(*listed);
    for (std::string l; std::getline(lines, l);) {
      auto args = words(l);
      if (args.size() < 2 || args[0] != "-A" || args[1] != "INPUT") continue;
      auto at = std::find(args.begin(), args.end(), "--comment");
      if (at == args.end() || ++at == args.end() || !ours(std::string_view(*at))) continue;
      args[0] = "-D";
      if (auto r = run(std::move(args)); !r) return std::unexpected(r.error());
    }
    return {};
  }

 private:
  explicit LegacyIptables(std::string program) : program_(std::move(program)) {}

  // A listed rule's words: blank-separated, a double-quoted word taken whole without its quotes
  // (our names hold no quote or backslash; a rule whose words hold one is not ours anyway).
  static std::vector<std::string> words(std::string_view line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
      if (line[i] == ' ') {
        ++i;
        continue;
      }
      std::size_t end;
      if (line[i] == '"') {
        end = line.find('"', i + 1);
        if (end == std::string_view::npos) end = line.size();
        out.emplace_back(line.substr(i + 1, end - i - 1));
        i = end + 1;
      } else {
        end = std::min(line.find(' ', i), line.size());
        out.emplace_back(line.substr(i, end - i));
        i = end;
      }
    }
    return out;
  }

  Result<std::string> run(std::vector<std::string> args) {
    args.insert(args.begin(), {program_, "-w"});
    auto out = run_program(args);
    if (!out) return std::unexpected(FirewallError{kEFail, program_ + ": " + out.error()});
    if (out->exit_code != 0)
      return std::unexpected(FirewallError{
          kEFail, fmt::format("{} exited with {}: {}", program_, out->exit_code, out->output)});
    return std::move(out->output);
  }

  std::string program_;
};

// What one run of nftables commands printed, and its status.
struct NftRun {
  int rc = 0;
  std::string out, err;
};

// One run of the library on the calling thread; none when no context can be made.
std::optional<NftRun> nft_run_here(const std::string& text) {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  if (!ctx) return std::nullopt;
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
  nft_ctx_output_set_flags(ctx, NFT_CTX_OUTPUT_JSON | NFT_CTX_OUTPUT_HANDLE);
  NftRun r;
  r.rc = nft_run_cmd_from_buffer(ctx, text.c_str());
  r.out = nft_ctx_get_output_buffer(ctx);
  r.err = nft_ctx_get_error_buffer(ctx);
  nft_ctx_free(ctx);
  // The library's cache holds every element of the sets the listed rules name (a blocklist of
  // 100 000 addresses took 135 MB): what it freed goes back to the system, not into the agent's
  // heap for good.
  (void)malloc_trim(0);
  return r;
}

// libnftables waits for the kernel's answer to a change with select(), and glibc ends the process
// ("bit out of range 0 - FD_SETSIZE on fd_set") when the library's socket is numbered past 1023,
// as it is in a service whose gateway holds thousands of flows. While the next free number is far
// below that, the library runs here; otherwise on a thread of its own whose descriptor table is a
// private copy emptied above standard error, where the socket takes a low number. Nothing on that
// thread may log or use another descriptor: the copy's numbers are not the process's. (Not always
// on such a thread: under a container's task limit there may be no room for one.)
Result<NftRun> nft_run(const std::string& text) {
  const FirewallError no_context{kEFail, "cannot create an nftables context"};
  const int next = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
  if (next >= 0) ::close(next);
  if (next >= 0 && next < FD_SETSIZE - 64) {
    auto r = nft_run_here(text);
    if (!r) return std::unexpected(no_context);
    return std::move(*r);
  }
  Result<NftRun> out = std::unexpected(no_context);
  auto body = [&] {
    if (::unshare(CLONE_FILES) != 0) {
      out = std::unexpected(FirewallError{
          kEFail, fmt::format("cannot give nftables a descriptor table of its own: {}",
                              std::generic_category().message(errno))});
      return;
    }
    ::close_range(3, ~0U, 0);
    if (auto r = nft_run_here(text)) out = std::move(*r);
  };
  try {
    std::thread(body).join();
  } catch (const std::system_error& e) {
    return std::unexpected(
        FirewallError{kEFail, fmt::format("cannot start a thread for nftables: {}", e.what())});
  }
  return out;
}

// The rules of one base chain that carry a comment, as a listing's items ("rule" with family,
// table, chain, handle and comment), from the kernel's own dump: the library's listing of a chain
// loads every element of the sets its rules name (a blocklist of 100 000 addresses cost it half
// a second and 135 MB at each change).
Result<json> commented_rules(const std::string& family, const std::string& table,
                             const std::string& chain) {
  const int proto = family == "inet" ? NFPROTO_INET : family == "ip" ? NFPROTO_IPV4 : -1;
  if (proto < 0) return json::array();
  auto fail = [](const OsError& e) {
    return std::unexpected(
        FirewallError{kEFail, fmt::format("cannot list the rules of a chain: {}",
                                          std::generic_category().message(e.sys_errno))});
  };
  auto nl = netlink::Socket::open(NETLINK_NETFILTER);
  if (!nl) return fail(nl.error());
  alignas(nlmsghdr) char buf[1024];  // a header, the family header and two names of at most 256
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETRULE;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  auto* g = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
  g->nfgen_family = static_cast<std::uint8_t>(proto);
  g->version = NFNETLINK_V0;
  g->res_id = 0;
  mnl_attr_put_strz(nlh, NFTA_RULE_TABLE, table.c_str());
  mnl_attr_put_strz(nlh, NFTA_RULE_CHAIN, chain.c_str());

  struct Dump {
    const std::string &family, &table, &chain;
    json items = json::array();
  } dump{family, table, chain};
  auto on_rule = [](const nlmsghdr* m, void* data) -> int {
    auto& d = *static_cast<Dump*>(data);
    const nlattr* tb[NFTA_RULE_MAX + 1] = {};
    mnl_attr_parse(
        m, sizeof(nfgenmsg),
        [](const nlattr* a, void* t) -> int {
          const int type = mnl_attr_get_type(a);
          if (type >= 0 && type <= NFTA_RULE_MAX) static_cast<const nlattr**>(t)[type] = a;
          return MNL_CB_OK;
        },
        tb);
    if (!tb[NFTA_RULE_TABLE] || !tb[NFTA_RULE_CHAIN] || !tb[NFTA_RULE_HANDLE] ||
        !tb[NFTA_RULE_USERDATA] || mnl_attr_get_payload_len(tb[NFTA_RULE_HANDLE]) != 8)
      return MNL_CB_OK;
    // Older kernels dump every rule of the family: only the chain asked for counts.
    if (d.table != mnl_attr_get_str(tb[NFTA_RULE_TABLE]) ||
        d.chain != mnl_attr_get_str(tb[NFTA_RULE_CHAIN]))
      return MNL_CB_OK;
    // The user data is a run of (type, length, value); type 0 is the comment, ending in a NUL.
    const auto* u = static_cast<const std::uint8_t*>(mnl_attr_get_payload(tb[NFTA_RULE_USERDATA]));
    const std::size_t n = mnl_attr_get_payload_len(tb[NFTA_RULE_USERDATA]);
    for (std::size_t i = 0; i + 2 <= n && i + 2 + u[i + 1] <= n; i += 2 + u[i + 1]) {
      if (u[i] != 0 || u[i + 1] == 0) continue;
      std::string comment(reinterpret_cast<const char*>(u + i + 2), u[i + 1]);
      if (comment.back() == '\0') comment.pop_back();
      d.items.push_back({{"rule",
                          {{"family", d.family},
                           {"table", d.table},
                           {"chain", d.chain},
                           {"handle", be64toh(mnl_attr_get_u64(tb[NFTA_RULE_HANDLE]))},
                           {"comment", std::move(comment)}}}});
      break;
    }
    return MNL_CB_OK;
  };
  if (auto r = nl->request(nlh, on_rule, &dump); !r) return fail(r.error());
  return std::move(dump.items);
}

class LinuxRuleSet : public RuleSet {
 public:
  LinuxRuleSet(std::unique_ptr<Firewalld> firewalld, std::unique_ptr<LegacyIptables> legacy)
      : firewalld_(std::move(firewalld)), legacy_(std::move(legacy)) {}

  Result<void> add(const InboundRule& rule) override {
    if (!quotable(rule.name) || !rule.name.starts_with(kNamePrefix) ||
        !ip_helper::is_valid_interface_name(rule.interface_name))
      return std::unexpected(invalid_arg());
    // One listing serves the whole change: each is the host's entire ruleset.
    auto items = ruleset();
    if (!items) return std::unexpected(items.error());
    if (auto r = remove_named(*items, rule.name); !r) return r;
    Stored s{rule.name, rule.interface_name, dotted(rule.local_address)};
    json element =
        json::object({{"elem",
                       {{"val", {{"concat", json::array({s.interface_name, s.address})}}},
                        {"comment", s.name}}}});
    json commands = json::array();
    commands.push_back({{"add", {{"table", {{"family", kFamily}, {"name", kTable}}}}}});
    commands.push_back({{"add",
                         {{"set",
                           {{"family", kFamily},
                            {"table", kTable},
                            {"name", kSet},
                            {"type", json::array({"ifname", "ipv4_addr"})}}}}}});
    commands.push_back({{"add",
                         {{"element",
                           {{"family", kFamily},
                            {"table", kTable},
                            {"name", kSet},
                            {"elem", json::array({element})}}}}}});
    for (const auto& c : host_input_chains(*items)) commands.push_back(head_accept(c, s));
    if (auto r = run(commands); !r) return std::unexpected(r.error());
    if (legacy_)
      if (auto r = legacy_->add(s); !r) return r;
    if (firewalld_) return firewalld_add(s);
    return {};
  }

  Result<void> remove(std::string_view name) override {
    auto items = ruleset();
    if (!items) return std::unexpected(items.error());
    return remove_named(*items, name);
  }

  Result<void> clear() override {
    auto items = ruleset();
    if (!items) return std::unexpected(items.error());
    return take_away(*items, stored(*items), {},
                     [](std::string_view comment) { return comment.starts_with(kNamePrefix); });
  }

 private:
  struct Chain {
    std::string family, table, name;
  };

  // `name`'s rule away, by the ruleset as `items` lists it.
  Result<void> remove_named(const json& items, std::string_view name) {
    std::vector<Stored> doomed, kept;
    for (auto& s : stored(items)) (s.name == name ? doomed : kept).push_back(std::move(s));
    return take_away(items, doomed, kept,
                     [&](std::string_view comment) { return comment == name; });
  }

  // Runs one transaction of JSON commands; a listing's output parsed.
  Result<json> run(const json& commands) {
    auto r = nft_run(json{{"nftables", commands}}.dump());
    if (!r) return std::unexpected(r.error());
    if (r->rc != 0) return std::unexpected(error_from(r->err));
    if (r->out.empty()) return json();
    auto doc = json::parse(r->out, nullptr, false);
    if (doc.is_discarded())
      return std::unexpected(FirewallError{kEFail, "unreadable nftables listing"});
    return doc;
  }

  // What a change needs of the host's ruleset: its chains (for the input hooks), the rules of its
  // input chains (where our accepts go) and our own table. Not the whole ruleset: on a host of
  // 30 000 rules (a cluster node's service rules) that listing took the library a second and
  // 250 MB at each change, and the agent kept the memory.
  Result<json> ruleset() {
    auto items = listed({{"chains", nullptr}});
    if (!items) return items;
    for (const auto& c : host_input_chains(*items)) {
      auto rules = commented_rules(c.family, c.table, c.name);
      if (!rules) return rules;
      for (auto& i : *rules) items->push_back(std::move(i));
    }
    // Without our table (its listing fails then) there is nothing of ours to add.
    if (auto ours = listed({{"table", {{"family", kFamily}, {"name", kTable}}}}))
      for (auto& i : *ours)
        if (!i.contains("chain") && !i.contains("metainfo")) items->push_back(std::move(i));
    return items;
  }

  // The items one listing gives.
  Result<json> listed(json what) {
    auto doc = run(json::array({{{"list", std::move(what)}}}));
    if (!doc) return doc;
    if (!doc->is_object()) return json::array();
    return doc->value("nftables", json::array());
  }

  // The base chains on the input hook of the host's own tables, in which accept rules of ours
  // take effect: IPv4's families, not our table, not firewalld's (firewalld itself is asked).
  static std::vector<Chain> host_input_chains(const json& items) {
    std::vector<Chain> out;
    for (const auto& item : items) {
      if (!item.contains("chain")) continue;
      const auto& c = item["chain"];
      std::string family = c.value("family", ""), table = c.value("table", "");
      if (c.value("hook", "") != "input" || c.value("type", "") == "nat") continue;
      if (family != "ip" && family != "inet") continue;
      if ((family == kFamily && table == kTable) || table == "firewalld") continue;
      out.push_back({std::move(family), std::move(table), c.value("name", "")});
    }
    return out;
  }

  static json head_accept(const Chain& c, const Stored& s) {
    json iif = {
        {"match",
         {{"op", "=="}, {"left", {{"meta", {{"key", "iifname"}}}}}, {"right", s.interface_name}}}};
    json daddr = {{"match",
                   {{"op", "=="},
                    {"left", {{"payload", {{"protocol", "ip"}, {"field", "daddr"}}}}},
                    {"right", s.address}}}};
    return {{"insert",
             {{"rule",
               {{"family", c.family},
                {"table", c.table},
                {"chain", c.name},
                {"comment", s.name},
                {"expr", json::array({iif, daddr, {{"accept", nullptr}}})}}}}}};
  }

  // The rules our set keeps; none without the table.
  static std::vector<Stored> stored(const json& items) {
    std::vector<Stored> out;
    for (const auto& item : items) {
      if (!item.contains("set")) continue;
      const auto& set = item["set"];
      if (set.value("family", "") != kFamily || set.value("table", "") != kTable ||
          set.value("name", "") != kSet)
        continue;
      for (const auto& e : set.value("elem", json::array())) {
        if (!e.is_object() || !e.contains("elem")) continue;
        const auto& elem = e["elem"];
        const auto& val = elem.value("val", json());
        if (!val.is_object() || !val.contains("concat") || val["concat"].size() != 2) continue;
        const auto& parts = val["concat"];
        if (!parts[0].is_string() || !parts[1].is_string()) continue;
        out.push_back(
            {elem.value("comment", ""), parts[0].get<std::string>(), parts[1].get<std::string>()});
      }
    }
    return out;
  }

  // Undoes `doomed` (their accepts in the host's chains are those whose comment `ours` takes),
  // and deletes our table once nothing is `kept`.
  template <class Ours>
  Result<void> take_away(const json& items, const std::vector<Stored>& doomed,
                         const std::vector<Stored>& kept, Ours ours) {
    json commands = json::array();
    bool table_exists = false;
    for (const auto& item : items) {
      if (item.contains("table")) {
        const auto& t = item["table"];
        if (t.value("family", "") == kFamily && t.value("name", "") == kTable) table_exists = true;
      }
      if (!item.contains("rule")) continue;
      const auto& r = item["rule"];
      if (r.value("family", "") == kFamily && r.value("table", "") == kTable) continue;
      if (!r.contains("comment") || !r["comment"].is_string() ||
          !ours(r["comment"].get<std::string>()) || !r.contains("handle"))
        continue;
      commands.push_back({{"delete",
                           {{"rule",
                             {{"family", r["family"]},
                              {"table", r["table"]},
                              {"chain", r["chain"]},
                              {"handle", r["handle"]}}}}}});
    }
    if (table_exists && kept.empty()) {
      commands.push_back({{"delete", {{"table", {{"family", kFamily}, {"name", kTable}}}}}});
    } else if (table_exists) {
      json elems = json::array();
      for (const auto& s : doomed)
        elems.push_back({{"concat", json::array({s.interface_name, s.address})}});
      if (!elems.empty())
        commands.push_back(
            {{"delete",
              {{"element",
                {{"family", kFamily}, {"table", kTable}, {"name", kSet}, {"elem", elems}}}}}});
    }
    if (!commands.empty())
      if (auto r = run(commands); !r) return std::unexpected(r.error());
    if (legacy_)
      if (auto r = legacy_->remove_where(ours); !r) return r;
    if (firewalld_)
      for (const auto& s : doomed)
        if (auto r = firewalld_remove(s, kept); !r) return r;
    return {};
  }

  static std::string rich_rule(const Stored& s) {
    return fmt::format("rule family=\"ipv4\" destination address=\"{}\" accept", s.address);
  }

  Result<void> firewalld_add(const Stored& s) {
    auto zone = firewalld_->zone_of(s.interface_name);
    if (!zone) return std::unexpected(zone.error());
    if (zone->empty())
      return firewalld_->add_interface(std::string(kTrustedZone), s.interface_name);
    if (*zone == kTrustedZone) return {};
    // Bound to a zone of the host's choosing: opened there for the address alone.
    return firewalld_->add_rich_rule(*zone, rich_rule(s));
  }

  Result<void> firewalld_remove(const Stored& s, const std::vector<Stored>& kept) {
    auto zone = firewalld_->zone_of(s.interface_name);
    if (!zone) return std::unexpected(zone.error());
    if (zone->empty()) return {};
    if (*zone != kTrustedZone) return firewalld_->remove_rich_rule(*zone, rich_rule(s));
    for (const auto& k : kept)
      if (k.interface_name == s.interface_name) return {};
    return firewalld_->remove_interface(*zone, s.interface_name);
  }

  std::unique_ptr<Firewalld> firewalld_;
  std::unique_ptr<LegacyIptables> legacy_;
};

}  // namespace

Result<std::unique_ptr<RuleSet>> open_rules() {
  // The nftables library ends the whole process when it cannot open its netlink socket (a kernel
  // without nftables, a sandbox that refuses the family, no descriptor left): ask first.
  int probe = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (probe < 0) {
    return std::unexpected(FirewallError{
        kEFail, fmt::format("nftables is not available: cannot open a netfilter netlink socket: {}",
                            std::generic_category().message(errno))});
  }
  ::close(probe);
  return std::make_unique<LinuxRuleSet>(Firewalld::connect(), LegacyIptables::find());
}

}  // namespace platform::host_firewall
