#include "tavrine-p2p/endpoint/dial.hpp"

namespace tavrine_p2p::endpoint::dial {

std::size_t SocketAddrHash::operator()(const SocketAddr& a) const noexcept {
  base::SipHasher13 h(key);
  if (a.ip.is_v4()) {
    h.write_u8(4);
    h.write(a.ip.v4().octets);
  } else {
    h.write_u8(6);
    h.write(a.ip.v6().octets);
    h.write_u64_le(a.flowinfo);
    h.write_u64_le(a.scope_id);
  }
  h.write_u64_le(a.port);
  return static_cast<std::size_t>(h.finish());
}

}  // namespace tavrine_p2p::endpoint::dial
