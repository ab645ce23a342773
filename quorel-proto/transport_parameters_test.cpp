/*
 * Pins the wire form of transport parameters and the rules for accepting them, mostly with hex
 * blocks written out by hand. Such blocks go through `read_hex` into the reader and are judged by
 * the error or the fields that come back. Sets built by `create` from the shared `settings()` are
 * written, read again and compared field by field, and the same settings feed the 0-RTT checks.
 * Fixed seeds for `SeededRng` make its random choices repeat from run to run.
 */
#include "quorel-proto/transport_parameters.hpp"

#include <gtest/gtest.h>

#include <set>

#include "quorel-proto/coding.hpp"
#include "quorel-proto/test_util.hpp"

namespace quorel_proto {
namespace {

using crypto::Side;
using testing::from_hex;
using testing::to_hex;

// `side` is the end that reads the block, not the one that sent it: SideChecks has a token
// accepted as Client and refused as Server. Blanks in `hex` only group the bytes.
std::expected<TransportParameters, ParameterError> read_hex(const char* hex,
                                                            Side side = Side::Client) {
  return TransportParameters::read(side, from_hex(hex));
}

TEST(TransportParameters, EmptyBlockIsDefaultAndDefaultWritesNothing) {
  auto p = read_hex("");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->max_udp_payload_size, 65527u);
  EXPECT_EQ(p->ack_delay_exponent, 3u);
  EXPECT_EQ(p->max_ack_delay, 25u);
  EXPECT_EQ(p->active_connection_id_limit, 2u);
  EXPECT_FALSE(p->initial_src_cid);
  std::vector<std::uint8_t> out;
  TransportParameters().write(out);
  EXPECT_TRUE(out.empty());
}

TEST(TransportParameters, WireFormsOfSingleParameters) {
  TransportParameters p;
  // 30000 is above 16383, the most a two-byte QUIC varint holds, so it takes four bytes: id 01,
  // length 04, then 80007530, whose top two bits 10 mark the four-byte form of 0x7530.
  p.max_idle_timeout = 30000;
  std::vector<std::uint8_t> out;
  p.write(out);
  EXPECT_EQ(to_hex(out), "010480007530");

  TransportParameters n;
  // The id itself needs the eight-byte form here: c0003d7f91120401, then length 01 and value 07.
  n.max_remote_nat_traversal_addresses = 7;
  out.clear();
  n.write(out);
  EXPECT_EQ(to_hex(out), "c0003d7f911204010107");
}

TEST(TransportParameters, ReadOutcomes) {
  const auto M = ParameterError::Malformed;
  const auto I = ParameterError::IllegalValue;
  // An empty `error` means the block must read. A preferred address takes 4+2+16+2 bytes of
  // addresses and ports, one CID length byte, the CID and a 16-byte token, so 41 with an empty
  // CID; the last case declares 2a, which is 42, and its spare byte makes it Malformed rather than
  // IllegalValue. Several values sit right at a limit: min_ack_delay 25000 us equals the default
  // max_ack_delay of 25 ms and is accepted, 25001 is not.
  struct Case {
    const char* hex;
    std::optional<ParameterError> error;
  } cases[] = {
      {"0108c000000000007530", M},       // 30000 in 8 bytes
      {"010480007530 010480007530", M},  // repeated
      {"1b00 1b00", {}},                 // unknown (reserved) id twice
      {"6ab2 01 00", M},                 // GreaseQuicBit with a value
      {"6ab2 00 6ab2 00", {}},
      {"c00000009f81a176 01 03", I},
      {"c00000009f81a176 01 02", {}},
      {"c0003d7f91120401 01 00", I},
      {"c0003d7f91120401 02 0101", M},
      {"03 02 44af", I},                    // max_udp_payload_size 1199
      {"0e 01 01", I},                      // active_connection_id_limit 1
      {"0a 01 15", I},                      // ack_delay_exponent 21
      {"0b 04 80004000", I},                // max_ack_delay 16384
      {"08 08 d000000000000001", I},        // streams 2^60 + 1
      {"c0000000ff04de1b 04 800061a9", I},  // min_ack_delay 25001 > 25 ms
      {"c0000000ff04de1b 04 800061a8", {}},
      {"01 05 80007530", M},  // declared length beyond the block
      // Declared length and content must agree, never running into the next parameter.
      {"20 02 10 04", M},  // max_datagram_frame_size: one byte left over
      {"20 01 4010", M},   // cut short
      {"c0000000ff04de1b 03 800061a8", M},
      {"0d 2a 0a000001 0050 "
       "00000000000000000000000000000000 0000 "
       "00 00112233445566778899aabbccddeeff 00",
       M},
  };
  for (const auto& c : cases) {
    auto r = read_hex(c.hex);
    if (c.error) {
      // Calling error() on a result that holds a value is undefined, so a block that reads
      // unexpectedly has to end the test here.
      ASSERT_FALSE(r) << c.hex;
      EXPECT_EQ(r.error(), *c.error) << c.hex;
    } else {
      EXPECT_TRUE(r) << c.hex;
    }
  }
}

TEST(TransportParameters, ObservedAddrRoleBothWays) {
  auto r = read_hex("c00000009f81a176 01 02");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->address_discovery_role.send);
  EXPECT_TRUE(r->address_discovery_role.receive);
}

TEST(TransportParameters, SideChecks) {
  const char* token = "02 10 00112233445566778899aabbccddeeff";
  // Equality with std::unexpected holds only for a failed result carrying the same error, so one
  // line checks both.
  EXPECT_EQ(read_hex(token, Side::Server), std::unexpected(ParameterError::IllegalValue));
  EXPECT_TRUE(read_hex(token, Side::Client));
  // A preferred address with an empty CID is refused by the client; all-zero addresses by both.
  const char* empty_cid =
      "0d 29 0a000001 0050 00000000000000000000000000000000 0000 00 "
      "00112233445566778899aabbccddeeff";
  EXPECT_EQ(read_hex(empty_cid, Side::Client), std::unexpected(ParameterError::IllegalValue));
  const char* zero =
      "0d 2a 00000000 0000 00000000000000000000000000000000 0000 01 aa "
      "00112233445566778899aabbccddeeff";
  EXPECT_EQ(read_hex(zero, Side::Client), std::unexpected(ParameterError::IllegalValue));
  const char* good =
      "0d 2a 0a000001 0050 00000000000000000000000000000000 0000 01 aa "
      "00112233445566778899aabbccddeeff";
  auto p = read_hex(good, Side::Client);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->preferred_address);
  EXPECT_TRUE(p->preferred_address->address_v4);
  EXPECT_FALSE(p->preferred_address->address_v6);
}

// Some of these reach the wire changed: four paths become a highest path id of 3, since ids start
// at 0, and the 1 MiB datagram buffer is announced as 65535.
LocalTransportSettings settings() {
  LocalTransportSettings s;
  s.max_idle_timeout_ms = 30000;
  s.receive_window = 1 << 20;
  s.stream_receive_window = 1 << 16;
  s.max_concurrent_bidi_streams = 100;
  s.max_concurrent_uni_streams = 10;
  s.datagram_receive_buffer_size = 1 << 20;
  s.send_observed_address_reports = true;
  s.max_concurrent_multipath_paths = 4;
  s.max_remote_nat_traversal_addresses = 8;
  return s;
}

TEST(TransportParameters, CreatedSetRoundTripsInRandomOrder) {
  HashedConnectionIdGenerator gen(5);
  const auto cid = gen.generate_cid();
  std::set<std::vector<std::uint8_t>> encodings;
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    SeededRng rng(seed);
    auto p = TransportParameters::create(settings(), gen, cid, rng);
    // Ids of the form 31 * N + 27 are reserved for greasing, so a peer has to ignore them; 1b in
    // ReadOutcomes is 27, the case N = 0.
    EXPECT_EQ(p.grease_transport_parameter->id % 31, 27u);
    EXPECT_EQ(p.active_connection_id_limit, 5u);
    EXPECT_EQ(p.max_datagram_frame_size, 65535u);
    EXPECT_EQ(p.initial_max_path_id, 3u);
    std::vector<std::uint8_t> out;
    p.write(out);
    encodings.insert(out);
    auto back = TransportParameters::read(Side::Server, out);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->max_idle_timeout, 30000u);
    EXPECT_EQ(back->max_udp_payload_size, 1472u);
    EXPECT_EQ(back->initial_max_stream_data_uni, 1u << 16);
    EXPECT_EQ(back->initial_src_cid, cid);
    EXPECT_TRUE(back->grease_quic_bit);
    EXPECT_EQ(back->min_ack_delay, 1000u);
    EXPECT_EQ(back->address_discovery_role, (Role{true, false}));
    EXPECT_EQ(back->max_remote_nat_traversal_addresses, 8);
    EXPECT_EQ(back->initial_max_path_id, 3u);
  }
  // The set keeps distinct encodings only. At least 16 of the 20 must differ, which leaves room
  // for a few seeds that happen to agree.
  EXPECT_GT(encodings.size(), 15u);
}

// The same settings give a limit of 5 with the hashed generator above; a `cid_len()` of 0 must
// leave it at the default 2.
TEST(TransportParameters, ZeroLengthCidsKeepTheDefaultLimit) {
  struct ZeroGen final : ConnectionIdGenerator {
    ConnectionId generate_cid() override { return {}; }
    bool validate(const ConnectionId&) const override { return true; }
    std::size_t cid_len() const override { return 0; }
    std::optional<std::chrono::nanoseconds> cid_lifetime() const override { return {}; }
  } gen;
  SeededRng rng(1);
  auto p = TransportParameters::create(settings(), gen, ConnectionId(), rng);
  EXPECT_EQ(p.active_connection_id_limit, 2u);
}

TEST(TransportParameters, ZeroRttCompatibility) {
  HashedConnectionIdGenerator gen(5);
  SeededRng rng(3);
  const auto old = TransportParameters::create(settings(), gen, gen.generate_cid(), rng);
  // The new parameters come first and the remembered ones second. The order matters because the
  // check is one-sided: limits may grow but not shrink, and equal sets pass.
  EXPECT_TRUE(check_0rtt_params_compatible(old, old));
  auto raised = old;
  raised.initial_max_data += 1;
  raised.initial_max_streams_uni += 1;
  EXPECT_TRUE(check_0rtt_params_compatible(raised, old));
  auto lowered = old;
  // One below the remembered value is already enough to be refused.
  lowered.initial_max_data -= 1;
  auto err = check_0rtt_params_compatible(lowered, old);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().reason, "0-RTT accepted with incompatible transport parameters");
  auto no_datagrams = old;
  // Datagram support that disappears counts as a reduction too, from 65535 to absent.
  no_datagrams.max_datagram_frame_size.reset();
  EXPECT_FALSE(check_0rtt_params_compatible(no_datagrams, old));
}

TEST(TransportParameters, ErrorTexts) {
  EXPECT_EQ(to_transport_error(ParameterError::Malformed).to_string(),
            TransportErrorCode::TRANSPORT_PARAMETER_ERROR.description() + ": malformed");
  EXPECT_EQ(to_transport_error(ParameterError::IllegalValue).reason, "illegal value");
  EXPECT_STREQ(fmt_transport_parameter_id(TransportParameterId::Z9NatTraversal), "Z9NatTraversal");
}

}  // namespace
}  // namespace quorel_proto
