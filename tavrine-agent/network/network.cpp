#include "tavrine-agent/network/network.hpp"

namespace tavrine_agent::network {

std::string DnsDisabledReason::to_string() const {
  switch (kind) {
    case Kind::Local:
      return "local";
    case Kind::Controller:
      return "controller";
    case Kind::Group:
      return "group " + text;
    case Kind::Other:
      return text;
  }
  return text;
}

}  // namespace tavrine_agent::network
