// Test and benchmark support: two QUIC endpoints on real UDP sockets over 127.0.0.1, on the real
// runtime, with raw-public-key TLS made for the run and ALPN h3.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "quorel/endpoint.hpp"
#include "quorel/socket.hpp"
#include "quorel/testing.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace h3_quorel::testing {

struct LoopbackQuic {
  runtime::Runtime rt;
  std::shared_ptr<quorel::Runtime> binding = std::make_shared<quorel::DefaultRuntime>(rt.handle());
  quorel::testing::KeyPair client_key = quorel::testing::make_ed25519();
  quorel::testing::KeyPair server_key = quorel::testing::make_ed25519();
  std::shared_ptr<const quorel_proto::TransportConfig> transport;
  std::optional<quorel::Endpoint> client, server;
  quorel_proto::SocketAddr server_addr;

  // `workers` 0 runs every task on the thread inside `block_on`.
  explicit LoopbackQuic(std::size_t workers)
      : rt(workers == 0 ? runtime::Runtime::current_thread()
                        : runtime::Runtime::multi_thread(workers)) {
    auto guard = rt.handle().enter();
    auto t = std::make_shared<quorel_proto::TransportConfig>(
        quorel_proto::TransportConfig::make_default());
    // Loopback carries more than the QUIC minimum: 1200-byte payloads need not wait for MTU
    // discovery.
    t->initial_mtu(1400);
    transport = t;
    const quorel_udp::SocketAddr lo{quorel_udp::Ipv4Addr{{127, 0, 0, 1}}, 0};
    auto cs = binding->wrap_udp_socket(*quorel::bind_udp_socket(lo));
    auto ss = binding->wrap_udp_socket(*quorel::bind_udp_socket(lo));
    auto server_config = quorel::testing::server_config(server_key, transport);
    server_addr = *(*ss)->local_addr();
    client.emplace(*quorel::Endpoint::create(quorel::testing::endpoint_config(1), nullptr,
                                             std::move(*cs), binding));
    server.emplace(*quorel::Endpoint::create(quorel::testing::endpoint_config(2), server_config,
                                             std::move(*ss), binding));
  }

  // One connection: (client side, server side), or none when the handshake failed.
  runtime::Task<std::optional<std::pair<quorel::Connection, quorel::Connection>>> connect() {
    auto config = quorel_proto::ClientConfig::create(quorel::testing::client_crypto(client_key));
    config.set_transport(transport);
    auto connecting = client->connect_with(config, server_addr, "server.test");
    if (!connecting) co_return std::nullopt;
    auto incoming = co_await server->accept();
    if (!incoming) co_return std::nullopt;
    auto accepting = std::move(*incoming).accept();
    if (!accepting) co_return std::nullopt;
    auto s = co_await *accepting;
    auto c = co_await *connecting;
    if (!s || !c) co_return std::nullopt;
    co_return std::pair<quorel::Connection, quorel::Connection>(std::move(*c), std::move(*s));
  }
};

}  // namespace h3_quorel::testing
