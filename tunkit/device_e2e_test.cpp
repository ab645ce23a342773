// Devices on the real TUN driver, each test in a network namespace of its own: packets both
// ways with ping as the peer, naming, interface settings as `ip` shows them, disabling under a
// blocked wait, and the TAP backend. Needs root.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/ip_helper.hpp"
#include "platform/testing.hpp"
#include "tunkit/builder.hpp"

namespace tunkit {
namespace {

using namespace std::chrono_literals;
using platform::windows::InterruptEvent;

std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n & 1) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Turns an ICMP echo request into its reply in place; false for any other packet.
bool echo_reply(std::uint8_t* pkt, std::size_t len) {
  if (len < 28 || (pkt[0] >> 4) != 4 || pkt[9] != 1) return false;
  const std::size_t ihl = (pkt[0] & 0xF) * 4;
  if (len < ihl + 8 || pkt[ihl] != 8) return false;
  std::uint8_t tmp[4];
  std::memcpy(tmp, pkt + 12, 4);
  std::memcpy(pkt + 12, pkt + 16, 4);
  std::memcpy(pkt + 16, tmp, 4);
  pkt[ihl] = 0;  // echo reply
  pkt[ihl + 2] = pkt[ihl + 3] = 0;
  const std::uint16_t c = checksum(pkt + ihl, len - ihl);
  pkt[ihl + 2] = static_cast<std::uint8_t>(c >> 8);
  pkt[ihl + 3] = static_cast<std::uint8_t>(c);
  return true;
}

// Answers echo requests on `device` until `stop` is triggered.
class EchoResponder {
 public:
  explicit EchoResponder(std::shared_ptr<Device> device)
      : device_(std::move(device)), stop_(InterruptEvent::create().value()) {
    thread_ = std::thread([this] { run(); });
  }
  ~EchoResponder() {
    (void)stop_->trigger();
    thread_.join();
  }
  int answered() const { return answered_.load(); }

 private:
  void run() {
    std::vector<std::uint8_t> buf(2048);
    for (;;) {
      auto n = device_->try_recv(buf);
      if (n) {
        if (echo_reply(buf.data(), *n) && device_->try_send(std::span(buf.data(), *n))) answered_++;
        continue;
      }
      if (!n.error().is_would_block()) return;
      if (!device_->wait_readable(*stop_, std::nullopt)) return;
    }
  }
  std::shared_ptr<Device> device_;
  std::shared_ptr<InterruptEvent> stop_;
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// The IPv4 ones of a device's addresses (an enabled link also has an IPv6 link-local one).
std::vector<base::IpAddr> ipv4_of(const std::vector<base::IpAddr>& all) {
  std::vector<base::IpAddr> out;
  for (const auto& a : all)
    if (a.is_v4()) out.push_back(a);
  return out;
}

class TunDevice : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ns_.error(), ""); }

  nlohmann::json link(const std::string& name) {
    auto j = ns_.ip_json({"link", "show", "dev", name});
    return j.is_array() && !j.empty() ? j[0] : nlohmann::json();
  }
  static bool has_flag(const nlohmann::json& link, const std::string& flag) {
    for (const auto& f : link["flags"])
      if (f == flag) return true;
    return false;
  }

  ::platform::testing::NetnsScope ns_{"tun"};
};

TEST_F(TunDevice, EchoResponderAnswersPing) {
  auto device =
      DeviceBuilder().name("tvtest").mtu(1400).ipv4("10.77.0.1", "24").enabled(true).build();
  ASSERT_TRUE(device) << device.error().to_string();
  EXPECT_EQ((*device)->name().value(), "tvtest");
  EchoResponder echo(*device);
  auto [rc, out] = ns_.exec({"/usr/bin/ping", "-n", "-q", "-c", "20", "-i", "0.01", "-W", "5", "-s",
                             "1000", "10.77.0.2"});
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find(" 0% packet loss"), std::string::npos) << out;
  EXPECT_GE(echo.answered(), 20);
}

// A single write goes out of its thread's buffer, which grows for a packet larger than any
// before: every datagram arrives whole, the ones smaller than an earlier one too.
TEST_F(TunDevice, SingleWritesOfEverySizeArriveWhole) {
  auto device =
      DeviceBuilder().name("tvsizes").mtu(1400).ipv4("10.77.0.1", "24").enabled(true).build();
  ASSERT_TRUE(device) << device.error().to_string();
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(4999);
  ::inet_pton(AF_INET, "10.77.0.1", &at.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
  std::vector<std::uint8_t> got(65536);
  for (const std::size_t payload : {32u, 1300u, 2100u, 40000u, 500u, 3000u}) {
    SCOPED_TRACE(payload);
    const std::size_t total = 28 + payload;
    std::vector<std::uint8_t> packet(total);
    packet[0] = 0x45;
    packet[2] = static_cast<std::uint8_t>(total >> 8);
    packet[3] = static_cast<std::uint8_t>(total);
    packet[8] = 64;
    packet[9] = 17;
    const std::uint8_t from[] = {10, 77, 0, 2}, to[] = {10, 77, 0, 1};
    std::copy(std::begin(from), std::end(from), packet.begin() + 12);
    std::copy(std::begin(to), std::end(to), packet.begin() + 16);
    const std::uint16_t sum = checksum(packet.data(), 20);
    packet[10] = static_cast<std::uint8_t>(sum >> 8);
    packet[11] = static_cast<std::uint8_t>(sum);
    packet[20] = 0x9c;  // source port 40000
    packet[21] = 0x40;
    packet[22] = 4999 >> 8;
    packet[23] = 4999 & 0xff;
    packet[24] = static_cast<std::uint8_t>((8 + payload) >> 8);
    packet[25] = static_cast<std::uint8_t>(8 + payload);
    for (std::size_t i = 0; i < payload; ++i)
      packet[28 + i] = static_cast<std::uint8_t>(i * 7 + payload);
    ASSERT_TRUE((*device)->try_send(packet));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "nothing arrived";
    const ssize_t n = ::recv(fd, got.data(), got.size(), 0);
    ASSERT_EQ(n, static_cast<ssize_t>(payload));
    EXPECT_TRUE(std::equal(packet.begin() + 28, packet.end(), got.begin()));
  }
  ::close(fd);
}

// Carries every packet read from `from` to `to` in batches until it goes.
class Relay {
 public:
  Relay(std::shared_ptr<Device> from, std::shared_ptr<Device> to, std::size_t mtu)
      : from_(std::move(from)),
        to_(std::move(to)),
        mtu_(mtu),
        stop_(InterruptEvent::create().value()) {
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    (void)stop_->trigger();
    thread_.join();
  }

 private:
  void run() {
    std::vector<std::vector<std::uint8_t>> bufs(64, std::vector<std::uint8_t>(mtu_));
    std::vector<std::span<const std::uint8_t>> batch;
    for (;;) {
      batch.clear();
      while (batch.size() < bufs.size()) {
        auto n = from_->try_recv(bufs[batch.size()]);
        if (n) {
          batch.emplace_back(bufs[batch.size()].data(), *n);
          continue;
        }
        // A read longer than the MTU (an unsplit super-packet) fails the stream's check.
        if (n.error().kind() == ErrorKind::InvalidInput) continue;
        if (!n.error().is_would_block()) return;
        break;
      }
      for (std::span<const std::span<const std::uint8_t>> rest = batch; !rest.empty();) {
        auto sent = to_->try_send_batch(rest);
        rest = rest.subspan(sent ? *sent : 1);
      }
      if (batch.empty() && !from_->wait_readable(*stop_, std::nullopt)) return;
    }
  }
  std::shared_ptr<Device> from_, to_;
  std::size_t mtu_;
  std::shared_ptr<InterruptEvent> stop_;
  std::thread thread_;
};

// Bytes per packet a device counted in one direction ("rx" or "tx"): a GSO packet counts once.
double bytes_per_packet(const ::platform::testing::NetnsScope& ns, const std::string& dev,
                        const char* dir) {
  auto j = ns.ip_json({"-s", "link", "show", "dev", dev});
  if (!j.is_array() || j.empty() || !j[0].contains("stats64")) return 0;
  const auto& d = j[0]["stats64"][dir];
  const double packets = d.value("packets", 0.0);
  return packets > 0 ? d.value("bytes", 0.0) / packets : 0;
}

// A TCP stream between two namespaces whose only link is a relay between their TUN devices: the
// sender's stack hands the device 64 KiB sends (more bytes than the MTU per packet the device
// sent), the relay reads them as MTU-sized segments, and its batched writes reach the receiving
// stack as super-packets again (more bytes than the MTU per packet the device received). The
// stream arrives whole and in order only if every split and coalesced header and checksum is
// right.
TEST(TunOffloads, ATcpStreamCrossesTwoDevicesAsSuperPackets) {
  constexpr std::size_t kMtu = 1400;
  ::platform::testing::NetnsScope a("tsoa");
  ASSERT_EQ(a.error(), "");
  auto da = DeviceBuilder().name("tvtsoa").mtu(kMtu).ipv4("10.79.0.1", "24").enabled(true).build();
  ASSERT_TRUE(da) << da.error().to_string();
  ::platform::testing::NetnsScope b("tsob");
  ASSERT_EQ(b.error(), "");
  auto db = DeviceBuilder().name("tvtsob").mtu(kMtu).ipv4("10.79.0.2", "24").enabled(true).build();
  ASSERT_TRUE(db) << db.error().to_string();
  std::optional<Relay> ab, ba;
  ab.emplace(*da, *db, kMtu);
  ba.emplace(*db, *da, kMtu);

  constexpr std::size_t kBytes = 16 << 20;
  auto pattern = [](std::size_t i) { return static_cast<std::uint8_t>(i * 131 + (i >> 12)); };
  auto address = [](const char* ip) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(5301);
    ::inet_pton(AF_INET, ip, &addr.sin_addr);
    return addr;
  };
  std::atomic<std::size_t> received{0};
  std::atomic<bool> intact{true};
  std::atomic<int> listening{0};
  std::thread server([&] {
    quorel::testing::InNetns inside(b.name());
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = address("10.79.0.2");
    if (!inside.entered() ||
        ::bind(l, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(l, 1) != 0) {
      listening = -1;
      ::close(l);
      return;
    }
    listening = 1;
    pollfd pfd{l, POLLIN, 0};
    if (::poll(&pfd, 1, 30000) != 1) {
      ::close(l);
      return;
    }
    int c = ::accept(l, nullptr, nullptr);
    ::close(l);
    std::vector<std::uint8_t> buf(1 << 16);
    pollfd cfd{c, POLLIN, 0};
    while (received < kBytes && ::poll(&cfd, 1, 30000) == 1) {
      const ssize_t n = ::read(c, buf.data(), buf.size());
      if (n <= 0) break;
      const std::size_t at = received;
      for (ssize_t i = 0; i < n; ++i)
        if (buf[i] != pattern(at + i)) intact = false;
      received += static_cast<std::size_t>(n);
    }
    ::close(c);
  });
  for (int i = 0; i < 300 && listening == 0; ++i) std::this_thread::sleep_for(10ms);
  std::string client_error;
  std::thread client([&] {
    quorel::testing::InNetns inside(a.name());
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{30, 0};
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const sockaddr_in addr = address("10.79.0.2");
    if (!inside.entered() ||
        ::connect(c, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      client_error = "connect: " + std::string(std::strerror(errno));
      ::close(c);
      return;
    }
    std::vector<std::uint8_t> chunk(1 << 16);
    for (std::size_t sent = 0; sent < kBytes;) {
      const std::size_t n = std::min(chunk.size(), kBytes - sent);
      for (std::size_t i = 0; i < n; ++i) chunk[i] = pattern(sent + i);
      const ssize_t w = ::write(c, chunk.data(), n);
      if (w <= 0) {
        client_error = "write: " + std::string(std::strerror(errno));
        break;
      }
      sent += static_cast<std::size_t>(w);
    }
    ::close(c);
  });
  client.join();
  server.join();
  ab.reset();
  ba.reset();
  EXPECT_EQ(listening.load(), 1);
  EXPECT_EQ(client_error, "");
  EXPECT_EQ(received.load(), kBytes);
  EXPECT_TRUE(intact.load());
  EXPECT_GT(bytes_per_packet(a, "tvtsoa", "tx"), kMtu)
      << "the sender's stack handed over TSO sends";
  EXPECT_GT(bytes_per_packet(b, "tvtsob", "rx"), kMtu) << "the relay wrote super-packets";
}

TEST_F(TunDevice, DisablingEndsABlockedWait) {
  auto device = DeviceBuilder().name("tvwait").enabled(true).build();
  ASSERT_TRUE(device) << device.error().to_string();
  auto never = InterruptEvent::create().value();
  std::atomic<bool> returned{false};
  std::optional<IoError> error;
  std::chrono::steady_clock::time_point woke;
  std::thread waiter([&] {
    // The kernel's own packets (router solicitations) make the link readable now and then.
    std::vector<std::uint8_t> buf(2048);
    for (;;) {
      while ((*device)->try_recv(buf)) {
      }
      auto r = (*device)->wait_readable(*never, std::nullopt);
      if (r) continue;
      woke = std::chrono::steady_clock::now();
      error = r.error();
      returned = true;
      return;
    }
  });
  std::this_thread::sleep_for(20ms);  // not needed for the outcome: a later wait fails the same
  EXPECT_FALSE(returned);
  const auto disabled_at = std::chrono::steady_clock::now();
  ASSERT_TRUE((*device)->set_enabled(false));
  waiter.join();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->to_string(), "The interface has been disabled");
  const auto latency = std::chrono::duration_cast<std::chrono::microseconds>(woke - disabled_at);
  std::printf("wait ended %lld us after the disable began\n",
              static_cast<long long>(latency.count()));
  // The wait has no timeout: only the shutdown event can have ended it.
  EXPECT_FALSE((*device)->wintun()->is_enabled());
}

TEST_F(TunDevice, NamelessBuildTakesTheNextFreeNameAndShowsItsSettings) {
  ASSERT_EQ(ns_.ip({"tuntap", "add", "dev", "tun0", "mode", "tun"}), "");
  ASSERT_EQ(ns_.ip({"tuntap", "add", "dev", "tun1", "mode", "tun"}), "");
  auto device = DeviceBuilder()
                    .mtu(1400)
                    .mtu_v6(1400)
                    .ipv4("10.78.0.1", "255.255.255.0")
                    .enabled(true)
                    .build();
  ASSERT_TRUE(device) << device.error().to_string();
  EXPECT_EQ((*device)->name().value(), "tun2");

  auto l = link("tun2");
  ASSERT_FALSE(l.is_null());
  EXPECT_EQ(l["mtu"], 1400);
  EXPECT_TRUE(has_flag(l, "UP"));
  EXPECT_TRUE(has_flag(l, "LOWER_UP")) << l.dump();
  auto addrs = ns_.ip_json({"-4", "addr", "show", "dev", "tun2"});
  ASSERT_TRUE(addrs.is_array() && addrs.size() == 1) << addrs.dump();
  ASSERT_EQ(addrs[0]["addr_info"].size(), 1u);
  EXPECT_EQ(addrs[0]["addr_info"][0]["local"], "10.78.0.1");
  EXPECT_EQ(addrs[0]["addr_info"][0]["prefixlen"], 24);
  EXPECT_EQ(ipv4_of((*device)->addresses().value()),
            (std::vector<base::IpAddr>{base::Ipv4Addr{{10, 78, 0, 1}}}));

  // Disabled: the carrier goes, the link stays up and keeps its routes.
  ASSERT_TRUE((*device)->set_enabled(false));
  l = link("tun2");
  EXPECT_TRUE(has_flag(l, "UP"));
  EXPECT_FALSE(has_flag(l, "LOWER_UP")) << l.dump();
  EXPECT_FALSE(ns_.ip_json({"route", "show", "10.78.0.0/24"}).empty());

  // Released: the created interface goes, the ones it found stay.
  const auto index = (*device)->if_index();
  device->reset();
  EXPECT_TRUE(link("tun2").is_null());
  EXPECT_FALSE(::platform::ip_helper::index_to_luid(index).has_value());
  EXPECT_FALSE(link("tun1").is_null());
}

TEST_F(TunDevice, AnExistingTunIsOpenedAndAForeignInterfaceIsRefused) {
  ASSERT_EQ(ns_.ip({"tuntap", "add", "dev", "tvmq", "mode", "tun", "multi_queue"}), "");
  auto opened = DeviceBuilder().name("tvmq").enabled(true).build();
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_TRUE(has_flag(link("tvmq"), "LOWER_UP"));
  opened->reset();
  EXPECT_FALSE(link("tvmq").is_null()) << "an opened interface outlives the device";

  ASSERT_EQ(ns_.ip({"link", "add", "tvveth", "type", "veth", "peer", "name", "tvvethp"}), "");
  auto refused = DeviceBuilder().name("tvveth").build();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().raw_os_error(), ::platform::kErrorFileNotFound);
  EXPECT_FALSE(link("tvveth").is_null());
}

TEST_F(TunDevice, AddressOperations) {
  auto device = DeviceBuilder().name("tvaddr").build();
  ASSERT_TRUE(device) << device.error().to_string();
  Device& d = **device;
  EXPECT_TRUE(d.addresses().value().empty());

  ASSERT_TRUE(d.add_address_v4(base::Ipv4Addr{{10, 1, 0, 1}}, 24));
  ASSERT_TRUE(d.add_address_v4(base::Ipv4Addr{{10, 2, 0, 1}}, 24));
  EXPECT_FALSE(d.add_address_v4(base::Ipv4Addr{{10, 2, 0, 1}}, 24)) << "already present";
  ASSERT_TRUE(d.set_enabled(true));
  ASSERT_EQ(ns_.ip({"route", "add", "default", "dev", "tvaddr"}), "");

  EXPECT_EQ(
      d.set_network_address(base::Ipv4Addr{{10, 3, 0, 1}}, 33, std::nullopt).error().to_string(),
      "invalid IP prefix length");
  EXPECT_EQ(ipv4_of(d.addresses().value()).size(), 2u) << "unchanged";

  ASSERT_TRUE(d.set_network_address(base::Ipv4Addr{{10, 3, 0, 1}}, 16, std::nullopt));
  EXPECT_EQ(ipv4_of(d.addresses().value()),
            (std::vector<base::IpAddr>{base::Ipv4Addr{{10, 3, 0, 1}}}));
  EXPECT_TRUE(ns_.ip_json({"route", "show", "default"}).empty());
  ASSERT_TRUE(
      d.set_network_address(base::Ipv4Addr{{10, 4, 0, 1}}, 16, base::Ipv4Addr{{10, 4, 0, 254}}));
  auto def = ns_.ip_json({"route", "show", "default"});
  ASSERT_EQ(def.size(), 1u) << def.dump();
  EXPECT_EQ(def[0]["gateway"], "10.4.0.254");

  base::Ipv6Addr v6{};
  v6.octets = {0xfd, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  ASSERT_TRUE(d.add_address_v6(v6, 128));
  EXPECT_TRUE(d.add_address_v6(v6, 128)) << "already present counts as done";
  EXPECT_EQ(d.add_address_v6(v6, 129).error().to_string(), "invalid IP prefix length");
  ASSERT_TRUE(d.remove_address(v6));
  EXPECT_FALSE(d.remove_address(v6));

  // Without IPv6 on the link the IPv4 metric is set, then the IPv6 failure returned.
  ASSERT_EQ(ns_.exec({"/usr/sbin/sysctl", "-q", "-w", "net.ipv6.conf.tvaddr.disable_ipv6=1"}).first,
            0);
  auto metric = d.set_metric(7);
  ASSERT_FALSE(metric);
  EXPECT_EQ(metric.error().raw_os_error(), ::platform::kErrorNotFound);
  auto row = ::platform::ip_helper::get_ip_interface_entry(
      ::platform::ip_helper::AddressFamily::Inet, d.if_index());
  EXPECT_EQ(row->metric, 7u);
}

TEST_F(TunDevice, AnIpv6MtuBelowTheMinimumIsNotAppliedAndTheDeviceComesUp) {
  auto device = DeviceBuilder().name("tvsmall").mtu(1400).mtu_v6(1200).enabled(true).build();
  ASSERT_TRUE(device) << device.error().to_string();
  EXPECT_EQ(link("tvsmall")["mtu"], 1400);
  auto row = ::platform::ip_helper::get_ip_interface_entry(
      ::platform::ip_helper::AddressFamily::Inet6, (*device)->if_index());
  ASSERT_TRUE(row) << "IPv6 stays on the link";
  EXPECT_EQ(row->nl_mtu, 1400u);
}

// A host that has IPv6 switched off: the device still comes up with its IPv4 MTU and carries
// IPv4.
TEST_F(TunDevice, WithoutIpv6OnTheHostTheIpv6MtuIsSkippedAndIpv4Flows) {
  for (const char* key :
       {"net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"})
    ASSERT_EQ(ns_.exec({"/usr/sbin/sysctl", "-q", "-w", key}).first, 0) << key;
  auto device = DeviceBuilder()
                    .name("tvnov6")
                    .mtu(1400)
                    .mtu_v6(1400)
                    .ipv4("10.77.0.1", "24")
                    .enabled(true)
                    .build();
  ASSERT_TRUE(device) << device.error().to_string();
  EXPECT_EQ(link("tvnov6")["mtu"], 1400);
  EXPECT_FALSE(::platform::ip_helper::get_ip_interface_entry(
      ::platform::ip_helper::AddressFamily::Inet6, (*device)->if_index()));
  EchoResponder echo(*device);
  auto [rc, out] =
      ns_.exec({"/usr/bin/ping", "-n", "-q", "-c", "3", "-i", "0.05", "-W", "5", "10.77.0.2"});
  EXPECT_EQ(rc, 0) << out;
}

// What the kernel does not take is the sender's error, not a packet counted as sent: a link
// taken down by hand refuses every write, singly and in a batch.
TEST_F(TunDevice, WritesTheKernelRefusesAreErrors) {
  auto device =
      DeviceBuilder().name("tvdown").mtu(1400).ipv4("10.77.0.1", "24").enabled(true).build();
  ASSERT_TRUE(device) << device.error().to_string();
  auto& d = **device;
  std::vector<std::uint8_t> packet(28, 0);
  packet[0] = 0x45;
  packet[3] = 28;
  packet[8] = 64;
  packet[9] = 17;
  const std::uint8_t from[] = {10, 77, 0, 2}, to[] = {10, 77, 0, 1};
  std::copy(std::begin(from), std::end(from), packet.begin() + 12);
  std::copy(std::begin(to), std::end(to), packet.begin() + 16);
  ASSERT_TRUE(d.try_send(packet)) << "taken while the link is up";
  ASSERT_EQ(ns_.ip({"link", "set", "dev", "tvdown", "down"}), "");
  auto single = d.try_send(packet);
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().raw_os_error(), ::platform::kErrorGenFailure)
      << single.error().to_string();
  const std::span<const std::uint8_t> both[] = {packet, packet};
  EXPECT_FALSE(d.try_send_batch(both));
  EXPECT_EQ(d.wintun()->write_failures(), 3u);
}

// Something raised the interface MTU above the buffer the reader offers: the read says so and
// hands over the packet's start, which still names its sender.
TEST_F(TunDevice, AReadLongerThanTheBufferGivesItsStart) {
  auto device =
      DeviceBuilder().name("tvbig").mtu(1280).ipv4("10.77.0.1", "24").enabled(true).build();
  ASSERT_TRUE(device) << device.error().to_string();
  ASSERT_EQ(ns_.ip({"link", "set", "dev", "tvbig", "mtu", "1500"}), "");
  auto [rc, out] = ns_.exec(
      {"/usr/bin/ping", "-n", "-q", "-c", "1", "-W", "1", "-M", "do", "-s", "1400", "10.77.0.2"});
  (void)rc;
  std::vector<std::uint8_t> buf(1280);
  std::expected<std::size_t, IoError> r = std::unexpected(IoError::of(ErrorKind::WouldBlock));
  // The kernel may have sent a router solicitation or the like first.
  for (int i = 0; i < 10; ++i) {
    r = (*device)->try_recv(buf);
    if (!r && !r.error().is_would_block()) break;
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput) << r.error().to_string();
  EXPECT_EQ(buf[0], 0x45);
  EXPECT_EQ((buf[2] << 8 | buf[3]), 1428) << "the total length of the whole packet";
  EXPECT_EQ(buf[9], 1);
  EXPECT_EQ(buf[16], 10);
  EXPECT_EQ(buf[19], 2);
}

TEST_F(TunDevice, AFailedSettingReleasesTheNewDevice) {
  auto device = DeviceBuilder().name("tvfail").mtu(60).build();  // below the link minimum
  ASSERT_FALSE(device);
  EXPECT_TRUE(link("tvfail").is_null());
  auto bad = DeviceBuilder().name("tvfail").ipv4("10.0.0.1", "40").build();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidInput);
  EXPECT_TRUE(link("tvfail").is_null());
}

// ---- layer 2 ----

TEST_F(TunDevice, TapAdapterIsCreatedRenamedAndRemoved) {
  auto device = DeviceBuilder()
                    .layer(Layer::L2)
                    .name("tv;$(id)")  // command characters are only bytes of the name
                    .mac({0x02, 0x00, 0x5e, 0x10, 0x00, 0x01})
                    .ipv4("10.79.0.1", "24")
                    .enabled(true)
                    .build();
  ASSERT_TRUE(device) << device.error().to_string();
  EXPECT_EQ((*device)->name().value(), "tv;$(id)");
  auto l = link("tv;$(id)");
  EXPECT_EQ(l["address"], "02:00:5e:10:00:01");
  EXPECT_EQ(l["link_type"], "ether");

  // The name is taken now: reuse refused, or the adapter opened again.
  auto refused = DeviceBuilder().layer(Layer::L2).name("tv;$(id)").reuse_dev(false).build();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "The network adapter [tv;$(id)] already exists.");

  // A frame out of the adapter: the kernel asks who has 10.79.0.2.
  ASSERT_EQ(ns_.ip({"link", "set", "tv;$(id)", "up"}), "");
  std::thread pinger([this] { ns_.exec({"/usr/bin/ping", "-c", "1", "-W", "1", "10.79.0.2"}); });
  auto stop = InterruptEvent::create().value();
  std::vector<std::uint8_t> frame(1600);
  bool saw_arp = false;
  for (int i = 0; i < 50 && !saw_arp; ++i) {
    auto n = (*device)->try_recv(frame);
    if (!n) {
      EXPECT_TRUE(n.error().is_would_block()) << n.error().to_string();
      auto w = (*device)->wait_readable(*stop, std::chrono::milliseconds(100));
      EXPECT_TRUE(w || w.error().kind() == ErrorKind::TimedOut);
      continue;
    }
    saw_arp = *n >= 14 && frame[12] == 0x08 && frame[13] == 0x06;
  }
  pinger.join();
  EXPECT_TRUE(saw_arp);
  EXPECT_EQ((*device)->try_send(std::span(frame.data(), 60)).value(), 60u);

  device->reset();
  EXPECT_TRUE(link("tv;$(id)").is_null()) << "a non-persistent adapter goes with its device";
}

}  // namespace
}  // namespace tunkit
