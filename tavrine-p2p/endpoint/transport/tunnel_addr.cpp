#include "tavrine-p2p/endpoint/transport/tunnel_addr.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/fatal.hpp"
#include "tavrine-p2p/endpoint/transport/locked.hpp"

namespace tavrine_p2p::endpoint::transport {
namespace {

void hash_socket_addr(base::SipHasher13& h, const SocketAddr& a) noexcept {
  if (a.ip.is_v4()) {
    h.write_u8(4);
    h.write(a.ip.v4().octets);
  } else {
    h.write_u8(6);
    h.write(a.ip.v6().octets);
    h.write_u64_le((std::uint64_t{a.flowinfo} << 32) | a.scope_id);
  }
  h.write_u64_le(a.port);
}

}  // namespace

std::string to_string(TunnelFaceId id) {
  return fmt::format("TunnelFaceId({})", id.value);
}

TunnelMappedAddr TunnelMappedAddr::from_number(std::uint64_t number) noexcept {
  TunnelMappedAddr a;
  std::copy(kTunnelMappedPrefix.begin(), kTunnelMappedPrefix.end(), a.octets.begin());
  for (int i = 0; i < 8; ++i) a.octets[15 - i] = static_cast<std::uint8_t>(number >> (8 * i));
  return a;
}

std::uint64_t TunnelMappedAddr::number() const noexcept {
  std::uint64_t n = 0;
  for (int i = 8; i < 16; ++i) n = (n << 8) | octets[i];
  return n;
}

std::optional<TunnelMappedAddr> recognise_mapped(const SocketAddr& addr) noexcept {
  if (addr.ip.is_v4()) return std::nullopt;
  const auto& o = addr.ip.v6().octets;
  if (!std::equal(kTunnelMappedPrefix.begin(), kTunnelMappedPrefix.end(), o.begin())) {
    return std::nullopt;
  }
  TunnelMappedAddr a;
  a.octets = o;
  return a;
}

SocketAddr mapped_socket_addr(const TunnelMappedAddr& addr) noexcept {
  SocketAddr s;
  s.ip = base::Ipv6Addr{addr.octets};
  s.port = kTunnelMappedPort;
  return s;
}

std::string to_string(const TunnelMappedAddr& addr) {
  return base::to_string(base::IpAddr(base::Ipv6Addr{addr.octets}));
}

std::size_t KeyedHash::operator()(const TunnelMappedKey& k) const noexcept {
  base::SipHasher13 h(key);
  hash_socket_addr(h, k.peer_addr);
  h.write_u64_le(k.face_id.value);
  return static_cast<std::size_t>(h.finish());
}

std::size_t KeyedHash::operator()(const TunnelMappedAddr& a) const noexcept {
  base::SipHasher13 h(key);
  h.write(a.octets);
  return static_cast<std::size_t>(h.finish());
}

std::size_t KeyedHash::operator()(const TunnelFaceId& f) const noexcept {
  base::SipHasher13 h(key);
  h.write_u64_le(f.value);
  return static_cast<std::size_t>(h.finish());
}

TunnelAddrMapInner::TunnelAddrMapInner(base::SipKey key)
    : forward(0, KeyedHash{key}),
      live_reverse(0, KeyedHash{key}),
      by_face(0, KeyedHash{key}),
      retired(0, KeyedHash{key}),
      retired_notes(0, KeyedHash{key}),
      retired_faces(0, KeyedHash{key}) {}

void TunnelAddrMapInner::retire_mapping(const TunnelMappedAddr& addr,
                                        const std::string& super_peer_url) {
  auto it = live_reverse.find(addr);
  if (it == live_reverse.end()) return;
  if (auto f = by_face.find(it->second->key.face_id); f != by_face.end()) {
    std::erase(f->second, addr);
    if (f->second.empty()) by_face.erase(f);
  }
  retire_unlisted(addr, super_peer_url);
}

void TunnelAddrMapInner::retire_unlisted(const TunnelMappedAddr& addr,
                                         const std::string& super_peer_url) {
  auto it = live_reverse.find(addr);
  if (it == live_reverse.end()) return;
  std::shared_ptr<TunnelMapping> mapping = std::move(it->second);
  live_reverse.erase(it);
  forward.erase(mapping->key);

  auto& notes = retired_notes[mapping->key.face_id];
  while (notes.size() >= kRetiredNotesPerFace) notes.pop_front();
  notes.push_back(mapping->key.peer_addr);

  record_retired(addr,
                 RetiredTunnelAddr{super_peer_url, mapping->key.peer_addr, mapping->key.face_id});
}

void TunnelAddrMapInner::record_retired(const TunnelMappedAddr& addr, RetiredTunnelAddr record) {
  auto [it, inserted] = retired.insert_or_assign(addr, std::move(record));
  (void)it;
  if (inserted) retired_order.push_back(addr);
  while (retired.size() > kRetiredRecords && !retired_order.empty()) {
    retired.erase(retired_order.front());
    retired_order.pop_front();
  }
}

void TunnelAddrMapInner::record_retired_face(TunnelFaceId face) {
  if (retired_faces.insert(face).second) retired_faces_order.push_back(face);
  while (retired_faces.size() > kRetiredRecords && !retired_faces_order.empty()) {
    retired_faces.erase(retired_faces_order.front());
    retired_faces_order.pop_front();
  }
}

std::string TunnelAddrMapInner::check_invariants() const {
  if (forward.size() != live_reverse.size()) {
    return fmt::format("forward holds {}, live_reverse {}", forward.size(), live_reverse.size());
  }
  for (const auto& [key, mapping] : forward) {
    auto r = live_reverse.find(mapping->addr);
    if (r == live_reverse.end() || r->second != mapping) return "forward and reverse disagree";
    if (!(mapping->key == key)) return "a mapping is filed under another key";
  }
  std::size_t listed = 0;
  for (const auto& [face, addrs] : by_face) {
    if (addrs.empty()) return "an empty face list stayed";
    if (addrs.size() > kLiveMappingsPerFace) return "a face holds more than 1024 mappings";
    for (const auto& a : addrs) {
      auto r = live_reverse.find(a);
      if (r == live_reverse.end() || !(r->second->key.face_id == face)) {
        return "a face lists an address that is not its live mapping";
      }
    }
    listed += addrs.size();
  }
  if (listed != live_reverse.size()) return "face lists and live mappings differ in number";
  if (retired.size() > kRetiredRecords) return "more than 1024 retired records";
  for (const auto& [face, notes] : retired_notes) {
    if (notes.size() > kRetiredNotesPerFace) return "a face holds more than 1024 notes";
  }
  for (const auto& [addr, record] : retired) {
    if (live_reverse.contains(addr)) return "an address is live and retired at once";
  }
  return {};
}

TunnelAddrMap::TunnelAddrMap(Instant epoch)
    : inner_("tunnel address map", base::SipKey::random()), epoch_(epoch) {}

std::uint64_t TunnelAddrMap::stamp(Instant now) const noexcept {
  if (now <= epoch_) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - epoch_).count());
}

TunnelMappedAddr TunnelAddrMap::map_peer(const TunnelMappedKey& key,
                                         const std::string& super_peer_url, Instant now) {
  const std::uint64_t ms = stamp(now);
  {
    auto r = locked(inner_.read());
    if (auto it = r->forward.find(key); it != r->forward.end()) {
      it->second->last_seen_ms.store(ms, std::memory_order_relaxed);
      return it->second->addr;
    }
  }
  auto w = locked(inner_.write());
  if (auto it = w->forward.find(key); it != w->forward.end()) {
    it->second->last_seen_ms.store(ms, std::memory_order_relaxed);
    return it->second->addr;
  }

  // One pass over the face's list finds the mapping to evict: the first stale one in creation
  // order, else the least recently used (earliest on ties).
  if (auto f = w->by_face.find(key.face_id);
      f != w->by_face.end() && f->second.size() >= kLiveMappingsPerFace) {
    std::optional<TunnelMappedAddr> victim;
    std::uint64_t victim_seen = 0;
    for (const auto& a : f->second) {
      const std::uint64_t seen =
          w->live_reverse.at(a)->last_seen_ms.load(std::memory_order_relaxed);
      const std::uint64_t age = ms > seen ? ms - seen : 0;
      if (age >= kMappingIdleLimitMs) {
        victim = a;
        break;
      }
      if (!victim || seen < victim_seen) {
        victim = a;
        victim_seen = seen;
      }
    }
    w->retire_mapping(*victim, super_peer_url);
  }

  const std::uint64_t number = next_tunnel_addr_.fetch_add(1, std::memory_order_relaxed);
  if (w->retired_faces.contains(key.face_id)) {
    const auto addr = TunnelMappedAddr::from_number(number);
    w->record_retired(addr, RetiredTunnelAddr{super_peer_url, key.peer_addr, key.face_id});
    return addr;
  }
  auto mapping = std::make_shared<TunnelMapping>();
  mapping->key = key;
  mapping->addr = TunnelMappedAddr::from_number(number);
  mapping->last_seen_ms.store(ms, std::memory_order_relaxed);
  w->live_reverse.emplace(mapping->addr, mapping);
  w->forward.emplace(key, mapping);
  auto& list = w->by_face[key.face_id];
  if (list.capacity() == 0) list.reserve(16);
  list.push_back(mapping->addr);
  return mapping->addr;
}

std::optional<TunnelMappedKey> TunnelAddrMap::resolve_live(const TunnelMappedAddr& addr,
                                                           Instant now) {
  auto r = locked(inner_.read());
  auto it = r->live_reverse.find(addr);
  if (it == r->live_reverse.end()) return std::nullopt;
  it->second->last_seen_ms.store(stamp(now), std::memory_order_relaxed);
  return it->second->key;
}

std::optional<RetiredTunnelAddr> TunnelAddrMap::lookup_retired(const TunnelMappedAddr& addr) {
  auto r = locked(inner_.read());
  auto it = r->retired.find(addr);
  if (it == r->retired.end()) return std::nullopt;
  return it->second;
}

void TunnelAddrMap::expire_face(TunnelFaceId face, const std::string& super_peer_url, Instant now) {
  const std::uint64_t ms = stamp(now);
  auto w = locked(inner_.write());
  auto f = w->by_face.find(face);
  if (f == w->by_face.end()) return;
  // One pass over the face's list, so that expiring many mappings at once stays linear.
  std::vector<TunnelMappedAddr> stale;
  std::erase_if(f->second, [&](const TunnelMappedAddr& a) {
    auto it = w->live_reverse.find(a);
    if (it == w->live_reverse.end()) return false;
    const std::uint64_t seen = it->second->last_seen_ms.load(std::memory_order_relaxed);
    if ((ms > seen ? ms - seen : 0) < kMappingIdleLimitMs) return false;
    stale.push_back(a);
    return true;
  });
  if (f->second.empty()) w->by_face.erase(f);
  for (const auto& a : stale) w->retire_unlisted(a, super_peer_url);
}

std::vector<SocketAddr> TunnelAddrMap::take_retired_notes(TunnelFaceId face) {
  auto w = locked(inner_.write());
  auto it = w->retired_notes.find(face);
  if (it == w->retired_notes.end()) return {};
  std::vector<SocketAddr> out(it->second.begin(), it->second.end());
  w->retired_notes.erase(it);
  return out;
}

}  // namespace tavrine_p2p::endpoint::transport
