// Two protocol endpoints joined in memory: a client and a server endpoint, the connections they
// create, and a virtual clock. Datagrams go through `Endpoint::handle` on the receiving side, so
// routing, attempts (accepted at once) and the endpoint events of both sides are exercised.
// Deterministic: fixed seeds, no loss, time moves only to the next deadline when nothing is in
// flight.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "quorel-proto/connection/connection.hpp"
#include "quorel-proto/endpoint.hpp"

namespace quorel_proto::testing {

class EndpointPair {
 public:
  struct Side {
    std::unique_ptr<Endpoint> endpoint;
    NetworkPath address;  // where this side's datagrams come from
    std::map<std::size_t, std::unique_ptr<Connection>> connections;
    std::map<std::size_t, std::vector<Event>> events;
    std::vector<AcceptFailure> accept_failures;
    std::size_t responses = 0;  // datagrams the endpoint answered without a connection
  };

  EndpointPair(std::unique_ptr<Endpoint> client, std::unique_ptr<Endpoint> server,
               NetworkPath client_address, NetworkPath server_address, Instant now)
      : now_(now) {
    client_.endpoint = std::move(client);
    client_.address = std::move(client_address);
    server_.endpoint = std::move(server);
    server_.address = std::move(server_address);
  }

  Side& client() { return client_; }
  Side& server() { return server_; }
  Instant now() const { return now_; }

  // Starts a client connection to the server's address and takes it into the pair.
  std::expected<ConnectionHandle, ConnectError> connect(ClientConfig config,
                                                        std::string_view server_name) {
    auto c = client_.endpoint->connect(now_, std::move(config), server_.address.remote,
                                       server_name);
    if (!c) return std::unexpected(c.error());
    client_.connections[c->handle.value] = std::move(c->connection);
    return c->handle;
  }

  // Moves datagrams, events and timers until `done` holds or `max_rounds` rounds pass; true
  // when `done` held.
  template <typename Done>
  bool drive(Done&& done, int max_rounds = 2000) {
    for (int i = 0; i < max_rounds; ++i) {
      if (done()) return true;
      const bool moved = pump(client_, server_) | pump(server_, client_);
      if (!moved && !advance_to_next_timeout()) return done();
    }
    return done();
  }

  // Moves datagrams and events at the current time until nothing moves (at most `max_rounds`).
  void settle(int max_rounds = 200) {
    for (int i = 0; i < max_rounds; ++i)
      if (!(pump(client_, server_) | pump(server_, client_))) return;
  }

  Connection* connection(Side& s, ConnectionHandle h) {
    auto it = s.connections.find(h.value);
    return it == s.connections.end() ? nullptr : it->second.get();
  }

  template <typename E>
  bool saw(Side& s, ConnectionHandle h) {
    for (const Event& e : s.events[h.value])
      if (std::holds_alternative<E>(e.v)) return true;
    return false;
  }

 private:
  struct InFlight {
    NetworkPath from;
    std::vector<std::uint8_t> bytes;
    std::optional<EcnCodepoint> ecn;
  };

  // One round for `s`: its connections' endpoint events, events and transmits; then the
  // datagrams queued for `s`. True when anything happened.
  bool pump(Side& s, Side& peer) {
    bool moved = false;
    for (auto it = s.connections.begin(); it != s.connections.end();) {
      Connection& conn = *it->second;
      const ConnectionHandle h{it->first};
      while (auto e = conn.poll_endpoint_events()) {
        moved = true;
        const bool drained = e->is_drained();
        if (auto reply = s.endpoint->handle_event(h, std::move(*e)))
          conn.handle_event(std::move(*reply));
        if (drained) break;
      }
      while (auto e = conn.poll()) {
        moved = true;
        s.events[h.value].push_back(std::move(*e));
      }
      std::vector<std::uint8_t> buf;
      for (int n = 0; n < 64; ++n) {
        buf.clear();
        auto t = conn.poll_transmit(now_, 10, buf);
        if (!t) break;
        moved = true;
        queue_transmit(s, peer, *t, buf);
      }
      if (conn.is_drained() && !conn.poll_endpoint_events().has_value()) {
        it = s.connections.erase(it);
      } else {
        ++it;
      }
    }

    auto& inbox = &s == &client_ ? to_client_ : to_server_;
    while (!inbox.empty()) {
      moved = true;
      InFlight d = std::move(inbox.front());
      inbox.pop_front();
      std::vector<std::uint8_t> response;
      auto outcome = s.endpoint->handle(now_, d.from, d.ecn, std::move(d.bytes), response);
      if (!outcome) continue;
      if (auto* f = std::get_if<DatagramOutcome::ForConnection>(&outcome->v)) {
        if (Connection* c = connection(s, f->handle))
          c->handle_event(ProtoConnectionEvent{ProtoConnectionEvent::Datagram{std::move(f->datagram)}});
      } else if (auto* n = std::get_if<DatagramOutcome::NewIncoming>(&outcome->v)) {
        auto accepted = s.endpoint->accept(std::move(n->incoming), now_, response);
        if (accepted) {
          s.connections[accepted->handle.value] = std::move(accepted->connection);
        } else {
          if (accepted.error().response) queue_transmit(s, peer, *accepted.error().response, response);
          s.accept_failures.push_back(std::move(accepted.error()));
        }
      } else {
        ++s.responses;
        queue_transmit(s, peer, std::get<DatagramOutcome::Response>(outcome->v).transmit, response);
      }
    }
    return moved;
  }

  void queue_transmit(Side& s, Side& peer, const Transmit& t, const std::vector<std::uint8_t>& buf) {
    auto& outbox = &peer == &client_ ? to_client_ : to_server_;
    const std::size_t seg = t.segment_size.value_or(t.size);
    for (std::size_t off = 0; off < t.size; off += seg) {
      const std::size_t n = std::min(seg, t.size - off);
      outbox.push_back(InFlight{s.address,
                                std::vector<std::uint8_t>(buf.begin() + off, buf.begin() + off + n),
                                t.ecn});
    }
  }

  bool advance_to_next_timeout() {
    std::optional<Instant> next;
    for (Side* s : {&client_, &server_})
      for (auto& [h, c] : s->connections)
        if (auto t = c->poll_timeout(); t && (!next || *t < *next)) next = t;
    if (!next) return false;
    if (*next > now_) now_ = *next;
    for (Side* s : {&client_, &server_})
      for (auto& [h, c] : s->connections)
        if (auto t = c->poll_timeout(); t && *t <= now_) c->handle_timeout(now_);
    return true;
  }

  Side client_, server_;
  std::deque<InFlight> to_client_, to_server_;
  Instant now_;
};

}  // namespace quorel_proto::testing
