// The real test-super-peer program on loopback, driven by our own client pieces over HTTP/3 and
// HTTP/2: signalling, bound relaying to a UDP target, and each failure switch as the client sees
// it.
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/sockaddr.hpp"
#include "tools/test-super-peer/testing_client.hpp"

namespace test_super_peer::testing {
namespace {

// A UDP target on loopback that sends every datagram back to where it came from.
class EchoTarget {
 public:
  EchoTarget() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr = base::SocketAddr{base::Ipv4Addr{{127, 0, 0, 1}}, ntohs(a.sin_port), 0, 0};
    timeval tv{0, 50000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] {
      std::vector<std::uint8_t> buf(65536);
      while (!stop_) {
        sockaddr_storage from{};
        socklen_t fl = sizeof from;
        const ssize_t n =
            ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 0) continue;
        ++received;
        ::sendto(fd_, buf.data(), static_cast<std::size_t>(n), 0,
                 reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~EchoTarget() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  base::SocketAddr addr;
  std::atomic<std::uint64_t> received{0};

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::vector<std::uint8_t> numbered(std::uint64_t seq, std::size_t size) {
  std::vector<std::uint8_t> p(size);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(seq * 131 + i);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(seq >> (8 * i));
  return p;
}

// Sends `n` numbered datagrams to `to` through the tunnel, a window at a time, each sent again
// until its echo came back (UDP may lose one); counts echoes that came back damaged.
runtime::Task<std::pair<std::uint64_t, std::uint64_t>> exchange(masque::TunnelStream& t,
                                                                base::SocketAddr to,
                                                                std::uint64_t n, std::size_t size) {
  std::map<std::uint64_t, runtime::Instant> outstanding;
  std::uint64_t next = 0, back = 0, damaged = 0;
  std::vector<bool> seen(n);
  auto rt = runtime::Handle::current();
  auto push = [&](std::uint64_t seq) {
    return t.client.push_datagram(t.tunnel_id,
                                  {to, base::Bytes::copy_from(numbered(seq, size)), 0});
  };
  std::optional<runtime::Sleep> tick;
  co_await runtime::timeout(
      120s, runtime::poll_fn([&](runtime::Context& cx) -> runtime::Poll<void> {
        const auto now = rt.now();
        for (auto& [seq, at] : outstanding) {
          if (now - at > 300ms && push(seq)) at = now;
        }
        while (next < n && outstanding.size() < 32 && push(next)) outstanding[next++] = now;
        const bool progress = poll_tunnel_capsule_stream(t, cx);
        while (auto d = t.client.pop_received(t.tunnel_id)) {
          if (d->payload.size() < 8) {
            ++damaged;
            continue;
          }
          std::uint64_t seq = 0;
          for (int i = 0; i < 8; ++i) seq |= std::uint64_t{d->payload[i]} << (8 * i);
          if (seq >= n || d->payload != std::span<const std::uint8_t>(numbered(seq, size))) {
            ++damaged;
            continue;
          }
          if (!seen[seq]) {
            seen[seq] = true;
            ++back;
          }
          outstanding.erase(seq);
        }
        if (t.error || back == n) return runtime::ready;
        if (progress) cx.waker().wake_by_ref();
        // Resends need a clock tick even when nothing arrives.
        if (!tick || tick->is_elapsed()) tick.emplace(runtime::sleep(100ms));
        (void)tick->poll(cx);
        return runtime::pending;
      }));
  co_return std::pair{back, damaged};
}

// An HTTP/2 client over TLS on a blocking socket that sends its preface as TLS early data when it
// resumes, written with no help from our own TLS pieces. Without early data its handshake's last
// flight and its preface leave in one write, so the server finds the preface already received
// when its handshake completes; and it never acknowledges the server's SETTINGS, so nothing more
// from it prompts the server to look. One connection per `connect`; the ticket of the last is
// kept for the next.
class EarlyDataClient {
 public:
  struct Outcome {
    bool resumed = false;
    bool early_taken = false;  // the server reports our early data received
    bool settled = false;      // the server acknowledged our SETTINGS
    std::string error;
  };

  EarlyDataClient(const Node& node, const std::string& ca_pem)
      : public_pem_(node.pair.public_pem), private_pem_(node.pair.private_pem), ca_pem_(ca_pem) {}
  Outcome connect(const base::SocketAddr& to) {
    Outcome o;
    gnutls_certificate_credentials_t cred = nullptr;
    gnutls_session_t s = nullptr;
    int fd = -1;
    auto fail = [&](std::string why) {
      o.error = std::move(why);
      return o;
    };
    struct Cleanup {
      gnutls_certificate_credentials_t& cred;
      gnutls_session_t& s;
      int& fd;
      ~Cleanup() {
        if (s) gnutls_deinit(s);
        if (cred) gnutls_certificate_free_credentials(cred);
        if (fd >= 0) ::close(fd);
      }
    } cleanup{cred, s, fd};
    gnutls_certificate_allocate_credentials(&cred);
    auto datum = [](const std::string& t) {
      return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(t.data())),
                            static_cast<unsigned>(t.size())};
    };
    auto ca = datum(ca_pem_), pub = datum(public_pem_), key = datum(private_pem_);
    if (gnutls_certificate_set_x509_trust_mem(cred, &ca, GNUTLS_X509_FMT_PEM) < 0 ||
        gnutls_certificate_set_rawpk_key_mem(cred, &pub, &key, GNUTLS_X509_FMT_PEM, nullptr, 0,
                                             nullptr, 0, 0) < 0) {
      return fail("credentials");
    }
    gnutls_init(&s, GNUTLS_CLIENT | GNUTLS_ENABLE_RAWPK | GNUTLS_ENABLE_EARLY_DATA);
    gnutls_priority_set_direct(
        s,
        "NONE:+VERS-TLS1.3:+AEAD:+AES-128-GCM:+GROUP-X25519:+SIGN-ALL:+CTYPE-SRV-X509:"
        "+CTYPE-CLI-RAWPK:+COMP-NULL",
        nullptr);
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
    gnutls_server_name_set(s, GNUTLS_NAME_DNS, "localhost", 9);
    gnutls_session_set_verify_cert(s, "localhost", 0);
    const std::string h2 = "h2";
    auto proto = datum(h2);
    gnutls_alpn_set_protocols(s, &proto, 1, 0);
    if (!ticket_.empty()) gnutls_session_set_data(s, ticket_.data(), ticket_.size());

    fd = ::socket(to.ip.is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_storage ss;
    const socklen_t len = base::to_sockaddr(to, ss);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail("tcp connect");
    // Output waits until we read, or until `flush`.
    struct Wire {
      int fd;
      std::string pending;
      bool flush() {
        for (std::size_t off = 0; off < pending.size();) {
          const ssize_t n = ::send(fd, pending.data() + off, pending.size() - off, MSG_NOSIGNAL);
          if (n <= 0) return false;
          off += static_cast<std::size_t>(n);
        }
        pending.clear();
        return true;
      }
    } wire{fd, {}};
    gnutls_transport_set_ptr(s, &wire);
    gnutls_transport_set_push_function(
        s, [](gnutls_transport_ptr_t p, const void* data, size_t size) -> ssize_t {
          static_cast<Wire*>(p)->pending.append(static_cast<const char*>(data), size);
          return static_cast<ssize_t>(size);
        });
    gnutls_transport_set_pull_function(
        s, [](gnutls_transport_ptr_t p, void* data, size_t size) -> ssize_t {
          auto* w = static_cast<Wire*>(p);
          if (!w->flush()) return -1;
          return ::recv(w->fd, data, size, 0);
        });

    // The preface and an empty SETTINGS frame.
    std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    preface.append("\0\0\0\x04\0\0\0\0\0", 9);
    const bool early = !ticket_.empty();
    if (early && gnutls_record_send_early_data(s, preface.data(), preface.size()) < 0) {
      return fail("early data refused by the library");
    }
    if (int rc = gnutls_handshake(s); rc < 0) return fail(gnutls_strerror(rc));
    o.resumed = gnutls_session_is_resumed(s) != 0;
    o.early_taken = (gnutls_session_get_flags(s) & GNUTLS_SFLAGS_EARLY_DATA) != 0;
    if (!o.early_taken && gnutls_record_send(s, preface.data(), preface.size()) < 0) {
      return fail("preface");
    }
    if (!wire.flush()) return fail("send");
    // Frames until the server acknowledged our SETTINGS.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    std::string in;
    while (!o.settled) {
      char buf[16384];
      const ssize_t n = gnutls_record_recv(s, buf, sizeof buf);
      // AGAIN also follows a ticket; the socket's receive limit bounds the wait for the rest.
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
        if (std::chrono::steady_clock::now() < give_up) continue;
        return fail("no SETTINGS acknowledgement within 10 s");
      }
      if (n <= 0) return fail(n == 0 ? "closed" : gnutls_strerror(static_cast<int>(n)));
      in.append(buf, static_cast<std::size_t>(n));
      while (in.size() >= 9) {
        const std::size_t length = (std::size_t(std::uint8_t(in[0])) << 16) |
                                   (std::size_t(std::uint8_t(in[1])) << 8) | std::uint8_t(in[2]);
        if (in.size() < 9 + length) break;
        const bool settings = in[3] == 4, ack = (in[4] & 1) != 0;
        if (settings && ack) o.settled = true;
        in.erase(0, 9 + length);
      }
    }
    ticket_.clear();
    if (gnutls_session_get_flags(s) & GNUTLS_SFLAGS_SESSION_TICKET) {
      gnutls_datum_t d{};
      if (gnutls_session_get_data2(s, &d) == 0) {
        ticket_.assign(d.data, d.data + d.size);
        gnutls_free(d.data);
      }
    }
    gnutls_bye(s, GNUTLS_SHUT_WR);
    wire.flush();
    return o;
  }

 private:
  std::string public_pem_, private_pem_, ca_pem_;
  std::vector<std::uint8_t> ticket_;
};

class SuperPeerTest : public ::testing::Test {
 protected:
  runtime::Runtime rt = runtime::Runtime::current_thread();
  template <typename T>
  T run(runtime::Task<T> t) {
    return rt.block_on(std::move(t));
  }
  // Waits (bounded) until the super peer's counter `name` reaches `value`, running our side's
  // connections meanwhile.
  bool wait_counter(const SuperPeerProcess& sp, const std::string& name, long long value) {
    return run(
        [](const SuperPeerProcess& sp, std::string name, long long value) -> runtime::Task<bool> {
          for (int i = 0; i < 500; ++i) {
            if (sp.counter(name) >= value) co_return true;
            co_await runtime::sleep(20ms);
          }
          co_return false;
        }(sp, name, value));
  }
};

TEST_F(SuperPeerTest, SignalOverBothTransportsAnswersAndReportsTheObservedAddress) {
  SuperPeerProcess sp({});
  ASSERT_TRUE(sp.running()) << read_text(sp.dir / "log");
  for (Transport t : {Transport::H3, Transport::H2}) {
    SCOPED_TRACE(name(t));
    NodeLink link(t);
    ASSERT_TRUE(run(link.connect(sp))) << link.error();
    auto r = run(link.open_signal());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->headers.first("tavrine-masque-tunneling"), "?1");
    EXPECT_EQ(r->headers.first("capsule-protocol"), "?1");
    if (t == Transport::H2) {
      EXPECT_EQ(r->headers.first("alt-svc"),
                "h3=\":" + std::to_string(sp.addr.port) + "\"; ma=86400");
    } else {
      EXPECT_FALSE(r->headers.contains("alt-svc"));
    }
    ASSERT_TRUE(run(link.read_signal(1)));
    auto* observed = std::get_if<sp::ObservedAddressCapsule>(&link.signal.capsules.front().v);
    ASSERT_TRUE(observed);
    // Loopback: the address the super peer sees is ours, as an IPv4-mapped address.
    EXPECT_TRUE(observed->observed_addr.ip.v6().is_v4_mapped());
    EXPECT_NE(observed->observed_addr.port, 0);
  }
  EXPECT_TRUE(wait_counter(sp, "observed_addresses_sent", 2));
}

TEST_F(SuperPeerTest, OffersReachTheKeyTheyNameAndNothingElse) {
  SuperPeerProcess sp({});
  ASSERT_TRUE(sp.running()) << read_text(sp.dir / "log");
  NodeLink a(Transport::H3), b(Transport::H2), c(Transport::H3);
  for (NodeLink* l : {&a, &b, &c}) {
    ASSERT_TRUE(run(l->connect(sp))) << l->error();
    ASSERT_TRUE(run(l->open_signal()));
    ASSERT_TRUE(run(l->read_signal(1)));  // the observed address
  }
  const Node stranger;
  // Over HTTP/3 to a node on HTTP/2 and back; one to a key nobody has; one claiming another
  // source.
  ASSERT_TRUE(run(a.send_signal(offer_capsule(a.node.key(), b.node.key(), 1))));
  ASSERT_TRUE(run(b.send_signal(offer_capsule(b.node.key(), a.node.key(), 2))));
  ASSERT_TRUE(run(a.send_signal(offer_capsule(a.node.key(), stranger.key(), 3))));
  ASSERT_TRUE(run(c.send_signal(offer_capsule(a.node.key(), b.node.key(), 4))));
  ASSERT_TRUE(run(b.read_signal(2)));
  ASSERT_TRUE(run(a.read_signal(2)));
  auto offer_of = [](NodeLink& l) {
    return std::get<sp::OfferCapsule>(l.signal.capsules.at(1).v).payload;
  };
  EXPECT_EQ(offer_of(b).session_id, 1u);
  EXPECT_EQ(offer_of(b).src_pk, a.node.key());
  EXPECT_EQ(offer_of(a).session_id, 2u);
  EXPECT_EQ(offer_of(a).candidates.size(), 1u);
  EXPECT_TRUE(wait_counter(sp, "offers_forged", 1));
  EXPECT_TRUE(wait_counter(sp, "offers_unknown_destination", 1));
  // The counters file is written after the fact: it may not show the second offer yet.
  EXPECT_TRUE(wait_counter(sp, "offers_forwarded", 2));
  EXPECT_FALSE(run(b.read_signal(3, 300ms))) << "the forged offer must not arrive";
  EXPECT_EQ(sp.counter("offers_forwarded"), 2);

  // Garbage on one stream ends that stream alone.
  const std::uint8_t junk[] = {0x80, 0x02, 0x25, 0x27, 0x05, 1, 2, 3, 4, 5};
  ASSERT_TRUE(run(c.send_signal(base::Bytes::copy_from(junk))));
  EXPECT_TRUE(wait_counter(sp, "malformed_capsules", 1));
  ASSERT_TRUE(run(a.send_signal(offer_capsule(a.node.key(), b.node.key(), 5))));
  ASSERT_TRUE(run(b.read_signal(3)));
  EXPECT_EQ(std::get<sp::OfferCapsule>(b.signal.capsules.at(2).v).payload.session_id, 5u);
}

TEST_F(SuperPeerTest, BoundTunnelsRelayDatagramsToATargetByteExact) {
  SuperPeerProcess sp({});
  ASSERT_TRUE(sp.running()) << read_text(sp.dir / "log");
  EchoTarget target;
  // HTTP datagrams and capsules on HTTP/3, capsules on HTTP/2.
  const std::vector<std::pair<Transport, bool>> cases = {
      {Transport::H3, false}, {Transport::H3, true}, {Transport::H2, true}};
  for (auto [t, capsules] : cases) {
    SCOPED_TRACE(std::string(name(t)) + (capsules ? " capsules" : " datagrams"));
    NodeLink link(t);
    ASSERT_TRUE(run(link.connect(sp))) << link.error();
    BoundTunnel tunnel;
    run(tunnel.open(link));
    ASSERT_TRUE(tunnel.response);
    auto addresses = mp::parse_connect_udp_response_headers(*tunnel.response);
    ASSERT_TRUE(addresses) << "status " << tunnel.response->status;
    EXPECT_EQ(addresses->front().ip, sp.addr.ip);
    EXPECT_NE(addresses->front().port, sp.addr.port) << "a relay socket of its own";
    ASSERT_TRUE(run(tunnel.handshake(capsules))) << tunnel.handshake_error->message();
    auto [back, damaged] = run(exchange(*tunnel.tunnel, target.addr, 2000, 1000));
    ASSERT_FALSE(tunnel.tunnel->error) << tunnel.tunnel->error->message();
    EXPECT_EQ(back, 2000u);
    EXPECT_EQ(damaged, 0u);
  }
  EXPECT_TRUE(wait_counter(sp, "tunnels", 3));
}

// Sends every datagram that reaches `t` back to where it came from, until aborted; `from` keeps
// the source of the last one.
runtime::Task<void> echo_back(masque::TunnelStream& t, std::optional<base::SocketAddr>& from) {
  co_await runtime::poll_fn([&](runtime::Context& cx) -> runtime::Poll<void> {
    const bool progress = masque::poll_tunnel_capsule_stream(t, cx);
    bool echoed = false;
    while (auto d = t.client.pop_received(t.tunnel_id)) {
      from = d->addr;
      echoed |=
          t.client.push_datagram(t.tunnel_id, {d->addr, std::move(d->payload), 0}).has_value();
    }
    if (t.error) return runtime::ready;
    if (progress || echoed) cx.waker().wake_by_ref();
    return runtime::pending;
  });
}

TEST_F(SuperPeerTest, BoundTunnelsRelayToEachOthersPublicAddress) {
  SuperPeerProcess sp({});
  ASSERT_TRUE(sp.running()) << read_text(sp.dir / "log");
  NodeLink a(Transport::H3);
  auto b = std::make_unique<NodeLink>(Transport::H2);
  BoundTunnel ta;
  auto tb = std::make_unique<BoundTunnel>();
  std::vector<base::SocketAddr> pub;
  for (auto [link, tunnel] : {std::pair{&a, &ta}, std::pair{b.get(), tb.get()}}) {
    ASSERT_TRUE(run(link->connect(sp))) << link->error();
    run(tunnel->open(*link));
    ASSERT_TRUE(tunnel->response);
    auto addresses = mp::parse_connect_udp_response_headers(*tunnel->response);
    ASSERT_TRUE(addresses) << "status " << tunnel->response->status;
    pub.push_back(addresses->front());
    ASSERT_TRUE(run(tunnel->handshake())) << tunnel->handshake_error->message();
  }
  // HTTP/3 to HTTP/2 and back: B sees A's public address as the source, A gets every byte back.
  std::optional<base::SocketAddr> seen_from;
  auto [back, damaged] = run([](BoundTunnel& ta, BoundTunnel& tb, base::SocketAddr to,
                                std::optional<base::SocketAddr>& from)
                                 -> runtime::Task<std::pair<std::uint64_t, std::uint64_t>> {
    auto echo = runtime::spawn(echo_back(*tb.tunnel, from));
    auto r = co_await exchange(*ta.tunnel, to, 500, 1000);
    echo.abort();
    co_return r;
  }(ta, *tb, pub[1], seen_from));
  EXPECT_EQ(back, 500u);
  EXPECT_EQ(damaged, 0u);
  EXPECT_EQ(seen_from, pub[0]);
  EXPECT_TRUE(wait_counter(sp, "datagrams_between_tunnels", 1000));

  // Once B's tunnel is gone its address takes nothing, and A's tunnel goes on relaying.
  tb.reset();
  b.reset();
  EXPECT_TRUE(run([](const SuperPeerProcess& sp) -> runtime::Task<bool> {
    for (int i = 0; i < 500; ++i) {
      if (sp.counter("tunnels_active") == 1) co_return true;
      co_await runtime::sleep(20ms);
    }
    co_return false;
  }(sp)));
  for (std::uint64_t i = 0; i < 10; ++i) {
    ASSERT_TRUE(ta.tunnel->client.push_datagram(
        ta.tunnel->tunnel_id, {pub[1], base::Bytes::copy_from(numbered(i, 100)), 0}));
  }
  EchoTarget target;
  auto [after, broken] = run(exchange(*ta.tunnel, target.addr, 100, 1000));
  EXPECT_EQ(after, 100u);
  EXPECT_EQ(broken, 0u);
}

TEST_F(SuperPeerTest, TavrinePkMustBeTheKeyTheHandshakeProved) {
  SuperPeerProcess sp({});
  ASSERT_TRUE(sp.running()) << read_text(sp.dir / "log");
  for (Transport t : {Transport::H3, Transport::H2}) {
    SCOPED_TRACE(name(t));
    NodeLink link(t);
    ASSERT_TRUE(run(link.connect(sp))) << link.error();
    auto head = signal_request(link.authority);
    head.headers.append("tavrine-pk", Node().key().to_string());
    auto wrong = run(link.open_signal(head));
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 403);
    head = signal_request(link.authority);
    head.headers.append("tavrine-pk", link.node.key().to_string());
    auto right = run(link.open_signal(head));
    ASSERT_TRUE(right);
    EXPECT_EQ(right->status, 200);
  }
  EXPECT_TRUE(wait_counter(sp, "pk_mismatch", 2));
}

// What the client sees of the answers a switch changes: /signal and CONNECT-UDP statuses and
// headers, over both transports.
// Fixed targets named by address or host name, and the answer to an offer of QUIC-aware
// forwarding: only HTTP/3 tunnels forward raw, with the one transform spoken here.
TEST_F(SuperPeerTest, FixedTargetsResolveTheirHostAndAnswerTheForwardingOffer) {
  EchoTarget echo;
  const std::string port = std::to_string(echo.addr.port);
  const std::string offer = "?1; accept-transform=\"identity\"";
  struct Case {
    const char* what;
    std::vector<std::string> switches;
    Transport transport;
    std::string host;
    std::optional<std::string> offer;
    std::uint16_t status;
    bool forwarded;
  };
  const std::vector<Case> cases = {
      {"an address, offered", {}, Transport::H3, "127.0.0.1", offer, 200, true},
      {"a host name, offered", {}, Transport::H3, "localhost", offer, 200, true},
      {"not offered", {}, Transport::H3, "127.0.0.1", std::nullopt, 200, false},
      {"another transform",
       {},
       Transport::H3,
       "127.0.0.1",
       "?1; accept-transform=\"other\"",
       200,
       false},
      {"over HTTP/2", {}, Transport::H2, "localhost", offer, 200, false},
      {"switched off", {"--no-quic-forwarding"}, Transport::H3, "127.0.0.1", offer, 200, false},
      {"a name that does not resolve",
       {},
       Transport::H3,
       "no-such-host.invalid",
       offer,
       502,
       false},
      {"a broken escape", {}, Transport::H3, "127.0.%zz.1", offer, 404, false},
      {"a cut escape", {}, Transport::H3, "127.0.0%2", offer, 404, false},
      {"a host that is no name", {}, Transport::H2, "a%20b", std::nullopt, 404, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SuperPeerProcess sp(c.switches);
    ASSERT_TRUE(sp.running()) << read_text(sp.dir / "log");
    NodeLink link(c.transport);
    ASSERT_TRUE(run(link.connect(sp))) << link.error();
    mp::RequestHead head;
    head.method = "CONNECT";
    head.scheme = "https";
    head.authority = link.authority;
    head.path = "/.well-known/masque/udp/" + c.host + "/" + port + "/";
    head.protocol = "connect-udp";
    head.headers.append("capsule-protocol", "?1");
    if (c.offer) head.headers.append("proxy-quic-forwarding", *c.offer);
    // A DATAGRAM capsule under context 0 on the stream: the target must echo it.
    base::BytesMut capsule;
    mp::write_capsule(capsule, mp::capsule_type::kDatagram, std::vector<std::uint8_t>{0, 'h', 'i'});
    const auto before = echo.received.load();
    std::optional<mp::ResponseHead> response;
    std::optional<h3::client::RequestStream> h3_stream;
    std::unique_ptr<masque::h2::SendStream> h2_send;
    std::unique_ptr<masque::h2::RecvStream> h2_recv;
    if (c.transport == Transport::H3) {
      auto r = run(link.h3.request(head));
      ASSERT_TRUE(r);
      response = r->first;
      h3_stream.emplace(std::move(r->second));
      if (response->status == 200) {
        ASSERT_TRUE(run([&]() -> runtime::Task<bool> {
          auto w = co_await h3_stream->send_data(h3::Bytes::copy_from(capsule.span()));
          co_return w.has_value();
        }()));
      }
    } else {
      auto r = run(link.h2.request(head, h2_send));
      ASSERT_TRUE(r);
      response = r->first;
      h2_recv = std::move(r->second);
      if (response->status == 200) {
        ASSERT_TRUE(h2_send->send_data(base::Bytes::copy_from(capsule.span())).has_value());
      }
    }
    EXPECT_EQ(response->status, c.status);
    const auto answer = response->headers.first("proxy-quic-forwarding");
    EXPECT_EQ(answer.has_value(), c.forwarded);
    if (answer) {
      EXPECT_EQ(*answer, "?1; transform=\"identity\"");
    }
    if (c.status != 200) continue;
    EXPECT_TRUE(wait_counter(sp, "forwarded_tunnels", c.forwarded ? 1 : 0));
    EXPECT_TRUE(run([&]() -> runtime::Task<bool> {
      for (int i = 0; i < 250; ++i) {
        if (echo.received.load() > before) co_return true;
        co_await runtime::sleep(20ms);
      }
      co_return false;
    }()))
        << "the target never heard from the tunnel";
    if (!c.forwarded) {
      EXPECT_EQ(sp.counter("forwarded_tunnels"), 0);
    }
  }
}

TEST_F(SuperPeerTest, AnswerSwitches) {
  struct Case {
    std::vector<std::string> switches;
    std::uint16_t signal_status;
    std::optional<std::string> tunneling;  // the /signal header
    std::optional<std::uint16_t> connect_udp_status;
    bool tunnel_valid;
  };
  const std::vector<Case> cases = {
      {{"--signal-status", "204"}, 204, std::nullopt, std::nullopt, false},
      {{"--no-tunneling"}, 200, "?0", std::nullopt, false},
      {{"--connect-udp-status", "404"}, 200, "?1", 404, false},
      {{"--connect-udp-status", "403"}, 200, "?1", 403, false},
      {{"--connect-udp-status", "503"}, 200, "?1", 503, false},
      {{"--connect-udp-status", "204"}, 200, "?1", 204, false},
      {{"--omit-header", "connect-udp-bind"}, 200, "?1", 200, false},
      {{"--omit-header", "capsule-protocol"}, 200, "?1", 200, false},
      {{"--omit-header", "proxy-public-address"}, 200, "?1", 200, false},
      {{}, 200, "?1", 200, true},
  };
  for (const auto& c : cases) {
    SuperPeerProcess sp(c.switches);
    ASSERT_TRUE(sp.running()) << read_text(sp.dir / "log");
    for (Transport t : {Transport::H3, Transport::H2}) {
      SCOPED_TRACE(std::string(name(t)) + " " + (c.switches.empty() ? "" : c.switches[0]));
      NodeLink link(t);
      ASSERT_TRUE(run(link.connect(sp))) << link.error();
      auto r = run(link.open_signal());
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.signal_status);
      if (c.tunneling) {
        EXPECT_EQ(r->headers.first("tavrine-masque-tunneling"), *c.tunneling);
      }
      if (!c.connect_udp_status) continue;
      BoundTunnel tunnel;
      run(tunnel.open(link));
      ASSERT_TRUE(tunnel.response);
      EXPECT_EQ(tunnel.response->status, *c.connect_udp_status);
      EXPECT_EQ(mp::parse_connect_udp_response_headers(*tunnel.response).has_value(),
                c.tunnel_valid);
    }
  }
}

// The compression handshake as each switch breaks it.
TEST_F(SuperPeerTest, CompressionSwitches) {
  using Kind = masque::CompressionHandshakeError::Kind;
  const std::vector<std::pair<std::vector<std::string>, Kind>> cases = {
      {{"--compression", "close"}, Kind::Refused},
      {{"--compression", "silence"}, Kind::TimedOut},
      {{"--fin-after-response"}, Kind::StreamClosed},
  };
  for (const auto& [switches, kind] : cases) {
    SuperPeerProcess sp(switches);
    ASSERT_TRUE(sp.running()) << read_text(sp.dir / "log");
    for (Transport t : {Transport::H3, Transport::H2}) {
      SCOPED_TRACE(std::string(name(t)) + " " + switches.back());
      NodeLink link(t);
      ASSERT_TRUE(run(link.connect(sp))) << link.error();
      BoundTunnel tunnel;
      run(tunnel.open(link));
      ASSERT_TRUE(tunnel.response);
      ASSERT_EQ(tunnel.response->status, 200);
      EXPECT_FALSE(run(tunnel.handshake()));
      ASSERT_TRUE(tunnel.handshake_error);
      EXPECT_EQ(tunnel.handshake_error->kind, kind) << tunnel.handshake_error->message();
    }
  }
}

// The transport switches: only HTTP/2 gets through, HTTP/2 with the wrong protocol or without
// (or late with) extended CONNECT, no alt-svc.
TEST_F(SuperPeerTest, TransportSwitches) {
  {
    SuperPeerProcess sp({"--drop-udp"});
    ASSERT_TRUE(sp.running()) << read_text(sp.dir / "log");
    NodeLink quic(Transport::H3);
    quic.authority = "localhost";
    EXPECT_FALSE(run(quic.h3.connect(quic.node, sp.ca_pem, sp.addr, 1500ms)));
    NodeLink tcp(Transport::H2);
    ASSERT_TRUE(run(tcp.connect(sp))) << tcp.error();
    ASSERT_TRUE(run(tcp.open_signal()));
    EXPECT_EQ(tcp.signal_response->status, 200);
  }
  {
    SuperPeerProcess sp({"--h2-alpn", "http/1.1"});
    ASSERT_TRUE(sp.running());
    NodeLink tcp(Transport::H2);
    EXPECT_FALSE(run(tcp.connect(sp)));
    EXPECT_NE(tcp.error().find("application protocol"), std::string::npos) << tcp.error();
  }
  {
    SuperPeerProcess sp({"--no-extended-connect", "--no-alt-svc"});
    ASSERT_TRUE(sp.running());
    NodeLink tcp(Transport::H2);
    EXPECT_FALSE(run(tcp.connect(sp)));
    EXPECT_EQ(tcp.error(), "extended CONNECT not enabled");
  }
  {
    SuperPeerProcess sp({"--settings-delay-ms", "1500", "--no-alt-svc"});
    ASSERT_TRUE(sp.running());
    NodeLink tcp(Transport::H2);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(run(tcp.connect(sp))) << tcp.error();
    // A lower bound only: the super peer held its SETTINGS back at least this long.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);
    ASSERT_TRUE(run(tcp.open_signal()));
    EXPECT_FALSE(tcp.signal_response->headers.contains("alt-svc"));
  }
}

// 0-RTT: a resumed client's early data is accepted, and refused under --reject-0rtt. The client
// here sends nothing early, and its connection completes all the same.
TEST_F(SuperPeerTest, ZeroRttTicketsAreHonouredUnlessRejected) {
  for (bool reject : {false, true}) {
    SCOPED_TRACE(reject ? "rejecting" : "accepting");
    SuperPeerProcess sp(reject ? std::vector<std::string>{"--reject-0rtt"}
                               : std::vector<std::string>{});
    ASSERT_TRUE(sp.running()) << read_text(sp.dir / "log");
    NodeLink link(Transport::H3);
    ASSERT_TRUE(run(link.connect(sp))) << link.error();
    ASSERT_TRUE(run(link.open_signal()));
    ASSERT_TRUE(run(link.read_signal(1)));  // the ticket has long arrived with it
    link.h3.close();
    struct Resumed {
      std::optional<bool> accepted;
      bool completed = false;  // the super peer counted the connection's handshake done
      bool open = false;       // and the connection still stood then
    };
    auto resumed = run([](H3Client& c, const SuperPeerProcess& sp) -> runtime::Task<Resumed> {
      Resumed out;
      auto connecting = c.endpoint->connect_with(*c.config, sp.addr, "localhost");
      if (!connecting) co_return out;
      auto early = std::move(*connecting).into_0rtt();
      if (!early) co_return out;  // no 0-RTT keys: no ticket
      auto& [conn, acceptance] = *early;
      auto r = co_await runtime::timeout(
          10s, runtime::poll_fn([&](runtime::Context& cx) { return acceptance.poll(cx); }));
      if (!r) co_return out;
      out.accepted = *r;
      for (int i = 0; i < 500 && !out.completed; ++i) {
        out.completed = sp.counter("h3_connections") >= 2;
        if (!out.completed) co_await runtime::sleep(20ms);
      }
      out.open = !conn.close_reason();
      co_return out;
    }(link.h3, sp));
    ASSERT_TRUE(resumed.accepted) << "the resumed connection offered no early data";
    EXPECT_EQ(*resumed.accepted, !reject);
    EXPECT_TRUE(resumed.completed) << read_text(sp.dir / "log");
    EXPECT_TRUE(resumed.open);
  }
}

// TLS early data on TCP: a resumed client's preface that went early is taken, and the HTTP/2
// connection answers it without the client sending anything else first; under --reject-0rtt the
// session resumes but the early data is refused, and the preface sent again works. A preface
// that came in one write with the handshake's last flight is answered just the same.
TEST_F(SuperPeerTest, TcpEarlyDataIsTakenUnlessRejected) {
  for (bool reject : {false, true}) {
    SCOPED_TRACE(reject ? "rejecting" : "accepting");
    SuperPeerProcess sp(reject ? std::vector<std::string>{"--reject-0rtt"}
                               : std::vector<std::string>{});
    ASSERT_TRUE(sp.running()) << read_text(sp.dir / "log");
    Node node;
    EarlyDataClient client(node, sp.ca_pem);
    auto first = client.connect(sp.addr);
    ASSERT_TRUE(first.settled) << first.error;
    EXPECT_FALSE(first.resumed);
    EXPECT_FALSE(first.early_taken);
    auto second = client.connect(sp.addr);
    ASSERT_TRUE(second.settled) << second.error;
    EXPECT_TRUE(second.resumed);
    EXPECT_EQ(second.early_taken, !reject);
    EXPECT_TRUE(wait_counter(sp, "h2_connections", 2));
    EXPECT_EQ(sp.counter("h2_early_data"), reject ? 0 : 1);
  }
}

// The node's own session under early data: on resumption its HTTP/2 preface goes early and is
// taken, and the connection comes up to a working /signal; when the super peer allows no early
// data the preface goes again after the handshake and the connection works the same. A first
// write that is empty sends no early data, and the resumed connection still comes up.
TEST_F(SuperPeerTest, TheNodeSessionSendsItsPrefaceEarlyWhenItResumes) {
  for (auto [reject, empty] : {std::pair{false, false}, std::pair{true, false},
                               std::pair{false, true}, std::pair{true, true}}) {
    SCOPED_TRACE(std::string(reject ? "rejecting" : "accepting") +
                 (empty ? ", empty first write" : ""));
    SuperPeerProcess sp(reject ? std::vector<std::string>{"--reject-0rtt"}
                               : std::vector<std::string>{});
    ASSERT_TRUE(sp.running()) << read_text(sp.dir / "log");
    Node node;
    auto config = tavrine_p2p::tls::super_peer::SuperPeerTlsConfig::build(node.identity(), "h2",
                                                                          true, sp.ca_pem);
    ASSERT_TRUE(config) << config.error().message();
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "first connection" : "resumed connection");
      H2Client c;
      ASSERT_TRUE(run(c.connect(node, sp.ca_pem, sp.addr, true, *config, empty))) << c.error;
      // The request and its answer prove the connection whole beyond its SETTINGS.
      auto head = signal_request("localhost:" + std::to_string(sp.addr.port));
      std::unique_ptr<masque::h2::SendStream> send;
      auto answer = run(c.request(head, send));
      ASSERT_TRUE(answer) << read_text(sp.dir / "log");
      EXPECT_EQ(answer->first.status, 200);
      EXPECT_EQ(c.session().resumed(), round == 1);
      if (!empty) {
        EXPECT_EQ(c.session().early_data_accepted(), round == 1 && !reject);
      }
    }
    EXPECT_TRUE(wait_counter(sp, "signal_sessions", 2));
    EXPECT_EQ(sp.counter("h2_early_data"), reject || empty ? 0 : 1);
  }
}

TEST_F(SuperPeerTest, StopsOnSigtermWithItsCountersWrittenAndOneLinePerSession) {
  SuperPeerProcess sp({});
  ASSERT_TRUE(sp.running()) << read_text(sp.dir / "log");
  {
    NodeLink link(Transport::H2);
    ASSERT_TRUE(run(link.connect(sp))) << link.error();
    ASSERT_TRUE(run(link.open_signal()));
    ASSERT_TRUE(run(link.read_signal(1)));
  }
  ASSERT_TRUE(wait_counter(sp, "signal_sessions", 1));
  run([]() -> runtime::Task<bool> {  // lets the dropped connection's tasks go
    co_await runtime::sleep(100ms);
    co_return true;
  }());
  EXPECT_TRUE(sp.child->wait_for_output("session h2 pk=", 10s));
  ::kill(sp.child->pid(), SIGTERM);
  EXPECT_EQ(sp.child->wait(10s), 0);
  EXPECT_EQ(sp.counter("h2_connections"), 1);
  const std::string log = read_text(sp.dir / "log");
  EXPECT_NE(log.find("session h2 pk="), std::string::npos) << log;
  EXPECT_NE(log.find("stopping"), std::string::npos) << log;
}

}  // namespace
}  // namespace test_super_peer::testing
