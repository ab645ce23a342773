/*
 * Checks when port mapping runs, stays off or becomes disabled, using a fake client instead of a
 * real gateway. The fixture's factory records the protocols of each client it builds and keeps a
 * raw pointer to the latest one, through which a test reads the port or publishes an external
 * address. That pointer is good only while the state, or the handle that disable returns, keeps
 * the client alive.
 */
#include "tavrine-p2p/endpoint/portmapping.hpp"

#include <gtest/gtest.h>

#include "runtime/manual.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_p2p::endpoint::portmapping {
namespace {

struct FakeClient final : PortMappingClient {
  explicit FakeClient(Protocols p, std::vector<Protocols>* made) : protocols(p) {
    made->push_back(p);
  }
  Protocols protocols;
  // The client owns the sender, so destroying the client closes the watch for its subscribers.
  std::pair<runtime::watch::Sender<ExternalAddress>, runtime::watch::Receiver<ExternalAddress>> w =
      runtime::watch::channel<ExternalAddress>(ExternalAddress());
  std::optional<std::uint16_t> port;
  runtime::watch::Receiver<ExternalAddress> external_address() override {
    return w.first.subscribe();
  }
  void set_local_port(std::uint16_t p) override { port = p; }
  void request_mapping() override {}
};

struct Fixture {
  std::vector<Protocols> made;
  FakeClient* last = nullptr;
  // Captures this, so a Fixture must stay where it was built: a copy's factory would still write
  // to the first one.
  ClientFactory factory = [this](Protocols p) {
    auto c = std::make_unique<FakeClient>(p, &made);
    last = c.get();
    return c;
  };
};

TEST(Portmapping, SwitchesFollowMembership) {
  Fixture f;
  auto s = Portmapping::create({2, 2, 1}, 4000, f.factory);
  ASSERT_TRUE(is_running(s));
  // Duplicates collapse: {2, 2, 1} gives one client with two protocols set.
  ASSERT_EQ(f.made.size(), 1u);
  EXPECT_FALSE(f.made[0].upnp);
  EXPECT_TRUE(f.made[0].pcp);
  EXPECT_TRUE(f.made[0].natpmp);
  EXPECT_EQ(f.last->port, 4000);
}

TEST(Portmapping, OffWithoutProtocolsOrPort) {
  Fixture f;
  EXPECT_TRUE(std::holds_alternative<Off>(Portmapping::create({0, 1}, 0, f.factory)));
  EXPECT_TRUE(std::holds_alternative<Off>(Portmapping::create({}, 4000, f.factory)));
  // Both refusals come before the factory is called, so no client is ever started.
  EXPECT_TRUE(f.made.empty());
  // Not enabled, whatever external address was last seen.
  const ExternalAddress seen = base::SocketAddr{base::Ipv4Addr{{198, 18, 0, 1}}, 4000};
  EXPECT_EQ(status_of(Off{}, seen), PortmappingStatus{});
}

TEST(Portmapping, StartupFailureDisables) {
  auto s = Portmapping::create({0}, 4000, [](Protocols) -> std::unique_ptr<PortMappingClient> {
    throw std::runtime_error("no thread");
  });
  ASSERT_TRUE(std::holds_alternative<Disabled>(s));
  // The exception is caught inside create, and its text follows a fixed prefix in the reason.
  EXPECT_EQ(std::get<Disabled>(s).reason, "startup panicked: no thread");
}

TEST(Portmapping, DisableLogsOnceAndKeepsTheFirstReason) {
  Fixture f;
  tavrine_p2p_proto::testing::LogCapture log;
  PortmappingState off = Off{};
  EXPECT_FALSE(Portmapping::disable(off, "x"));
  EXPECT_TRUE(std::holds_alternative<Off>(off));
  EXPECT_TRUE(log.matching("Disabling portmapping").empty());

  auto s = Portmapping::create({0}, 4000, f.factory);
  EXPECT_TRUE(Portmapping::disable(s, "first"));
  EXPECT_FALSE(Portmapping::disable_with_text(s, "second"));
  EXPECT_EQ(std::get<Disabled>(s).reason, "first");
  EXPECT_EQ(log.matching("Disabling portmapping").size(), 1u);
}

TEST(Portmapping, TaskYieldsEachExternalAddressThenTheClientsEnd) {
  runtime::ManualRuntime rt;
  Fixture f;
  auto s = Portmapping::create({1}, 4000, f.factory);
  // Refers into the variant, so it must not be used once disable has replaced the Active
  // alternative below.
  auto& active = std::get<Active>(s);
  const base::SocketAddr ext{base::Ipv4Addr{{203, 0, 113, 9}}, 41000};
  f.last->w.first.send(ext);
  auto r = rt.block_on(portmapping_task(active.receiver));
  ASSERT_TRUE(std::holds_alternative<ExternalChange>(r));
  EXPECT_EQ(std::get<ExternalChange>(r).external, ext);

  auto gone = Portmapping::disable(s, "shutdown");
  gone.reset();  // stops the client: its address watch closes
  // The receiver travels through the task's result, so the next task continues on the same watch.
  auto end = rt.block_on(portmapping_task(std::move(std::get<ExternalChange>(r).receiver)));
  EXPECT_TRUE(std::holds_alternative<ClientGone>(end));
}

}  // namespace
}  // namespace tavrine_p2p::endpoint::portmapping
