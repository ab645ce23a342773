// Our packets as an independent decoder (tshark) reads them: two endpoints in this process talk
// over 127.0.0.1 (in a namespace of the test's own) on a fixed port while dumpcap captures the
// loopback device; with the TLS secrets the client logged, every packet space must decode and
// decrypt, and nothing may be malformed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorel/endpoint.hpp"
#include "quorel/socket.hpp"
#include "quorel/streams.hpp"
#include "quorel/testing.hpp"
#include "quorel/testing_netns.hpp"
#include "quorel/testing_process.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace quorel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kDumpcap = "/usr/bin/dumpcap";
const std::string kTshark = "/usr/bin/tshark";
constexpr std::uint16_t kPort = 47311;

using testing::Child;

// A network namespace of the test's own that this thread (and the children it starts) lives in
// while the object exists. Its loopback device sends segmentation-offload batches as separate
// packets, so that the capture shows each datagram as the peer receives it, not the batch.
struct PrivateNet {
  testing::TestNetns net;
  std::optional<testing::InNetns> inside;
  bool entered = false;
  explicit PrivateNet(const std::string& log) : net(log) {
    const std::string name = "qts" + testing::process_tag();
    if (!net.add(name, true).empty() ||
        !net.step({testing::kIp, "-n", name, "link", "set", "lo", "gso_max_segs", "1"}).empty())
      return;
    entered = inside.emplace(name).entered();
  }
};

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("quorel-tshark-" + std::to_string(::getpid()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

runtime::Task<void> echo(Connection server) {
  co_await testing::echo_first_stream(server);
  (void)co_await server.closed();
}

// One connection over 127.0.0.1:kPort with a 200 kB echo and a close; the client's TLS secrets
// go to `key_log`. An empty string on success, else the step that failed.
std::string exchange(const fs::path& key_log) {
  runtime::Runtime rt = runtime::Runtime::current_thread();
  auto binding = std::make_shared<DefaultRuntime>(rt.handle());
  // Set-up runs entered into the runtime; block_on must not.
  std::unique_ptr<runtime::detail::CurrentGuard> guard(
      new runtime::detail::CurrentGuard(rt.handle().enter()));
  auto client_key = testing::make_ed25519();
  auto server_key = testing::make_ed25519();
  // An ALPN of our own, so that the decoder does not read the stream bytes as HTTP/3.
  auto server_tls = testing::tls_settings(server_key);
  server_tls.alpn = {"tavrine-test"};
  auto client_tls = testing::tls_settings(client_key);
  client_tls.alpn = {"tavrine-test"};
  auto keys = std::make_shared<std::ofstream>(key_log);
  client_tls.test_key_log = [keys](const std::string& line) { *keys << line << "\n" << std::flush; };

  auto cfd = bind_udp_socket({quorel_udp::Ipv4Addr{{127, 0, 0, 1}}, 0});
  auto sfd = bind_udp_socket({quorel_udp::Ipv4Addr{{127, 0, 0, 1}}, kPort});
  if (!cfd || !sfd) return "bind: port " + std::to_string(kPort) + " busy?";
  auto cs = binding->wrap_udp_socket(*cfd);
  auto ss = binding->wrap_udp_socket(*sfd);
  if (!cs || !ss) return "wrap";
  auto sc = quorel_proto::crypto::QuicServerConfig::try_from(std::move(server_tls));
  auto cc = quorel_proto::crypto::QuicClientConfig::try_from(std::move(client_tls));
  if (!sc || !cc) return "tls config";
  auto server_config =
      std::make_shared<quorel_proto::ServerConfig>(quorel_proto::ServerConfig::with_crypto(*sc));
  auto client = Endpoint::create(testing::endpoint_config(1), nullptr, std::move(*cs), binding);
  auto server = Endpoint::create(testing::endpoint_config(2), server_config, std::move(*ss), binding);
  if (!client || !server) return "endpoint";
  const auto server_addr = quorel_udp::SocketAddr{quorel_udp::Ipv4Addr{{127, 0, 0, 1}}, kPort};
  guard.reset();
  return rt.block_on([](Endpoint& client, Endpoint& server, quorel_proto::ClientConfig config,
                        quorel_proto::SocketAddr at) -> runtime::Task<std::string> {
    auto connecting = client.connect_with(std::move(config), at, "server.test");
    if (!connecting) co_return "connect";
    auto incoming = co_await server.accept();
    if (!incoming) co_return "accept";
    auto accepting = std::move(*incoming).accept();
    if (!accepting) co_return "accepting";
    auto sconn = co_await *accepting;
    auto conn = co_await *connecting;
    if (!sconn || !conn) co_return "handshake";
    runtime::spawn(echo(*sconn));
    auto opened = co_await conn->open_bi();
    if (!opened) co_return "open_bi";
    auto& [send, recv] = *opened;
    std::vector<std::uint8_t> data(200'000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    auto writer = runtime::spawn([](SendStream& send, const std::vector<std::uint8_t>& data)
                                     -> runtime::Task<bool> {
      std::size_t off = 0;
      while (off < data.size()) {
        auto w = co_await send.write(std::span<const std::uint8_t>(data).subspan(off));
        if (!w) co_return false;
        off += *w;
      }
      co_return send.finish().has_value();
    }(send, data));
    std::vector<std::uint8_t> back;
    for (;;) {
      auto c = co_await runtime::timeout(10s, recv.read_chunk(1 << 20));
      if (!c || !*c) co_return "read";
      if (!**c) break;
      auto b = (**c)->bytes.span();
      back.insert(back.end(), b.begin(), b.end());
    }
    auto wrote = co_await writer;
    if (!wrote || !*wrote || back != data) co_return "echo";
    conn->close(VarInt::from_u32(0), {});
    client.close(VarInt::from_u32(0), {});
    auto client_idle = co_await runtime::timeout(5s, client.wait_idle());
    if (!client_idle) co_return "client idle";
    server.close(VarInt::from_u32(0), {});
    auto server_idle = co_await runtime::timeout(5s, server.wait_idle());
    if (!server_idle) co_return "server idle";
    co_return "";
  }(*client, *server, [&] {
    auto c = quorel_proto::ClientConfig::create(*cc);
    return c;
  }(), server_addr));
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, sep)) out.push_back(item);
  return out;
}

TEST(TsharkInterop, CapturedPacketsDecodeInEverySpace) {
  if (!fs::exists(kDumpcap) || !fs::exists(kTshark)) GTEST_FAIL() << "tshark is needed (scripts/setup)";
  if (::geteuid() != 0) GTEST_FAIL() << "needs root to capture on the loopback device";
  TempDir dir;
  PrivateNet net((dir.path / "ip.log").string());
  ASSERT_TRUE(net.entered) << "could not make the test's network namespace";
  const auto cap = dir.path / "cap.pcapng";
  const auto keys = dir.path / "keys.log";
  Child dumpcap = Child::start({kDumpcap, "-q", "-i", "lo", "-f", "udp port " + std::to_string(kPort),
                                "-w", cap.string()},
                               (dir.path / "dumpcap.log").string());
  // dumpcap says "Capturing on" once the device is open.
  for (int i = 0; i < 250 && dumpcap.output().find("Capturing on") == std::string::npos; ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_NE(dumpcap.output().find("Capturing on"), std::string::npos) << dumpcap.output();
  std::this_thread::sleep_for(200ms);
  const std::string failed = exchange(keys);
  std::this_thread::sleep_for(300ms);
  ::kill(dumpcap.pid(), SIGINT);
  EXPECT_EQ(dumpcap.wait(10s), 0) << dumpcap.output();
  ASSERT_EQ(failed, "");

  // One line per captured datagram; coalesced packets give comma-separated values.
  Child tshark = Child::start(
      {kTshark, "-r", cap.string(), "-n", "-o", "tls.keylog_file:" + keys.string(), "-d",
       "udp.port==" + std::to_string(kPort) + ",quic", "-Y", "quic", "-T", "fields", "-E",
       "separator=|", "-e", "frame.number", "-e", "quic.long.packet_type", "-e", "quic.header_form",
       "-e", "quic.frame_type", "-e", "_ws.malformed", "-e", "_ws.expert.severity", "-e",
       "quic.decryption_failed", "-e", "_ws.expert.message"},
      (dir.path / "tshark.log").string());
  ASSERT_EQ(tshark.wait(60s), 0) << tshark.output();
  const std::string out = tshark.output();
  std::set<std::string> long_types, frame_types;
  std::size_t packets = 0, short_headers = 0;
  std::vector<std::string> bad;
  for (const auto& line : split(out, '\n')) {
    auto f = split(line + "|", '|');
    if (f.size() < 8) continue;
    ++packets;
    for (const auto& t : split(f[1], ',')) long_types.insert(t);
    for (const auto& h : split(f[2], ',')) short_headers += h == "0";
    for (const auto& t : split(f[3], ',')) frame_types.insert(t);
    // 0x00800000 is the error severity.
    bool error = !f[4].empty() || !f[6].empty();
    for (const auto& s : split(f[5], ',')) error = error || s == "8388608" || s == "0x00800000";
    if (error) bad.push_back(line);
  }
  ASSERT_GT(packets, 20u) << out.substr(0, 4000);
  EXPECT_TRUE(long_types.count("0")) << "no Initial packet decoded\n" << out.substr(0, 4000);
  EXPECT_TRUE(long_types.count("2")) << "no Handshake packet decoded\n" << out.substr(0, 4000);
  EXPECT_GT(short_headers, 10u) << "no 1-RTT packets\n" << out.substr(0, 4000);
  // Frame types are only readable once a packet is decrypted: CRYPTO (6) from the long-header
  // spaces, STREAM (8..15) and ACK (2, or 3 with ECN counts) from 1-RTT.
  EXPECT_TRUE(frame_types.count("6")) << out.substr(0, 4000);
  EXPECT_TRUE(frame_types.count("2") || frame_types.count("3")) << out.substr(0, 4000);
  bool stream = false;
  for (int t = 8; t <= 15; ++t) stream = stream || frame_types.count(std::to_string(t));
  EXPECT_TRUE(stream) << out.substr(0, 4000);
  std::string bad_lines;
  for (std::size_t i = 0; i < bad.size() && i < 20; ++i) bad_lines += bad[i] + "\n";
  EXPECT_TRUE(bad.empty()) << bad.size() << " packets flagged:\n" << bad_lines;
}

}  // namespace
}  // namespace quorel
