// The one canonical form in which the DNS settings keep and compare lists of domain names:
// trimmed, without leading "~" and trailing dots, ASCII lower-case, sorted by bytes, each name
// once; a list that holds the root "." is cut down to the root and the names of a keep-set. Pure;
// any thread.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace tavrine_agent::agent::dns {

// `keep` is matched byte for byte and not normalised itself.
std::vector<std::string> normalize_domain_list(std::vector<std::string> names,
                                               const std::set<std::string>& keep);

}  // namespace tavrine_agent::agent::dns
