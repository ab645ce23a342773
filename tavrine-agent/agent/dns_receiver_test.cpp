/*
 * Runs the receiver loop on a manually driven runtime against a fake catalog whose workers wait at
 * a gate. The rig wires the state, the catalog and the channels together and starts with the gate
 * held, so workers pile up until a test releases it. Each test sends through the rig's senders,
 * lets the runtime go on until nothing can move, and then reads the catalog's counters or the
 * captured log.
 */
#include "tavrine-agent/agent/dns_receiver.hpp"

#include <gtest/gtest.h>

#include "runtime/manual.hpp"
#include "tavrine-agent/agent/components/fakes.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_agent::agent::dns_receiver {
namespace {

// Answers each request once its gate opens; counts what runs at once.
class HeldCatalog : public DnsCatalog {
 public:
  std::shared_ptr<components::Gate> gate = std::make_shared<components::Gate>();
  std::size_t active = 0, max_active = 0, answered = 0;
  std::vector<std::uint8_t> order;

  runtime::Task<void> handle_request(DnsServerRequest request) override {
    ++active;
    max_active = std::max(max_active, active);
    // Recorded before the gate, so the list shows the order in which workers started and includes
    // those aborted later. The answered count below moves only for workers that got through the
    // gate.
    order.push_back(request.message.at(0));
    co_await components::pass_gate(gate);
    --active;
    ++answered;
  }
  // With `at_once`, requests from 100 on are answered within the receiver's turn.
  bool at_once = false;
  std::size_t answered_now = 0;
  bool answer_now(DnsServerRequest& request) override {
    // Returning false leaves the request untouched, because the receiver then hands the same
    // object to handle_request.
    if (!at_once || request.message.at(0) < 100) return false;
    ++answered_now;
    return true;
  }
};

DnsServerRequest request(std::uint8_t id) {
  return DnsServerRequest{{id}, {}, {}};
}

struct Rig {
  runtime::ManualRuntime rt;
  std::shared_ptr<DnsServerState> state = std::make_shared<DnsServerState>();
  std::shared_ptr<HeldCatalog> catalog = std::make_shared<HeldCatalog>();
  ReceiverChannels ch = make_channels();
  runtime::JoinHandle<void> task;

  Rig() {
    state->catalog = catalog;
    catalog->gate->held = true;
    // The receivers move into the task, while the senders stay in the rig and keep both channels
    // open for as long as it holds them.
    task = rt.spawn(
        run_dns_server_receiver(state, std::move(ch.request_rx), std::move(ch.shutdown_rx)));
  }
};

TEST(DnsReceiver, AtMost32WorkersAndAQueueOf256) {
  tavrine_p2p_proto::testing::LogCapture log;
  Rig r;
  std::size_t accepted = 0;
  for (int i = 0; i < 400; ++i) {
    if (r.ch.requests.try_send(request(static_cast<std::uint8_t>(i))).has_value()) ++accepted;
    // Running after each send lets the loop take requests as they come. Sends 1 to 32 become
    // workers, 33 to 288 fill the queue, and the last 112 of the 400 are refused.
    r.rt.run_until_stalled();
  }
  EXPECT_EQ(r.catalog->active, 32u);
  EXPECT_EQ(accepted, 32u + 256u);  // 32 taken, 256 waiting, the rest refused as full
  r.catalog->gate->release();
  r.rt.run_until_stalled();
  EXPECT_EQ(r.catalog->answered, accepted);
  EXPECT_EQ(r.catalog->max_active, 32u);
  // Ids are single bytes and wrap, so the request at index 256 carries 0. The index is cast the
  // same way, which keeps the comparison valid for all 288 entries.
  for (std::size_t i = 0; i < r.catalog->order.size(); ++i)
    EXPECT_EQ(r.catalog->order[i], static_cast<std::uint8_t>(i));  // arrival order
  ASSERT_TRUE(r.ch.shutdown.try_send(Shutdown{}).has_value());
  r.rt.run_until(std::move(r.task));
  EXPECT_TRUE(log.matching("DNS I/O error").empty());
}

TEST(DnsReceiver, ARequestAnsweredAtOnceNeedsNoWorker) {
  Rig r;
  r.catalog->at_once = true;
  // Requests 1 and 2 each occupy a worker at the held gate, while 100 and 101 reach the threshold
  // and finish inside the loop's turn.
  for (std::uint8_t id : {1, 100, 101, 2}) ASSERT_TRUE(r.ch.requests.try_send(request(id)));
  r.rt.run_until_stalled();
  EXPECT_EQ(r.catalog->answered_now, 2u);  // not kept waiting behind the held workers
  EXPECT_EQ(r.catalog->order, (std::vector<std::uint8_t>{1, 2}));
  r.catalog->gate->release();
  r.rt.run_until_stalled();
  EXPECT_EQ(r.catalog->answered, 2u);
}

TEST(DnsReceiver, ShutdownAbortsWorkersAndDropsQueuedRequests) {
  tavrine_p2p_proto::testing::LogCapture log;
  Rig r;
  // All 40 fit in the queue even before the loop has run. It then starts 32 workers and leaves 8
  // waiting, which the shutdown drops.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(r.ch.requests.try_send(request(1)).has_value());
  r.rt.run_until_stalled();
  ASSERT_TRUE(r.ch.shutdown.try_send(Shutdown{}).has_value());
  r.rt.run_until(std::move(r.task));
  EXPECT_EQ(r.catalog->answered, 0u);
  EXPECT_EQ(r.catalog->order.size(), 32u);
  EXPECT_FALSE(r.ch.requests.try_send(request(2)).has_value());  // receiving side closed
  EXPECT_TRUE(log.matching("DNS I/O error").empty());
}

TEST(DnsReceiver, NoCatalogDropsWithAWarning) {
  tavrine_p2p_proto::testing::LogCapture log;
  Rig r;
  // With the gate open, the request sent after the catalog is put back can complete without a
  // release.
  r.catalog->gate->held = false;
  {
    std::lock_guard lock(r.state->mutex);
    r.state->catalog.reset();
  }
  ASSERT_TRUE(r.ch.requests.try_send(request(1)).has_value());
  r.rt.run_until_stalled();
  EXPECT_EQ(log.matching("No catalog available, dropping request").size(), 1u);
  {
    std::lock_guard lock(r.state->mutex);
    r.state->catalog = r.catalog;
  }
  ASSERT_TRUE(r.ch.requests.try_send(request(2)).has_value());
  r.rt.run_until_stalled();
  EXPECT_EQ(r.catalog->answered, 1u);
}

TEST(DnsReceiver, ClosedRequestChannelEndsWithTheErrorLine) {
  tavrine_p2p_proto::testing::LogCapture log;
  Rig r;
  // Overwriting the rig's sender drops the last one for the loop's channel. The replacement
  // belongs to an unrelated channel, so the loop finds its own channel closed and ends without a
  // shutdown message.
  r.ch.requests = runtime::mpsc::Sender<DnsServerRequest>(make_channels().requests);
  r.rt.run_until(std::move(r.task));
  EXPECT_EQ(log.matching("DNS I/O error: DNS server receiver channel was closed").size(), 1u);
}

}  // namespace
}  // namespace tavrine_agent::agent::dns_receiver
