// The socket layer over loopback: what the kernel carries (ECN, addresses, segments) and what the
// layer makes of the kernel's refusals.
#include "quorel-udp/udp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log.hpp"
#include "quorel-udp/test_support.hpp"

namespace quorel_udp {
namespace {

using test_support::bind_udp;
using test_support::Fd;
using test_support::ip;
using test_support::local_addr;
using test_support::LogCapture;
using test_support::recv_all;
using test_support::recv_one;

// Bytes step by 7 modulo 256, so seed 5 gives 5, 12, 19 and so on. As 7 is odd, the sequence
// repeats only after 256 bytes. Ten segments of 1200 bytes each start at a different value, which
// makes a swapped or repeated segment visible in a comparison.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

// A failed creation is recorded here and returned as null, so callers have to assert on the
// pointer before they use it.
std::shared_ptr<UdpSocketState> state_of(const Fd& fd) {
  auto s = UdpSocketState::create(UdpSockRef(fd.get()));
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : nullptr;
}

int get_int(int fd, int level, int name) {
  // If the query fails, -1 is returned, which matches neither the 0 nor the 1 that callers expect
  // of a switch.
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0) << std::strerror(errno);
  return v;
}

// Has to be called after state_of, because create turns UDP_GRO on. The assertion leaves only this
// helper, not the calling test, and the state's gro_segments value is not touched.
void disable_coalescing(const Fd& fd) {
  const int off = 0;
  ASSERT_EQ(::setsockopt(fd.get(), SOL_UDP, UDP_GRO, &off, sizeof off), 0);
}

// ---- texts ----------------------------------------------------------------------------------

TEST(UdpTexts, AddressesAndCodepoints) {
  // The IPv6 rows pin down which zero groups collapse to "::": the longest run, the first one on a
  // tie, and no run of a single group. In the last row the 3 appears after the percent sign, while
  // the 0 before it is not printed.
  struct Case {
    SocketAddr addr;
    std::string text;
  } cases[] = {
      {{ip("192.0.2.1"), 443}, "192.0.2.1:443"},
      {{ip("2001:db8::1"), 443}, "[2001:db8::1]:443"},
      {{ip("2001:db8:0:1:0:0:0:1"), 1}, "[2001:db8:0:1::1]:1"},
      {{ip("2001:0:0:1:0:0:0:1"), 1}, "[2001:0:0:1::1]:1"},
      {{ip("2001:db8:0:0:1:0:0:1"), 1}, "[2001:db8::1:0:0:1]:1"},     // the first of two equal runs
      {{ip("2001:db8:0:1:1:1:1:1"), 1}, "[2001:db8:0:1:1:1:1:1]:1"},  // one zero group stays
      {{ip("::"), 0}, "[::]:0"},
      {{ip("::ffff:192.0.2.1"), 9}, "[::ffff:192.0.2.1]:9"},
      {{ip("fe80::1"), 7, 0, 3}, "[fe80::1%3]:7"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.addr), c.text);

  EXPECT_EQ(to_string(EcnCodepoint::Ect0), "Ect0");
  EXPECT_EQ(to_string(EcnCodepoint::Ect1), "Ect1");
  EXPECT_EQ(to_string(EcnCodepoint::Ce), "Ce");
  // The two ECT values are easy to swap: on the wire 1 (binary 01) is Ect1 and 2 (binary 10) is
  // Ect0.
  EXPECT_EQ(ecn_from_bits(0), std::nullopt);
  EXPECT_EQ(ecn_from_bits(2), EcnCodepoint::Ect0);
  EXPECT_EQ(ecn_from_bits(1), EcnCodepoint::Ect1);
  EXPECT_EQ(ecn_from_bits(3), EcnCodepoint::Ce);
  EXPECT_EQ(ecn_from_bits(0xb8), std::nullopt);  // DSCP bits alone are not ECN
  // 0xbb is 0xb8 with both low bits set, so the upper six bits are ignored and the remaining 11
  // reads as Ce.
  EXPECT_EQ(ecn_from_bits(0xbb), EcnCodepoint::Ce);

  EXPECT_TRUE(ip("::ffff:0.0.0.0").v6().is_v4_mapped());
  EXPECT_FALSE(ip("::fffe:1.2.3.4").v6().is_v4_mapped());
  EXPECT_FALSE(ip("1::ffff:1.2.3.4").v6().is_v4_mapped());
}

// ---- configuration --------------------------------------------------------------------------

TEST(UdpSocketStateCreate, SetsTheOptionsOfEachFamilyTheSocketCarries) {
  // The rows cover the three results of create's family check. The v6only column also tells the
  // loop whether IPv6 options can be queried at all.
  struct Case {
    const char* name;
    const char* addr;
    int v6only;  // -1: IPv4 socket
    bool v4_options;
    bool v6_options;
  } cases[] = {
      {"ipv4", "127.0.0.1", -1, true, false},
      {"ipv6 only", "::1", 1, false, true},
      {"dual stack", "::", 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The socket is made blocking on purpose, so that O_NONBLOCK found afterwards was set by
    // create.
    Fd fd = bind_udp(c.addr, c.v6only == 1, /*nonblocking=*/false);
    auto s = state_of(fd);
    ASSERT_TRUE(s);
    EXPECT_NE(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_FALSE(s->may_fragment());
    // Both families' flags are expected on for each socket, even for a family it does not carry:
    // create clears a flag only when the kernel refuses an option it tried.
    EXPECT_TRUE(s->ecn_v4_enabled() && s->ecn_v6_enabled());
    EXPECT_TRUE(s->pktinfo_v4_enabled() && s->pktinfo_v6_enabled());
    EXPECT_EQ(s->max_gso_segments(), max_gso_segments_probe());
    EXPECT_GE(s->max_gso_segments(), 10u) << "this kernel takes UDP_SEGMENT";
    EXPECT_GT(s->gro_segments(), 1u);
    // IPv4 options can be read on an IPv6 socket too, and the IPv6-only row shows that create left
    // them at 0 there.
    EXPECT_EQ(get_int(fd.get(), IPPROTO_IP, IP_PKTINFO), c.v4_options ? 1 : 0);
    EXPECT_EQ(get_int(fd.get(), IPPROTO_IP, IP_RECVTOS), c.v4_options ? 1 : 0);
    // Compared as a truth value because the mode of an untouched socket depends on system
    // settings; it only must not be the probing mode.
    EXPECT_EQ(get_int(fd.get(), IPPROTO_IP, IP_MTU_DISCOVER) == IP_PMTUDISC_PROBE, c.v4_options);
    // An IPv4 socket does not answer queries at the IPv6 level, so get_int would record a failure
    // there.
    if (c.v6only >= 0) {
      EXPECT_EQ(get_int(fd.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO), 1);
      EXPECT_EQ(get_int(fd.get(), IPPROTO_IPV6, IPV6_RECVTCLASS), 1);
      EXPECT_EQ(get_int(fd.get(), IPPROTO_IPV6, IPV6_DONTFRAG), 1);
      EXPECT_EQ(get_int(fd.get(), IPPROTO_IPV6, IPV6_MTU_DISCOVER), IPV6_PMTUDISC_PROBE);
    }
    EXPECT_EQ(get_int(fd.get(), SOL_UDP, UDP_GRO), 1);
  }
}

TEST(UdpSocketStateCreate, RefusesWhatIsNotAnInternetUdpSocket) {
  // Each descriptor is stopped by a different check in create: the type query fails for a bad
  // descriptor, the stream socket has the wrong type, and the local socket passes as a datagram
  // socket until its address family is looked at.
  Fd tcp(::socket(AF_INET, SOCK_STREAM, 0));
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
  Fd unix_a(pair[0]), unix_b(pair[1]);
  Fd closed(::socket(AF_INET, SOCK_DGRAM, 0));
  // The number is copied before the reset. Nothing is opened between the reset and the loop, so
  // the number does not come to name another open socket.
  const int closed_fd = closed.get();
  closed.reset();
  struct Case {
    const char* name;
    int fd;
    std::errc want;
  } cases[] = {
      {"closed descriptor", closed_fd, std::errc::bad_file_descriptor},
      {"TCP socket", tcp.get(), std::errc::invalid_argument},
      {"local datagram socket", unix_a.get(), std::errc::address_family_not_supported},
      {"not a socket", -1, std::errc::bad_file_descriptor},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = UdpSocketState::create(UdpSockRef(c.fd));
    ASSERT_FALSE(s);
    // create reports bad descriptors with the raw system code and the other cases with a generic
    // one. Comparing with std::errc matches both, since the system category maps EBADF to
    // bad_file_descriptor.
    EXPECT_EQ(s.error(), c.want) << s.error().message();
  }
}

// ---- receive and send -----------------------------------------------------------------------

// Every codepoint, and Not-ECT, crosses unchanged over IPv4, IPv6 and IPv4 on a dual-stack
// socket, with the source, destination and arrival interface reported.
TEST(UdpSendRecv, EcnAndAddressesRoundTrip) {
  // Both ends use loopback, so this index is the arrival interface for each family.
  const auto lo = ::if_nametoindex("lo");
  struct Family {
    const char* name;
    const char* bind_addr;
    const char* dst;
    const char* want_dst_ip;
  } families[] = {
      {"ipv4", "127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"ipv6", "::1", "::1", "::1"},
      // The source reads as mapped, the destination as the IPv4 address of the header.
      {"ipv4 on dual-stack", "::", "::ffff:127.0.0.1", "127.0.0.1"},
  };
  // The empty entry matters as much as the others: send_msg writes it as an explicit 0, and recv
  // has to report it as no codepoint.
  const std::optional<EcnCodepoint> codepoints[] = {EcnCodepoint::Ect0, EcnCodepoint::Ect1,
                                                    EcnCodepoint::Ce, std::nullopt};
  for (const auto& f : families) {
    SCOPED_TRACE(f.name);
    Fd rx = bind_udp(f.bind_addr, false), tx = bind_udp(f.bind_addr, false);
    auto rs = state_of(rx), ts = state_of(tx);
    ASSERT_TRUE(rs && ts);
    // The port is read back from the bound receiver, so the test relies on no fixed number.
    SocketAddr dest{ip(f.dst), local_addr(rx).port};
    for (auto ecn : codepoints) {
      SCOPED_TRACE(ecn ? to_string(*ecn) : "Not-ECT");
      const auto payload = pattern(321, 5);
      ASSERT_TRUE(ts->send(UdpSockRef(tx.get()), Transmit{dest, std::nullopt, ecn, payload}));
      auto got = recv_one(*rs, rx);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->data, payload);
      EXPECT_EQ(got->meta.len, 321u);
      EXPECT_EQ(got->meta.stride, 321u);
      EXPECT_EQ(got->meta.ecn, ecn);
      // Sender and receiver share one loopback address, so the source seen equals the address sent
      // to, in mapped form on the dual-stack socket.
      EXPECT_EQ(got->meta.addr.ip, ip(f.dst));
      EXPECT_EQ(got->meta.addr.port, local_addr(tx).port);
      EXPECT_EQ(got->meta.dst_ip, ip(f.want_dst_ip));
      EXPECT_EQ(got->meta.interface_index, lo);
    }
  }
}

// A hop limit asked for is the one the datagram leaves with (the NAT-traversal openers'); none
// leaves the socket's own.
TEST(UdpSendRecv, AHopLimitAskedForIsTheDatagramsOwn) {
  // v4_header follows the header on the wire and not the socket's family: the dual-stack row sends
  // to a mapped address, so its limit travels as an IPv4 TTL.
  struct Family {
    const char* name;
    const char* bind_addr;
    const char* dst;
    bool v4_header;
  } families[] = {
      {"ipv4", "127.0.0.1", "127.0.0.1", true},
      {"ipv6", "::1", "::1", false},
      {"ipv4 on dual-stack", "::", "::ffff:127.0.0.1", true},
  };
  for (const auto& f : families) {
    SCOPED_TRACE(f.name);
    // The receiver gets no UdpSocketState. It is read with plain recvmsg below, because recv skips
    // TTL and hop-limit messages.
    Fd rx = bind_udp(f.bind_addr, false), tx = bind_udp(f.bind_addr, false);
    auto ts = state_of(tx);
    ASSERT_TRUE(ts);
    const int on = 1;
    // The receiver has to ask for the value at the level of the arriving header, also on an IPv6
    // socket that receives IPv4.
    if (f.v4_header) {
      ASSERT_EQ(::setsockopt(rx.get(), IPPROTO_IP, IP_RECVTTL, &on, sizeof on), 0);
    } else {
      ASSERT_EQ(::setsockopt(rx.get(), IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on), 0);
    }
    SocketAddr dest{ip(f.dst), local_addr(rx).port};
    // The hop limit the next datagram arrived with.
    auto received_hops = [&]() -> int {
      pollfd p{rx.get(), POLLIN, 0};
      // Waits two seconds at most, so a lost datagram ends in -1 and a failed comparison instead
      // of a blocked test.
      if (::poll(&p, 1, 2000) != 1) return -1;
      std::uint8_t data[64];
      alignas(cmsghdr) unsigned char control[128];
      iovec iov{data, sizeof data};
      msghdr h{};
      h.msg_iov = &iov;
      h.msg_iovlen = 1;
      h.msg_control = control;
      h.msg_controllen = sizeof control;
      if (::recvmsg(rx.get(), &h, 0) < 0) return -1;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
        if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) ||
            (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT)) {
          // Both message types carry the value as an int, so one copy serves either family.
          int v;
          std::memcpy(&v, CMSG_DATA(c), sizeof v);
          return v;
        }
      }
      return -1;
    };
    const auto payload = pattern(40, 1);
    Transmit short_lived{dest, std::nullopt, std::nullopt, payload};
    // The limited datagram goes first and the plain one second, which also shows that the limit
    // belongs to a single message and does not stick to the socket.
    short_lived.hop_limit = 2;
    ASSERT_TRUE(ts->send(UdpSockRef(tx.get()), short_lived));
    EXPECT_EQ(received_hops(), 2);
    ASSERT_TRUE(
        ts->send(UdpSockRef(tx.get()), Transmit{dest, std::nullopt, std::nullopt, payload}));
    // 64 is the usual Linux default for both the IPv4 TTL and the IPv6 hop limit, so the test
    // depends on the host keeping it.
    EXPECT_EQ(received_hops(), 64);
  }
}

// Loopback owns all of 127/8: the destination address tells which one a datagram was sent to,
// and a source address asked for is the one the peer sees.
TEST(UdpSendRecv, DestinationAndSourceAddressesOfOneWildcardSocket) {
  // The receiver needs the wildcard to accept datagrams for several loopback addresses, and the
  // sender needs it so that bind does not already fix the source.
  Fd rx = bind_udp("0.0.0.0", false), tx = bind_udp("0.0.0.0", false);
  auto rs = state_of(rx), ts = state_of(tx);
  ASSERT_TRUE(rs && ts);
  const auto port = local_addr(rx).port;
  struct Case {
    const char* dst;
    std::optional<const char*> src;
    const char* want_src;
  } cases[] = {
      {"127.0.0.1", std::nullopt, "127.0.0.1"},
      {"127.0.0.2", std::nullopt, "127.0.0.1"},  // the kernel's choice
      {"127.0.0.1", "127.0.0.3", "127.0.0.3"},
      {"127.0.0.2", "127.0.0.4", "127.0.0.4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dst);
    const std::uint8_t payload[] = {1, 2, 3};
    Transmit t{{ip(c.dst), port}, std::nullopt, std::nullopt, payload};
    // send_msg turns this into an IP_PKTINFO message. Left empty, no such message is sent and the
    // kernel chooses the source.
    if (c.src) t.src_ip = ip(*c.src);
    ASSERT_TRUE(ts->send(UdpSockRef(tx.get()), t));
    auto got = recv_one(*rs, rx);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->meta.dst_ip, ip(c.dst));
    EXPECT_EQ(got->meta.addr.ip, ip(c.want_src));
    EXPECT_EQ(got->meta.addr.port, local_addr(tx).port);
  }
}

TEST(UdpSendRecv, ReceivesSeveralMessagesInOneCall) {
  Fd rx = bind_udp("127.0.0.1", false), tx = bind_udp("127.0.0.1", false);
  auto rs = state_of(rx), ts = state_of(tx);
  ASSERT_TRUE(rs && ts);
  const SocketAddr dest = local_addr(rx);
  // Lengths of 100, 200 and 300 with seeds 1 to 3 make each message distinct, so a mix-up of
  // buffers, lengths or order shows.
  for (std::uint8_t i = 1; i <= 3; ++i) {
    const auto payload = pattern(100 * i, i);
    ASSERT_TRUE(
        ts->send(UdpSockRef(tx.get()), Transmit{dest, std::nullopt, std::nullopt, payload}));
  }
  ASSERT_TRUE(test_support::wait_readable(rx.get()));
  // One buffer more than there are messages: recv has to return with three and not wait for a
  // fourth.
  std::vector<std::vector<std::uint8_t>> storage(4, std::vector<std::uint8_t>(1500));
  // The spans point into storage, so its vectors must not be resized while they are in use.
  std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<ReceiveMetadata> meta(4);
  auto n = rs->recv(UdpSockRef(rx.get()), bufs, meta);
  ASSERT_TRUE(n) << n.error().message();
  // Loopback delivers inside the send call, so all three are queued.
  ASSERT_EQ(*n, 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(meta[i].len, 100 * (i + 1));
    EXPECT_EQ(std::vector<std::uint8_t>(storage[i].begin(), storage[i].begin() + meta[i].len),
              pattern(100 * (i + 1), static_cast<std::uint8_t>(i + 1)));
  }
  EXPECT_EQ(meta[3].len, 0u);  // untouched
}

TEST(UdpSendRecv, NothingQueuedIsWouldBlockAndNoBuffersIsAnError) {
  Fd rx = bind_udp("127.0.0.1", false);
  auto rs = state_of(rx);
  ASSERT_TRUE(rs);
  std::vector<std::uint8_t> storage(1500);
  std::span<std::uint8_t> buf(storage);
  ReceiveMetadata meta;
  auto r = rs->recv(UdpSockRef(rx.get()), std::span(&buf, 1), std::span(&meta, 1));
  ASSERT_FALSE(r);
  // Either name is accepted, since an empty queue can be reported by errno or by recv's own answer
  // to a zero count.
  EXPECT_TRUE(r.error() == std::errc::operation_would_block ||
              r.error() == std::errc::resource_unavailable_try_again);

  // Asking for no messages is the caller's mistake: it never reads as a receive of zero.
  auto none = rs->recv(UdpSockRef(rx.get()), {}, std::span(&meta, 1));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), std::errc::invalid_argument);
  auto no_meta = rs->recv(UdpSockRef(rx.get()), std::span(&buf, 1), {});
  ASSERT_FALSE(no_meta);
  EXPECT_EQ(no_meta.error(), std::errc::invalid_argument);
}

TEST(UdpSendRecv, AnEmptyDatagramIsOneMessageOfLengthZero) {
  Fd rx = bind_udp("127.0.0.1", false), tx = bind_udp("127.0.0.1", false);
  auto rs = state_of(rx), ts = state_of(tx);
  ASSERT_TRUE(rs && ts);
  // Only the destination is given, so the contents are empty and the datagram is a bare header. It
  // still counts as one message and must not be taken for an empty queue.
  ASSERT_TRUE(ts->send(UdpSockRef(tx.get()), Transmit{local_addr(rx)}));
  auto got = recv_one(*rs, rx);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->meta.len, 0u);
  // Without a coalescing message the stride falls back to the length, here 0, so code that walks a
  // buffer by stride has to expect it.
  EXPECT_EQ(got->meta.stride, 0u);
}

// ---- segmentation offload -------------------------------------------------------------------

struct Batch {
  // The defaults give 9 * 1200 + 700 = 11500 bytes. The sizes have to stay declared before
  // contents, whose initializer reads them, and a changed size has to be given at construction for
  // contents to follow.
  std::size_t segment = 1200;
  std::size_t count = 10;
  std::size_t last = 700;
  std::vector<std::uint8_t> contents = pattern(segment * (count - 1) + last, 9);
  // i has to be below count. Segment 9 of the default batch starts at 10800 and has 700 bytes, the
  // others have the full 1200.
  std::vector<std::uint8_t> segment_bytes(std::size_t i) const {
    const auto begin = contents.begin() + static_cast<std::ptrdiff_t>(i * segment);
    return {begin, begin + static_cast<std::ptrdiff_t>(i + 1 == count ? last : segment)};
  }
};

// A plain socket sees the kernel's segments one by one; a coalescing socket sees the batch as
// one buffer with the segment size as stride.
TEST(UdpSegmentation, TenSegmentBatchAtPlainAndCoalescingReceivers) {
  for (bool coalescing : {false, true}) {
    SCOPED_TRACE(coalescing ? "coalescing" : "plain");
    Fd rx = bind_udp("127.0.0.1", false), tx = bind_udp("127.0.0.1", false);
    auto rs = state_of(rx), ts = state_of(tx);
    ASSERT_TRUE(rs && ts);
    // Done after state_of, which has just switched coalescing on.
    if (!coalescing) disable_coalescing(rx);
    Batch b;
    ASSERT_TRUE(ts->send(
        UdpSockRef(tx.get()),
        Transmit{local_addr(rx), std::nullopt, EcnCodepoint::Ect0, b.contents, b.segment}));
    // The same batch counts as one message when coalesced and as ten when not, so the expected
    // count depends on the receiver.
    auto got = recv_all(*rs, rx, coalescing ? 1 : 10);
    if (coalescing) {
      ASSERT_EQ(got.size(), 1u);
      // 11500 bytes with a stride of 1200: a reader finds the short tenth datagram as the 700
      // bytes left after nine full strides.
      EXPECT_EQ(got[0].meta.len, b.contents.size());
      EXPECT_EQ(got[0].meta.stride, b.segment);
      EXPECT_EQ(got[0].meta.ecn, EcnCodepoint::Ect0);
      EXPECT_EQ(got[0].data, b.contents);
    } else {
      ASSERT_EQ(got.size(), 10u);
      for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(got[i].data, b.segment_bytes(i)) << i;
        EXPECT_EQ(got[i].meta.stride, got[i].meta.len);
        EXPECT_EQ(got[i].meta.ecn, EcnCodepoint::Ect0);
      }
    }
    // An unchanged limit shows that the batch went out segmented and that no fallback took place.
    EXPECT_EQ(ts->max_gso_segments(), max_gso_segments_probe());
  }
}

// A coalesced message longer than its buffer reports the whole datagrams that fit, never a
// datagram cut short.
TEST(UdpSegmentation, ShortBufferKeepsWholeCoalescedDatagrams) {
  Fd rx = bind_udp("127.0.0.1", false), tx = bind_udp("127.0.0.1", false);
  auto rs = state_of(rx), ts = state_of(tx);
  ASSERT_TRUE(rs && ts);
  Batch b;
  ASSERT_TRUE(ts->send(UdpSockRef(tx.get()), Transmit{local_addr(rx), std::nullopt, std::nullopt,
                                                      b.contents, b.segment}));
  ASSERT_TRUE(test_support::wait_readable(rx.get()));
  // 5000 bytes hold four datagrams of 1200 and 200 bytes of a fifth. The kernel flags the message
  // as truncated, and recv lowers the length by 5000 % 1200 = 200 to 4800.
  std::vector<std::uint8_t> storage(5000);
  std::span<std::uint8_t> buf(storage);
  ReceiveMetadata meta;
  auto n = rs->recv(UdpSockRef(rx.get()), std::span(&buf, 1), std::span(&meta, 1));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(meta.stride, 1200u);
  EXPECT_EQ(meta.len, 4800u);
  EXPECT_TRUE(std::equal(storage.begin(), storage.begin() + 4800, b.contents.begin()));
}

// The kernel refuses segmentation on a socket without UDP checksums. The layer switches offload
// off for that socket with one info line, and no datagram of the refused batch or of later
// batches is lost.
TEST(UdpSegmentation, RefusedOffloadFallsBackToOneDatagramPerSendOnce) {
  // Captures from the lowest level up, so that the exact comparison at the end would also catch
  // extra debug or trace lines.
  LogCapture log("quorel_udp=trace");
  Fd rx = bind_udp("127.0.0.1", false), tx = bind_udp("127.0.0.1", false);
  auto rs = state_of(rx), ts = state_of(tx);
  ASSERT_TRUE(rs && ts);
  disable_coalescing(rx);
  const int one = 1;
  // Set only after state_of, so the state starts with offload on and meets the refusal in its
  // first batch.
  ASSERT_EQ(::setsockopt(tx.get(), SOL_SOCKET, SO_NO_CHECK, &one, sizeof one), 0);
  ASSERT_GT(ts->max_gso_segments(), 1u);
  Batch b;
  // The first round covers the refused batch, which has to be resent in single datagrams. The
  // second starts with the limit already at 1 and must neither try offload again nor log again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(ts->send(UdpSockRef(tx.get()), Transmit{local_addr(rx), std::nullopt, std::nullopt,
                                                        b.contents, b.segment}));
    EXPECT_EQ(ts->max_gso_segments(), 1u);
    auto got = recv_all(*rs, rx, 10);
    ASSERT_EQ(got.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(got[i].data, b.segment_bytes(i)) << i;
  }
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "INFO quorel_udp::imp: WSASendMsg failed with Invalid argument; "
                             "halting segmentation offload"});
  // The other socket of the process keeps its offload.
  EXPECT_EQ(rs->max_gso_segments(), max_gso_segments_probe());
}

// A segment size that does not split the contents is one plain datagram, zero included.
TEST(UdpSegmentation, SegmentSizeThatDoesNotSplitSendsOneDatagram) {
  Fd rx = bind_udp("127.0.0.1", false), tx = bind_udp("127.0.0.1", false);
  auto rs = state_of(rx), ts = state_of(tx);
  ASSERT_TRUE(rs && ts);
  disable_coalescing(rx);
  const auto payload = pattern(500, 3);
  // 500 equals the contents, 501 exceeds them, and 65536 does not fit the 16-bit field of the
  // control message. These three fail send_msg's strict comparison, so no segment size reaches the
  // kernel.
  for (std::size_t seg : {std::size_t{0}, std::size_t{500}, std::size_t{501}, std::size_t{65536}}) {
    SCOPED_TRACE(seg);
    ASSERT_TRUE(ts->send(UdpSockRef(tx.get()),
                         Transmit{local_addr(rx), std::nullopt, std::nullopt, payload, seg}));
    auto got = recv_all(*rs, rx, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, payload);
  }
  // None of these sizes may be mistaken for a refusal of offload, which would have lowered the
  // limit to 1.
  EXPECT_EQ(ts->max_gso_segments(), max_gso_segments_probe());
}

// Senders on several threads meet the refusal at once: offload goes off with one info line and
// every datagram still arrives.
TEST(UdpSegmentation, ConcurrentSendersShareOneFallback) {
  LogCapture log("quorel_udp=info");
  Fd rx = bind_udp("127.0.0.1", false), tx = bind_udp("127.0.0.1", false);
  auto rs = state_of(rx), ts = state_of(tx);
  ASSERT_TRUE(rs && ts);
  disable_coalescing(rx);
  // Nothing is read until all threads have joined, so the receive queue has to hold all 80
  // datagrams (4 threads, 2 batches, 10 segments). 8 << 20 asks for 8 MiB.
  const int big = 8 << 20, one = 1;
  // The forced form may exceed the system's limit but needs a privilege. Without it the plain
  // option is used, which the kernel caps at that limit.
  if (::setsockopt(rx.get(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0) {
    ASSERT_EQ(::setsockopt(rx.get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big), 0);
  }
  ASSERT_EQ(::setsockopt(tx.get(), SOL_SOCKET, SO_NO_CHECK, &one, sizeof one), 0);
  constexpr int kThreads = 4, kBatches = 2;
  std::vector<std::vector<std::uint8_t>> batches;
  for (int i = 0; i < kThreads; ++i)
    batches.push_back(pattern(10 * 100, static_cast<std::uint8_t>(i)));
  std::vector<std::thread> threads;
  // Threads only count failures, and the assertion is made on the main thread after the join.
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop goes on changing it while the thread runs. The rest
    // is captured by reference, which holds because the threads are joined before those objects go
    // away.
    threads.emplace_back([&, i] {
      for (int b = 0; b < kBatches; ++b) {
        if (!ts->send(UdpSockRef(tx.get()),
                      Transmit{local_addr(rx), std::nullopt, std::nullopt, batches[i], 100})) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(ts->max_gso_segments(), 1u);
  auto got = recv_all(*rs, rx, kThreads * kBatches * 10);
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kThreads * kBatches * 10));
  // Up to four threads can see the refusal before the limit drops, yet only one of them may log
  // it.
  EXPECT_EQ(log.lines().size(), 1u);
}

// A batch whose datagrams fail one by one as well was not refused for its segmentation: offload
// stays on.
TEST(UdpSegmentation, ABatchThatFailsWhateverItsFormKeepsOffload) {
  LogCapture log("quorel_udp=trace");
  Fd tx = bind_udp("::", false);
  auto ts = state_of(tx);
  ASSERT_TRUE(ts);
  Batch b;
  // An IPv6 source for an IPv4 destination: EINVAL for every form.
  Transmit t{{ip("::ffff:127.0.0.1"), 9}, ip("2001:db8::1"), std::nullopt, b.contents, b.segment};
  // The send counts as successful although no datagram leaves: errors of this kind are logged, not
  // returned.
  ASSERT_TRUE(ts->send(UdpSockRef(tx.get()), t));
  // Had the refusal been blamed on segmentation, the limit would be 1 now.
  EXPECT_EQ(ts->max_gso_segments(), max_gso_segments_probe());
  // The batch holds ten datagrams that all fail, yet they leave a single line.
  ASSERT_EQ(log.lines().size(), 1u);
  // rfind with position 0 matches only at the start of the line, so this is a prefix test that
  // leaves the error's wording open.
  EXPECT_EQ(log.lines()[0].rfind("DEBUG quorel_udp: sendmsg error: ", 0), 0u) << log.lines()[0];
}

// ---- send errors ----------------------------------------------------------------------------

TEST(UdpSendErrors, AreReportedAsSentAndLoggedAtMostOnceAMinute) {
  LogCapture log("quorel_udp=debug");
  // Time moves only through advance, which makes the one-minute limit testable to the nanosecond.
  // The clock is declared before the state that is created with it, and so outlives it.
  base::ManualClock clock;
  Fd tx = bind_udp("0.0.0.0", false);
  auto created = UdpSocketState::create(UdpSockRef(tx.get()), clock);
  ASSERT_TRUE(created);
  auto& ts = **created;
  const std::uint8_t payload[] = {1, 2, 3};
  // Broadcast without SO_BROADCAST: EACCES on every send.
  Transmit t{{ip("255.255.255.255"), 9}, std::nullopt, EcnCodepoint::Ect0, payload};
  const std::string line =
      "DEBUG quorel_udp: sendmsg error: Os { code: 13, message: \"Permission denied\" }, "
      "Transmit: { destination: 255.255.255.255:9, src_ip: None, ecn: Some(Ect0), len: 3, "
      "segment_size: None }";
  // The advances add up from the last logged error: 1 + 59 s is exactly 60 s and stays silent, one
  // nanosecond more logs. That restarts the count, so 30 s is silent and 30 + 31 = 61 s logs
  // again. Silent errors do not restart it.
  struct Step {
    std::chrono::nanoseconds advance;
    bool logged;
  } steps[] = {
      {std::chrono::seconds(0), true},  // the first error after creation
      {std::chrono::seconds(1), false},
      {std::chrono::seconds(59), false},  // exactly 60 s after the logged one
      {std::chrono::nanoseconds(1), true},
      {std::chrono::seconds(30), false},
      {std::chrono::seconds(31), true},
  };
  std::size_t want = 0;
  for (const auto& s : steps) {
    clock.advance(s.advance);
    EXPECT_TRUE(ts.send(UdpSockRef(tx.get()), t));
    want += s.logged ? 1 : 0;
    // Asserted, not just expected, so that back() below is not called on an empty list.
    ASSERT_EQ(log.lines().size(), want);
    if (s.logged) {
      EXPECT_EQ(log.lines().back(), line);
    }
  }

  // A batch's optional fields in their debug forms.
  clock.advance(std::chrono::seconds(61));
  // Four bytes with a segment size of 2 form a batch of two datagrams. The clock was moved by 61 s
  // first, since the last step above has just logged and would have silenced this error.
  const std::uint8_t two[] = {1, 2, 3, 4};
  EXPECT_TRUE(ts.send(UdpSockRef(tx.get()),
                      Transmit{{ip("255.255.255.255"), 9}, ip("127.0.0.1"), std::nullopt, two, 2}));
  // One line for the whole batch, and its text describes the batch as passed in, with the full
  // length of 4 and the segment size.
  ASSERT_EQ(log.lines().size(), want + 1);
  EXPECT_NE(log.lines().back().find("src_ip: Some(127.0.0.1), ecn: None, len: 4, segment_size: "
                                    "Some(2) }"),
            std::string::npos)
      << log.lines().back();
}

}  // namespace
}  // namespace quorel_udp
