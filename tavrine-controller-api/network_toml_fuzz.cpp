// Bad definitions never crash the reader or the checks that follow it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tavrine-controller-api/acl/network/acl.hpp"
#include "tavrine-controller-api/acl/network/dns.hpp"
#include "tavrine-controller-api/network_toml.hpp"

// Reads the input bytes as a definition document and passes what parses to the DNS check and the
// access policy compile, discarding their results. Input that fails to read still exercises the
// error report, which has to locate and mark a line in arbitrary text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace api = tavrine_controller_api;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto def = api::read_network_toml_document(text);
  if (!def) {
    (void)def.error().to_string();
    return 0;
  }
  if (def->dns) (void)api::acl::network::validate_dns(*def->dns);
  api::acl::network::NetworkAclInput in;
  for (const auto& n : def->node) in.nodes.push_back({n.pk, n.ip, n.hostname, n.groups});
  for (const auto& r : def->resource) {
    api::acl::network::AclInputResource res{r.dest, r.gw, {}, r.groups};
    for (const auto& g : r.gateway) res.gateway.push_back(g.pk);
    in.resources.push_back(std::move(res));
  }
  for (const auto& p : def->policy)
    in.policies.push_back({p.source_groups, p.destination_groups, p.rule, p.condition});
  in.domain = def->domain;
  if (auto acl = api::acl::network::compile_network_acl(in)) {
    // The break ends the loop after one pass, so the three queries run for the first node alone
    // and a document without nodes runs none of them.
    for (const auto& n : def->node) {
      (void)acl->access_entries(n.pk, {});
      (void)acl->domain_resource_routes(n.pk, {});
      (void)acl->served_domain_resources(n.pk);
      break;
    }
  }
  return 0;
}
