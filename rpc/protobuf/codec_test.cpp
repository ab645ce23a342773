/*
 * Pins the encoder and decoder to exact bytes and error texts, mostly through messages written as
 * hex strings. `hex` turns such a string into input for `decode` or `merge`, and `enc` turns a
 * message back into the same notation, checking the length calculation on the way. Later tests use
 * `large_status` to build replies big enough to make the encoder's buffer grow, and compare heap
 * totals to see how much memory stays held. The death test calls the oneof merge directly, since
 * that is how a number outside the cases can be handed to it.
 */
#include "rpc/protobuf/codec.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <latch>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "proto/agent.hpp"
#include "proto/controller.hpp"

namespace rpc::protobuf {
namespace {

namespace av1 = proto::agent::v1;
namespace cv1 = proto::controller::v1;

// Collects digits in pairs and skips other characters without dropping a pending high digit, so
// spacing is free: "0a 01" gives the bytes 10 and 1. Only lowercase digits count; an uppercase one
// is skipped like a space, and a lone last digit yields no byte.
std::vector<std::uint8_t> hex(std::string_view s) {
  std::vector<std::uint8_t> out;
  int hi = -1;
  for (char c : s) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// Yields the notation the expectations use: lowercase, one space between bytes, none at the ends.
// An empty message therefore compares equal to "".
std::string to_hex(const std::vector<std::uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    out += d[b[i] >> 4];
    out += d[b[i] & 15];
  }
  return out;
}

// Also compares `encoded_len` with the bytes really written, so an expectation that goes through
// here tests the length calculation as well as the encoder.
template <class M>
std::string enc(const M& m) {
  auto bytes = encode_to_vec(m);
  EXPECT_EQ(bytes.size(), encoded_len(m));
  return to_hex(bytes);
}

TEST(Codec, WritesPresenceAsTheWireFormRequires) {
  EXPECT_EQ(enc(av1::GetStatusResponse{}), "");
  EXPECT_EQ(enc(av1::LoginRequest{}), "");

  // A negative int32 is sign-extended to 64 bits before it becomes a varint, hence ten value
  // bytes. The key 40 is field 8 with wire type 0: 8 * 8 + 0 = 64.
  av1::ExitNodeEntry neg;
  neg.state = -1;
  EXPECT_EQ(enc(neg), "40 ff ff ff ff ff ff ff ff ff 01");

  av1::ControllerConnectionStatus state;
  state.status.emplace<av1::ControllerConnectionStatus::kState>(2);
  EXPECT_EQ(enc(state), "08 02");
  state.status.emplace<av1::ControllerConnectionStatus::kError>("x");
  EXPECT_EQ(enc(state), "12 01 78");
  state.status.emplace<av1::ControllerConnectionStatus::kState>(-1);
  EXPECT_EQ(enc(state), "08 ff ff ff ff ff ff ff ff ff 01");
  state.status.emplace<av1::ControllerConnectionStatus::kState>(0);
  EXPECT_EQ(enc(state), "08 00");  // a held case is written even at its default

  // A message case with no content still has to say which case is held, so it is written as its
  // key and a zero length.
  av1::PortmappingStatus pm;
  pm.state.emplace<av1::PortmappingStatus::kNotEnabled>();
  EXPECT_EQ(enc(pm), "0a 00");

  av1::NodePeerConnectionCloseReason reason;
  reason.reason.emplace<av1::NodePeerConnectionCloseReason::kVersionMismatch>();
  EXPECT_EQ(enc(reason), "32 00");

  // Fields come out in number order, not in the order assigned here. From field 16 on the key
  // takes two bytes: 80 01 is 128 = 16 * 8, the flag; 88 01 is field 17, the port, written
  // although 0 because it is optional; 92 01 is field 18 with wire type 2.
  av1::GetStatusResponse status;
  status.update_version = "";
  status.bound_udp_port = 0;
  status.portmapping.emplace();
  status.ui_notifications_disabled = true;
  EXPECT_EQ(enc(status), "42 00 80 01 01 88 01 00 92 01 00");
  // The empty case adds two bytes (0a 00) inside `portmapping`, so the length in front of it goes
  // from 00 to 02.
  status.portmapping->state.emplace<av1::PortmappingStatus::kNotEnabled>();
  EXPECT_EQ(enc(status), "42 00 80 01 01 88 01 00 92 01 02 0a 00");

  // A repeated enum is packed: one key, the byte count 3, then the values in list order, unsorted.
  av1::NodeOptions opts;
  opts.portmapping = {av1::PortmappingProtocol::kPcp, av1::PortmappingProtocol::kNatPmp,
                      av1::PortmappingProtocol::kUpnp};
  EXPECT_EQ(enc(opts), "3a 03 02 03 01");

  // `side` is implicit here, so 0 means unset and writes nothing. In the connection status below
  // it is optional, and a 0 that was set is written as 18 00.
  av1::ConnectionStats cs;
  cs.side = av1::PeerConnectionSide::kClient;
  EXPECT_EQ(enc(cs), "18 01");
  cs.side = 0;
  EXPECT_EQ(enc(cs), "");

  av1::NodePeerConnectionStatus npc;
  npc.side = 0;
  EXPECT_EQ(enc(npc), "18 00");
  npc.close_reason.emplace();
  EXPECT_EQ(enc(npc), "18 00 6a 00");
  npc.close_reason->reason.emplace<av1::NodePeerConnectionCloseReason::kIdleTimeout>();
  npc.last_local_nat_traversal_initiated_ms = 5;
  npc.stable_id = 7;
  EXPECT_EQ(enc(npc), "18 00 6a 02 0a 00 80 01 05 90 01 07");

  av1::BundleEvent ev;
  ev.event.emplace<av1::BundleEvent::kUploaded>();
  EXPECT_EQ(enc(ev), "2a 00");

  av1::UploadBundleRequest up;
  EXPECT_EQ(enc(up), "");
  up.request.emplace<av1::UploadBundleRequest::kChunk>();
  EXPECT_EQ(enc(up), "12 00");

  av1::CheckUpdateRequest check;
  check.pinned_version = "";
  EXPECT_EQ(enc(check), "0a 00");
  av1::CheckUpdateResponse check_resp;
  check_resp.pinned_version_exists = false;
  EXPECT_EQ(enc(check_resp), "20 00");

  // Elements of a repeated string have no presence of their own, so the empty one must be written
  // too or the list would come back shorter.
  av1::JoinNetworksRequest join;
  join.join_keys = {"", "a"};
  EXPECT_EQ(enc(join), "0a 00 0a 01 61");

  // A map entry is a nested message with the key as field 1 and the value as field 2, and a
  // default in either place is left out. Key "k" with a default value gives 0a 01 6b alone; the
  // empty key with `last_tx_ms` 1 gives only the value, 12 02 08 01.
  av1::NetworkStatus net;
  net.peer_activity["k"] = {};
  EXPECT_EQ(enc(net), "4a 03 0a 01 6b");
  net.peer_activity.clear();
  net.peer_activity[""].last_tx_ms = 1;
  EXPECT_EQ(enc(net), "4a 04 12 02 08 01");
  net.peer_activity.clear();
  net.status.emplace();
  EXPECT_EQ(enc(net), "1a 00");
  net.status->status.emplace<av1::NetworkHealth::kState>(3);
  EXPECT_EQ(enc(net), "1a 02 08 03");

  av1::AppliedIpv6BlackholeStatus v6;
  v6.applied = false;
  EXPECT_EQ(enc(v6), "08 00");

  av1::DomainRouteStatus route;
  route.gateway_hostname = "";
  EXPECT_EQ(enc(route), "22 00");

  av1::LoginPending pending;
  pending.verification_url_complete = "";
  EXPECT_EQ(enc(pending), "12 00");

  av1::CreateBundleRequest bundle;
  bundle.duration_seconds = 30;
  bundle.comment = "";
  bundle.include = {"logs"};
  bundle.upload = true;
  EXPECT_EQ(enc(bundle), "08 1e 1a 00 22 04 6c 6f 67 73 30 01");

  // Three types with one string in field 1 give identical bytes: the wire form carries no type
  // name, so the reader has to know which message to expect.
  av1::LoginFailed failed{"e"};
  av1::BundleUploaded uploaded{"e"};
  av1::PortmappingDisabled disabled{"e"};
  EXPECT_EQ(enc(failed), enc(uploaded));
  EXPECT_EQ(enc(failed), enc(disabled));

  cv1::AgentMessage agent;
  EXPECT_EQ(enc(agent), "");
  agent.msg.emplace<cv1::AgentMessage::kState>();
  EXPECT_EQ(enc(agent), "12 00");
  // A reference into the held case, so the change below is made inside `agent` itself.
  auto& report = std::get<cv1::AgentMessage::kState>(agent.msg);
  report.local_addresses.emplace();
  EXPECT_EQ(enc(agent), "12 02 32 00");
}

TEST(Codec, DecodesByMergeRules) {
  // Any nonzero varint reads as true. Encoding writes the plain 1 again, so the bytes need not
  // survive a round trip even where the value does.
  auto logout = decode<av1::LogoutRequest>(hex("08 02"));
  ASSERT_TRUE(logout);
  EXPECT_TRUE(logout->force);
  EXPECT_EQ(enc(*logout), "08 01");

  // Two different cases of one oneof arrive, field 1 and then field 3; the later one is kept.
  auto login = decode<av1::LoginEvent>(hex("0a 02 1a 00 1a 03 0a 01 74"));
  ASSERT_TRUE(login);
  ASSERT_EQ(login->event.index(), av1::LoginEvent::kSucceeded);
  EXPECT_EQ(std::get<av1::LoginEvent::kSucceeded>(login->event).access_token, "t");

  auto health = decode<av1::NetworkHealth>(hex("12 01 61 08 04"));
  ASSERT_TRUE(health);
  ASSERT_EQ(health->status.index(), av1::NetworkHealth::kState);
  EXPECT_EQ(std::get<av1::NetworkHealth::kState>(health->status), 4);

  // Two config updates merge; a later case of another kind replaces.
  auto merged = decode<cv1::ControllerMessage>(hex("12 05 0a 01 61 10 07 12 03 0a 01 62"));
  // The second update carries only `config_toml`, so "a" becomes "b" while `serial` keeps the 7
  // from the first.
  ASSERT_TRUE(merged);
  const auto& update = std::get<cv1::ControllerMessage::kConfigUpdate>(merged->msg);
  EXPECT_EQ(update.config_toml, "b");
  EXPECT_EQ(update.serial, 7u);
  auto replaced = decode<cv1::ControllerMessage>(hex("12 03 0a 01 61 0a 00"));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->msg.index(), cv1::ControllerMessage::kServerHello);
  // 38 is field 7 with wire type 0. It is no case of the oneof, so the decode succeeds and the
  // variant stays at index 0, its empty state.
  auto unknown = decode<cv1::ControllerMessage>(hex("38 01"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->msg.index(), 0u);

  // Unknown fields of wire types 1, 3/4 (a group) and 5 are skipped.
  auto add = decode<av1::AddNetworkRequest>(
      hex("49 01 02 03 04 05 06 07 08 4b 08 01 4c 4d 01 02 03 04 0a 01 61"));
  // The string comes last, so it is found only if each skip consumed exactly its own bytes: eight
  // after 49, everything up to 4c after 4b, and four after 4d.
  ASSERT_TRUE(add);
  EXPECT_EQ(add->config_url, "a");

  // The list arrives once packed (3a 02 02 03) and once as a single varint (38 01); both forms
  // append, giving 2, 3, 1. Field 4 appears in two wire types and disturbs neither the list nor
  // `mtu`.
  auto opts = decode<av1::NodeOptions>(hex("20 05 22 01 78 3a 02 02 03 38 01 28 09"));
  ASSERT_TRUE(opts);
  EXPECT_EQ(opts->portmapping, (std::vector<std::int32_t>{2, 3, 1}));
  EXPECT_EQ(opts->mtu, 9u);

  // Field 6 is skipped by its length without a look inside. Read as a message, its payload 00
  // would fail as field number 0.
  auto event = decode<av1::BundleEvent>(hex("0a 00 32 01 00"));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->event.index(), av1::BundleEvent::kProgress);

  auto chunk = decode<av1::BundleChunk>({});
  ASSERT_TRUE(chunk);
  EXPECT_TRUE(chunk->data.empty());

  // Presence survives a round trip: set-to-empty differs from unset.
  auto check = decode<av1::CheckUpdateRequest>(hex("0a 00"));
  ASSERT_TRUE(check);
  EXPECT_EQ(check->pinned_version, std::optional<std::string>(""));
  EXPECT_EQ(decode<av1::CheckUpdateRequest>({})->pinned_version, std::nullopt);

  // uint32 keeps the low 32 bits of a wider varint.
  auto path = decode<av1::PathStats>(hex("58 81 80 80 80 10"));
  // The five value bytes hold 1 + 16 * 2^28 = 4294967297, and the low 32 bits of that are 1.
  ASSERT_TRUE(path);
  EXPECT_EQ(path->current_mtu, 1u);

  // A map entry without key or value is the empty key with a default value.
  auto net = decode<av1::NetworkStatus>(hex("4a 00 4a 05 0a 01 6b 12 00"));
  ASSERT_TRUE(net);
  EXPECT_EQ(net->peer_activity.size(), 2u);
  EXPECT_TRUE(net->peer_activity.contains(""));
  EXPECT_TRUE(net->peer_activity.contains("k"));
}

// Opens `depth` groups of field 9 inside one another and closes them all: a depth of 2 gives "4b
// 4b 4c 4c ".
std::string groups(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "4b ";
  for (int i = 0; i < depth; ++i) s += "4c ";
  return s;
}

// One row of the fault table. Holding the message as a table pointer lets rows for different
// message types share one list; `text` is the expected error without the common prefix.
struct ErrorCase {
  const char* what;
  const MessageTable* table;
  std::string input;
  const char* text;
};

// Faults in a key carry no field context, as no field is known yet. Later faults are prefixed with
// message and field names, innermost first: a bad name two levels down reads "JoinedNetwork.name:
// JoinNetworksResponse.joined_networks: ...".
TEST(Codec, ReportsDecodingFaultsWithFieldContext) {
  const std::string prefix = "failed to decode Protobuf message: ";
  // Running out of input and crossing an enclosing length are told apart. In 12 02 0a 05 61 62 63
  // 64 65 the string's five bytes are there, but the nested message may use only two bytes, so the
  // text is "delimited length exceeded"; 0a 05 61 62 63 simply ends early and is a "buffer
  // underflow". The oversized key 80 80 80 80 10 is 16 * 2^28 = 4294967296, one above the 32-bit
  // range.
  const std::vector<ErrorCase> cases = {
      {"field number 0", &av1::AddNetworkRequest::kTable, "00", "invalid tag value: 0"},
      {"wire type 7", &av1::AddNetworkRequest::kTable, "07", "invalid wire type value: 7"},
      {"key above 32 bits", &av1::AddNetworkRequest::kTable, "80 80 80 80 10",
       "invalid key value: 4294967296"},
      {"string as varint", &av1::AddNetworkRequest::kTable, "08 01",
       "AddNetworkRequest.config_url: invalid wire type: Varint (expected LengthDelimited)"},
      {"bool as length", &av1::LogoutRequest::kTable, "0a 00",
       "LogoutRequest.force: invalid wire type: LengthDelimited (expected Varint)"},
      {"string past the input", &av1::AddNetworkRequest::kTable, "0a 05 61 62 63",
       "AddNetworkRequest.config_url: buffer underflow"},
      {"bad UTF-8", &av1::LoginRequest::kTable, "12 01 ff",
       "LoginRequest.auth_url: invalid string value: data is not UTF-8 encoded"},
      {"surrogate in UTF-8", &av1::AddNetworkRequest::kTable, "0a 03 ed a0 80",
       "AddNetworkRequest.config_url: invalid string value: data is not UTF-8 encoded"},
      {"nested bad UTF-8", &av1::JoinNetworksResponse::kTable, "12 03 12 01 ff",
       "JoinedNetwork.name: JoinNetworksResponse.joined_networks: invalid string value: data is "
       "not UTF-8 encoded"},
      {"nested field past its end", &av1::JoinNetworksResponse::kTable,
       "12 02 0a 05 61 62 63 64 65",
       "JoinNetworksResponse.joined_networks: delimited length exceeded"},
      {"eleven-byte varint", &av1::AddNetworkRequest::kTable, "ff ff ff ff ff ff ff ff ff ff ff 01",
       "invalid varint"},
      {"tenth varint byte above 1", &av1::LogoutRequest::kTable, "08 ff ff ff ff ff ff ff ff ff 02",
       "LogoutRequest.force: invalid varint"},
      {"empty varint", &av1::LogoutRequest::kTable, "08", "LogoutRequest.force: invalid varint"},
      {"stray end group", &av1::AddNetworkRequest::kTable, "4c", "unexpected end group tag"},
      {"end group of another number", &av1::AddNetworkRequest::kTable, "4b 54",
       "unexpected end group tag"},
      {"groups nested 101 deep", &av1::AddNetworkRequest::kTable, groups(101),
       "recursion limit reached"},
      {"chunk past the input", &av1::BundleChunk::kTable, "0a 05 01",
       "BundleChunk.data: buffer underflow"},
      {"oneof text", &av1::NetworkHealth::kTable, "12 01 ff",
       "NetworkHealth.status: invalid string value: data is not UTF-8 encoded"},
      {"oneof enum as length", &av1::ControllerConnectionStatus::kTable, "0a 00",
       "ControllerConnectionStatus.status: invalid wire type: LengthDelimited (expected Varint)"},
      {"chunk as varint", &av1::UploadBundleRequest::kTable, "10 00",
       "UploadBundleRequest.request: invalid wire type: Varint (expected LengthDelimited)"},
      {"payload inside a oneof", &cv1::ControllerMessage::kTable, "12 03 0a 01 ff",
       "ConfigUpdate.config_toml: ControllerMessage.msg: invalid string value: data is not UTF-8 "
       "encoded"},
      {"packed list past its end", &av1::NodeOptions::kTable, "3a 02 02 83 01",
       "NodeOptions.portmapping: delimited length exceeded"},
      {"map key not UTF-8", &av1::NetworkStatus::kTable, "4a 03 0a 01 ff",
       "NetworkStatus.peer_activity: invalid string value: data is not UTF-8 encoded"},
      {"four levels deep", &av1::GetStatusResponse::kTable, "3a 07 12 05 1a 03 12 01 ff",
       "NetworkHealth.status: NetworkStatus.status: NetworkEntry.status: "
       "GetStatusResponse.networks: invalid string value: data is not UTF-8 encoded"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, as all rows share the same assertions.
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> input = hex(c.input);
    void* msg = c.table->ops.create();
    auto r = merge(*c.table, msg, input);
    // Destroyed before the assertion: a failing `ASSERT_FALSE` returns from the test at once and
    // would leak the message.
    c.table->ops.destroy(msg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), prefix + c.text);
  }
}

// 100 nested groups are the most that pass; the fault table has 101 failing. The string after them
// shows that reading resumes right behind the last end tag.
TEST(Codec, SkipsGroupsUpToTheNestingBudget) {
  auto ok = decode<av1::AddNetworkRequest>(hex(groups(100) + " 0a 01 61"));
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->config_url, "a");
}

// The limit applies to the whole vector, including what it held before. The string has 14
// characters, so the message needs 2 + 14 = 16 bytes, while a limit of 10 leaves 10 - 3 = 7. A
// limit of 19 = 3 + 16 fits exactly and must succeed.
TEST(Codec, BoundedBufferTooSmallIsLeftUntouched) {
  av1::AddNetworkRequest req{"controller://x"};
  std::vector<std::uint8_t> out = {1, 2, 3};
  auto r = encode(req, out, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().required, 16u);
  EXPECT_EQ(r.error().remaining, 7u);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2, 3}));
  ASSERT_TRUE(encode(req, out, 19));
  EXPECT_EQ(out.size(), 19u);
}

// A status reply of PEERS peers, each with three connections and a filler of up to 299 bytes.
av1::GetStatusResponse large_status(int peers) {
  av1::GetStatusResponse big;
  big.config_path = "/var/lib/Tavrine/config.toml";
  for (int p = 0; p < peers; ++p) {
    auto& peer = big.node_peers.emplace_back();
    // The letter cycles from 'a' to 'f', so keys repeat from the seventh peer on; they are filler,
    // not identities.
    peer.public_key = std::string(64, static_cast<char>('a' + p % 6));
    auto& st = peer.status.emplace();
    st.last_tx_ms = 1000u + static_cast<unsigned>(p);
    // The second address is p % 300 characters long, so message sizes vary from peer to peer, and
    // for peer 0 it is an empty string.
    st.relay_candidate_addresses = {"203.0.113.7:4433",
                                    std::string(static_cast<std::size_t>(p % 300), 'x')};
    for (int c = 0; c < 3; ++c) {
      auto& conn = st.connections.emplace_back();
      conn.remote_addr = "198.51.100." + std::to_string(p % 250) + ":51820";
      // Distinct for each connection in the reply: peer 2, connection 1 gets 2001.
      conn.stable_id = 1000u * static_cast<unsigned>(p) + static_cast<unsigned>(c);
    }
  }
  return big;
}

// Adds the allocator's ordinary blocks and its separately mapped ones. Large buffers are often
// mapped, and the first figure alone would miss them.
std::size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// The encoder's buffer grows many times over one large reply; what it already holds must move
// with it, and a later small message must not see any of it.
TEST(Codec, LargeMessageSurvivesTheBufferGrowingUnderIt) {
  // Taken before the large encode and compared again at the end, which is how leftovers of the
  // large message would show up.
  const std::string small_before = enc(av1::AddNetworkRequest{"controller://x"});
  const av1::GetStatusResponse big = large_status(300);
  std::vector<std::uint8_t> out = {1, 2, 3};
  ASSERT_TRUE(encode(big, out));
  ASSERT_GT(out.size(), std::size_t{65536});
  EXPECT_EQ(out.size(), 3 + encoded_len(big));
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 3),
            (std::vector<std::uint8_t>{1, 2, 3}));
  // The first three bytes are the earlier content and no part of the message, so decoding starts
  // behind them.
  auto back = decode<av1::GetStatusResponse>(std::span(out).subspan(3));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_TRUE(*back == big);
  EXPECT_EQ(enc(av1::AddNetworkRequest{"controller://x"}), small_before);
}

// Each of the runtime's worker threads may encode a large status in turn (a tray's stream is
// served on whichever is free): they share one kept buffer instead of each keeping its own.
TEST(Codec, LargeRepliesOnManyThreadsKeepOneBuffer) {
  const av1::GetStatusResponse big = large_status(6000);
  std::size_t len = 0;
  {
    // Scoped so that this output is freed before the baseline is taken; whatever the encoder
    // itself keeps from this first run is already counted in `before`.
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(encode(big, out));
    len = out.size();
  }
  ASSERT_GT(len, std::size_t{1} << 20);
  const std::size_t before = heap_in_use();
  constexpr int kThreads = 8;
  std::latch parked(1);
  std::counting_semaphore<kThreads> done(0);
  std::vector<std::thread> threads;
  std::vector<int> encoded(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      {
        // The output must be gone before `done` is released, or it could still be counted in
        // `after` as held memory.
        std::vector<std::uint8_t> out;
        // Each thread writes only its own element, which needs no lock because the elements are
        // separate ints.
        encoded[static_cast<std::size_t>(t)] = encode(big, out) && out.size() == len;
      }
      done.release();
      parked.wait();  // alive, so that a buffer of its own would still be held
    });
    done.acquire();  // one after the other, as a stream's ticks come
  }
  const std::size_t after = heap_in_use();
  // The sizes are unsigned, so a heap that shrank must be caught here; the subtraction would
  // otherwise wrap to a huge value.
  const std::size_t held = after > before ? after - before : 0;
  // Has to come before the joins: the threads are blocked on this latch, and joining them first
  // would never return.
  parked.count_down();
  for (auto& t : threads) t.join();
  EXPECT_EQ(encoded, std::vector<int>(kThreads, 1));
  // One buffer beside some small ones; before, every thread kept one at least as large as the
  // reply.
  EXPECT_LT(held, 2 * len) << "len " << len;
}

TEST(Codec, VisitsEveryStringWhereverItIsHeld) {
  av1::GetStatusResponse m;
  m.config_path = "config";     // implicit
  m.update_version = "update";  // optional
  // Only the second element is filled, so the visit has to go past an element with nothing in it.
  m.super_peers.resize(2);
  m.super_peers[1].url = "peer";                                         // in a repeated message
  m.super_peers[1].stats.emplace().relay_public_addresses = {"a", "b"};  // repeated string
  m.networks.resize(1);
  m.networks[0].status.emplace().name = "net";  // optional, two messages down
  m.login_status.emplace().state.emplace<av1::LoginStatus::kFailed>().message = "why";  // oneof
  std::vector<std::string> seen;
  for_each_string(m, [&](std::string& s) {
    // Strings left at their empty default may be visited too; they are ignored so that `seen`
    // lists just the values set above.
    if (s.empty()) return;
    seen.push_back(s);
    // Writes through the reference, so the checks below can tell that the message's own strings
    // were visited and not copies.
    s += "!";
  });
  // Sorting keeps the test independent of the order in which fields are visited.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "config", "net", "peer", "update", "why"}));
  EXPECT_EQ(m.config_path, "config!");
  EXPECT_EQ(*m.update_version, "update!");
  EXPECT_EQ(m.super_peers[1].stats->relay_public_addresses[1], "b!");
  EXPECT_EQ(*m.networks[0].status->name, "net!");
  EXPECT_EQ(std::get<av1::LoginStatus::kFailed>(m.login_status->state).message, "why!");
}

// `EXPECT_DEATH` runs its statement in a child process, so `ev` is still untouched here when the
// valid merge at the end uses it.
TEST(CodecDeathTest, OneofMergeWithANumberOutsideItsCasesIsABrokenInvariant) {
  av1::LoginEvent ev;
  EXPECT_DEATH((void)merge_oneof_field(av1::LoginEvent::kTable, &ev, "event", 9,
                                       WireType::LengthDelimited, {}),
               "internal error: entered unreachable code: invalid Event tag: 9");
  av1::NodePeerConnectionCloseReason reason;
  EXPECT_DEATH((void)merge_oneof_field(av1::NodePeerConnectionCloseReason::kTable, &reason,
                                       "reason", 7, WireType::LengthDelimited, {}),
               "invalid Reason tag: 7");
  // A valid number goes through the ordinary case merge.
  auto bytes = hex("03 0a 01 61");
  // The number and wire type are passed as arguments, so the bytes start after the key: length 3,
  // then the payload 0a 01 61.
  ASSERT_TRUE(merge_oneof_field(av1::LoginEvent::kTable, &ev, "event", 2, WireType::LengthDelimited,
                                bytes));
  EXPECT_EQ(std::get<av1::LoginEvent::kFailed>(ev.event).message, "a");
}

}  // namespace
}  // namespace rpc::protobuf
