// Test support: our HTTP/3 client and server on the two ends of a QUIC connection over the
// in-memory network (quorel::testing::SimPair), on virtual time.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "h3-quorel/connection.hpp"
#include "h3/client.hpp"
#include "h3/server.hpp"
#include "quorel/testing.hpp"
#include "runtime/task.hpp"

namespace h3_quorel::testing {

// One QUIC connection between the in-memory endpoints, without HTTP/3 on it yet.
struct QuicPair {
  quorel::testing::SimPair sim;
  std::optional<quorel::Connection> client;
  std::optional<quorel::Connection> server;

  // `client_transport`, when given, replaces `transport` on the client's side.
  explicit QuicPair(std::shared_ptr<const quorel_proto::TransportConfig> transport = nullptr,
                    std::shared_ptr<const quorel_proto::TransportConfig> client_transport = nullptr,
                    std::uint64_t seed = 7)
      : sim(seed, {}, std::move(transport)) {
    auto config = sim.client_config();
    if (client_transport) config.set_transport(std::move(client_transport));
    auto connecting = sim.client->connect_with(config, sim.server_addr, "server.test");
    if (!connecting) std::abort();
    auto r = sim.rt.run_until(quorel::testing::establish_task(sim, std::move(*connecting)));
    if (!r.first || !r.second) std::abort();
    client.emplace(std::move(*r.first));
    server.emplace(std::move(*r.second));
  }
};

// Both HTTP/3 sides built; the client's connection is driven by a spawned task.
struct H3Pair : QuicPair {
  std::optional<h3::client::Connection> client_h3;
  std::optional<h3::client::SendRequest> sender;
  std::optional<h3::server::Connection> server_h3;
  // How the client connection ended, once its driver saw it.
  std::shared_ptr<std::optional<h3::ConnectionError>> client_ended =
      std::make_shared<std::optional<h3::ConnectionError>>();

  explicit H3Pair(h3::Config client_config = {}, h3::Config server_config = {},
                  std::shared_ptr<const quorel_proto::TransportConfig> transport = nullptr)
      : QuicPair(std::move(transport)) {
    auto built =
        sim.rt.run_until([](H3Pair& p, h3::Config cc, h3::Config sc) -> runtime::Task<bool> {
          auto c = co_await h3::client::build(std::make_unique<H3Connection>(*p.client), cc);
          auto s = co_await h3::server::build(std::make_unique<H3Connection>(*p.server), sc);
          if (!c || !s) co_return false;
          p.client_h3.emplace(std::move(c->first));
          p.sender.emplace(std::move(c->second));
          p.server_h3.emplace(std::move(*s));
          co_return true;
        }(*this, std::move(client_config), std::move(server_config)));
    if (!built) std::abort();
    sim.rt.spawn(
        [](h3::client::Connection* c,
           std::shared_ptr<std::optional<h3::ConnectionError>> out) -> runtime::Task<void> {
          *out = co_await c->drive();
        }(&*client_h3, client_ended));
  }
  // The tasks go before the connections they point at.
  ~H3Pair() { sim.rt.shutdown(); }
};

inline h3::Request connect_udp(std::string path = "/.well-known/masque/udp/%2A/%2A/") {
  h3::Request r;
  r.method = "CONNECT";
  r.scheme = "https";
  r.authority = "server.test";
  r.path = std::move(path);
  r.protocol = "connect-udp";
  r.headers.append("capsule-protocol", "?1");
  return r;
}

inline h3::Request get(std::string path) {
  h3::Request r;
  r.method = "GET";
  r.scheme = "https";
  r.authority = "server.test";
  r.path = std::move(path);
  return r;
}

}  // namespace h3_quorel::testing
