// Fakes of the connection steps and a fixture that runs driver steps on one client record over
// the virtual clock, for the super-peer client's tests.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "masque-proto/client/testing.hpp"
#include "masque/testing/memory_h2.hpp"
#include "masque/testing/memory_h3.hpp"
#include "runtime/manual.hpp"
#include "runtime/sync_testing.hpp"
#include "tavrine-p2p/super_peer/client/driver.hpp"

namespace tavrine_p2p::super_peer::client::testing {

inline SocketAddr sa(const char* ip, std::uint16_t port) {
  return masque_proto::client::testing::addr(ip, port);
}

// An HTTP/2 connection that stays open until told otherwise.
struct FakeH2Conn final : H2ConnectionDriving {
  // The connection and the test share this block, so a test can set the end or read the counter
  // after the connection itself has been moved into the driver.
  struct Ctl {
    std::optional<masque::IoResult<void>> end;
    runtime::Waker waker;
    int streams_ended = 0;
  };
  std::shared_ptr<Ctl> ctl = std::make_shared<Ctl>();
  runtime::Poll<masque::IoResult<void>> poll_drive(runtime::Context& cx) override {
    // The end is copied out and stays set, so later polls report it too. Setting it wakes nobody:
    // the test wakes the stored waker or runs another pass itself.
    if (ctl->end) return *ctl->end;
    ctl->waker = cx.waker();
    return runtime::pending;
  }
  void end_streams() override { ++ctl->streams_ended; }
};

// An operation whose outcome the test hands over.
struct FakeH2Op final : H2HandshakeOp {
  // Ready from the first poll, and empty once that poll has taken it.
  std::optional<H2HandshakeOutcome> outcome;
  explicit FakeH2Op(H2HandshakeOutcome o) : outcome(std::move(o)) {}
  runtime::Poll<H2HandshakeOutcome> poll(runtime::Context&) override {
    if (!outcome) return runtime::pending;
    auto o = std::move(*outcome);
    // A moved-from optional still counts as filled, so without this reset a second poll would hand
    // out an empty shell instead of staying pending.
    outcome.reset();
    return o;
  }
};

// A QUIC connection with a fixed set of paths.
struct FakeQuic final : H3QuicConnection {
  struct Ctl {
    // Tests edit this map directly and the next query sees the change. Being ordered, it makes
    // live_path_ids list the ids in ascending order.
    std::map<std::uint32_t, H3PathInfo> paths;
    std::vector<std::pair<std::uint64_t, std::string>> closes;
    std::vector<SocketAddr> opened;
    std::map<std::uint32_t, quorel_proto::PathStatus> set;
  };
  std::shared_ptr<Ctl> ctl = std::make_shared<Ctl>();
  void close(std::uint64_t code, std::span<const std::uint8_t> reason) override {
    ctl->closes.emplace_back(code, std::string(reason.begin(), reason.end()));
  }
  // No subscription at all: the fake raises no path events, and changes show only through
  // live_path_ids and path.
  std::unique_ptr<PathEventSubscription> path_events() override { return nullptr; }
  std::vector<std::uint32_t> live_path_ids() const override {
    std::vector<std::uint32_t> ids;
    for (auto& [id, p] : ctl->paths) ids.push_back(id);
    return ids;
  }
  std::optional<H3PathInfo> path(std::uint32_t id) const override {
    auto it = ctl->paths.find(id);
    if (it == ctl->paths.end()) return std::nullopt;
    return it->second;
  }
  std::expected<void, SetPathStatusFailure> set_path_status(
      std::uint32_t id, quorel_proto::PathStatus st) override {
    // Keeps the request apart from the path table, so a test can tell a status the code asked for
    // from one the test itself put into paths.
    ctl->set[id] = st;
    // Indexing adds a default entry for an id that is not in the table, and that id then appears
    // among the live paths.
    ctl->paths[id].status = st;
    return {};
  }
  std::unique_ptr<ObservedAddrSubscription> observed_address_stream(std::uint32_t) override {
    return nullptr;
  }
  std::expected<std::pair<std::uint32_t, std::unique_ptr<OpenPathOp>>, std::string> open_path(
      const SocketAddr& remote) override {
    // Recorded before the refusal, so a test can check which addresses were tried. The call then
    // fails each time and leaves paths unchanged.
    ctl->opened.push_back(remote);
    return std::unexpected(std::string("maximum number of concurrent paths reached"));
  }
};

// A race leg the test scripts: each poll takes the next result (pending once they run out).
struct FakeAttempt final : H3Attempt {
  struct Ctl {
    std::deque<H3AttemptPoll> script;
    int handshakes_started = 0;
    bool dropped = false;
    bool early = false;
  };
  std::shared_ptr<Ctl> ctl = std::make_shared<Ctl>();
  // The control block outlives the leg, which lets a test see that the race has discarded it.
  ~FakeAttempt() override { ctl->dropped = true; }
  H3AttemptPoll poll(runtime::Context&) override {
    // The default result stands for pending. No waker is kept here, so after adding to the script
    // the test has to cause the next poll itself.
    if (ctl->script.empty()) return {};
    auto r = std::move(ctl->script.front());
    ctl->script.pop_front();
    return r;
  }
  void start_h3_handshake() override { ++ctl->handshakes_started; }
  bool is_early_data() const override { return ctl->early; }
};

// A connect that stays pending; the walk tests script them by address.
struct FakeConnectOp final : H2ConnectOp {
  struct Ctl {
    // Two layers: an empty optional means still connecting, while a filled one holds either the
    // connection or the error it ended with.
    std::optional<std::expected<std::unique_ptr<H2Connection>, SuperPeerClientError>> result;
    runtime::Waker waker;
    bool dropped = false;
    // Virtual time of the dial, filled in by the connector, so the gap between two dials can be
    // measured exactly.
    Instant started{};
  };
  std::shared_ptr<Ctl> ctl;
  explicit FakeConnectOp(std::shared_ptr<Ctl> c) : ctl(std::move(c)) {}
  ~FakeConnectOp() override { ctl->dropped = true; }
  runtime::Poll<std::expected<std::unique_ptr<H2Connection>, SuperPeerClientError>> poll(
      runtime::Context& cx) override {
    if (ctl->result) {
      auto r = std::move(*ctl->result);
      // The result is given out once. A further poll finds nothing, stores the waker and is
      // pending again.
      ctl->result.reset();
      return r;
    }
    ctl->waker = cx.waker();
    return runtime::pending;
  }
};

struct FakeConnector final : SuperPeerConnector {
  runtime::Handle rt;
  explicit FakeConnector(runtime::Handle h) : rt(std::move(h)) {}
  // In dial order, one entry per dial: an address dialled twice appears twice, each with its own
  // control block.
  std::vector<std::pair<SocketAddr, std::shared_ptr<FakeConnectOp::Ctl>>> connects;
  int exchanges = 0;
  std::unique_ptr<H3Attempt> h3_attempt(quorel::Connecting, SocketAddr, const AttemptInputs&) override {
    // Its script is empty and its control block is not kept, so this leg stays pending for good.
    // Tests that want a scripted leg put one in with DriverFixture::add_leg.
    return std::make_unique<FakeAttempt>();
  }
  std::unique_ptr<H3Attempt> h3_attempt_early_data(quorel::Connection, quorel::ZeroRttAcceptance,
                                                   SocketAddr, const AttemptInputs&) override {
    auto a = std::make_unique<FakeAttempt>();
    a->ctl->early = true;
    return a;
  }
  std::unique_ptr<H2ConnectOp> h2_connect(const SocketAddr& addr, std::size_t, std::size_t,
                                          const std::string&, const std::string&) override {
    // The list and the operation share this block, so a result set through connects reaches the
    // operation at its next poll.
    auto c = std::make_shared<FakeConnectOp::Ctl>();
    c->started = rt.now();
    connects.emplace_back(addr, c);
    return std::make_unique<FakeConnectOp>(c);
  }
  std::unique_ptr<H2HandshakeOp> h2_exchange(std::unique_ptr<H2Connection>,
                                             const AttemptInputs&) override {
    // The connection passed in is destroyed with the call, and the returned operation fails at its
    // first poll. Tests of a successful exchange go through apply_h2 instead.
    ++exchanges;
    return std::make_unique<FakeH2Op>(H2HandshakeOutcome::failed(SignalConnect("exchange")));
  }
};

struct FakeResolver final : HostResolver {
  ResolveOutcome answer = AddressSet{};
  int calls = 0;
  ResolveOutcome lookup_blocking(const std::string&) override {
    ++calls;
    // Returned by copy, so one answer serves repeated lookups until the test replaces it. The
    // default is an empty address set.
    return answer;
  }
};

inline std::unique_ptr<MasqueTunnel> h3_masque(std::shared_ptr<masque::testing::MemoryH3Link> link) {
  return std::make_unique<MasqueTunnel>(MasqueTunnel::h3(
      masque::EstablishedTunnel{masque_proto::client::testing::active_bound(true), {}},
      masque_proto::client::testing::kStream, masque::testing::memory_h3_client(std::move(link))));
}

// The send and receive halves are separate objects over one link, so each takes its own copy of
// the pointer.
inline std::unique_ptr<MasqueTunnel> h2_masque(std::shared_ptr<masque::testing::MemoryH2Link> link) {
  return std::make_unique<MasqueTunnel>(MasqueTunnel::h2(
      masque::EstablishedTunnel{masque_proto::client::testing::active_bound(false), {}},
      masque_proto::client::testing::kStream, std::make_unique<masque::testing::MemoryH2Send>(link),
      std::make_unique<masque::testing::MemoryH2Recv>(link), 0));
}

// One client record on the virtual clock, with the endpoint's end of both channels.
struct DriverFixture {
  // Declaration order matters: the connector below is built from this runtime's handle, and the
  // record, declared later, is destroyed before the channels, connector and runtime it was given.
  runtime::ManualRuntime rt;
  runtime::testing::CountingWake wake;
  std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>(rt.handle());
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  std::optional<runtime::mpsc::Receiver<StateEvent>> events;
  std::optional<runtime::mpsc::UnboundedSender<EndpointDriverEvent>> to_driver;
  std::unique_ptr<SuperPeerState> s;

  explicit DriverFixture(const char* url = "https://192.0.2.1", ClientResources* extra = nullptr) {
    // The first channel carries state events from the record to the test, the second carries
    // endpoint events from the test to the driver. Each end the fixture keeps is stored in a
    // member.
    auto [etx, erx] = runtime::mpsc::unbounded_channel<StateEvent>();
    auto [dtx, drx] = runtime::mpsc::unbounded_channel<EndpointDriverEvent>();
    events.emplace(std::move(erx));
    to_driver.emplace(std::move(dtx));
    ClientResources r{std::move(etx), rt.handle(), connector, nullptr, nullptr,
                      NodeSocketMode::DualStack, false, false, false, nullptr, resolver};
    // Just these two settings are taken over; whatever else the caller filled in is ignored.
    if (extra) {
      r.quic_forwarding_enabled = extra->quic_forwarding_enabled;
      r.socket_mode = extra->socket_mode;
    }
    // The parse result is dereferenced unchecked, so the URL given to the fixture must be valid.
    s = std::make_unique<SuperPeerState>(*SuperPeerUrl::parse(url), std::move(r), std::move(drx));
    s->ref_count = 1;  // a handle besides the driver's: passes do not exit
  }

  // Each step gets a new driver over the same record, so whatever must last from one pass to the
  // next has to live in the record.
  SuperPeerDriver driver() { return SuperPeerDriver(*s, cx_); }
  bool pass() { return driver().poll(); }
  Instant now() const { return rt.now(); }

  // The outbox as the endpoint would receive it after a pass.
  std::vector<StateEvent> received() {
    // Drains the channel without waiting, so a second call returns just the events sent since the
    // first.
    std::vector<StateEvent> out;
    while (auto e = events->try_recv()) out.push_back(std::move(*e));
    return out;
  }

  // Outcome builders.
  H2HandshakeOutcome h2_outcome(H2HandshakeOutcome::Kind kind,
                                std::optional<SuperPeerClientError> error = std::nullopt) {
    H2HandshakeOutcome o;
    o.kind = kind;
    o.error = std::move(error);
    // A failed outcome has no parts, and h2_conn_ctl and h2_link keep what an earlier call left in
    // them.
    if (kind == H2HandshakeOutcome::Kind::Failed) return o;
    auto conn = std::make_unique<FakeH2Conn>();
    // Taken before the connection is moved away, as the test has no other way to reach it later.
    h2_conn_ctl = conn->ctl;
    o.parts.conn = std::move(conn);
    h2_link = std::make_shared<masque::testing::MemoryH2Link>();
    o.parts.signal_send = std::make_unique<masque::testing::MemoryH2Send>(h2_link);
    o.parts.signal_recv = std::make_unique<masque::testing::MemoryH2Recv>(h2_link);
    o.parts.signal_stream_id = 1;
    if (kind == H2HandshakeOutcome::Kind::Tunnel) {
      // The tunnel gets a link of its own, apart from the signal stream's, and the fixture keeps
      // no handle to it.
      o.parts.masque = h2_masque(std::make_shared<masque::testing::MemoryH2Link>());
      o.relay_public_addresses = {sa("198.51.100.1", 4000)};
    }
    return o;
  }
  H3HandshakeOutcome h3_outcome(H3HandshakeOutcome::Kind kind,
                                std::optional<SuperPeerClientError> error = std::nullopt) {
    H3HandshakeOutcome o;
    o.kind = kind;
    o.error = std::move(error);
    if (kind == H3HandshakeOutcome::Kind::Failed) return o;
    o.parts.h3_conn = std::make_unique<KeepAlive>();
    h3_signal_link = std::make_shared<masque::testing::MemoryH3Link>();
    o.parts.signal_stream = masque::testing::memory_h3_client(h3_signal_link);
    // Zero is the first bidirectional stream a QUIC client opens; the HTTP/2 builder uses 1, the
    // first id open to a client there.
    o.parts.signal_stream_id = 0;
    if (kind == H3HandshakeOutcome::Kind::Tunnel) {
      o.parts.masque = h3_masque(std::make_shared<masque::testing::MemoryH3Link>());
      o.relay_public_addresses = {sa("198.51.100.1", 4000)};
    }
    auto q = std::make_shared<FakeQuic>();
    // One live path with id 0, so path(0) finds it and path(1) returns nothing. Its address
    // matches the host of the fixture's default URL.
    q->ctl->paths[0] = H3PathInfo{0, sa("192.0.2.1", 443), std::chrono::milliseconds(20)};
    quic_ctl = q->ctl;
    o.quic = q;
    return o;
  }
  static H3AttemptPoll finished(H3HandshakeOutcome o) {
    H3AttemptPoll p;
    p.kind = H3AttemptPoll::Kind::Finished;
    p.outcome.emplace(std::move(o));
    return p;
  }
  static H3AttemptPoll established() {
    H3AttemptPoll p;
    p.kind = H3AttemptPoll::Kind::QuicEstablished;
    return p;
  }
  // A leg in the race; its control block.
  std::shared_ptr<FakeAttempt::Ctl> add_leg() {
    auto a = std::make_unique<FakeAttempt>();
    // Copied before the leg moves into the race; the block stays valid after the leg is gone.
    auto c = a->ctl;
    s->h3_race_legs.push_back(std::move(a));
    return c;
  }
  // Applies one H2 outcome through the outcome handling.
  void apply_h2(H2HandshakeOutcome o) {
    // Replaces an operation already in the slot, then runs the outcome handling alone rather than
    // a whole pass.
    s->h2_handshake_op = std::make_unique<FakeH2Op>(std::move(o));
    driver().handle_handshake_outcome();
  }
  void apply_h3(H3HandshakeOutcome o) {
    // The result must be in the script before the handling polls the leg. Legs added earlier stay
    // in the race beside this one.
    add_leg()->script.push_back(finished(std::move(o)));
    driver().handle_handshake_outcome();
  }

  // These point at the latest outcome built. A test that builds two must save the first one's
  // handles before the second call overwrites them.
  std::shared_ptr<FakeH2Conn::Ctl> h2_conn_ctl;
  std::shared_ptr<masque::testing::MemoryH2Link> h2_link;
  std::shared_ptr<masque::testing::MemoryH3Link> h3_signal_link;
  std::shared_ptr<FakeQuic::Ctl> quic_ctl;

 private:
  // Built from the wake counter's waker, so wake-ups through this context are counted there; the
  // counter must therefore be declared earlier.
  runtime::Context cx_{wake.waker()};
};

}  // namespace tavrine_p2p::super_peer::client::testing
