#include "tavrine-agent/agent/dns/forwarder.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/random.hpp"
#include "runtime/runtime.hpp"
#include "tavrine-agent/agent/dns/ldns.hpp"

namespace tavrine_agent::agent::dns {

namespace {

constexpr std::string_view kLog = "tavrine_agent::agent::dns::server";
using base::log::kv;

constexpr std::size_t kMaxMessage = 65535;

struct RecvFrom {
  ResolverUdpSocket* socket;
  std::span<std::uint8_t> buffer;
  runtime::Poll<std::expected<std::pair<std::size_t, SocketAddr>, IoError>> poll(
      runtime::Context& cx) {
    return socket->poll_recv_from(cx, buffer);
  }
};

struct WriteSome {
  ResolverTcpStream* stream;
  std::span<const std::uint8_t> data;
  runtime::Poll<std::expected<std::size_t, IoError>> poll(runtime::Context& cx) {
    return stream->poll_write(cx, data);
  }
};

struct ReadSome {
  ResolverTcpStream* stream;
  std::span<std::uint8_t> buffer;
  runtime::Poll<std::expected<std::size_t, IoError>> poll(runtime::Context& cx) {
    return stream->poll_read(cx, buffer);
  }
};

IoError timed_out() {
  return IoError{IoError::Kind::TimedOut, "DNS exchange timed out"};
}

std::uint16_t id_of(std::span<const std::uint8_t> m) {
  return static_cast<std::uint16_t>(m[0] << 8 | m[1]);
}

SocketAddr wildcard_for(const SocketAddr& server) {
  if (server.ip.is_v4()) return SocketAddr{IpAddr{Ipv4Addr{}}, 0};
  return SocketAddr{IpAddr{tavrine_controller_api::ip::Ipv6Addr{}}, 0};
}

runtime::Task<std::expected<void, IoError>> write_all(ResolverTcpStream& stream,
                                                      std::span<const std::uint8_t> data,
                                                      runtime::Instant deadline) {
  while (!data.empty()) {
    auto write = runtime::timeout_at(deadline, WriteSome{&stream, data});
    auto r = co_await write;
    if (!r) co_return std::unexpected(timed_out());
    if (!*r) co_return std::unexpected(r->error());
    if (**r == 0)
      co_return std::unexpected(IoError{IoError::Kind::BrokenPipe, "connection closed"});
    data = data.subspan(**r);
  }
  co_return std::expected<void, IoError>{};
}

runtime::Task<std::expected<void, IoError>> read_exact(ResolverTcpStream& stream,
                                                       std::span<std::uint8_t> buffer,
                                                       runtime::Instant deadline) {
  while (!buffer.empty()) {
    auto read = runtime::timeout_at(deadline, ReadSome{&stream, buffer});
    auto r = co_await read;
    if (!r) co_return std::unexpected(timed_out());
    if (!*r) co_return std::unexpected(r->error());
    if (**r == 0)
      co_return std::unexpected(IoError{IoError::Kind::BrokenPipe, "connection closed early"});
    buffer = buffer.subspan(**r);
  }
  co_return std::expected<void, IoError>{};
}

runtime::Task<std::expected<std::vector<std::uint8_t>, IoError>> tcp_exchange(
    ResolverRuntime& rt, SocketAddr server, std::vector<std::uint8_t> query,
    runtime::Duration timeout) {
  const runtime::Instant deadline = runtime::now() + timeout;
  auto connect = rt.connect_tcp(server, std::nullopt, timeout);
  auto stream = co_await connect;
  if (!stream) co_return std::unexpected(stream.error());
  std::vector<std::uint8_t> framed(2 + query.size());
  framed[0] = static_cast<std::uint8_t>(query.size() >> 8);
  framed[1] = static_cast<std::uint8_t>(query.size());
  std::copy(query.begin(), query.end(), framed.begin() + 2);
  auto sent = write_all(**stream, framed, deadline);
  if (auto w = co_await sent; !w) co_return std::unexpected(w.error());
  std::uint8_t len[2];
  for (;;) {
    auto head = read_exact(**stream, len, deadline);
    if (auto r = co_await head; !r) co_return std::unexpected(r.error());
    std::vector<std::uint8_t> answer(static_cast<std::size_t>(len[0] << 8 | len[1]));
    auto body = read_exact(**stream, answer, deadline);
    if (auto r = co_await body; !r) co_return std::unexpected(r.error());
    if (answer.size() >= 12 && id_of(answer) == id_of(query)) co_return answer;
  }
}

// Whether `answer` answers `name` and `type` (the question compared as names).
bool answers_question(const ldns_pkt* answer, const Name& name, std::uint16_t type) {
  auto q = first_question(answer);
  return q && q->type == type && q->name == name;
}

}  // namespace

std::string to_string(const NameServerConfig& s) {
  std::string out;
  for (const auto& c : s.connections) {
    if (!out.empty()) out += ", ";
    const char* proto = c.protocol == Protocol::Udp   ? "udp"
                        : c.protocol == Protocol::Tcp ? "tcp"
                                                      : "https";
    out += fmt::format("{}/{}", SocketAddr{s.ip, c.port}.to_string(), proto);
  }
  return out;
}

std::string to_string(const std::vector<NameServerConfig>& servers) {
  std::string out = "[";
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (i) out += "; ";
    out += to_string(servers[i]);
  }
  return out + "]";
}

runtime::Task<std::expected<std::vector<std::uint8_t>, IoError>> ResolverRuntime::https_exchange(
    SocketAddr, std::string, std::string, std::vector<std::uint8_t>, runtime::Duration) {
  co_return std::unexpected(
      IoError{IoError::Kind::Unsupported, "DNS over HTTPS is not available on this runtime"});
}

runtime::Task<std::expected<std::vector<std::uint8_t>, IoError>> udp_exchange(
    ResolverRuntime& rt, SocketAddr server, std::vector<std::uint8_t> query,
    runtime::Duration timeout) {
  const runtime::Instant deadline = runtime::now() + timeout;
  auto socket = rt.bind_udp(wildcard_for(server), server);
  if (!socket) co_return std::unexpected(socket.error());
  if (auto sent = (*socket)->send_to(query, server); !sent) co_return std::unexpected(sent.error());
  std::vector<std::uint8_t> buffer(kMaxMessage);
  for (;;) {
    auto recv = runtime::timeout_at(deadline, RecvFrom{socket->get(), buffer});
    auto r = co_await recv;
    if (!r) co_return std::unexpected(timed_out());
    if (!*r) co_return std::unexpected(r->error());
    auto [n, from] = **r;
    // Only the server's answer to this query counts; anything else is dropped.
    if (from.ip != server.ip || n < 12 || id_of({buffer.data(), n}) != id_of(query)) continue;
    buffer.resize(n);
    co_return buffer;
  }
}

std::expected<std::shared_ptr<ForwardZoneHandler>, std::string> ForwardZoneHandler::create(
    Name origin, std::vector<NameServerConfig> servers, ResolverOptions options,
    std::shared_ptr<ResolverRuntime> runtime) {
  bool any = false;
  for (const auto& s : servers) any = any || !s.connections.empty();
  if (!any) return std::unexpected(std::string("no name servers"));
  if (!runtime) return std::unexpected(std::string("no resolver runtime"));
  return std::shared_ptr<ForwardZoneHandler>(
      new ForwardZoneHandler(std::move(origin), std::move(servers), options, std::move(runtime)));
}

runtime::Task<LookupOutcome> ForwardZoneHandler::lookup(const Name& name, std::uint16_t type,
                                                        LookupOptions) {
  PktPtr query = new_message();
  ldns_pkt* q = query.get();
  ldns_pkt_set_opcode(q, LDNS_PACKET_QUERY);
  ldns_pkt_set_rd(q, true);
  ldns_rr* question = ldns_rr_new();
  ldns_rr_set_owner(question, ldns_rdf_clone(name.rdf()));
  ldns_rr_set_type(question, static_cast<ldns_rr_type>(type));
  ldns_rr_set_class(question, LDNS_RR_CLASS_IN);
  ldns_rr_set_question(question, true);
  ldns_pkt_push_rr(q, LDNS_SECTION_QUESTION, question);
  auto forwarded = forward(std::move(query), name, type);
  co_return co_await forwarded;
}

runtime::Task<LookupOutcome> ForwardZoneHandler::search(const Request& request, LookupOptions) {
  auto question = first_question(request.message.get());
  if (!question)
    co_return LookupOutcome{
        LookupOutcome::Control::Break,
        LookupError{LookupError::Kind::Failed, "request has no question", {}, 0}};
  auto forwarded = forward(clone_message(request.message.get()), question->name, question->type);
  co_return co_await forwarded;
}

runtime::Task<LookupOutcome> ForwardZoneHandler::forward(PktPtr query, Name name,
                                                         std::uint16_t type) {
  ldns_pkt_set_qr(query.get(), false);
  std::vector<std::uint8_t> wire;
  if (auto e = encode_message(query.get(), kMaxMessage, wire); !e)
    co_return LookupOutcome{LookupOutcome::Control::Break,
                            LookupError{LookupError::Kind::Failed, e.error(), name, type}};
  std::string last_error = "no name server answered";
  for (int attempt = 0; attempt < std::max(1, options_.attempts); ++attempt) {
    for (const auto& server : servers_) {
      for (std::size_t ci = 0; ci < server.connections.size(); ++ci) {
        const auto& conn = server.connections[ci];
        const SocketAddr target{server.ip, conn.port};
        const std::uint16_t id = static_cast<std::uint16_t>(base::random_u32());
        wire[0] = static_cast<std::uint8_t>(id >> 8);
        wire[1] = static_cast<std::uint8_t>(id);
        std::expected<std::vector<std::uint8_t>, IoError> raw =
            std::unexpected(IoError{IoError::Kind::Unsupported, "no connection"});
        switch (conn.protocol) {
          case Protocol::Udp: {
            auto exchange = udp_exchange(*runtime_, target, wire, options_.timeout);
            raw = co_await exchange;
            break;
          }
          case Protocol::Tcp: {
            auto exchange = tcp_exchange(*runtime_, target, wire, options_.timeout);
            raw = co_await exchange;
            break;
          }
          case Protocol::Https: {
            auto exchange = runtime_->https_exchange(target, conn.server_name.value_or(""),
                                                     conn.path, wire, options_.timeout);
            raw = co_await exchange;
            break;
          }
        }
        if (!raw) {
          last_error = raw.error().text;
          BASE_LOG_DEBUG(kLog, "Upstream DNS exchange failed", kv("server", target.to_string()),
                         kv("error", raw.error().text));
          break;  // the next server
        }
        auto answer = decode_message(*raw);
        if (!answer || !answers_question(answer->get(), name, type)) {
          last_error = answer ? "answer for another question" : answer.error();
          break;
        }
        const ldns_pkt* a = answer->get();
        // A truncated answer over UDP is asked again over this server's next connection.
        if (ldns_pkt_tc(a) && conn.protocol == Protocol::Udp && ci + 1 < server.connections.size())
          continue;
        const auto rcode = static_cast<std::uint8_t>(ldns_pkt_get_rcode(a));
        if (rcode == kRcodeServFail || rcode == kRcodeRefused || rcode == kRcodeNotImp ||
            (rcode == kRcodeNxDomain && !server.trust_negative)) {
          last_error = fmt::format("response code {}", rcode);
          break;
        }
        LookupRecords records;
        records.rcode = rcode;
        records.truncated = ldns_pkt_tc(a);
        records.answers = answer_records(a);
        records.authority = authority_records(a);
        records.additional = additional_records(a);
        co_return LookupOutcome{LookupOutcome::Control::Break, std::move(records)};
      }
    }
  }
  co_return LookupOutcome{LookupOutcome::Control::Break,
                          LookupError{LookupError::Kind::Failed, last_error, name, type}};
}

}  // namespace tavrine_agent::agent::dns
