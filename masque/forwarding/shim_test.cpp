#include "masque/forwarding/shim.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "quorel-proto/testing/log_capture.hpp"
#include "runtime/sync_testing.hpp"

namespace masque::forwarding {
namespace {

using quorel::ReceiveMetadata;

base::SocketAddr v4(std::uint8_t last, std::uint16_t port) {
  return base::SocketAddr{base::Ipv4Addr{{192, 0, 2, last}}, port};
}

// One received message: its bytes and, for a coalesced one, the segment size.
struct Message {
  base::SocketAddr from;
  std::vector<std::uint8_t> bytes;
  std::size_t stride = 0;
};

// A socket that hands out scripted receive batches, one batch per call.
class ScriptedSocket final : public quorel::RuntimeUdpSocket {
 public:
  explicit ScriptedSocket(std::size_t segments) : segments_(segments) {}
  std::deque<std::vector<Message>>* batches = nullptr;
  std::size_t* calls = nullptr;

  std::string debug() const override { return "ScriptedSocket"; }
  std::unique_ptr<quorel::RuntimeUdpSender> create_sender() override { return nullptr; }
  quorel::IoPoll<std::size_t> poll_recv(runtime::Context&,
                                        std::span<const std::span<std::uint8_t>> bufs,
                                        std::span<ReceiveMetadata> meta) override {
    ++*calls;
    if (batches->empty()) return runtime::pending;
    auto batch = std::move(batches->front());
    batches->pop_front();
    std::size_t k = 0;
    for (; k < batch.size() && k < bufs.size(); ++k) {
      const auto& m = batch[k];
      const std::size_t len = std::min(m.bytes.size(), bufs[k].size());
      std::copy_n(m.bytes.begin(), len, bufs[k].begin());
      meta[k] = ReceiveMetadata{m.from,       len,          m.stride ? m.stride : len,
                                std::nullopt, std::nullopt, std::nullopt};
    }
    return std::expected<std::size_t, std::error_code>(k);
  }
  std::expected<quorel_udp::SocketAddr, std::error_code> local_addr() const override {
    return v4(1, 1);
  }
  std::size_t max_receive_segments() const override { return segments_; }
  bool may_fragment() const override { return false; }

 private:
  std::size_t segments_;
};

std::vector<std::uint8_t> short_header(const std::vector<std::uint8_t>& dcid, std::size_t rest) {
  std::vector<std::uint8_t> p(1 + dcid.size() + rest, 0xee);
  p[0] = 0x41;
  std::copy(dcid.begin(), dcid.end(), p.begin() + 1);
  return p;
}

class ShimTest : public ::testing::Test {
 protected:
  explicit ShimTest(std::size_t segments = 1) {
    auto socket = std::make_unique<ScriptedSocket>(segments);
    socket->batches = &batches;
    socket->calls = &calls;
    auto [object, handle] = SocketShim::create(std::move(socket));
    shim = std::move(object);
    shared = std::move(handle);
  }

  // One receive into `slots` caller buffers of `slot_size` bytes; the lengths kept for QUIC, or
  // nothing when pending.
  std::optional<std::vector<std::size_t>> receive(std::size_t slots = 4,
                                                  std::size_t slot_size = 2048) {
    storage.assign(slots, std::vector<std::uint8_t>(slot_size));
    std::vector<std::span<std::uint8_t>> bufs;
    for (auto& s : storage) bufs.emplace_back(s);
    std::vector<ReceiveMetadata> meta(slots);
    runtime::Context cx(wake.waker());
    auto r = shim->poll_recv(cx, bufs, meta);
    if (r.is_pending()) return std::nullopt;
    EXPECT_TRUE(r.value());
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < *r.value(); ++i) out.push_back(meta[i].len);
    return out;
  }

  runtime::testing::CountingWake wake;

  std::deque<std::vector<Message>> batches;
  std::size_t calls = 0;
  std::vector<std::vector<std::uint8_t>> storage;
  std::unique_ptr<SocketShim> shim;
  ShimHandle shared;
};

std::size_t drain(ShimDemux& demux) {
  runtime::testing::CountingWake w;
  runtime::Context cx(w.waker());
  std::size_t n = 0;
  for (;;) {
    auto r = demux.poll_diverted(cx);
    if (r.is_pending() || !r.value()) return n;
    ++n;
  }
}

const std::vector<std::uint8_t> kVcid8{1, 2, 3, 4, 5, 6, 7, 8};

TEST_F(ShimTest, WithoutClaimsEverythingPassesThrough) {
  const auto proxy = v4(9, 443);
  batches.push_back({{proxy, short_header(kVcid8, 10)}});
  EXPECT_EQ(receive(), (std::vector<std::size_t>{19}));
  EXPECT_EQ(receive(), std::nullopt);
}

TEST_F(ShimTest, DivertsClaimedShortHeadersFromTheClaimedSourceOnly) {
  const auto proxy = v4(9, 443);
  ShimDemux demux(proxy, shared);
  demux.claim(base::Bytes::copy_from(kVcid8));
  std::vector<std::uint8_t> long_header = short_header(kVcid8, 10);
  long_header[0] = 0xc1;
  batches.push_back({{proxy, short_header(kVcid8, 10)},
                     {proxy, long_header},
                     {v4(10, 443), short_header(kVcid8, 10)},
                     {proxy, short_header({9, 9, 9, 9, 9, 9, 9, 9}, 10)}});
  EXPECT_EQ(receive(), (std::vector<std::size_t>{19, 19, 19}));
  EXPECT_EQ(drain(demux), 1u);
}

TEST_F(ShimTest, AVcidMustBeShorterThanThePacket) {
  const auto proxy = v4(9, 443);
  ShimDemux demux(proxy, shared);
  demux.claim(base::Bytes::copy_from(kVcid8));
  batches.push_back({{proxy, short_header(kVcid8, 0)}});  // 1 + L bytes: matched
  std::vector<std::uint8_t> exactly_l(short_header(kVcid8, 0));
  exactly_l.pop_back();  // L bytes: cannot be
  batches.push_back({{proxy, exactly_l}, {proxy, short_header(kVcid8, 0)}});
  EXPECT_EQ(receive(), (std::vector<std::size_t>{8}));
  EXPECT_EQ(drain(demux), 2u);
}

TEST_F(ShimTest, TheLongestClaimedVcidWins) {
  const auto proxy = v4(9, 443);
  ShimDemux short_one(proxy, shared);
  ShimDemux long_one(proxy, shared);
  std::vector<std::uint8_t> vcid12(kVcid8);
  vcid12.insert(vcid12.end(), {9, 10, 11, 12});
  short_one.claim(base::Bytes::copy_from(kVcid8));
  long_one.claim(base::Bytes::copy_from(vcid12));
  batches.push_back({{proxy, short_header(vcid12, 5)}, {proxy, short_header(kVcid8, 5)}});
  EXPECT_EQ(receive(), (std::vector<std::size_t>{})) << "all diverted: ready with none";
  EXPECT_EQ(drain(long_one), 1u);
  EXPECT_EQ(drain(short_one), 1u);
}

TEST_F(ShimTest, ReleasingNeedsTheClaimingRoute) {
  const auto proxy = v4(9, 443);
  auto owner = std::make_unique<ShimDemux>(proxy, shared);
  ShimDemux other(proxy, shared);
  owner->claim(base::Bytes::copy_from(kVcid8));
  other.release(base::Bytes::copy_from(kVcid8));
  batches.push_back({{proxy, short_header(kVcid8, 3)}});
  EXPECT_EQ(receive(), (std::vector<std::size_t>{}));
  EXPECT_EQ(drain(*owner), 1u) << "the claim stayed";

  owner.reset();  // dropping the demux releases its claims
  batches.push_back({{proxy, short_header(kVcid8, 3)}});
  EXPECT_EQ(receive(), (std::vector<std::size_t>{12}));
}

TEST_F(ShimTest, ABatchAllDivertedReceivesAgainUpToEightPasses) {
  const auto proxy = v4(9, 443);
  ShimDemux demux(proxy, shared);
  demux.claim(base::Bytes::copy_from(kVcid8));
  for (int i = 0; i < 3; ++i) batches.push_back({{proxy, short_header(kVcid8, 3)}});
  batches.push_back({{proxy, short_header({7, 7, 7, 7, 7, 7, 7, 7}, 3)}});
  calls = 0;
  EXPECT_EQ(receive(), (std::vector<std::size_t>{12}));
  EXPECT_EQ(calls, 4u);

  for (int i = 0; i < 10; ++i) batches.push_back({{proxy, short_header(kVcid8, 3)}});
  calls = 0;
  EXPECT_EQ(receive(), (std::vector<std::size_t>{}));
  EXPECT_EQ(calls, 8u);
  EXPECT_EQ(drain(demux), 3u + 8u);
}

TEST_F(ShimTest, AFullTunnelQueueDropsSilently) {
  const auto proxy = v4(9, 443);
  ShimDemux demux(proxy, shared);
  demux.claim(base::Bytes::copy_from(kVcid8));
  for (int i = 0; i < 70; ++i) batches.push_back({{proxy, short_header(kVcid8, 3)}});
  while (!batches.empty()) (void)receive();
  EXPECT_EQ(drain(demux), kDivertQueueCapacity);
}

class CoalescingShimTest : public ShimTest {
 protected:
  CoalescingShimTest() : ShimTest(64) {}
};

TEST_F(CoalescingShimTest, CoalescedSegmentsAreSplitAndSpillWhenTheCallerRunsOut) {
  quorel_proto::testing::LogCapture logs("masque::forwarding=trace");
  const auto proxy = v4(9, 443);
  ShimDemux demux(proxy, shared);
  demux.claim(base::Bytes::copy_from(kVcid8));
  auto quic = short_header({7, 7, 7, 7, 7, 7, 7, 7}, 91);  // 100 bytes
  auto forwarded = short_header(kVcid8, 91);
  std::vector<std::uint8_t> coalesced;
  for (const auto* seg : {&forwarded, &quic, &quic})
    coalesced.insert(coalesced.end(), seg->begin(), seg->end());
  batches.push_back({{proxy, coalesced, 100}});
  EXPECT_EQ(receive(1), (std::vector<std::size_t>{100}));
  EXPECT_EQ(drain(demux), 1u);
  EXPECT_EQ(logs.count("shim receive spilled: the caller's buffers ran out mid-batch"), 1u);

  batches.push_back({{proxy, quic}});
  EXPECT_EQ(receive(2, 50), std::nullopt);
  EXPECT_EQ(logs.count("shim receive spilled: a kept datagram exceeds the caller's slot"), 1u);
}

// The staging slot must hold a whole datagram even where the socket reports no coalescing, as
// on a loopback or jumbo-frame path whose datagrams exceed 1500 bytes.
TEST_F(ShimTest, ADatagramLargerThanAUsualMtuArrivesWhole) {
  const auto proxy = v4(9, 443);
  ShimDemux demux(proxy, shared);
  demux.claim(base::Bytes::copy_from(kVcid8));
  batches.push_back({{proxy, short_header({7, 7, 7, 7, 7, 7, 7, 7}, 8991)}});
  EXPECT_EQ(receive(1, 65536), (std::vector<std::size_t>{9000}));
  batches.push_back({{proxy, short_header(kVcid8, 8991)}});
  (void)receive(1, 65536);
  runtime::testing::CountingWake w;
  runtime::Context cx(w.waker());
  auto d = demux.poll_diverted(cx);
  ASSERT_TRUE(d.is_ready() && d.value());
  EXPECT_EQ(d.value()->bytes.size(), 9000u);
  EXPECT_EQ(staging_slot_size(1), 65535u);
  EXPECT_EQ(staging_slot_size(64), 96000u);
}

}  // namespace
}  // namespace masque::forwarding
