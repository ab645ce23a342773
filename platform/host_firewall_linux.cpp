#include <fmt/format.h>
#include <nftables/libnftables.h>

#include <nlohmann/json.hpp>

#include "platform/host_firewall.hpp"

namespace platform::host_firewall {
namespace {

constexpr std::string_view kTable = "inet tavrine";
constexpr std::string_view kSet = "addresses";

std::string dotted(const base::Ipv4Addr& a) {
  return fmt::format("{}.{}.{}.{}", a.octets[0], a.octets[1], a.octets[2], a.octets[3]);
}

// Texts go into nft commands between double quotes; nothing may end the quote or the line.
bool quotable(std::string_view text) {
  for (unsigned char c : text)
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  return true;
}

FirewallError error_from(std::string_view text) {
  std::string message(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  if (message.empty()) message = "nftables command failed";
  bool denied = message.find("Operation not permitted") != std::string::npos ||
                message.find("Permission denied") != std::string::npos;
  return FirewallError{denied ? kEAccessDenied : kEFail, std::move(message)};
}

class NftRuleSet : public RuleSet {
 public:
  explicit NftRuleSet(nft_ctx* ctx) : ctx_(ctx) {}
  ~NftRuleSet() override { nft_ctx_free(ctx_); }
  NftRuleSet(const NftRuleSet&) = delete;
  NftRuleSet& operator=(const NftRuleSet&) = delete;

  // Runs one transaction; its output (JSON when asked) or the error text.
  Result<std::string> run(const std::string& commands, bool json = false) {
    nft_ctx_output_set_flags(ctx_, json ? NFT_CTX_OUTPUT_JSON : 0);
    int rc = nft_run_cmd_from_buffer(ctx_, commands.c_str());
    std::string out = nft_ctx_get_output_buffer(ctx_);
    std::string err = nft_ctx_get_error_buffer(ctx_);
    if (rc != 0) return std::unexpected(error_from(err));
    return out;
  }

  Result<void> ensure() {
    // Present and complete: the chain refers to the set.
    if (auto chain = run(fmt::format("list chain {} input", kTable));
        chain && chain->find(fmt::format("@{}", kSet)) != std::string::npos)
      return {};
    auto made = run(fmt::format(
        "add table {0} {{ comment \"Tavrine\"; }}\n"
        "add set {0} {1} {{ type ipv4_addr; }}\n"
        "add chain {0} input {{ type filter hook input priority filter - 1; policy accept; }}\n"
        "flush chain {0} input\n"
        "add rule {0} input ip daddr @{1} accept comment \"Tavrine inbound allow rules\"\n",
        kTable, kSet));
    if (!made) return std::unexpected(made.error());
    return {};
  }

  Result<void> add(const InboundRule& rule) override {
    if (!quotable(rule.name))
      return std::unexpected(FirewallError{kEInvalidArg, "The parameter is incorrect."});
    if (auto r = remove(rule.name); !r) return r;
    auto added = run(fmt::format("add element {} {} {{ {} comment \"{}\" }}\n", kTable, kSet,
                                 dotted(rule.local_address), rule.name));
    if (!added) return std::unexpected(added.error());
    return {};
  }

  Result<void> remove(std::string_view name) override {
    auto listed = run(fmt::format("list set {} {}", kTable, kSet), true);
    if (!listed) return std::unexpected(listed.error());
    auto doc = nlohmann::json::parse(*listed, nullptr, false);
    if (doc.is_discarded())
      return std::unexpected(FirewallError{kEFail, "unreadable nftables listing"});
    std::string doomed;
    for (const auto& item : doc.value("nftables", nlohmann::json::array())) {
      if (!item.contains("set")) continue;
      for (const auto& e : item["set"].value("elem", nlohmann::json::array())) {
        // Elements with a comment are objects {"elem": {"val": ..., "comment": ...}}.
        if (!e.is_object() || !e.contains("elem")) continue;
        const auto& elem = e["elem"];
        if (elem.value("comment", "") != name || !elem.contains("val") || !elem["val"].is_string())
          continue;
        if (!doomed.empty()) doomed += ", ";
        doomed += elem["val"].get<std::string>();
      }
    }
    if (doomed.empty()) return {};
    auto deleted = run(fmt::format("delete element {} {} {{ {} }}\n", kTable, kSet, doomed));
    if (!deleted) return std::unexpected(deleted.error());
    return {};
  }

 private:
  nft_ctx* ctx_;
};

}  // namespace

Result<std::unique_ptr<RuleSet>> open_rules() {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  if (!ctx) return std::unexpected(FirewallError{kEFail, "cannot create an nftables context"});
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
  auto rules = std::make_unique<NftRuleSet>(ctx);
  if (auto r = rules->ensure(); !r) return std::unexpected(r.error());
  return rules;
}

}  // namespace platform::host_firewall
