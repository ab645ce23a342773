// Initial keys and protected Initial packets checked against an independent reference
// (initial_oracle.py, python3-cryptography only), for both key schedules and every supported
// version. Fixed anchors from the published test vectors pin the reference itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "quorel-proto/crypto/keys.hpp"
#include "quorel-proto/test_util.hpp"

extern char** environ;

namespace quorel_proto::crypto {
namespace {

namespace fs = std::filesystem;
using testing::from_hex;
using testing::to_hex;

// Runs the reference over the request lines; one answer line per request.
std::vector<std::string> ask_oracle(const std::vector<std::string>& requests) {
  const fs::path dir = fs::temp_directory_path();
  const std::string stem = "quorel-initial-oracle." + std::to_string(getpid());
  const fs::path in_path = dir / (stem + ".in"), out_path = dir / (stem + ".out");
  {
    std::ofstream in(in_path);
    for (const auto& r : requests) in << r << "\n";
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string script = std::string(TAVRINE_TEST_DATA_DIR) + "/crypto/initial_oracle.py";
  char* argv[] = {const_cast<char*>(TAVRINE_PYTHON3), const_cast<char*>(script.c_str()), nullptr};
  pid_t pid = 0;
  int status = -1;
  const int rc = posix_spawn(&pid, TAVRINE_PYTHON3, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc == 0) waitpid(pid, &status, 0);
  std::vector<std::string> lines;
  std::ifstream out(out_path);
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  fs::remove(in_path);
  fs::remove(out_path);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reference failed";
  EXPECT_EQ(lines.size(), requests.size());
  lines.resize(requests.size());
  return lines;
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream s(line);
  std::vector<std::string> out;
  for (std::string w; s >> w;) out.push_back(w);
  return out;
}

const char* schedule_name(KeySchedule s) {
  return s == KeySchedule::V1 ? "v1" : "draft";
}

// Seals and masks the way a sender does: payload first, then header protection over it.
std::vector<std::uint8_t> protect(const Keys& keys, const std::vector<std::uint8_t>& header,
                                  std::size_t pn_offset, std::uint64_t pn,
                                  const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> pkt = header;
  pkt.insert(pkt.end(), payload.begin(), payload.end());
  pkt.resize(pkt.size() + keys.packet.local->tag_len());
  keys.packet.local->encrypt(0, pn, pkt, header.size());
  keys.header.local->encrypt(pn_offset, pkt);
  return pkt;
}

const ConnectionId kDcid = ConnectionId(from_hex("8394c8f03e515708"));

std::string hex_or_dash(const std::string& h) {
  return h.empty() ? "-" : h;
}

std::string fmt_request(KeySchedule schedule, const std::string& dcid, Side side,
                        std::size_t pn_offset, std::uint64_t pn,
                        const std::vector<std::uint8_t>& header,
                        const std::vector<std::uint8_t>& payload) {
  return std::string("protect ") + schedule_name(schedule) + " " + hex_or_dash(dcid) + " " +
         (side == Side::Client ? "client " : "server ") + std::to_string(pn_offset) + " " +
         std::to_string(pn) + " " + to_hex(header) + " " + to_hex(payload);
}

// The CRYPTO frame of the client's first flight in the published version-1 example (a 241-byte
// ClientHello for example.com), padded with PADDING to 1162 bytes.
std::vector<std::uint8_t> example_client_payload() {
  auto p = from_hex(
      "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e868"
      "04fe3a47f06a2b69484c00000413011302010000c000000010000e00000b6578"
      "616d706c652e636f6dff01000100000a00080006001d00170018001000070005"
      "04616c706e000500050100000000003300260024001d00209370b2c9caa47fba"
      "baf4559fedba753de171fa71f50f1ce15d43e994ec74d748002b000302030400"
      "0d0010000e0403050306030203080408050806002d00020101001c0002400100"
      "3900320408ffffffffffffffff05048000ffff07048000ffff08011001048000"
      "75300901100f088394c8f03e51570806048000ffff");
  p.resize(1162);
  return p;
}

TEST(InitialOracle, ClientInitialOfTheExampleByteForByte) {
  const auto header = from_hex("c300000001088394c8f03e5157080000449e00000002");
  const auto payload = example_client_payload();
  auto pkt = protect(initial_keys(KeySchedule::V1, kDcid, Side::Client), header, 18, 2, payload);
  ASSERT_EQ(pkt.size(), 1200u);
  const std::string ours = to_hex(pkt);

  // Anchors from the published packet: the protected header, the first ciphertext bytes and the
  // tag, which authenticates the whole ClientHello.
  EXPECT_EQ(ours.substr(0, 44), "c000000001088394c8f03e5157080000449e7b9aec34");
  EXPECT_EQ(ours.substr(44, 32), "d1b1c98dd7689fb8ec11d242b123dc9b");
  EXPECT_EQ(ours.substr(ours.size() - 32), "e221af44860018ab0856972e194cd934");

  auto answer = ask_oracle(
      {"protect v1 8394c8f03e515708 client 18 2 " + to_hex(header) + " " + to_hex(payload)});
  EXPECT_EQ(ours, answer[0]);

  // And the server takes it back to the same header and payload.
  auto server = initial_keys(KeySchedule::V1, kDcid, Side::Server);
  server.header.remote->decrypt(18, pkt);
  EXPECT_EQ(to_hex({pkt.begin(), pkt.begin() + 22}), to_hex(header));
  std::vector<std::uint8_t> body(pkt.begin() + 22, pkt.end());
  ASSERT_TRUE(server.packet.remote->decrypt(0, 2, std::span(pkt).first(22), body));
  EXPECT_EQ(body, payload);
}

TEST(InitialOracle, SecretsAndKeysOfBothSchedules) {
  struct Case {
    KeySchedule schedule;
    std::string dcid;
  } cases[] = {
      {KeySchedule::V1, "8394c8f03e515708"},
      {KeySchedule::Draft, "8394c8f03e515708"},
      {KeySchedule::V1, ""},
      {KeySchedule::Draft, "00"},
      {KeySchedule::Draft, "0102030405060708090a0b0c0d0e0f1011121314"},
  };
  std::vector<std::string> requests;
  for (const auto& c : cases)
    requests.push_back(std::string("keys ") + schedule_name(c.schedule) + " " +
                       hex_or_dash(c.dcid));
  auto answers = ask_oracle(requests);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(std::string(schedule_name(c.schedule)) + " dcid " + c.dcid);
    auto want = words(answers[i]);
    ASSERT_EQ(want.size(), 8u);
    auto [client, server] = initial_secrets(c.schedule, ConnectionId(from_hex(c.dcid)));
    const std::array<std::uint8_t, 32>* secrets[] = {&client, &server};
    for (int side = 0; side < 2; ++side) {
      const auto& s = *secrets[side];
      std::vector<std::uint8_t> key(16), iv(12), hp(16);
      hkdf_expand_label(CipherSuite::Aes128Gcm, s, "quic key", key);
      hkdf_expand_label(CipherSuite::Aes128Gcm, s, "quic iv", iv);
      hkdf_expand_label(CipherSuite::Aes128Gcm, s, "quic hp", hp);
      EXPECT_EQ(to_hex({s.begin(), s.end()}), want[4 * side]);
      EXPECT_EQ(to_hex(key), want[4 * side + 1]);
      EXPECT_EQ(to_hex(iv), want[4 * side + 2]);
      EXPECT_EQ(to_hex(hp), want[4 * side + 3]);
    }
  }
  // The draft schedule's published keys for the example connection ID pin the reference's salt.
  auto draft = words(answers[1]);
  ASSERT_EQ(draft.size(), 8u);
  EXPECT_EQ(draft[1], "175257a31eb09dea9366d8bb79ad80ba");
  EXPECT_EQ(draft[2], "6b26114b9cba2b63a9e8dd4f");
  EXPECT_EQ(draft[3], "9ddd12c994c0698b89374a9c077a3077");
  EXPECT_EQ(draft[5], "149d0b1662ab871fbe63c49b5e655a5d");
  EXPECT_EQ(draft[6], "bab2b12a4c76016ace47856d");
  EXPECT_EQ(draft[7], "c0c499a65a60024a18a250974ea01dfa");
}

// Every supported version protects its Initials with the keys of its schedule: the drafts up to
// 0xff000020 with the draft salt, the later drafts and version 1 with the version-1 salt. Both
// directions, each with the header of its own version.
TEST(InitialOracle, EveryVersionSealsWithItsScheduleKeys) {
  const std::uint32_t versions[] = {0x00000001, 0xff00001d, 0xff00001e, 0xff00001f,
                                    0xff000020, 0xff000021, 0xff000022};
  const std::string dcid = "c0ffee0123456789";
  std::vector<std::string> requests;
  std::vector<std::string> ours;
  for (auto v : versions) {
    auto schedule = key_schedule_for(v);
    ASSERT_TRUE(schedule) << std::hex << v;
    EXPECT_EQ(*schedule, v >= 0xff00001d && v <= 0xff000020 ? KeySchedule::Draft : KeySchedule::V1);
    for (Side side : {Side::Client, Side::Server}) {
      // Long header, Initial, 2-byte packet number; no token; length covers pn + payload + tag.
      std::vector<std::uint8_t> header = {0xc1,
                                          static_cast<std::uint8_t>(v >> 24),
                                          static_cast<std::uint8_t>(v >> 16),
                                          static_cast<std::uint8_t>(v >> 8),
                                          static_cast<std::uint8_t>(v),
                                          8};
      auto cid = from_hex(dcid);
      header.insert(header.end(), cid.begin(), cid.end());
      header.insert(header.end(), {0, 0, 0x40, 2 + 60 + 16, 0x01, 0x07});
      std::vector<std::uint8_t> payload(60);
      for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<std::uint8_t>(i * 7 + v);
      const std::size_t pn_offset = header.size() - 2;
      auto pkt = protect(initial_keys(*schedule, ConnectionId(cid), side), header, pn_offset, 0x107,
                         payload);
      ours.push_back(to_hex(pkt));
      requests.push_back(fmt_request(*schedule, dcid, side, pn_offset, 0x107, header, payload));
    }
  }
  auto answers = ask_oracle(requests);
  for (std::size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i], answers[i])
        << "version " << std::hex << versions[i / 2] << (i % 2 ? " server" : " client");
  }
}

}  // namespace
}  // namespace quorel_proto::crypto
