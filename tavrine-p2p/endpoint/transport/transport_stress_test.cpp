// Four threads drive one transport at once, a million operations in all: QUIC sends to mapped
// addresses, the endpoint's receive polls, a super-peer client draining and feeding faces, and
// housekeeping that opens and retires faces and expires mappings; the address map's invariants
// are checked as it goes. Run under TSan as well (tsan preset).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "runtime/sync_testing.hpp"
#include "tavrine-p2p/endpoint/transport/transport.hpp"

namespace tavrine_p2p::endpoint::transport {
namespace transport_stress_test {

using namespace std::chrono_literals;

// Time that moves as the threads work: one millisecond per hundred operations.
class CountingRuntime final : public quorel::Runtime {
 public:
  std::string debug() const override { return "CountingRuntime"; }
  // With no timers, and spawned tasks dropped below, the transport moves only when a thread here
  // polls it. Nothing the test checks may wait on a timer or a background task.
  std::unique_ptr<quorel::RuntimeTimer> new_timer(Instant) override { return nullptr; }
  void spawn(runtime::Task<void>) override {}
  std::expected<std::unique_ptr<quorel::RuntimeUdpSocket>, std::error_code> wrap_udp_socket(
      int) override {
    return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
  }
  // Integer division makes the clock move in steps: 250 operations read as one hour plus 2 ms. All
  // four threads add to the same counter, so one thread can see time pass between two of its own
  // operations.
  Instant now() const override {
    return Instant{} + 1h + std::chrono::milliseconds(ops.load(std::memory_order_relaxed) / 100);
  }
  mutable std::atomic<std::uint64_t> ops{0};
};

class QuietSender final : public quorel::RuntimeUdpSender {
 public:
  std::string debug() const override { return "QuietSender"; }
  // Reports each send as done at once, so back-pressure in this test can come only from the face
  // queues.
  quorel::IoPoll<void> poll_send(const quorel::Transmit&, runtime::Context&) override {
    return std::expected<void, std::error_code>();
  }
  std::size_t max_transmit_segments() const override { return 1; }
};

class QuietSocket final : public quorel::RuntimeUdpSocket {
 public:
  std::string debug() const override { return "QuietSocket"; }
  std::unique_ptr<quorel::RuntimeUdpSender> create_sender() override {
    return std::make_unique<QuietSender>();
  }
  // Stays pending without storing the waker, which works only because the receiver thread polls in
  // a loop and never sleeps. It also means that each datagram counted in received came through a
  // face.
  quorel::IoPoll<std::size_t> poll_recv(runtime::Context&, std::span<const std::span<std::uint8_t>>,
                                        std::span<quorel::ReceiveMetadata>) override {
    return runtime::pending;
  }
  std::expected<quorel_udp::SocketAddr, std::error_code> local_addr() const override {
    return SocketAddr{};
  }
  std::size_t max_receive_segments() const override { return 1; }
  bool may_fragment() const override { return false; }
};

// Spreads the low 24 bits of n over 10.x.y.z, so numbers below 2^24 give distinct addresses: 2499
// becomes 10.0.9.195.
SocketAddr peer(std::uint32_t n) {
  return SocketAddr{
      base::Ipv4Addr{{10, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                      static_cast<std::uint8_t>(n)}},
      4000};
}

TEST(TransportStress, FourThreadsKeepTheMapSound) {
  constexpr int kOps = 250'000;
  // Small against the number of operations, so the threads keep meeting the same peers and reuse
  // mappings instead of only making new ones.
  constexpr std::uint32_t kPeers = 2500;
  const std::string urls[2] = {"https://sp-a.test", "https://sp-b.test"};
  auto rt = std::make_shared<CountingRuntime>();
  auto socket = TransportState::create(std::make_unique<QuietSocket>(), std::nullopt, rt);
  auto state = socket->state();

  std::mutex faces_mu;
  std::vector<std::shared_ptr<TunnelFace>> faces;  // guarded by faces_mu
  // Copies the pointer under the lock, so the face outlives a concurrent erase by housekeeping
  // while the caller works on it unlocked.
  auto some_face = [&](std::mt19937& rng) -> std::shared_ptr<TunnelFace> {
    std::lock_guard lock(faces_mu);
    if (faces.empty()) return nullptr;
    return faces[rng() % faces.size()];
  };
  for (int i = 0; i < 4; ++i)
    faces.push_back(std::make_shared<TunnelFace>(state->open_tunnel_face(urls[i % 2])));
  std::atomic<bool> broken{false};
  std::atomic<std::uint64_t> received{0};

  auto quic_sender = [&] {
    std::mt19937 rng(1);
    auto sender = socket->create_sender();
    runtime::testing::CountingWake wake;
    runtime::Context cx(wake.waker());
    const std::vector<std::uint8_t> bytes(100, 1);
    // The count sits in the loop header so that a continue still moves the clock.
    for (int i = 0; i < kOps; ++i, rt->ops.fetch_add(1, std::memory_order_relaxed)) {
      // Empty when housekeeping has closed the last face of that super peer: the size check there
      // keeps one face in total, not one per URL.
      auto to = state->faces_for_super_peer(urls[rng() % 2], peer(rng() % kPeers));
      if (!to) continue;
      quorel::Transmit t{*to, std::nullopt, std::nullopt, bytes, std::nullopt};
      (void)sender->poll_send(t, cx);
    }
  };
  auto endpoint_receiver = [&] {
    runtime::testing::CountingWake wake;
    runtime::Context cx(wake.waker());
    std::vector<std::uint8_t> storage(1500);
    const std::span<std::uint8_t> buf(storage);
    std::vector<quorel::ReceiveMetadata> meta(1);
    for (int i = 0; i < kOps; ++i, rt->ops.fetch_add(1, std::memory_order_relaxed)) {
      auto r = socket->poll_recv(cx, std::span(&buf, 1), meta);
      if (r.is_ready() && r.value()) {
        received += *r.value();
        (void)state->lookup_mapped_address(meta[0].addr);
      }
    }
  };
  auto super_peer_client = [&] {
    std::mt19937 rng(3);
    runtime::testing::CountingWake wake;
    runtime::Context cx(wake.waker());
    const auto payload = base::Bytes::copy_from(std::vector<std::uint8_t>(100, 2));
    for (int i = 0; i < kOps; ++i, rt->ops.fetch_add(1, std::memory_order_relaxed)) {
      auto face = some_face(rng);
      if (!face) continue;
      if (rng() % 2) {
        (void)face->poll_next_transmit(cx);
      } else {
        auto out = face->deliver_datagram(TunnelRecvDatagram{peer(rng() % kPeers), payload, 0});
        // Only a full queue leaves something to wait for; the endpoint wakes the client when it
        // drains the face.
        if (out.kind == DeliveryKind::ReceiveQueueFull) face->register_waker(cx);
      }
      if (i % 1000 == 0) (void)face->take_retired_notes();
    }
  };
  auto housekeeping = [&] {
    std::mt19937 rng(4);
    for (int i = 0; i < kOps; ++i, rt->ops.fetch_add(1, std::memory_order_relaxed)) {
      switch (rng() % 100) {
        case 0: {  // a tunnel comes up
          auto f = std::make_shared<TunnelFace>(state->open_tunnel_face(urls[rng() % 2]));
          std::lock_guard lock(faces_mu);
          faces.push_back(std::move(f));
          break;
        }
        case 1: {  // a tunnel ends; the face retires when its last user lets go
          // Declared before the lock so that it is destroyed after it: the face then retires
          // outside faces_mu, and threads in some_face do not wait for the retirement.
          std::shared_ptr<TunnelFace> gone;
          std::lock_guard lock(faces_mu);
          if (faces.size() > 1) {
            const std::size_t k = rng() % faces.size();
            gone = std::move(faces[k]);
            faces.erase(faces.begin() + static_cast<std::ptrdiff_t>(k));
          }
          break;
        }
        case 2:
          // The chosen peer becomes a relay target of the first super peer alone, so traffic for
          // it through the second is dropped while this table stands.
          state->set_masque_relay_targets({{urls[0], {peer(rng() % kPeers)}}});
          break;
        default:
          if (i % 8 == 0) state->expire_tunnel_mappings(rt->now());
          if (i % 512 == 0) {
            // The read guard lives through the whole check, so a writer cannot change the map
            // halfway.
            auto r = state->tunnel_addrs().inner().read();
            if (!(*r)->check_invariants().empty()) broken = true;
          }
      }
    }
  };

  std::vector<std::thread> threads;
  threads.emplace_back(quic_sender);
  threads.emplace_back(endpoint_receiver);
  threads.emplace_back(super_peer_client);
  threads.emplace_back(housekeeping);
  // Joining first means the last map check runs with no writer left and the counters are final.
  for (auto& t : threads) t.join();
  EXPECT_FALSE(broken.load());
  EXPECT_EQ((*state->tunnel_addrs().inner().read())->check_invariants(), "");
  // Guards against an empty pass in which no datagram got through.
  EXPECT_GT(received.load(), 0u);
}

}  // namespace transport_stress_test
}  // namespace tavrine_p2p::endpoint::transport
