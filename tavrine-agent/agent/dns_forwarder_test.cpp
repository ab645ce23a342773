#include "tavrine-agent/agent/dns_forwarder.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "runtime/manual.hpp"
#include "runtime/oneshot.hpp"
#include "tavrine-agent/agent/components/datapath_fakes.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_agent::agent {
namespace {

using components::test_key;

// Request tasks that each wait for the test to answer them; counts what runs at once.
struct Answerer {
  std::vector<runtime::oneshot::Sender<bool>> waiting;
  std::map<network::PubKey, std::size_t> active_per_peer;
  std::size_t active = 0, max_active = 0, max_per_peer = 0, answered = 0;
  std::vector<std::string> order;

  ForwarderRequestHandler handler() {
    return [this](ForwarderRequest& r) -> runtime::Task<void> {
      ++active;
      max_active = std::max(max_active, active);
      auto& mine = active_per_peer[r.peer];
      max_per_peer = std::max(max_per_peer, ++mine);
      order.push_back(r.domain);
      auto [tx, rx] = runtime::oneshot::channel<bool>();
      waiting.push_back(std::move(tx));
      auto peer = r.peer;
      (void)co_await std::move(rx);
      --active_per_peer[peer];
      --active;
      ++answered;
    };
  }
  void answer_all() {
    for (auto& tx : waiting) (void)tx.send(true);
    waiting.clear();
  }
};

ForwarderRequest request(std::uint8_t peer, std::string domain) {
  return ForwarderRequest{"https://example.com/net",
                          test_key(peer),
                          network::Ipv4Addr{0x64400000u + peer},
                          std::move(domain),
                          {},
                          {}};
}

TEST(DnsForwarderDriver, ThousandRequestsFromTwentyPeersHoldThePerPeerLimits) {
  runtime::ManualRuntime rt;
  auto [fwd, inputs] = DnsForwarder::create();
  Answerer answerer;
  auto shares = fwd->shares();
  auto driver = rt.spawn(run_domain_resource_forwarder(std::move(inputs), answerer.handler()));

  std::deque<ForwarderRequest> pending;
  // Each peer floods: its 50 queries arrive back to back.
  for (std::uint8_t p = 1; p <= 20; ++p)
    for (int i = 0; i < 50; ++i)
      pending.push_back(request(p, fmt::format("host{}.corp.example", i % 7)));

  std::size_t peer_limit_refusals = 0, queue_full_refusals = 0;
  for (int round = 0; round < 1000 && answerer.answered < 1000; ++round) {
    std::deque<ForwarderRequest> refused;
    while (!pending.empty()) {
      auto r = std::move(pending.front());
      pending.pop_front();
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
      rt.run_until_stalled();
    }
    pending = std::move(refused);
    // Never more than 16 admitted per peer, and never more than 32 running.
    for (const auto& [key, entry] : shares->snapshot()) EXPECT_LE(entry.admitted, 16u);
    EXPECT_LE(answerer.active, 32u);
    answerer.answer_all();
    rt.run_until_stalled();
  }
  EXPECT_EQ(answerer.answered, 1000u);
  EXPECT_EQ(answerer.max_active, 32u);
  EXPECT_EQ(answerer.max_per_peer, 16u);
  // The limit was reached and given back each time; 32 running + 256 queued hold 18 peers' 16.
  EXPECT_GT(peer_limit_refusals, 0u);
  EXPECT_GT(queue_full_refusals, 0u);
  EXPECT_TRUE(shares->snapshot().empty());  // every share and admission returned
  fwd.reset();
  rt.run_until_stalled();
  EXPECT_TRUE(driver.is_finished());
}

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
  rt.run_until_stalled();
  EXPECT_EQ(answerer.active, 32u);
  EXPECT_EQ(log.matching("Dequeued DNS forwarder request").size(), 32u);
  // Two requests of one peer for one domain share one key: the count is per request.
  auto snap = shares->snapshot();
  auto key = ShareKey{"https://example.com/net", test_key(1)};
  EXPECT_EQ(snap.at(key).in_flight.at("same.example"), 11u);
  // One answer frees one permit: the 33rd is dequeued.
  auto first = std::move(answerer.waiting.front());
  answerer.waiting.erase(answerer.waiting.begin());
  (void)first.send(true);
  rt.run_until_stalled();
  EXPECT_EQ(log.matching("Dequeued DNS forwarder request").size(), 33u);
  EXPECT_EQ(answerer.active, 32u);

  // Released with requests queued: what is in the channel is dequeued, then the driver stops;
  // the tasks still running give their shares and permits back afterwards.
  fwd->submit(request(4, "late.example"));
  fwd.reset();
  answerer.answer_all();
  rt.run_until_stalled();
  answerer.answer_all();
  rt.run_until_stalled();
  EXPECT_TRUE(driver.is_finished());
  EXPECT_EQ(log.matching("Domain resource DNS forwarder driver stopped").size(), 1u);
  EXPECT_EQ(answerer.answered, 34u);
  EXPECT_TRUE(shares->snapshot().empty());
}

TEST(ForwarderShares, OtherDomainsAndRelease) {
  auto shares = std::make_shared<ForwarderShares>();
  ShareKey k{"u", test_key(1)};
  EXPECT_TRUE(shares->other_domains(k, "a").empty());
  shares->take(k, "a");
  shares->take(k, "a");
  shares->take(k, "b");
  EXPECT_EQ(shares->other_domains(k, "a"), std::set<std::string>{"b"});
  shares->release(k, "a");
  EXPECT_EQ(shares->snapshot().at(k).in_flight.at("a"), 1u);
  shares->release(k, "a");
  shares->release(k, "b");
  EXPECT_TRUE(shares->snapshot().empty());
}

}  // namespace
}  // namespace tavrine_agent::agent
