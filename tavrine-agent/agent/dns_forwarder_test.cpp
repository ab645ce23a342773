/*
 * Exercises the DNS forwarder from intake to answer on a hand-driven runtime: time and tasks move
 * only when a test advances them. The driver tests push requests through submit() and the driver
 * into handlers that park until released, so the limits on running, queued and per-peer work can
 * be counted. The cache, answer-building and intake tests call those parts directly, without a
 * driver. The request tests run one handler at a time, with a scripted upstream in place of the
 * resolver and the rig playing the receiver of route updates and the tunnel. Upstream results must
 * be scripted before the request that uses them is run.
 */
#include "tavrine-agent/agent/dns_forwarder.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "runtime/manual.hpp"
#include "runtime/oneshot.hpp"
#include "tavrine-agent/agent/components/datapath_fakes.hpp"
#include "tavrine-agent/agent/dns/ldns.hpp"
#include "tavrine-agent/agent/dns/testing.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_agent::agent {
namespace {

using components::test_key;
constexpr std::uint16_t kTypeTxt = 16;

// Request tasks that each wait for the test to answer them; counts what runs at once.
struct Answerer {
  // One sender for each handler now parked, in the order they started; sending on one lets that
  // handler finish.
  std::vector<runtime::oneshot::Sender<bool>> waiting;
  // Entries stay in the map at zero once a peer's handlers are done, so a peer seen before starts
  // counting from its old slot.
  std::map<network::PubKey, std::size_t> active_per_peer;
  // The maxima are raised as a handler starts, before it parks, so they catch peaks that are gone
  // by the time a test looks.
  std::size_t active = 0, max_active = 0, max_per_peer = 0, answered = 0;
  std::vector<std::string> order;

  // The returned handler captures this, so the Answerer must outlive the driver and each task
  // started from it. Everything before the co_await runs when the task starts; the counts are
  // taken down only after the test has sent on the matching sender.
  ForwarderRequestHandler handler() {
    return [this](ForwarderRequest& r) -> runtime::Task<void> {
      ++active;
      max_active = std::max(max_active, active);
      auto& mine = active_per_peer[r.peer];
      max_per_peer = std::max(max_per_peer, ++mine);
      order.push_back(r.domain);
      auto [tx, rx] = runtime::oneshot::channel<bool>();
      waiting.push_back(std::move(tx));
      // Copied before the task suspends: after it resumes, the count is taken down through this
      // copy and a fresh map lookup, not through the request or the reference taken above.
      auto peer = r.peer;
      (void)co_await std::move(rx);
      --active_per_peer[peer];
      --active;
      ++answered;
    };
  }
  // Releases only the handlers parked at this moment. Running the runtime afterwards lets them
  // finish and lets queued requests start, which park with new senders, so draining a backlog
  // takes several rounds of answer_all and run_until_stalled.
  void answer_all() {
    for (auto& tx : waiting) (void)tx.send(true);
    waiting.clear();
  }
};

// Peer n gets test_key(n) and the address 100.64.0.n. The query bytes stay empty, which is enough
// here because Answerer looks only at the peer and the domain.
ForwarderRequest request(std::uint8_t peer, std::string domain) {
  return ForwarderRequest{"https://example.com/net",
                          test_key(peer),
                          network::Ipv4Addr::from_u32(0x64400000u + peer),
                          std::move(domain),
                          {},
                          {}};
}

// Floods the driver far beyond its limits and offers whatever was refused again, round after
// round, until all 1000 requests have been answered.
TEST(DnsForwarderDriver, ThousandRequestsFromTwentyPeersHoldThePerPeerLimits) {
  runtime::ManualRuntime rt;
  auto [fwd, inputs] = DnsForwarder::create();
  Answerer answerer;
  // Held apart from the forwarder, so the accounting can be read while requests are being
  // submitted and finished.
  auto shares = fwd->shares();
  auto driver = rt.spawn(run_domain_resource_forwarder(std::move(inputs), answerer.handler()));

  // 20 peers with 50 requests each make 1000. The names repeat every seven, so one peer has
  // several requests for the same domain in flight at once.
  std::deque<ForwarderRequest> pending;
  // Each peer floods: its 50 queries arrive back to back.
  for (std::uint8_t p = 1; p <= 20; ++p)
    for (int i = 0; i < 50; ++i)
      pending.push_back(request(p, fmt::format("host{}.corp.example", i % 7)));

  std::size_t peer_limit_refusals = 0, queue_full_refusals = 0;
  // The bound on rounds turns a stuck driver into failed expectations instead of an endless loop.
  for (int round = 0; round < 1000 && answerer.answered < 1000; ++round) {
    std::deque<ForwarderRequest> refused;
    while (!pending.empty()) {
      auto r = std::move(pending.front());
      pending.pop_front();
      // Built before the submit, since the request itself is moved away and a refused one has to
      // be offered again. It relies on the first byte of a test key being the number the key was
      // made from.
      auto copy = request(static_cast<std::uint8_t>(r.peer.bytes()[0]), r.domain);
      switch (fwd->submit(std::move(r))) {
        case DnsForwarder::Submit::Queued:
          break;
        case DnsForwarder::Submit::PeerLimit:
          ++peer_limit_refusals;
          refused.push_back(std::move(copy));
          break;
        case DnsForwarder::Submit::QueueFull:
          ++queue_full_refusals;
          refused.push_back(std::move(copy));
          break;
        case DnsForwarder::Submit::Closed:
          FAIL() << "closed";
      }
      // Run after each submit so that the driver takes requests while it has room to run them. The
      // queue then fills only behind 32 running requests, and 32 + 256 = 288 = 18 * 16 lets
      // eighteen peers in, leaving peers 19 and 20 to meet the full queue.
      rt.run_until_stalled();
    }
    // Refused requests keep their order and go first in the next round, when finished ones have
    // given room back.
    pending = std::move(refused);
    // Never more than 16 admitted per peer, and never more than 32 running.
    for (const auto& [key, entry] : shares->snapshot()) EXPECT_LE(entry.admitted, 16u);
    EXPECT_LE(answerer.active, 32u);
    // Frees all running requests at once; the run that follows starts the next ones from the
    // queue, which are parked again when the next round begins.
    answerer.answer_all();
    rt.run_until_stalled();
  }
  EXPECT_EQ(answerer.answered, 1000u);
  EXPECT_EQ(answerer.max_active, 32u);
  // Requests start in the order they were queued, so the first 32 to run are the 16 of peer 1 and
  // the 16 of peer 2: both maxima are reached together.
  EXPECT_EQ(answerer.max_per_peer, 16u);
  // The limit was reached and given back each time; 32 running + 256 queued hold 18 peers' 16.
  EXPECT_GT(peer_limit_refusals, 0u);
  EXPECT_GT(queue_full_refusals, 0u);
  EXPECT_TRUE(shares->snapshot().empty());  // every share and admission returned
  // Dropping the forwarder closes the request channel; with nothing queued, the driver has no more
  // to wait for and ends.
  fwd.reset();
  rt.run_until_stalled();
  EXPECT_TRUE(driver.is_finished());
}

// Covers the two ways out of a full driver: a single finished request lets exactly one more start,
// and a released forwarder still has its queued requests served.
TEST(DnsForwarderDriver, ThirtyThirdWaitsAndQueuedRequestsDrainAfterRelease) {
  tavrine_p2p_proto::testing::LogCapture log;
  runtime::ManualRuntime rt;
  auto [fwd, inputs] = DnsForwarder::create();
  Answerer answerer;
  auto shares = fwd->shares();
  auto driver = rt.spawn(run_domain_resource_forwarder(std::move(inputs), answerer.handler()));
  // 33 requests from three peers (11 each, under the per-peer limit).
  for (int i = 0; i < 33; ++i)
    ASSERT_EQ(fwd->submit(request(static_cast<std::uint8_t>(1 + i % 3), "same.example")),
              DnsForwarder::Submit::Queued);
  // Peers 1 to 3 hold 11 requests each, so only the limit on running requests can hold one back;
  // it is the last, i = 32, of peer 3.
  rt.run_until_stalled();
  EXPECT_EQ(answerer.active, 32u);
  EXPECT_EQ(log.matching("Dequeued DNS forwarder request").size(), 32u);
  // Two requests of one peer for one domain share one key: the count is per request.
  auto snap = shares->snapshot();
  auto key = ShareKey{"https://example.com/net", test_key(1)};
  // Peer 1 made requests i = 0, 3, ... 30, eleven in all, each for the same name.
  EXPECT_EQ(snap.at(key).in_flight.at("same.example"), 11u);
  // One answer frees one permit: the 33rd is dequeued.
  auto first = std::move(answerer.waiting.front());
  // Taken out of the list as well, or the later answer_all() would send on a sender that has been
  // moved from.
  answerer.waiting.erase(answerer.waiting.begin());
  (void)first.send(true);
  rt.run_until_stalled();
  // The count of running requests is back at 32 because the freed place was filled at once by the
  // waiting request.
  EXPECT_EQ(log.matching("Dequeued DNS forwarder request").size(), 33u);
  EXPECT_EQ(answerer.active, 32u);

  // Released with requests queued: what is in the channel is dequeued, then the driver stops;
  // the tasks still running give their shares and permits back afterwards.
  fwd->submit(request(4, "late.example"));
  // At this point 32 requests run and one is queued, with no place free, so the driver cannot stop
  // before some of them are answered.
  fwd.reset();
  answerer.answer_all();
  rt.run_until_stalled();
  // The first release let the late request start, and it parked with a sender of its own; this
  // second one answers it.
  answerer.answer_all();
  rt.run_until_stalled();
  EXPECT_TRUE(driver.is_finished());
  EXPECT_EQ(log.matching("Domain resource DNS forwarder driver stopped").size(), 1u);
  // The 33 of the first batch and the late one.
  EXPECT_EQ(answerer.answered, 34u);
  EXPECT_TRUE(shares->snapshot().empty());
}

// Shares are counted per domain under one owner: a name taken twice has to be released twice, and
// an owner with nothing left disappears from the snapshot.
TEST(ForwarderShares, OtherDomainsAndRelease) {
  auto shares = std::make_shared<ForwarderShares>();
  ShareKey k{"u", test_key(1)};
  // An owner that has taken nothing has no entry, and asking about it gives an empty set.
  EXPECT_TRUE(shares->other_domains(k, "a").empty());
  shares->take(k, "a");
  shares->take(k, "a");
  shares->take(k, "b");
  // The name asked about is left out however often it is held; the others are listed once each.
  EXPECT_EQ(shares->other_domains(k, "a"), std::set<std::string>{"b"});
  shares->release(k, "a");
  // Two takes less one release leave one, so the name is still in flight.
  EXPECT_EQ(shares->snapshot().at(k).in_flight.at("a"), 1u);
  shares->release(k, "a");
  shares->release(k, "b");
  EXPECT_TRUE(shares->snapshot().empty());
}

// ---- answer cache -------------------------------------------------------------------------------

using namespace std::chrono_literals;
using dns::testing::answer_of;
using dns::testing::query_bytes;

// A cache entry belongs to a pair of network URL and peer, the same key the shares use.
ShareKey owner(std::uint8_t n, std::string url = "https://example.com/net") {
  return ShareKey{std::move(url), test_key(n)};
}

// Positive answers live between 5 s and 3600 s, negative ones between 5 s and 15 s. A negative
// answer without a TTL gets the full 15 s.
TEST(ForwarderCache, LifetimesAreClampedToTheirBounds) {
  struct Case {
    bool positive;
    // Empty only in a negative case; the positive branch below dereferences it unchecked.
    std::optional<runtime::Duration> ttl;
    runtime::Duration life;
  };
  // Values within the bounds are kept to the millisecond, as 5200 ms shows; 4900 ms is raised to 5
  // s, and 3600500 ms is cut to 3600 s.
  const Case cases[] = {
      {true, 4900ms, 5s},       {true, 5200ms, 5200ms},
      {true, 3600500ms, 3600s}, {false, 0s, 5s},
      {false, 7s, 7s},          {false, 15s, 15s},
      {false, 15100ms, 15s},    {false, std::nullopt, 15s},
  };
  for (const auto& c : cases) {
    // A new cache for each case, so that the size checked at the end speaks of this case's entry
    // alone.
    ForwarderCache cache;
    runtime::Instant t0{};
    if (c.positive)
      cache.insert_positive(owner(1), "a.corp", {network::Ipv4Addr::from_u32(1)}, *c.ttl, t0);
    else
      cache.insert_negative(owner(1), "a.corp", c.ttl, t0);
    // Live one nanosecond before the end, gone at it.
    EXPECT_FALSE(
        std::holds_alternative<ForwarderCache::Miss>(cache.lookup("a.corp", t0 + c.life - 1ns)));
    if (c.positive) {
      auto hit = cache.lookup("a.corp", t0 + c.life - 1ns);
      // A hit reports what is left of the clamped lifetime, not of the TTL given: for 4900 ms,
      // stored as 5 s, that is 5 s less the 4.999999999 s gone by.
      EXPECT_EQ(std::get<ForwarderCache::Positive>(hit).remaining, 1ns);
    }
    EXPECT_TRUE(std::holds_alternative<ForwarderCache::Miss>(cache.lookup("a.corp", t0 + c.life)));
    // size() is given no time, so zero means that the lookup which found the entry expired also
    // took it out.
    EXPECT_EQ(cache.size(), 0u);
  }
}

// The limit of 256 is counted per owner and evicts by order of insertion, while a domain has one
// entry in the whole cache, whoever stored it.
TEST(ForwarderCache, EachOwnerKeepsItsNewest256AndAnInsertMovesTheDomain) {
  ForwarderCache cache;
  runtime::Instant t0{};
  // Stored first, so it would be the one to go if eviction looked at the age of entries across
  // owners.
  cache.insert_positive(owner(2), "other-old.corp", {network::Ipv4Addr::from_u32(9)}, 60s, t0);
  for (int i = 0; i < 256; ++i)
    cache.insert_positive(owner(1), fmt::format("d{}.corp", i), {network::Ipv4Addr::from_u32(1)},
                          60s, t0);
  // Re-inserting the oldest moves it to the back: the next eviction takes d1.
  cache.insert_positive(owner(1), "d0.corp", {network::Ipv4Addr::from_u32(2)}, 60s, t0);
  // The 257th name of this owner pushes one out. The order is now d1, d2, ... d255, d0, so d1 goes
  // and d0 stays.
  cache.insert_positive(owner(1), "d256.corp", {network::Ipv4Addr::from_u32(1)}, 60s, t0);
  EXPECT_EQ(cache.owned_by(owner(1)), 256u);
  EXPECT_TRUE(std::holds_alternative<ForwarderCache::Miss>(cache.lookup("d1.corp", t0)));
  EXPECT_TRUE(std::holds_alternative<ForwarderCache::Positive>(cache.lookup("d0.corp", t0)));
  // Another owner's older domain stays.
  EXPECT_TRUE(std::holds_alternative<ForwarderCache::Positive>(cache.lookup("other-old.corp", t0)));
  // A domain stored by another owner changes hands.
  cache.insert_negative(owner(2), "d5.corp", std::nullopt, t0);
  // Storing d5 under owner 2 takes it away from owner 1: 256 - 1 = 255, and owner 2 has its old
  // entry plus d5.
  EXPECT_EQ(cache.owned_by(owner(1)), 255u);
  EXPECT_EQ(cache.owned_by(owner(2)), 2u);
  // The entry exists, but it is now a negative one, which this lookup does not count as a hit.
  EXPECT_FALSE(cache.lookup_fresh_positive("d5.corp", t0));
}

// ---- response building
// ----------------------------------------------------------------------------

TEST(ForwarderAnswers, ErrorsAndPacketsKeepTheQuerysIdentityAndAddresses) {
  // Undecodable bytes: the ID comes from the first two bytes, or 0 below two.
  EXPECT_EQ(answer_of(*build_error_response(std::vector<std::uint8_t>{0xab}, 1)).id, 0);
  // Three bytes are too few for a DNS header, yet the first two can still be read as the ID, high
  // byte first.
  auto two = answer_of(*build_error_response(std::vector<std::uint8_t>{0xab, 0xcd, 0xff}, 1));
  EXPECT_EQ(two.id, 0xabcd);
  EXPECT_EQ(two.rcode, 1);
  auto q = query_bytes("www.corp.test.", dns::kTypeMx, 0x4242);
  auto notimp = answer_of(*build_error_response(q, dns::kRcodeNotImp));
  EXPECT_EQ(notimp.id, 0x4242);
  EXPECT_EQ(notimp.rcode, dns::kRcodeNotImp);
  // A query that decodes gets its question back in the error answer, along with its ID.
  EXPECT_EQ(notimp.questions, 1u);
  // TTL below one second is raised to 1.
  auto pos = answer_of(*build_positive_answer(
      query_bytes("www.corp.test.", dns::kTypeA),
      {network::Ipv4Addr::from_u32(0x0a000002), network::Ipv4Addr::from_u32(0x0a000003)}, 0, 1252));
  EXPECT_EQ(pos.answers, (std::vector<std::string>{"www.corp.test.\t1\tIN\tA\t10.0.0.2",
                                                   "www.corp.test.\t1\tIN\tA\t10.0.0.3"}));
  EXPECT_FALSE(pos.tc);
  // A hundred addresses do not fit one packet through the tunnel (at an MTU of 1280): those that
  // do are sent, marked truncated; the client's own size is not what cuts them.
  std::vector<network::Ipv4Addr> hundred;
  // 12 + 19 + 100 * 16 = 1631 bytes in full: too much for a room of 1252 but not for 8972.
  for (std::uint32_t i = 0; i < 100; ++i)
    hundred.push_back(network::Ipv4Addr::from_u32(0x0a010000 + i));
  for (const std::size_t room : {1252u, 8972u}) {
    auto wire =
        build_positive_answer(query_bytes("www.corp.test.", dns::kTypeA), hundred, 60, room);
    ASSERT_TRUE(wire) << wire.error();
    EXPECT_LE(wire->size(), room);
    auto many = answer_of(*wire);
    EXPECT_EQ(many.tc, room == 1252u) << room;
    EXPECT_EQ(many.answers.size() < 100u, room == 1252u) << room;
    // The smaller room takes (1252 - 31) / 16 = 76 addresses, so the cut answer must still be
    // nearly full.
    EXPECT_GT(many.answers.size(), 70u) << room;
  }
  // An upstream that answered over TCP can give thousands: the answer holds exactly as many as
  // fit (12 bytes of header, 19 of question and 16 for each address).
  std::vector<network::Ipv4Addr> thousands;
  for (std::uint32_t i = 0; i < 4000; ++i)
    thousands.push_back(network::Ipv4Addr::from_u32(0x0a010000 + i));
  // 1263 is an exact fit, 31 + 77 * 16, and catches an answer that stops one address early; 1252
  // leaves 5 bytes over after 76. The larger rooms hold 254 and 558.
  for (const std::size_t room : {1252u, 1263u, 4096u, 8972u}) {
    auto wire =
        build_positive_answer(query_bytes("www.corp.test.", dns::kTypeA), thousands, 60, room);
    ASSERT_TRUE(wire) << wire.error();
    auto fitted = answer_of(*wire);
    EXPECT_TRUE(fitted.tc);
    EXPECT_EQ(fitted.answers.size(), (room - 31) / 16) << room;
  }
  PeerDnsPacket from{network::Ipv4Addr::from_u32(0xc0000207), 40000,
                     network::Ipv4Addr::from_u32(0xc0000201)};
  auto packet = *build_response_packet(from, std::vector<std::uint8_t>{1, 2, 3});
  // Offsets into a packet with a 20-byte IPv4 header: source address at 12, destination at 16,
  // then the UDP source port at 20 and destination port at 22.
  EXPECT_EQ(dns::read_ipv4(packet, 12).to_u32(), 0xc0000201u);
  EXPECT_EQ(dns::read_ipv4(packet, 16).to_u32(), 0xc0000207u);
  EXPECT_EQ(dns::read_u16(packet, 20), 53);
  EXPECT_EQ(dns::read_u16(packet, 22), 40000);
  EXPECT_EQ(packet[8], 64);           // TTL
  EXPECT_EQ(packet[6] & 0x40, 0x40);  // don't fragment
}

// ---- intake -----------------------------------------------------------------------------------

constexpr std::uint32_t kService = 0x644000fe;  // 100.64.0.254
constexpr std::uint32_t kPeerIp = 0x64400001;

// A gateway with one wildcard resource open to peer 1, and a forwarder without a driver. Nothing
// takes requests off the queue unless a test does, so admissions pile up for as long as the rig
// lives.
struct IntakeRig {
  // Holds the driver's end as well, which keeps the request queue open. It must be declared before
  // fwd, which is a reference into it.
  std::pair<std::shared_ptr<DnsForwarder>, DnsForwarder::DriverInputs> made =
      DnsForwarder::create();
  std::shared_ptr<DnsForwarder>& fwd = made.first;
  components::ForwardingSnapshot snapshot;
  IntakeRig() {
    components::ForwardingEntry e{"https://example.com/net", "*.corp.test", {}};
    e.clients.insert({test_key(1), kPeerIp});
    e.pattern_name = "corp.test";
    e.wildcard = true;
    e.gateway_ip = kService;
    snapshot.entries.push_back(e);
    snapshot.forwarder = fwd;
  }
  // The defaults describe an allowed peer's UDP query to the service address, so a test names only
  // what it changes. The sender's key and source address are passed separately, which allows pairs
  // that do not belong together.
  PeerDnsOutcome offer(std::span<const std::uint8_t> payload, std::uint8_t peer = 1,
                       std::uint32_t src = kPeerIp, std::uint32_t dst = kService,
                       std::uint8_t proto = 17) {
    auto p = dns::testing::udp_packet(network::Ipv4Addr::from_u32(src), 40000,
                                      network::Ipv4Addr::from_u32(dst), 53, payload, proto);
    // 20 is the length of the IPv4 header in front of the UDP header.
    return handle_peer_packet(snapshot, test_key(peer), p, 20);
  }
};

TEST(ForwarderIntake, DecidesByAddressNameTypeAndPeer) {
  using K = PeerDnsOutcome::Kind;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> payload;
    std::uint8_t peer;
    std::uint32_t src, dst;
    std::uint8_t proto;
    K kind;
    int rcode;  // of a Respond; -1 otherwise
  };
  auto a = query_bytes("www.corp.test.", dns::kTypeA);
  // Each row after the first changes one thing about the accepted query, so a wrong outcome points
  // at the check concerned.
  const Case cases[] = {
      {"A query of an allowed peer", a, 1, kPeerIp, kService, 17, K::Queued, -1},
      {"not a service address", a, 1, kPeerIp, kService - 1, 17, K::Pass, -1},
      {"TCP to port 53", a, 1, kPeerIp, kService, 6, K::Pass, -1},
      {"malformed payload", {1, 2, 3}, 1, kPeerIp, kService, 17, K::Pass, -1},
      {"name of no resource", query_bytes("www.other.test.", dns::kTypeA), 1, kPeerIp, kService, 17,
       K::Pass, -1},
      {"peer listed with another address", a, 1, kPeerIp + 1, kService, 17, K::Pass, -1},
      {"unknown peer", a, 2, kPeerIp, kService, 17, K::Pass, -1},
      {"AAAA is answered empty", query_bytes("www.corp.test.", dns::kTypeAaaa), 1, kPeerIp,
       kService, 17, K::Respond, 0},
      {"MX is not implemented", query_bytes("www.corp.test.", dns::kTypeMx), 1, kPeerIp, kService,
       17, K::Respond, 4},
  };
  for (const auto& c : cases) {
    // A new rig for each case keeps the admission of one query from counting against the next.
    IntakeRig rig;
    auto out = rig.offer(c.payload, c.peer, c.src, c.dst, c.proto);
    EXPECT_EQ(out.kind, c.kind) << c.what;
    if (c.rcode >= 0) {
      auto ans = answer_of(dns::testing::udp_payload(out.packet));
      EXPECT_EQ(ans.rcode, c.rcode) << c.what;
      EXPECT_TRUE(ans.answers.empty()) << c.what;
      // The answer goes to the query's source address, not back to the service address.
      EXPECT_EQ(dns::read_ipv4(out.packet, 16).to_u32(), kPeerIp) << c.what;
    }
  }
}

// Relies on the rig having no driver: the first 16 stay queued and keep their admissions, so the
// next query must be turned down by the intake itself, with an answer instead of silence.
TEST(ForwarderIntake, TheSeventeenthQueryOfAPeerIsAnsweredServFailAtOnce) {
  IntakeRig rig;
  auto a = query_bytes("www.corp.test.", dns::kTypeA);
  for (int i = 0; i < 16; ++i) ASSERT_EQ(rig.offer(a).kind, PeerDnsOutcome::Kind::Queued);
  auto out = rig.offer(a);
  ASSERT_EQ(out.kind, PeerDnsOutcome::Kind::Respond);
  EXPECT_EQ(answer_of(dns::testing::udp_payload(out.packet)).rcode, dns::kRcodeServFail);
}

constexpr std::uint32_t kExitClient = 0x64400003;

// Resource and exit service share one address here, so the name decides which applies and the peer
// and its source address decide whether it is granted.
TEST(ForwarderIntake, ExitDnsQueriesOfEntitledPeersAreQueuedWhateverTheirType) {
  using K = PeerDnsOutcome::Kind;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> payload;
    std::uint8_t peer;
    std::uint32_t src;
    K kind;
  };
  const Case cases[] = {
      {"an entitled peer's MX query", query_bytes("mail.example.org.", dns::kTypeMx), 3,
       kExitClient, K::Queued},
      {"an entitled peer's A query", query_bytes("www.example.org.", dns::kTypeA), 3, kExitClient,
       K::Queued},
      // A resource name stays the resource's: the exit path is not tried.
      {"a resource name of an exit client", query_bytes("www.corp.test.", dns::kTypeA), 3,
       kExitClient, K::Pass},
      {"a peer that is not entitled", query_bytes("www.example.org.", dns::kTypeA), 1, kPeerIp,
       K::Pass},
      {"an entitled peer from another address", query_bytes("www.example.org.", dns::kTypeA), 3,
       kExitClient + 1, K::Pass},
  };
  for (const auto& c : cases) {
    IntakeRig rig;
    // Added to the snapshot that already has the resource entry, at the same service address, but
    // for another peer.
    components::ExitDnsService exit{
        "https://example.com/net", {{test_key(3), kExitClient}}, kService};
    rig.snapshot.exit_services.push_back(exit);
    EXPECT_EQ(rig.offer(c.payload, c.peer, c.src).kind, c.kind) << c.what;
    // Takes the request straight from the driver's end, to see that the intake queued it and what
    // it put in. A passed packet must leave the queue empty.
    auto queued = rig.made.second.requests.try_recv();
    EXPECT_EQ(queued.has_value(), c.kind == K::Queued) << c.what;
    if (queued) {
      EXPECT_EQ(queued->kind, ForwarderRequest::Kind::Exit) << c.what;
      // The exit path must keep the query's own type, since MX and others are looked up as asked.
      // The decoded message is a temporary that lasts to the end of this expression, so the type
      // is read within it.
      EXPECT_EQ(queued->query_type,
                dns::first_question(dns::decode_message(c.payload)->get())->type)
          << c.what;
      EXPECT_EQ(queued->peer_ip.to_u32(), kExitClient);
    }
  }
  // An exit address alone (no resource there) is still a service address.
  IntakeRig rig;
  // With the resource gone, only the exit service can make the address one the intake serves.
  rig.snapshot.entries.clear();
  rig.snapshot.exit_services.push_back(
      {"https://example.com/net", {{test_key(3), kExitClient}}, kService});
  EXPECT_EQ(rig.offer(query_bytes("www.example.org.", kTypeTxt), 3, kExitClient).kind, K::Queued);
}

// ---- request handling ---------------------------------------------------------------------------

struct ScriptedUpstream final : ForwarderUpstream {
  // Consumed from the front, one for each lookup. A test must push a result before running a
  // request that reaches the upstream: front() of an empty deque is undefined behaviour.
  std::deque<Ipv4LookupResult> results;
  std::deque<RecordLookupResult> record_results;
  // Counts lookups of both kinds, so an unchanged count shows that a request was answered without
  // the upstream.
  std::size_t asked = 0;
  // What each record lookup was asked for, to check that domain and type arrive unchanged.
  std::vector<std::pair<std::string, std::uint16_t>> record_queries;
  runtime::Task<Ipv4LookupResult> lookup_ipv4(std::string) override {
    ++asked;
    auto r = std::move(results.front());
    results.pop_front();
    co_return r;
  }
  runtime::Task<RecordLookupResult> lookup_records(std::string domain,
                                                   std::uint16_t type) override {
    ++asked;
    record_queries.emplace_back(std::move(domain), type);
    auto r = std::move(record_results.front());
    record_results.pop_front();
    co_return r;
  }
};

Ipv4LookupResult addresses(std::vector<std::uint32_t> a, runtime::Duration ttl) {
  Ipv4LookupResult r;
  r.kind = Ipv4LookupResult::Kind::Addresses;
  for (auto v : a) r.addresses.push_back(network::Ipv4Addr::from_u32(v));
  r.ttl = ttl;
  return r;
}
// Sets only the error and leaves the kind at its initial value; the handler answers such a result
// with SERVFAIL.
Ipv4LookupResult failed() {
  Ipv4LookupResult r;
  r.error = "DNS lookup timed out for www.corp.test";
  return r;
}
// An upstream that answered but had no address, with no negative TTL given.
Ipv4LookupResult no_records() {
  Ipv4LookupResult r;
  r.kind = Ipv4LookupResult::Kind::NoRecords;
  return r;
}

// Runs handlers one at a time with both of their outputs held by the test: route updates, which
// wait for a reply, and packets for the tunnel. The cache in the context lives as long as the rig,
// so later runs see what earlier ones stored.
struct RequestRig {
  runtime::ManualRuntime rt;
  std::shared_ptr<ScriptedUpstream> upstream = std::make_shared<ScriptedUpstream>();
  ForwarderContext context;
  std::pair<EventSender, runtime::mpsc::Receiver<AgentEvent>> driver_channel =
      runtime::mpsc::unbounded_channel<AgentEvent>();
  std::pair<runtime::mpsc::UnboundedSender<components::TunDeviceEvent>,
            runtime::mpsc::Receiver<components::TunDeviceEvent>>
      tun_channel = runtime::mpsc::unbounded_channel<components::TunDeviceEvent>();
  runtime::mpsc::Receiver<AgentEvent>& driver = driver_channel.second;
  runtime::mpsc::Receiver<components::TunDeviceEvent>& tun = tun_channel.second;
  // Makes the rig turn route updates down, as happens when the forwarding state has changed
  // meanwhile.
  bool refuse = false;
  // The destinations of each update in order; an empty list withdraws what the peer had.
  std::vector<std::vector<network::Ipv4Net>> updates;

  RequestRig() {
    context.upstream = upstream;
    context.driver_events = driver_channel.first;
    context.tun_events = tun_channel.first;
  }
  // Runs one request to its end, answering the driver's update; the label and the answer sent.
  std::pair<std::string, dns::testing::Answer> run(std::string domain = "www.corp.test") {
    ForwarderRequest r{"https://example.com/net",
                       test_key(1),
                       network::Ipv4Addr::from_u32(kPeerIp),
                       domain,
                       query_bytes(domain + ".", dns::kTypeA, 0x7777),
                       {},
                       tavrine_controller_api::DomainPattern{"corp.test", true},
                       PeerDnsPacket{network::Ipv4Addr::from_u32(kPeerIp), 40000,
                                     network::Ipv4Addr::from_u32(kService)}};
    // The lambda captures nothing and takes its inputs as parameters: parameters are kept in the
    // coroutine's frame, while captures would be gone with the temporary lambda once spawn
    // returns. The context is passed by reference and has to outlive the job.
    auto job =
        rt.spawn([](ForwarderRequest req, ForwarderContext& c) -> runtime::Task<std::string> {
          co_return co_await handle_domain_resource_request(req, c);
        }(std::move(r), context));
    // Runs until the handler has ended or waits for the reply to its route update.
    rt.run_until_stalled();
    if (auto ev = driver.try_recv()) {
      auto& res = std::get<DomainResourceResolved>(*ev);
      updates.push_back(res.destinations);
      (void)res.reply->send(refuse ? CommandResult(std::unexpected(AgentError::config_parse(
                                         "stale domain-resource forwarding update")))
                                   : CommandResult{});
      // The reply only wakes the handler; this second run carries it on to the packet it sends and
      // to its label.
      rt.run_until_stalled();
    }
    // Also catches a handler that sent a second update, which would still be waiting for a reply
    // here.
    EXPECT_TRUE(job.is_finished());
    dns::testing::Answer answer;
    answer.rcode = 0xfe;  // nothing sent
    if (auto ev = tun.try_recv()) {
      auto& send = std::get<components::SendToPeer>(*ev);
      EXPECT_EQ(send.peer, test_key(1));
      std::vector<std::uint8_t> bytes(send.packet.span().begin(), send.packet.span().end());
      EXPECT_EQ(dns::read_ipv4(bytes, 16).to_u32(), kPeerIp);
      answer = answer_of(dns::testing::udp_payload(bytes));
    }
    return {std::move(*rt.block_on(std::move(job))), answer};
  }
};

// Follows one name through a fresh answer, a cache hit, expiry with a failing upstream, and a
// negative answer that is cached in turn.
TEST(ForwarderRequests, AnswersFromUpstreamThenCacheAndServesStaleOnlyWhenPositive) {
  RequestRig rig;
  rig.upstream->results.push_back(addresses({0x0a000002, 0x0a000003}, 30s));
  auto [label, answer] = rig.run();
  EXPECT_EQ(label, "resolved-positive");
  EXPECT_EQ(answer.id, 0x7777);
  EXPECT_EQ(answer.answers.size(), 2u);
  ASSERT_EQ(rig.updates.size(), 1u);
  EXPECT_EQ(rig.updates[0].size(), 2u);
  // The cache answers the next query without the upstream.
  EXPECT_EQ(rig.run().first, "cached-positive");
  // Still one lookup after two requests. The script holds no second result, so the cached run
  // could not have asked.
  EXPECT_EQ(rig.upstream->asked, 1u);
  // Once it expired, an upstream failure is a SERVFAIL: nothing live to serve.
  rig.rt.advance(31s);
  // 31 s is past the 30 s lifetime, so the entry no longer counts when the lookup fails.
  rig.upstream->results.push_back(failed());
  auto [l2, a2] = rig.run();
  EXPECT_EQ(l2, "servfail");
  EXPECT_EQ(a2.rcode, dns::kRcodeServFail);
  // The two are from the resolved and the cached answer: a cache hit sends the driver an update
  // too.
  EXPECT_EQ(rig.updates.size(), 2u);  // no update for a SERVFAIL
  // A negative answer withdraws the peer's destinations and is cached.
  rig.upstream->results.push_back(no_records());
  auto [l3, a3] = rig.run();
  // The upstream was asked again, so the failure just before was not cached.
  EXPECT_EQ(l3, "resolved-empty");
  EXPECT_EQ(a3.rcode, 0);
  EXPECT_TRUE(a3.answers.empty());
  EXPECT_TRUE(rig.updates.back().empty());
  EXPECT_EQ(rig.run().first, "cached-negative");
}

// The upstream's answer is stored whether or not the routes could be applied, but the peer is not
// told of addresses that are not routed.
TEST(ForwarderRequests, ARefusedUpdateIsServFailButTheCacheEntryStays) {
  RequestRig rig;
  rig.refuse = true;
  rig.upstream->results.push_back(addresses({0x0a000002}, 30s));
  auto [label, answer] = rig.run();
  EXPECT_EQ(label, "apply-failed");
  EXPECT_EQ(answer.rcode, dns::kRcodeServFail);
  rig.refuse = false;
  // No further result was scripted, so this answer can come only from the entry stored during the
  // refused run.
  EXPECT_EQ(rig.run().first, "cached-positive");
  // Each attempt sent its own update, the refused one and the accepted one.
  EXPECT_EQ(rig.updates.size(), 2u);
}

TEST(ForwarderRequests, AnUndecodableQueryIsFormErrWithoutUpstreamOrUpdate) {
  RequestRig rig;
  // Three bytes, too few for a DNS header, so the handler has to stop before it uses the request's
  // domain.
  ForwarderRequest r{"https://example.com/net",
                     test_key(1),
                     network::Ipv4Addr::from_u32(kPeerIp),
                     "x",
                     {0x12, 0x34, 0xff},
                     {},
                     {},
                     {}};
  auto job =
      rig.rt.spawn([](ForwarderRequest req, ForwarderContext& c) -> runtime::Task<std::string> {
        co_return co_await handle_domain_resource_request(req, c);
      }(std::move(r), rig.context));
  rig.rt.run_until_stalled();
  ASSERT_TRUE(job.is_finished());
  EXPECT_EQ(*rig.rt.block_on(std::move(job)), "formerr");
  EXPECT_FALSE(rig.driver.try_recv());
  EXPECT_EQ(rig.upstream->asked, 0u);
}

// ---- exit-node requests -------------------------------------------------------------------------

RecordLookupResult records(std::vector<std::string> texts) {
  // Builds a lookup result from records in zone-file text. The parsed ldns record belongs to this
  // function, so the result takes a copy and the original is freed in each turn.
  RecordLookupResult r;
  r.kind = RecordLookupResult::Kind::Records;
  for (const auto& t : texts) {
    ldns_rr* rr = nullptr;
    EXPECT_EQ(ldns_rr_new_frm_str(&rr, t.c_str(), 0, nullptr, nullptr), LDNS_STATUS_OK) << t;
    r.records.push_back(dns::Record::copy_of(rr));
    ldns_rr_free(rr);
  }
  return r;
}
// For the results that carry no records: NxDomain, NoData and Failed, the last with its error
// text.
RecordLookupResult lookup_kind(RecordLookupResult::Kind kind, std::string error = {}) {
  RecordLookupResult r;
  r.kind = kind;
  r.error = std::move(error);
  return r;
}

// Runs one exit-node request for `query`; the label and the answer sent (rcode 0xfe: none).
std::pair<std::string, dns::testing::Answer> run_exit(RequestRig& rig,
                                                      std::vector<std::uint8_t> query,
                                                      std::uint16_t type = kTypeTxt) {
  // The domain is the same whatever name the query asks for, and it is what the upstream sees; the
  // answer's question comes from the query bytes.
  ForwarderRequest r{"https://example.com/net",
                     test_key(1),
                     network::Ipv4Addr::from_u32(kPeerIp),
                     "info.example.org",
                     std::move(query),
                     {},
                     {},
                     PeerDnsPacket{network::Ipv4Addr::from_u32(kPeerIp), 40000,
                                   network::Ipv4Addr::from_u32(kService)},
                     {},
                     ForwarderRequest::Kind::Exit,
                     type};
  auto job =
      rig.rt.spawn([](ForwarderRequest req, ForwarderContext& c) -> runtime::Task<std::string> {
        co_return co_await answer_exit_dns_query(req, c);
      }(std::move(r), rig.context));
  rig.rt.run_until_stalled();
  EXPECT_TRUE(job.is_finished());
  dns::testing::Answer answer;
  // An rcode the expectations do not use, so a missing answer shows up as a mismatch.
  answer.rcode = 0xfe;
  if (auto ev = rig.tun.try_recv()) {
    auto& send = std::get<components::SendToPeer>(*ev);
    std::vector<std::uint8_t> bytes(send.packet.span().begin(), send.packet.span().end());
    answer = answer_of(dns::testing::udp_payload(bytes));
  }
  EXPECT_FALSE(rig.driver.try_recv());  // exit answers install nothing
  return {std::move(*rig.rt.block_on(std::move(job))), answer};
}

// Nonexistent name, name without such records and failed lookup each have their own label, and the
// client can tell them apart by the rcode and the records.
TEST(ForwarderExitRequests, EachUpstreamResultHasItsAnswer) {
  using Kind = RecordLookupResult::Kind;
  struct Case {
    RecordLookupResult looked;
    std::string label;
    int rcode;
    std::vector<std::string> answers;
  };
  const Case cases[] = {
      {records({"info.example.org. 300 IN TXT \"v=1\"", "info.example.org. 300 IN TXT \"v=2\""}),
       "exit-resolved",
       0,
       {"info.example.org.\t300\tIN\tTXT\t\"v=1\"", "info.example.org.\t300\tIN\tTXT\t\"v=2\""}},
      // An empty list is still a resolved answer, not NODATA.
      {records({}), "exit-resolved", 0, {}},
      {lookup_kind(Kind::NxDomain), "exit-nxdomain", dns::kRcodeNxDomain, {}},
      {lookup_kind(Kind::NoData), "exit-nodata", 0, {}},
      {lookup_kind(Kind::Failed, "DNS lookup timed out for info.example.org"),
       "exit-servfail",
       dns::kRcodeServFail,
       {}},
  };
  for (const auto& c : cases) {
    // A new rig, so that the single recorded lookup checked below is this case's own.
    RequestRig rig;
    rig.upstream->record_results.push_back(c.looked);
    auto [label, answer] = run_exit(rig, query_bytes("info.example.org.", kTypeTxt, 0x3131));
    EXPECT_EQ(label, c.label);
    EXPECT_EQ(answer.id, 0x3131) << c.label;
    EXPECT_EQ(answer.rcode, c.rcode) << c.label;
    EXPECT_EQ(answer.questions, 1u) << c.label;
    EXPECT_EQ(answer.answers, c.answers) << c.label;
    EXPECT_FALSE(answer.tc) << c.label;
    ASSERT_EQ(rig.upstream->record_queries.size(), 1u);
    EXPECT_EQ(rig.upstream->record_queries[0],
              (std::pair<std::string, std::uint16_t>{"info.example.org", kTypeTxt}));
  }
  // A query that does not decode: FORMERR with ID 0 for one byte, and no upstream.
  RequestRig rig;
  // One byte is less than an ID, so the error answer has to fall back to 0.
  auto [label, answer] = run_exit(rig, {0x12});
  EXPECT_EQ(label, "formerr");
  EXPECT_EQ(answer.id, 0);
  EXPECT_EQ(answer.rcode, dns::kRcodeFormErr);
  EXPECT_EQ(rig.upstream->asked, 0u);
}

// Each failure is logged, but the warning that the upstream keeps failing comes at most once a
// minute and tells how many failures there were since the last one.
TEST(ForwarderExitRequests, UpstreamFailuresWarnAtOnceThenOnceAMinute) {
  tavrine_p2p_proto::testing::LogCapture log;
  RequestRig rig;
  auto q = query_bytes("info.example.org.", kTypeTxt);
  // The result is pushed just before the run, so each call uses up exactly the failure it
  // scripted.
  auto fail = [&] {
    rig.upstream->record_results.push_back(lookup_kind(RecordLookupResult::Kind::Failed, "down"));
    EXPECT_EQ(run_exit(rig, q).first, "exit-servfail");
  };
  // Reads the log anew at each call, so counts taken before and after an advance can be compared.
  auto warnings = [&] { return log.matching("Exit-node DNS upstream keeps failing"); };
  fail();
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_NE(warnings()[0].find("consecutive_failures=1"), std::string::npos) << warnings()[0];
  // Successes in between reset nothing; five failures within the minute are only counted.
  for (int i = 0; i < 5; ++i) {
    rig.rt.advance(10s);
    fail();
    // The same question fails again in the next turn after this success, which shows that exit
    // answers are not served from a cache.
    rig.upstream->record_results.push_back(records({}));
    EXPECT_EQ(run_exit(rig, q).first, "exit-resolved");
  }
  EXPECT_EQ(warnings().size(), 1u);
  rig.rt.advance(11s);  // 61 s after the warning
  fail();
  // 5 * 10 s + 11 s = 61 s since the first warning. Its count is the five quiet failures and this
  // one, 6 in all.
  ASSERT_EQ(warnings().size(), 2u);
  EXPECT_NE(warnings()[1].find("consecutive_failures=6"), std::string::npos) << warnings()[1];
  // Exactly 60 s later is no longer within the quiet minute.
  rig.rt.advance(60s);
  fail();
  // 60 s after the second warning, to the second: the quiet time ends at the full minute, not
  // after it.
  EXPECT_EQ(warnings().size(), 3u);
  // 1 + 5 + 1 + 1 failures, each with a line of its own, whether or not it also warned.
  EXPECT_EQ(log.matching("Exit-node DNS upstream lookup failed").size(), 8u);
}

// Two limits apply, the tunnel's room and the size the client offers by EDNS, and the smaller one
// cuts the answer.
TEST(ForwarderExitRequests, AnAnswerTooLargeForTheClientIsTruncated) {
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i)
    texts.push_back(
        fmt::format("a-rather-long-owner-name-{}.example.org. 60 IN A 192.0.2.{}", i, i));
  auto many = records(texts).records;
  // room: what one packet through the tunnel carries (an MTU of 1280 or 9000, less 28 bytes).
  struct Case {
    // The payload size the query offers; empty for a query without EDNS.
    std::optional<std::uint16_t> edns;
    std::size_t room;
    bool truncated;
  };
  for (const Case c : {Case{std::nullopt, 1252, true}, Case{1232, 1252, true},
                       Case{4096, 8972, false}, Case{4096, 1252, true}, Case{100, 1252, true}}) {
    auto wire =
        build_records_answer(query_bytes("x.example.org.", dns::kTypeA, 7, c.edns), many, c.room);
    ASSERT_TRUE(wire) << wire.error();
    // In the order of the cases: 1252, 1232, 4096, 1252 and 512. An offer below 512 counts as 512,
    // and a query without EDNS is held to the room here. Each record takes more than 40 bytes, so
    // forty of them overrun 1252 but stay well under 4096.
    const std::size_t limit = std::min(c.room, std::max<std::size_t>(512, c.edns.value_or(4096)));
    EXPECT_LE(wire->size(), limit);
    // Without EDNS as much as the tunnel's packet holds, as the agent's own DNS service sends.
    if (!c.edns) EXPECT_GT(wire->size(), 1100u);
    auto answer = answer_of(*wire);
    EXPECT_EQ(answer.tc, c.truncated) << limit;
    EXPECT_EQ(answer.answers.size() < many.size(), c.truncated) << limit;
    // A truncated answer still carries the records that fit; it is not emptied.
    EXPECT_FALSE(answer.answers.empty()) << limit;
  }
  // The request's answer keeps to the tunnel's MTU: a larger packet would not get through.
  for (const std::uint16_t mtu : {1280, 9000}) {
    // The query offers 4096 bytes, so with an MTU of 9000 the full answer goes out, and with 1280
    // the room of 1252 cuts it.
    RequestRig rig;
    rig.context.mtu = mtu;
    rig.upstream->record_results.push_back(records(texts));
    auto [label, answer] =
        run_exit(rig, query_bytes("x.example.org.", dns::kTypeA, 7, 4096), dns::kTypeA);
    EXPECT_EQ(label, "exit-resolved");
    EXPECT_EQ(answer.tc, mtu == 1280) << mtu;
    EXPECT_EQ(answer.answers.size() < many.size(), mtu == 1280) << mtu;
  }
}

// ---- upstream over the system configuration ----------------------------------------------------

TEST(ForwarderUpstreamConfig, AnUnreadableConfigurationFailsEveryLookupAtOnce) {
  runtime::ManualRuntime rt;
  // Making the resolver succeeds even without a readable file; the error comes out of the lookups.
  auto up = system_dns_resolver("/nonexistent/resolv.conf");
  auto job = rt.spawn(up->lookup_ipv4("www.corp.test"));
  // The clock is not advanced, so the lookup must fail without waiting for any timeout.
  rt.run_until_stalled();
  ASSERT_TRUE(job.is_finished());
  auto r = rt.block_on(std::move(job));
  EXPECT_EQ(r->kind, Ipv4LookupResult::Kind::Failed);
  EXPECT_TRUE(r->error.starts_with("DNS resolver configuration failed: ")) << r->error;
}

// One resolver is kept throughout while the file appears, goes and comes back. None of the texts
// names a server, so each lookup ends in a configuration error and nothing goes out to the
// network.
TEST(ForwarderUpstreamConfig, TheConfigurationIsReadAgainWhenItsFileChanges) {
  runtime::ManualRuntime rt;
  // The process ID in the name keeps test processes running at the same time out of each other's
  // directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("tvresolv" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "resolv.conf";
  auto up = system_dns_resolver(path.c_str());
  // Runs one lookup on the same resolver to its end, without advancing the clock, and gives its
  // error.
  auto error_now = [&] {
    auto job = rt.spawn(up->lookup_ipv4("www.corp.test"));
    rt.run_until_stalled();
    EXPECT_TRUE(job.is_finished());
    return rt.block_on(std::move(job))->error;
  };
  // Taken from the resolver itself, as the rest of the message is not spelled out here, and
  // compared again after the file has been removed.
  const std::string missing = error_now();
  EXPECT_TRUE(missing.starts_with("DNS resolver configuration failed: ")) << missing;
  struct Step {
    std::optional<std::string> text;  // the file's content; none: the file removed
    std::string error;                // what a lookup fails with then
  };
  for (const Step& step : {
           Step{"search corp.test\n",
                "DNS resolver configuration failed: no name server configured"},
           Step{std::nullopt, missing},
           Step{"domain corp.test\nsearch corp.test\n",
                "DNS resolver configuration failed: no name server configured"},
       }) {
    // The stream is a temporary, closed at the end of its statement, so the text is in the file
    // before the lookup reads it.
    if (step.text)
      std::ofstream(path) << *step.text;
    else
      std::filesystem::remove(path);
    // Each step expects another error than the one before, so a resolver that kept its earlier
    // state would fail here.
    EXPECT_EQ(error_now(), step.error) << step.text.value_or("(removed)");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavrine_agent::agent
