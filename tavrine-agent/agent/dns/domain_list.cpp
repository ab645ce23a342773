#include "tavrine-agent/agent/dns/domain_list.hpp"

#include <algorithm>

#include "tavrine-controller-api/ip.hpp"

namespace tavrine_agent::agent::dns {

std::vector<std::string> normalize_domain_list(std::vector<std::string> names,
                                               const std::set<std::string>& keep) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (auto& raw : names) {
    std::string_view n = tavrine_controller_api::ip::trim(raw);
    while (!n.empty() && n.front() == '~') n.remove_prefix(1);
    std::string name;
    if (n == ".") {
      name = ".";
    } else {
      while (!n.empty() && n.back() == '.') n.remove_suffix(1);
      name.assign(n);
      for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (!name.empty()) out.push_back(std::move(name));
  }
  // std::string compares as unsigned bytes (char_traits<char>::lt), which is the order wanted.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (std::binary_search(out.begin(), out.end(), std::string("."))) {
    std::erase_if(out, [&](const std::string& n) { return n != "." && !keep.contains(n); });
  }
  return out;
}

}  // namespace tavrine_agent::agent::dns
