// Test support: two async endpoints joined by the in-memory network under a ManualRuntime, with
// raw-public-key TLS configurations made for the test. Deterministic: fixed seeds, virtual time.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorel-proto/config.hpp"
#include "quorel-proto/crypto/session.hpp"
#include "quorel/endpoint.hpp"
#include "quorel/sim_socket.hpp"
#include "quorel/streams.hpp"
#include "quorel/testing_faults.hpp"
#include "runtime/manual.hpp"
#include "runtime/sim_net.hpp"
#include "runtime/task.hpp"

namespace quorel::testing {

struct KeyPair {
  std::string public_pem, private_pem;
};

inline KeyPair make_ed25519() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  KeyPair out;
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<std::size_t>(n));
    BIO_free(b);
    return s;
  };
  out.public_pem = pem([&](BIO* b) { PEM_write_bio_PUBKEY(b, k); });
  out.private_pem =
      pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); });
  EVP_PKEY_free(k);
  return out;
}

inline quorel_proto::crypto::TlsSettings tls_settings(const KeyPair& own) {
  quorel_proto::crypto::TlsSettings s;
  s.alpn = {"h3"};
  s.identity = quorel_proto::crypto::TlsIdentity{quorel_proto::crypto::TlsIdentity::Kind::RawPublicKey,
                                                 own.public_pem, own.private_pem};
  s.peer_kind = quorel_proto::crypto::TlsIdentity::Kind::RawPublicKey;
  s.verify_peer_key = [](std::span<const std::uint8_t>) { return true; };
  return s;
}

// The server side of a test connection: TLS with `key`, and `transport` when one is given.
inline std::shared_ptr<quorel_proto::ServerConfig> server_config(
    const KeyPair& key, std::shared_ptr<const quorel_proto::TransportConfig> transport = nullptr) {
  auto crypto = quorel_proto::crypto::QuicServerConfig::try_from(tls_settings(key));
  auto config = std::make_shared<quorel_proto::ServerConfig>(
      quorel_proto::ServerConfig::with_crypto(crypto.value()));
  if (transport) config->set_transport(std::move(transport));
  return config;
}

inline std::shared_ptr<quorel_proto::crypto::QuicClientConfig> client_crypto(const KeyPair& key) {
  return quorel_proto::crypto::QuicClientConfig::try_from(tls_settings(key)).value();
}

inline std::shared_ptr<const quorel_proto::EndpointConfig> endpoint_config(std::uint8_t seed) {
  auto c = std::make_shared<quorel_proto::EndpointConfig>(
      quorel_proto::EndpointConfig::with_random_reset_key());
  std::array<std::uint8_t, 32> s{};
  s.fill(seed);
  c->rng_seed = s;
  return c;
}

// A client endpoint and a server endpoint, on 10.0.0.1 and 10.0.0.2 unless given.
struct SimPair {
  runtime::ManualRuntime rt;
  // Timers and timeouts made by the test body run on `rt`.
  runtime::detail::CurrentGuard entered = rt.handle().enter();
  runtime::SimNetwork net;
  std::shared_ptr<Runtime> binding;
  KeyPair client_key = make_ed25519();
  KeyPair server_key = make_ed25519();
  std::shared_ptr<const quorel_proto::TransportConfig> transport;
  std::optional<Endpoint> client;
  std::optional<Endpoint> server;
  quorel_proto::SocketAddr server_addr;
  std::shared_ptr<FaultScript> client_faults = std::make_shared<FaultScript>();
  std::shared_ptr<FaultScript> server_faults = std::make_shared<FaultScript>();

  // `wrap_runtime` may put a test's own layer around the runtime binding both endpoints use.
  explicit SimPair(std::uint64_t seed = 7, runtime::LinkConditions link = {},
                   std::shared_ptr<const quorel_proto::TransportConfig> transport_config = nullptr,
                   const char* client_ip = "10.0.0.1", const char* server_ip = "10.0.0.2",
                   SimSocketOptions sockets = {},
                   const std::function<std::shared_ptr<Runtime>(std::shared_ptr<Runtime>)>&
                       wrap_runtime = nullptr)
      : net(rt.handle(), seed, link),
        binding(wrap_runtime ? wrap_runtime(std::make_shared<DefaultRuntime>(rt.handle()))
                             : std::make_shared<DefaultRuntime>(rt.handle())),
        transport(transport_config ? transport_config
                                   : std::make_shared<const quorel_proto::TransportConfig>(
                                         quorel_proto::TransportConfig::make_default())) {
    auto cs = net.bind(runtime::SimEndpoint(asio::ip::make_address(client_ip), 4000));
    auto ss = net.bind(runtime::SimEndpoint(asio::ip::make_address(server_ip), 4433));
    auto server_config = testing::server_config(server_key, transport);
    client.emplace(*Endpoint::create(
        endpoint_config(1), nullptr,
        std::make_unique<FaultySocket>(wrap_sim_socket(std::move(*cs), sockets), client_faults),
        binding));
    server.emplace(*Endpoint::create(
        endpoint_config(2), server_config,
        std::make_unique<FaultySocket>(wrap_sim_socket(std::move(*ss), sockets), server_faults),
        binding));
    server_addr = from_sim(runtime::SimEndpoint(asio::ip::make_address(server_ip), 4433));
  }

  // One TLS client configuration for all connections, so that session tickets carry over.
  std::shared_ptr<const quorel_proto::crypto::ClientConfig> client_crypto;

  quorel_proto::ClientConfig client_config() {
    if (!client_crypto) client_crypto = testing::client_crypto(client_key);
    auto c = quorel_proto::ClientConfig::create(client_crypto);
    c.set_transport(transport);
    return c;
  }

  std::expected<Connecting, ConnectError> connect() {
    return client->connect_with(client_config(), server_addr, "server.test");
  }
};

// Writes all of `data`, then finishes the stream; false when a write or the finish fails.
inline runtime::Task<bool> write_all(SendStream& s, std::vector<std::uint8_t> data) {
  std::size_t off = 0;
  while (off < data.size()) {
    auto n = co_await s.write(std::span<const std::uint8_t>(data).subspan(off));
    if (!n) co_return false;
    off += *n;
  }
  co_return s.finish().has_value();
}

// Everything up to the peer's finish, in order; none when the stream fails or a chunk arrives
// out of place.
inline runtime::Task<std::optional<std::vector<std::uint8_t>>> read_all(RecvStream& r) {
  std::vector<std::uint8_t> out;
  for (;;) {
    auto c = co_await r.read_chunk(65536);
    if (!c) co_return std::nullopt;
    if (!*c) co_return out;
    auto bytes = (*c)->bytes.span();
    if ((*c)->offset != out.size()) co_return std::nullopt;
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
}

// Writes back what the peer sends on its first bidirectional stream, chunk by chunk as it
// arrives, and finishes the stream once the peer has finished its side.
inline runtime::Task<void> echo_first_stream(Connection conn) {
  auto streams = co_await conn.accept_bi();
  if (!streams) co_return;
  auto& [send, recv] = *streams;
  for (;;) {
    auto c = co_await recv.read_chunk(1 << 16);
    if (!c || !*c) break;
    auto bytes = (*c)->bytes.span();
    std::size_t off = 0;
    while (off < bytes.size()) {
      auto w = co_await send.write(bytes.subspan(off));
      if (!w) co_return;
      off += *w;
    }
  }
  (void)send.finish();
}

using EstablishedPair = std::pair<std::optional<Connection>, std::optional<Connection>>;

// Accepts one attempt on the server and completes both handshakes: (client, server).
inline runtime::Task<EstablishedPair> establish_task(SimPair& p, Connecting connecting) {
  EstablishedPair out;
  auto incoming = co_await p.server->accept();
  if (!incoming) co_return out;
  auto sc = std::move(*incoming).accept();
  if (!sc) co_return out;
  auto s = co_await *sc;
  if (s) out.second.emplace(std::move(*s));
  auto c = co_await connecting;
  if (c) out.first.emplace(std::move(*c));
  co_return out;
}

inline std::pair<Connection, Connection> establish(SimPair& p) {
  auto connecting = p.connect();
  if (!connecting) std::abort();
  EstablishedPair r = p.rt.run_until(establish_task(p, std::move(*connecting)));
  if (!r.first || !r.second) std::abort();
  return {std::move(*r.first), std::move(*r.second)};
}

}  // namespace quorel::testing
