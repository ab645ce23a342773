#include "tavrine-agent/agent/dns/request.hpp"

#include <fmt/format.h>

#include <cstring>
#include <set>

#include "base/fatal.hpp"
#include "base/log/log.hpp"
#include "tavrine-agent/agent/dns/ldns.hpp"
#include "tavrine-agent/agent/dns/reply_packet.hpp"
#include "tavrine-agent/agent/dns/server.hpp"
#include "tunkit/async_device/windows.hpp"

namespace tavrine_agent::agent::dns {

namespace {

constexpr std::string_view kLog = "tavrine_agent::agent::dns::server";
using base::log::kv;

constexpr std::size_t kEncodeCapacity = 512;
constexpr std::size_t kServfailLimit = 512;

std::string ip_text(const SocketAddr& a) {
  return a.ip.to_string();
}

// Writes one packet through the device's own path: an asynchronous send that waits for room.
struct DeviceSend {
  netif::TunDevice* device;
  std::span<const std::uint8_t> packet;
  runtime::Poll<std::expected<std::size_t, netif::IoError>> poll(runtime::Context& cx) {
    return device->poll_send(cx, packet);
  }
};

}  // namespace

// ---- response capture -----------------------------------------------------------------------

ResponseCapture::Slot ResponseCapture::new_slot() {
  return std::make_shared<base::PoisonMutex<std::optional<Captured>>>("response capture");
}

std::expected<HeaderInfo, std::string> encode_servfail_fallback(std::uint16_t id,
                                                                std::vector<std::uint8_t>& buffer) {
  buffer.clear();
  if (kServfailLimit < 12) return std::unexpected(std::string("buffer too small"));
  buffer = {static_cast<std::uint8_t>(id >> 8),
            static_cast<std::uint8_t>(id),
            0x80,
            0x02,
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            0};
  HeaderInfo h;
  h.id = id;
  h.response = true;
  h.rcode = kRcodeServFail;
  return h;
}

std::expected<HeaderInfo, std::string> ResponseCapture::send_response(const ldns_pkt* reply) {
  const std::uint16_t id = ldns_pkt_id(reply);
  BASE_LOG_TRACE(kLog, "Starting DNS response encoding for ID: {}", id);
  BASE_LOG_DEBUG(kLog, "sending response", kv("id", id),
                 kv("response_code", static_cast<int>(ldns_pkt_get_rcode(reply))));
  std::vector<std::uint8_t> buffer;
  buffer.reserve(kEncodeCapacity);
  HeaderInfo info;
  bool candidate = false;
  if (auto encoded = encode_message(reply, reply_size_limit(reply), buffer); encoded) {
    info = header_info(reply);
    if (info.rcode == kRcodeNoError && question_count(reply) == 1) {
      auto q = first_question(reply);
      if (q && (q->type == kTypeA || q->type == kTypeAaaa)) {
        const ldns_rr_list* answers = ldns_pkt_answer(reply);
        for (std::size_t i = 0; answers && i < ldns_rr_list_rr_count(answers) && !candidate; ++i)
          candidate = ldns_rr_get_type(ldns_rr_list_rr(answers, i)) == LDNS_RR_TYPE_CNAME;
      }
    }
  } else {
    BASE_LOG_ERROR(kLog, "error encoding message", kv("error", encoded.error()));
    BASE_LOG_TRACE(kLog, "Falling back to SERVFAIL response due to encoding error");
    auto fallback = encode_servfail_fallback(id, buffer);
    if (!fallback) return std::unexpected(fallback.error());
    info = *fallback;
  }
  auto g = slot_->lock();
  if (!g) base::fatal("response capture");
  **g = Captured{std::move(buffer), candidate};
  return info;
}

// ---- chase ----------------------------------------------------------------------------------

std::size_t cname_chain_length(const std::vector<Record>& answers, const Name& name) {
  std::size_t count = 0;
  Name current = name;
  for (;;) {
    const Record* link = nullptr;
    for (const auto& r : answers)
      if (r.type() == kTypeCname && r.owner() == current) {
        link = &r;
        break;
      }
    if (!link) return count;
    if (++count == 10) return 10;
    auto target = link->cname_target();
    if (!target) return count;
    current = *target;
  }
}

std::vector<Record> retain_new_answer_records(std::vector<Record> records,
                                              const std::vector<Record>& answers) {
  std::erase_if(records, [&](const Record& r) {
    return std::any_of(answers.begin(), answers.end(),
                       [&](const Record& a) { return a.same_data(r); });
  });
  return records;
}

runtime::Task<std::optional<std::vector<Record>>> resolve_cname_hop(const Catalog& catalog,
                                                                    Name name, std::uint16_t type) {
  const ZoneHandlers* handlers = catalog.find(name);
  if (!handlers) co_return std::nullopt;
  for (const auto& handler : *handlers) {
    auto lookup = handler->lookup(name, type, LookupOptions{});
    auto outcome = co_await lookup;
    if (outcome.is_skip()) continue;
    if (const LookupError* e = outcome.error()) {
      BASE_LOG_DEBUG(kLog, "CNAME chain hop did not resolve",
                     kv("error", e->text.empty() ? "no records" : e->text),
                     kv("name", name.text()));
      co_return std::nullopt;
    }
    co_return outcome.records()->answers;
  }
  co_return std::nullopt;
}

runtime::Task<bool> chase_cname_chain(ldns_pkt* message, const Catalog& catalog) {
  auto question = first_question(message);
  if (question_count(message) != 1 || !question ||
      (question->type != kTypeA && question->type != kTypeAaaa) ||
      ldns_pkt_get_rcode(message) != LDNS_RCODE_NOERROR)
    co_return false;
  std::set<std::string> visited{question->name.key()};
  Name target = question->name;
  bool modified = false;
  for (std::size_t round = 0; round < kMaxChaseHops; ++round) {
    auto answers = answer_records(message);
    bool answered = std::any_of(answers.begin(), answers.end(), [&](const Record& r) {
      return r.type() == question->type && r.owner() == target;
    });
    if (answered) break;
    std::optional<Name> next;
    for (const auto& r : answers)
      if (r.type() == kTypeCname && r.owner() == target) {
        next = r.cname_target();
        break;
      }
    if (!next) break;
    if (!visited.insert(next->key()).second) break;
    auto hop = resolve_cname_hop(catalog, next->lowered(), question->type);
    auto found = co_await hop;
    if (!found) break;
    auto fresh = retain_new_answer_records(std::move(*found), answers);
    if (fresh.empty()) break;
    std::size_t hops = cname_chain_length(answers, question->name);
    if (hops >= kMaxChainLinks) break;
    const std::size_t take = std::min(fresh.size(), kMaxChainLinks - hops);
    for (std::size_t i = 0; i < take; ++i) push_answer(message, fresh[i]);
    modified = true;
    target = *next;
  }
  co_return modified;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_chased_response(
    const ldns_pkt* message) {
  std::vector<std::uint8_t> out;
  out.reserve(kEncodeCapacity);
  if (auto e = encode_message(message, reply_size_limit(message), out); !e)
    return std::unexpected(e.error());
  return out;
}

// ---- sending --------------------------------------------------------------------------------

runtime::Task<std::expected<void, IoError>> send_dns_reply_packet(
    const DnsReplyTarget& target, std::span<const std::uint8_t> payload) {
  auto packet = build_ipv4_udp_packet(target.server, target.client, payload);
  if (!packet) co_return std::unexpected(packet.error());
  if (!target.device)
    co_return std::unexpected(IoError{IoError::Kind::NotConnected, "no TUN device"});
  std::expected<std::size_t, netif::IoError> sent = std::size_t{0};
  if (auto* device = target.device->async_device()) {
    auto send = device->send(*packet);
    sent = co_await send;
  } else {
    DeviceSend send{target.device.get(), *packet};
    sent = co_await send;
  }
  if (!sent) co_return std::unexpected(IoError{IoError::Kind::Other, sent.error().to_string()});
  co_return std::expected<void, IoError>{};
}

// ---- reply memo -----------------------------------------------------------------------------

namespace {

std::string_view memo_key(std::span<const std::uint8_t> query) {
  return {reinterpret_cast<const char*>(query.data()) + 2, query.size() - 2};
}

}  // namespace

void ReplyMemo::remember(std::span<const std::uint8_t> query, std::span<const std::uint8_t> reply) {
  if (query.size() < 12 || query.size() > kMaxBytes || reply.size() < 12 ||
      reply.size() > kMaxBytes)
    return;
  std::lock_guard lock(mutex_);
  if (replies_.size() >= kMaxEntries) replies_.clear();
  replies_.try_emplace(std::string(memo_key(query)), reply.begin(), reply.end());
}

bool ReplyMemo::recall(std::span<const std::uint8_t> query, std::vector<std::uint8_t>& out,
                       std::size_t offset) const {
  if (query.size() < 12 || query.size() > kMaxBytes) return false;
  std::lock_guard lock(mutex_);
  auto it = replies_.find(memo_key(query));
  if (it == replies_.end()) return false;
  out.resize(offset + it->second.size());
  std::memcpy(out.data() + offset, it->second.data(), it->second.size());
  out[offset] = query[0];
  out[offset + 1] = query[1];
  return true;
}

bool answer_from_memo(const ReplyMemo& memo, const dns_receiver::DnsServerRequest& request) {
  // The task's events at DEBUG and TRACE tell of every request; the memo would skip them.
  static constinit base::log::Callsite debug{base::log::Level::Debug, kLog};
  static constinit base::log::Callsite trace{base::log::Level::Trace, kLog};
  if (debug.enabled() || trace.enabled() || !request.device) return false;
  // One buffer per thread: a remembered answer costs no allocation.
  thread_local std::vector<std::uint8_t> packet;
  if (!memo.recall(request.message, packet, kIpv4UdpHeaders)) return false;
  if (!frame_ipv4_udp_packet(request.destination, request.source, packet)) return false;
  // A device without room now, or failing, is left to the task, which waits for it or tells.
  return request.device->try_send(packet).has_value();
}

// ---- the request task -----------------------------------------------------------------------

runtime::Task<void> handle_dns_request(dns_receiver::DnsServerRequest request,
                                       std::shared_ptr<const Catalog> catalog, ReplyMemo* memo) {
  const auto& client = request.source;
  const auto& service = request.destination;
  BASE_LOG_TRACE(kLog, "Received DNS packet from {}:{} ({} bytes)", ip_text(client), client.port,
                 request.message.size(), kv("src", ip_text(client)), kv("src_port", client.port),
                 kv("dst", ip_text(service)), kv("dst_port", service.port),
                 kv("len", request.message.size()));
  std::vector<std::uint8_t> header(
      request.message.begin(),
      request.message.begin() +
          static_cast<std::ptrdiff_t>(std::min<std::size_t>(request.message.size(), 12)));
  DnsReplyTarget target{service, client, request.device};
  auto decoded = decode_message(request.message);
  if (!decoded) {
    BASE_LOG_DEBUG(kLog, "Failed to decode DNS message, replying FORMERR: {}", decoded.error(),
                   kv("src", client.to_string()));
    auto reply = build_error_reply(header, kRcodeFormErr);
    auto formerr = send_dns_reply_packet(target, reply);
    if (auto sent = co_await formerr; !sent)
      BASE_LOG_DEBUG(kLog, "Failed to send FORMERR response: {}", sent.error().text,
                     kv("src", client.to_string()));
    co_return;
  }
  const ldns_pkt* query = decoded->get();
  HeaderInfo head = header_info(query);
  if (head.response) {
    BASE_LOG_TRACE(kLog, "Dropping DNS response message to prevent reflection attacks");
    co_return;
  }
  const bool dnssec = edns_do(query);
  BASE_LOG_TRACE(kLog, "Parsed DNS message details", kv("id", head.id),
                 kv("op_code", opcode_text(head.opcode)), kv("message_type", "Query"),
                 kv("dnssec", dnssec));
  BASE_LOG_DEBUG(kLog, "request:{} src:{}://{}#{} type:{} dnssec:{} {} qflags:{}", head.id, "udp",
                 ip_text(client), client.port, "QUERY", dnssec, opcode_text(head.opcode),
                 flags_text(head));
  if (const ldns_rr_list* qs = ldns_pkt_question(query)) {
    for (std::size_t i = 0; i < ldns_rr_list_rr_count(qs); ++i) {
      const ldns_rr* q = ldns_rr_list_rr(qs, i);
      BASE_LOG_DEBUG(kLog, "query:{}:{}:{}", Name::from_rdf(ldns_rr_owner(q)).text(),
                     type_text(static_cast<std::uint16_t>(ldns_rr_get_type(q))),
                     class_text(static_cast<std::uint16_t>(ldns_rr_get_class(q))));
    }
  }

  // Only the in-memory zones give the same reply to the same bytes every time.
  bool memorable_query = false;
  if (memo && ldns_pkt_get_opcode(query) == LDNS_PACKET_QUERY && question_count(query) == 1) {
    auto question = first_question(query);
    memorable_query = question && catalog->answers_from_memory(question->name);
  }
  auto slot = ResponseCapture::new_slot();
  {
    ResponseCapture capture(slot);
    Request req{std::move(*decoded), client};
    auto answering = catalog->handle_request(req, capture);
    co_await answering;
  }
  std::optional<ResponseCapture::Captured> captured;
  {
    auto g = slot->lock();
    if (!g) base::fatal("response capture");
    captured = std::exchange(**g, std::nullopt);
  }
  std::vector<std::uint8_t> answer;
  const bool memorable = memorable_query && captured && !captured->chase_candidate;
  if (!captured) {
    BASE_LOG_ERROR(kLog, "Catalog produced no response, replying SERVFAIL");
    (void)encode_servfail_fallback(head.id, answer);
  } else {
    answer = std::move(captured->bytes);
    // Only a reply with a CNAME in its answer can have a chain to chase; the rest go as encoded.
    std::optional<PktPtr> reply;
    if (captured->chase_candidate) {
      if (auto decoded_reply = decode_message(answer)) reply = std::move(*decoded_reply);
    }
    if (reply) {
      auto chase = chase_cname_chain(reply->get(), *catalog);
      if (co_await chase) {
        if (auto chased = encode_chased_response(reply->get()))
          answer = std::move(*chased);
        else
          BASE_LOG_ERROR(kLog, "error encoding the CNAME-chased response",
                         kv("error", chased.error()));
      }
    }
  }
  auto reply_sent = send_dns_reply_packet(target, answer);
  if (auto sent = co_await reply_sent; !sent) {
    BASE_LOG_DEBUG(kLog, "Failed to send DNS response packet: {}", sent.error().text,
                   kv("src", client.to_string()));
  } else if (memorable) {
    memo->remember(request.message, answer);
  }
}

runtime::Task<void> ServedCatalog::handle_request(dns_receiver::DnsServerRequest request) {
  std::shared_ptr<const Catalog> catalog(shared_from_this(), &catalog_);
  auto handled = handle_dns_request(std::move(request), std::move(catalog), &memo_);
  co_await handled;
}

bool ServedCatalog::answer_now(dns_receiver::DnsServerRequest& request) {
  return answer_from_memo(memo_, request);
}

}  // namespace tavrine_agent::agent::dns
