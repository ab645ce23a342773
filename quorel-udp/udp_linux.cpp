// The Linux half of the socket layer: socket options, recvmmsg/sendmsg and their control
// messages.
//
// Linux reports ICMP errors on an unconnected UDP socket only when IP_RECVERR is set, which we
// never do, so a receive is not failed by an earlier send's ICMP error and nothing needs
// switching off for it.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/fatal.hpp"
#include "base/log/log.hpp"
#include "base/sockaddr.hpp"
#include "quorel-udp/udp.hpp"

namespace quorel_udp {

namespace {

using base::from_sockaddr;
using base::to_sockaddr;

constexpr std::string_view kLog = "quorel_udp::imp";

// The kernel's limit of segments in one UDP_SEGMENT send (UDP_MAX_SEGMENTS) and of datagrams in
// one coalesced receive.
constexpr std::size_t kMaxSegments = 64;
// Has to hold the largest set of messages send_msg can put. On a 64-bit target an IPv6 source
// takes 40 bytes (16 of header, 20 of in6_pktinfo, 4 of padding), and traffic class, hop limit and
// segment size take 24 each, 112 in all. One message more than that may not fit, and put then ends
// in base::fatal.
constexpr std::size_t kControlSize = 128;

// Reads errno, so it has to run before any other call that may overwrite it.
std::error_code last_error() {
  return std::error_code(errno, std::system_category());
}

// These two codes mean that the kernel lacks the option; create turns them into a cleared
// capability and treats other codes as failures.
bool unsupported(const std::error_code& ec) {
  return ec.value() == ENOPROTOOPT || ec.value() == EOPNOTSUPP;
}

std::expected<void, std::error_code> set_int(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0)
    return std::unexpected(last_error());
  return {};
}

// Appends control messages into a fixed, aligned buffer.
class ControlWriter {
 public:
  // The header is pointed into this object's own buffer, so the writer has to stay in place until
  // sendmsg has returned. The control length stays 0 until finish runs, which therefore has to
  // come after the last put and before the send.
  explicit ControlWriter(msghdr& msg) : msg_(msg) {
    msg_.msg_control = buf_.data();
    msg_.msg_controllen = 0;
  }
  template <typename T>
  void put(int level, int type, const T& value) {
    // CMSG_SPACE counts the padding up to the next header and CMSG_LEN does not: on a 64-bit
    // target a two-byte segment size has a cmsg_len of 18 but moves used_ on by 24, which keeps
    // the next header aligned.
    const std::size_t space = CMSG_SPACE(sizeof(T));
    if (used_ + space > buf_.size()) {
      base::fatal("control message buffer too small. Required: {}, Available: {}", space,
                  buf_.size() - used_);
    }
    auto* c = reinterpret_cast<cmsghdr*>(buf_.data() + used_);
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(sizeof(T));
    std::memcpy(CMSG_DATA(c), &value, sizeof(T));
    used_ += space;
  }
  // With no message put, the pointer is cleared as well, so the header carries neither a buffer
  // nor a length.
  void finish() {
    msg_.msg_controllen = used_;
    if (used_ == 0) msg_.msg_control = nullptr;
  }

 private:
  msghdr& msg_;
  alignas(cmsghdr) std::array<unsigned char, kControlSize> buf_{};
  std::size_t used_ = 0;
};

bool counts_as_v4(const IpAddr& ip) {
  return ip.is_v4() || ip.v6().is_v4_mapped();
}

}  // namespace

std::expected<SocketAddr, std::error_code> socket_local_addr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return std::unexpected(last_error());
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6)
    return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
  return from_sockaddr(ss);
}

// On success the caller owns the returned descriptor, which is non-blocking and close-on-exec; on
// failure nothing stays open.
std::expected<int, std::error_code> bind_udp_socket(const SocketAddr& local) {
  const bool v4 = local.ip.is_v4();
  int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(last_error());
  auto fail = [fd] {
    // The error is taken before close, which may set errno itself.
    auto err = last_error();
    ::close(fd);
    return std::unexpected(err);
  };
  // Clearing IPV6_V6ONLY has to precede bind. It makes an IPv6 wildcard socket take IPv4 traffic
  // too, whatever the system's default is.
  if (!v4 && !set_int(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0)) return fail();
  sockaddr_storage ss;
  const socklen_t len = to_sockaddr(local, ss);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) return fail();
  return fd;
}

std::size_t max_gso_segments_probe() {
  // A function-local static runs the probe once per process, with concurrent first callers waiting
  // for it. A socket of its own is used because UDP_SEGMENT set on a socket would also apply to
  // that socket's later sends.
  static const std::size_t value = [] {
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool bound = false;
    if (fd >= 0) {
      sockaddr_in6 any{};
      any.sin6_family = AF_INET6;
      any.sin6_addr = in6addr_any;
      bound = ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
    }
    // Without a usable IPv6 socket the probe falls back to IPv4 loopback. If that fails too the
    // answer is 1, meaning one datagram per send.
    if (!bound) {
      if (fd >= 0) ::close(fd);
      fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return std::size_t{1};
      sockaddr_in lo{};
      lo.sin_family = AF_INET;
      lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&lo), sizeof lo) != 0) {
        ::close(fd);
        return std::size_t{1};
      }
    }
    const bool ok = set_int(fd, SOL_UDP, UDP_SEGMENT, 1500).has_value();
    ::close(fd);
    return ok ? kMaxSegments : std::size_t{1};
  }();
  return value;
}

// Checks the descriptor, then configures it in place. It does not close the descriptor on an
// error, and options set before the error stay set.
std::expected<std::shared_ptr<UdpSocketState>, std::error_code> UdpSocketState::create(
    UdpSockRef sock, const base::Clock& clock) {
  const int fd = sock.fd;
  int type = 0;
  socklen_t type_len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0) {
    return std::unexpected(last_error());
  }
  if (type != SOCK_DGRAM) return std::unexpected(std::make_error_code(std::errc::invalid_argument));

  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return std::unexpected(last_error());

  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
    return std::unexpected(last_error());
  }
  if (local.ss_family != AF_INET && local.ss_family != AF_INET6) {
    return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
  }
  // An IPv4 socket carries IPv4 alone; an IPv6 socket carries IPv4 as well exactly when
  // IPV6_V6ONLY reads 0. The two flags decide which option tables are applied below.
  bool carries_v4 = local.ss_family == AF_INET;
  const bool carries_v6 = local.ss_family == AF_INET6;
  if (carries_v6) {
    int v6only = 0;
    socklen_t len = sizeof v6only;
    if (::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len) != 0) {
      return std::unexpected(last_error());
    }
    carries_v4 = v6only == 0;
  }

  std::shared_ptr<UdpSocketState> state(new UdpSocketState(clock));

  struct Option {
    int level;
    int name;
    int value;
    std::string_view warning;
    bool* cleared;  // capability flag that goes false when unsupported
    bool sets_may_fragment;
  };
  // Don't-fragment in probing mode: DF on every datagram and no local refusal from a cached path
  // MTU, so MTU probes larger than the current estimate still leave.
  const Option v4_options[] = {
      {IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE,
       "IP_DONTFRAGMENT not supported, fragmentation may occur", nullptr, true},
      {IPPROTO_IP, IP_PKTINFO, 1, "IP_PKTINFO not supported, dst_ip will be unavailable",
       &state->pktinfo_v4_enabled_, false},
      {IPPROTO_IP, IP_RECVTOS, 1, "IP_RECVECN not supported, IPv4 ECN will be disabled",
       &state->ecn_v4_enabled_, false},
  };
  const Option v6_options[] = {
      {IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_PROBE,
       "IPV6_DONTFRAG not supported, fragmentation may occur", nullptr, true},
      {IPPROTO_IPV6, IPV6_DONTFRAG, 1, "IPV6_DONTFRAG not supported, fragmentation may occur",
       nullptr, true},
      {IPPROTO_IPV6, IPV6_RECVPKTINFO, 1, "IPV6_PKTINFO not supported, dst_ip will be unavailable",
       &state->pktinfo_v6_enabled_, false},
      {IPPROTO_IPV6, IPV6_RECVTCLASS, 1, "IPV6_RECVECN not supported, IPv6 ECN will be disabled",
       &state->ecn_v6_enabled_, false},
  };
  // Stops at the first real error, but goes on after an unsupported option. A row that does not
  // set sets_may_fragment needs a non-null cleared pointer, since it is written through here.
  auto apply = [&](std::span<const Option> options) -> std::expected<void, std::error_code> {
    for (const auto& o : options) {
      auto r = set_int(fd, o.level, o.name, o.value);
      if (r) continue;
      if (!unsupported(r.error())) return r;
      if (o.sets_may_fragment) {
        // Several rows can lead to the same outcome, on a dual-stack socket even across both
        // tables, so only the first of them logs.
        if (!state->may_fragment_) BASE_LOG_WARN(kLog, "{}", o.warning);
        state->may_fragment_ = true;
      } else {
        BASE_LOG_WARN(kLog, "{}", o.warning);
        *o.cleared = false;
      }
    }
    return {};
  };
  if (carries_v4) {
    if (auto r = apply(v4_options); !r) return std::unexpected(r.error());
  }
  if (carries_v6) {
    if (auto r = apply(v6_options); !r) return std::unexpected(r.error());
  }

  // Coalesced receive is optional, so a failure of whatever kind leaves gro_segments_ as it was
  // constructed and creation goes on.
  if (auto r = set_int(fd, SOL_UDP, UDP_GRO, 1); r) {
    state->gro_segments_ = kMaxSegments;
  } else {
    BASE_LOG_DEBUG(kLog, "UDP_GRO not available ({}), receiving one datagram per buffer",
                   r.error().message());
  }
  state->max_gso_segments_.store(max_gso_segments_probe(), std::memory_order_relaxed);
  return state;
}

std::expected<std::size_t, std::error_code> UdpSocketState::recv(
    UdpSockRef sock, std::span<const std::span<std::uint8_t>> bufs,
    std::span<ReceiveMetadata> meta) const {
  // The shortest of the three limits wins. Zero is refused here, so the kernel is not asked for an
  // empty batch whose result would look like an empty queue.
  const std::size_t n = std::min({bufs.size(), meta.size(), kMaxRecvBatch});
  if (n == 0) return std::unexpected(std::make_error_code(std::errc::invalid_argument));

  std::array<mmsghdr, kMaxRecvBatch> msgs;
  std::array<iovec, kMaxRecvBatch> iov;
  std::array<sockaddr_storage, kMaxRecvBatch> names;
  alignas(cmsghdr) std::array<std::array<unsigned char, kControlSize>, kMaxRecvBatch> control;
  for (std::size_t i = 0; i < n; ++i) {
    iov[i] = iovec{bufs[i].data(), bufs[i].size()};
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_name = &names[i];
    msgs[i].msg_hdr.msg_namelen = sizeof names[i];
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = control[i].data();
    msgs[i].msg_hdr.msg_controllen = kControlSize;
  }
  int got;
  do {
    // MSG_DONTWAIT makes this one call non-blocking whatever the descriptor's flags say, and a
    // call interrupted by a signal is simply repeated.
    got = ::recvmmsg(sock.fd, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(last_error());
  // A zero count carries nothing: it is "nothing now", never a ready receive of no messages.
  if (got == 0) return std::unexpected(std::make_error_code(std::errc::operation_would_block));

  for (int i = 0; i < got; ++i) {
    const msghdr& h = msgs[i].msg_hdr;
    ReceiveMetadata m;
    m.addr = from_sockaddr(names[i]);
    m.len = msgs[i].msg_len;
    std::size_t stride = 0;
    std::optional<std::optional<EcnCodepoint>> ecn_v4, ecn_v6;  // outer: message present
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
      // CMSG_LEN(0) is the size of the aligned header, so the difference is the payload length
      // that the branches below check before they copy.
      const std::size_t data_len = c->cmsg_len - CMSG_LEN(0);
      const unsigned char* data = CMSG_DATA(c);
      // Linux delivers IP_TOS as a single byte but IPV6_TCLASS and UDP_GRO as an int, so both
      // widths are accepted and an empty payload yields nothing.
      auto read_int = [&]() -> std::optional<int> {
        if (data_len >= sizeof(int)) {
          int v;
          std::memcpy(&v, data, sizeof v);
          return v;
        }
        if (data_len >= 1) return data[0];
        return std::nullopt;
      };
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        // Both packet-info branches write dst_ip and interface_index, so when a datagram carries
        // both messages the later one in the buffer stands.
        if (pktinfo_v4_enabled_ && data_len >= sizeof(in_pktinfo)) {
          in_pktinfo pi;
          std::memcpy(&pi, data, sizeof pi);
          Ipv4Addr a;
          std::memcpy(a.octets.data(), &pi.ipi_addr, 4);
          m.dst_ip = a;
          m.interface_index = static_cast<std::uint32_t>(pi.ipi_ifindex);
        }
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        if (pktinfo_v6_enabled_ && data_len >= sizeof(in6_pktinfo)) {
          in6_pktinfo pi;
          std::memcpy(&pi, data, sizeof pi);
          Ipv6Addr a;
          std::memcpy(a.octets.data(), &pi.ipi6_addr, 16);
          m.dst_ip = a;
          m.interface_index = pi.ipi6_ifindex;
        }
      } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) {
        if (auto v = read_int()) ecn_v4 = ecn_from_bits(static_cast<std::uint8_t>(*v));
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS) {
        if (auto v = read_int()) ecn_v6 = ecn_from_bits(static_cast<std::uint8_t>(*v));
      } else if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        if (auto v = read_int(); v && *v > 0) stride = static_cast<std::size_t>(*v);
      }
    }
    // An IPv4 datagram on a dual-stack socket may carry both messages; its own header's byte is
    // the IPv4 one.
    const bool from_v4 = counts_as_v4(m.addr.ip);
    // With both messages present the sender's family picks one; with a single message that one is
    // used. A message that says Not-ECT still counts as present, so it is not replaced by the
    // other family's value.
    if (ecn_v4 && (from_v4 || !ecn_v6)) {
      m.ecn = *ecn_v4;
    } else if (ecn_v6) {
      m.ecn = *ecn_v6;
    }
    // Without a coalescing message the whole length is one datagram. The stride is thus 0 only
    // when the length is 0, and the test below then fails before the modulo could divide by zero.
    m.stride = stride != 0 ? stride : m.len;
    if ((h.msg_flags & MSG_TRUNC) != 0 && m.stride < m.len) {
      // A coalesced message cut off by a short buffer: keep the whole datagrams only, the
      // rest is lost like any dropped datagram.
      m.len -= m.len % m.stride;
    }
    meta[i] = m;
  }
  return static_cast<std::size_t>(got);
}

std::expected<void, std::error_code> UdpSocketState::send_msg(
    UdpSockRef sock, const Transmit& t, std::optional<std::size_t> segment_size) const {
  sockaddr_storage name;
  msghdr msg{};
  msg.msg_name = &name;
  msg.msg_namelen = to_sockaddr(t.destination, name);
  // iovec has no const form; sendmsg only reads through the pointer.
  iovec iov{const_cast<std::uint8_t*>(t.contents.data()), t.contents.size()};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;

  ControlWriter control(msg);
  // Only the source address is filled in. The interface index stays 0, which leaves the choice of
  // interface to the kernel. If packet info is off for the address's family, the request is
  // dropped and the kernel picks the source.
  if (t.src_ip) {
    if (t.src_ip->is_v4() && pktinfo_v4_enabled_) {
      in_pktinfo pi{};
      std::memcpy(&pi.ipi_spec_dst, t.src_ip->v4().octets.data(), 4);
      control.put(IPPROTO_IP, IP_PKTINFO, pi);
    } else if (!t.src_ip->is_v4() && pktinfo_v6_enabled_) {
      in6_pktinfo pi{};
      std::memcpy(&pi.ipi6_addr, t.src_ip->v6().octets.data(), 16);
      control.put(IPPROTO_IPV6, IPV6_PKTINFO, pi);
    }
  }
  // Not-ECT goes out as an explicit 0 instead of no message, so the datagram does not inherit a
  // traffic class set on the socket.
  const int ecn_bits = t.ecn ? static_cast<int>(*t.ecn) : 0;
  if (counts_as_v4(t.destination.ip)) {
    if (ecn_v4_enabled_) control.put(IPPROTO_IP, IP_TOS, ecn_bits);
  } else if (ecn_v6_enabled_) {
    control.put(IPPROTO_IPV6, IPV6_TCLASS, ecn_bits);
  }
  if (t.hop_limit) {
    const int hops = *t.hop_limit;
    if (counts_as_v4(t.destination.ip))
      control.put(IPPROTO_IP, IP_TTL, hops);
    else
      control.put(IPPROTO_IPV6, IPV6_HOPLIMIT, hops);
  }
  // Only contents longer than one segment are split: 11500 bytes at 1200 leave as nine datagrams
  // of 1200 and one of 700, while 500 bytes at 500 go out plain.
  if (segment_size && *segment_size < t.contents.size()) {
    control.put(SOL_UDP, UDP_SEGMENT, static_cast<std::uint16_t>(*segment_size));
  }
  control.finish();

  ssize_t n;
  do {
    n = ::sendmsg(sock.fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // A UDP send takes the whole message or fails, so the byte count needs no check.
  if (n < 0) return std::unexpected(last_error());
  return {};
}

}  // namespace quorel_udp
