#include "tavrine-p2p/endpoint/transport/tunnel_addr.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace tavrine_p2p::endpoint::transport {
namespace {

using namespace std::chrono_literals;

const Instant kEpoch = Instant{} + 1h;
const std::string kUrl = "https://sp-a.test";

SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  return SocketAddr{base::Ipv4Addr{{a, b, c, d}}, port};
}
SocketAddr peer(std::uint32_t n) {
  return v4(10, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n), 4000);
}
SocketAddr v6(std::array<std::uint8_t, 16> o, std::uint16_t port) {
  return SocketAddr{base::Ipv6Addr{o}, port};
}

TEST(TunnelMappedAddr, LayoutAndSocketForm) {
  TunnelAddrMap map(kEpoch);
  const auto a1 = map.map_peer({peer(1), TunnelFaceId{1}}, kUrl, kEpoch);
  const auto a2 = map.map_peer({peer(2), TunnelFaceId{1}}, kUrl, kEpoch);
  const std::array<std::uint8_t, 16> want1 = {0xfd, 0x54, 0x56, 0x52, 0x4e, 0x01, 0x00, 0x01,
                                              0,    0,    0,    0,    0,    0,    0,    1};
  EXPECT_EQ(a1.octets, want1);
  EXPECT_EQ(to_string(a1), "fd54:5652:4e01:1::1");
  EXPECT_EQ(to_string(a2), "fd54:5652:4e01:1::2");
  EXPECT_EQ(TunnelMappedAddr::from_number(0x0102030405060708).octets[8], 0x01);
  EXPECT_EQ(TunnelMappedAddr::from_number(0x0102030405060708).octets[15], 0x08);

  const SocketAddr s = mapped_socket_addr(a1);
  EXPECT_EQ(s.port, 12345);
  EXPECT_EQ(s.flowinfo, 0u);
  EXPECT_EQ(s.scope_id, 0u);
  EXPECT_EQ(recognise_mapped(s), a1);
}

TEST(TunnelMappedAddr, Recognition) {
  std::array<std::uint8_t, 16> mapped = TunnelMappedAddr::from_number(9).octets;
  SocketAddr other_port = v6(mapped, 443);
  other_port.scope_id = 3;
  other_port.flowinfo = 7;
  EXPECT_EQ(recognise_mapped(other_port), TunnelMappedAddr::from_number(9));
  EXPECT_FALSE(recognise_mapped(v4(192, 0, 2, 1, 443)));
  for (std::size_t byte = 1; byte < 8; ++byte) {
    auto o = mapped;
    o[byte] ^= 0x01;
    EXPECT_FALSE(recognise_mapped(v6(o, 12345))) << "byte " << byte;
  }
  auto o = mapped;
  o[0] = 0xfc;
  EXPECT_FALSE(recognise_mapped(v6(o, 12345)));
}

TEST(TunnelAddrMap, OnePairOneAddressRefreshedByUse) {
  TunnelAddrMap map(kEpoch);
  const auto a = map.map_peer({peer(1), TunnelFaceId{1}}, kUrl, kEpoch);
  const auto b = map.map_peer({peer(1), TunnelFaceId{2}}, kUrl, kEpoch);
  EXPECT_NE(a, b);
  EXPECT_EQ(map.map_peer({peer(1), TunnelFaceId{1}}, kUrl, kEpoch + 5s), a);
  auto key = map.resolve_live(a, kEpoch + 7s);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->peer_addr, peer(1));
  EXPECT_EQ(key->face_id, TunnelFaceId{1});
  auto r = map.inner().read();
  EXPECT_EQ((*r)->forward.at(*key)->last_seen_ms.load(), 7000u);
  EXPECT_EQ((*r)->check_invariants(), "");
}

TEST(TunnelAddrMap, StampCountsWholeMillisecondsAndNeverGoesNegative) {
  TunnelAddrMap map(kEpoch);
  EXPECT_EQ(map.stamp(kEpoch - 5s), 0u);
  EXPECT_EQ(map.stamp(kEpoch + 1999999us), 1999u);
}

// Fills face 1 with 1024 mappings, peer i last used at `seen(i)` ms.
template <typename Seen>
void fill_face(TunnelAddrMap& map, Seen seen) {
  for (std::uint32_t i = 0; i < kLiveMappingsPerFace; ++i) {
    map.map_peer({peer(i), TunnelFaceId{1}}, kUrl, kEpoch + std::chrono::milliseconds(seen(i)));
  }
}

TEST(TunnelAddrMap, EvictionTakesTheFirstStaleElseTheLeastRecentlyUsed) {
  struct Case {
    const char* name;
    std::function<std::uint64_t(std::uint32_t)> seen;
    std::uint64_t now_ms;
    std::uint32_t evicted;
  };
  const std::vector<Case> cases = {
      // Peers 10 and 20 are stale at the insertion; the first in creation order goes.
      {"first stale", [](std::uint32_t i) { return i == 10 || i == 20 ? 0 : 200000; }, 200000 + 1,
       10},
      // 119999 ms is not stale: the lowest stamp goes instead, the earliest of equal ones.
      {"least recently used",
       [](std::uint32_t i) { return i == 700 || i == 800 ? 5000 : 10000 + i; }, 124999, 700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelAddrMap map(kEpoch);
    fill_face(map, c.seen);
    const auto victim_addr = map.map_peer({peer(c.evicted), TunnelFaceId{1}}, kUrl,
                                          kEpoch + std::chrono::milliseconds(c.seen(c.evicted)));
    map.map_peer({peer(5000), TunnelFaceId{1}}, kUrl, kEpoch + std::chrono::milliseconds(c.now_ms));
    auto r = map.inner().read();
    EXPECT_EQ((*r)->by_face.at(TunnelFaceId{1}).size(), kLiveMappingsPerFace);
    EXPECT_FALSE((*r)->live_reverse.contains(victim_addr));
    ASSERT_TRUE((*r)->retired.contains(victim_addr));
    EXPECT_EQ((*r)->retired.at(victim_addr).peer_addr, peer(c.evicted));
    EXPECT_EQ((*r)->retired_notes.at(TunnelFaceId{1}).back(), peer(c.evicted));
    EXPECT_EQ((*r)->check_invariants(), "");
  }
}

TEST(TunnelAddrMap, RetiredRecordsAndNotesAreBounded) {
  TunnelAddrMap map(kEpoch);
  std::vector<TunnelMappedAddr> retired;
  for (std::uint32_t i = 0; i < kRetiredRecords + 1; ++i) {
    const auto a = map.map_peer({peer(i), TunnelFaceId{1}}, kUrl, kEpoch);
    auto w = map.inner().write();
    (*w)->retire_mapping(a, kUrl);
    retired.push_back(a);
  }
  EXPECT_FALSE(map.lookup_retired(retired.front()));
  EXPECT_TRUE(map.lookup_retired(retired[1]));
  EXPECT_EQ(map.lookup_retired(retired.back())->super_peer_url, kUrl);

  auto notes = map.take_retired_notes(TunnelFaceId{1});
  ASSERT_EQ(notes.size(), kRetiredNotesPerFace);
  EXPECT_EQ(notes.front(), peer(1));  // the 1025th note pushed out the oldest
  EXPECT_EQ(notes.back(), peer(kRetiredRecords));
  EXPECT_TRUE(map.take_retired_notes(TunnelFaceId{1}).empty());
}

TEST(TunnelAddrMap, ExpiryOfAWholeFaceKeepsCreationOrder) {
  TunnelAddrMap map(kEpoch);
  fill_face(map, [](std::uint32_t i) { return i == 5 ? 100000 : 0; });
  map.expire_face(TunnelFaceId{1}, kUrl, kEpoch + 120000ms);
  auto notes = map.take_retired_notes(TunnelFaceId{1});
  ASSERT_EQ(notes.size(), kLiveMappingsPerFace - 1);
  EXPECT_EQ(notes[0], peer(0));
  EXPECT_EQ(notes[5], peer(6));
  auto r = map.inner().read();
  EXPECT_EQ((*r)->by_face.at(TunnelFaceId{1}).size(), 1u);
  EXPECT_EQ((*r)->check_invariants(), "");
}

TEST(TunnelAddrMap, RetiredAddressIsNeverReused) {
  TunnelAddrMap map(kEpoch);
  const auto a = map.map_peer({peer(1), TunnelFaceId{1}}, kUrl, kEpoch);
  (*map.inner().write())->retire_mapping(a, kUrl);
  const auto b = map.map_peer({peer(1), TunnelFaceId{1}}, kUrl, kEpoch);
  EXPECT_NE(a, b);
  EXPECT_FALSE(map.resolve_live(a, kEpoch));
  EXPECT_TRUE(map.lookup_retired(a));
}

// Four threads send, receive, expire and open/retire faces over one map, two hundred thousand
// operations in all, while the invariants are checked between rounds. Run under TSan by the tsan
// preset. Most receptions evict from a full face, a scan of its 1024 mappings each: a million
// operations took half a minute here and ten under AddressSanitizer, the limit of a test.
TEST(TunnelAddrMap, FourThreadStressKeepsInvariants) {
  TunnelAddrMap map(kEpoch);
  constexpr int kOpsPerThread = 50'000;
  constexpr std::uint32_t kPeers = 3000;  // more than one face holds, so eviction runs too
  std::atomic<std::uint64_t> clock_ms{0};
  auto now = [&] { return kEpoch + std::chrono::milliseconds(clock_ms.load()); };
  std::atomic<bool> broken{false};

  auto receiver = [&](unsigned seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < kOpsPerThread; ++i) {
      const TunnelFaceId face{1 + rng() % 3};
      map.map_peer({peer(rng() % kPeers), face}, kUrl, now());
      clock_ms.fetch_add(1, std::memory_order_relaxed);
    }
  };
  auto sender = [&](unsigned seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < kOpsPerThread; ++i) {
      const auto a = TunnelMappedAddr::from_number(1 + rng() % 20000);
      if (!map.resolve_live(a, now())) (void)map.lookup_retired(a);
    }
  };
  auto housekeeping = [&](unsigned seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < kOpsPerThread; ++i) {
      const TunnelFaceId face{1 + rng() % 4};
      switch (rng() % 4) {
        case 0:
          map.expire_face(face, kUrl, now());
          break;
        case 1:
          (void)map.take_retired_notes(face);
          break;
        default: {
          // A face retiring: every mapping of it leaves at once.
          auto w = map.inner().write();
          if (auto f = (*w)->by_face.find(face); f != (*w)->by_face.end()) {
            const auto addrs = f->second;
            for (const auto& a : addrs) (*w)->retire_mapping(a, kUrl);
          }
          if (i % 64 == 0) {
            if (std::string e = (*w)->check_invariants(); !e.empty()) broken = true;
          }
        }
      }
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(receiver, 1);
  threads.emplace_back(receiver, 2);
  threads.emplace_back(sender, 3);
  threads.emplace_back(housekeeping, 4);
  for (auto& t : threads) t.join();
  EXPECT_FALSE(broken.load());
  EXPECT_EQ((*map.inner().read())->check_invariants(), "");
}

}  // namespace
}  // namespace tavrine_p2p::endpoint::transport
