#include "tavrine-agent/agent/dns/catalog.hpp"

#include <algorithm>

#include "tavrine-agent/agent/dns/ldns.hpp"

namespace tavrine_agent::agent::dns {

namespace {

constexpr std::size_t kMaxInZoneChase = 8;
constexpr std::uint16_t kMinEdnsPayload = 512;

LookupOutcome error_outcome(LookupError::Kind kind, const Name& name, std::uint16_t type,
                            std::string text = {}) {
  return {LookupOutcome::Control::Break, LookupError{kind, std::move(text), name, type}};
}

std::uint8_t rcode_of(const LookupError& e) {
  switch (e.kind) {
    case LookupError::Kind::NxDomain:
      return kRcodeNxDomain;
    case LookupError::Kind::NameExists:
    case LookupError::Kind::NoRecords:
      return kRcodeNoError;
    case LookupError::Kind::Refused:
      return kRcodeRefused;
    case LookupError::Kind::Failed:
      break;
  }
  return kRcodeServFail;
}

// The reply's header and question from the request.
PktPtr start_reply(const ldns_pkt* query) {
  PktPtr reply = new_message();
  ldns_pkt* r = reply.get();
  ldns_pkt_set_id(r, ldns_pkt_id(query));
  ldns_pkt_set_qr(r, true);
  ldns_pkt_set_opcode(r, ldns_pkt_get_opcode(query));
  ldns_pkt_set_rd(r, ldns_pkt_rd(query));
  ldns_pkt_set_cd(r, ldns_pkt_cd(query));
  ldns_pkt_set_ra(r, true);
  if (const ldns_rr_list* q = ldns_pkt_question(query)) {
    for (std::size_t i = 0; i < ldns_rr_list_rr_count(q); ++i)
      ldns_pkt_push_rr(r, LDNS_SECTION_QUESTION, ldns_rr_clone(ldns_rr_list_rr(q, i)));
  }
  if (ldns_pkt_edns(query)) {
    std::uint16_t size = std::clamp<std::uint16_t>(ldns_pkt_edns_udp_size(query), kMinEdnsPayload,
                                                   static_cast<std::uint16_t>(kPlainReplyLimit));
    ldns_pkt_set_edns_udp_size(r, size);
    ldns_pkt_set_edns_do(r, ldns_pkt_edns_do(query));
  }
  return reply;
}

std::size_t wire_size(const ldns_pkt* p) {
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  if (ldns_pkt2wire(&wire, p, &size) != LDNS_STATUS_OK) size = 0;
  std::free(wire);
  return size;
}

void clear_section(ldns_pkt* p, ldns_pkt_section s) {
  ldns_rr_list* empty = ldns_rr_list_new();
  switch (s) {
    case LDNS_SECTION_ANSWER:
      ldns_rr_list_deep_free(ldns_pkt_answer(p));
      ldns_pkt_set_answer(p, empty);
      ldns_pkt_set_ancount(p, 0);
      break;
    case LDNS_SECTION_AUTHORITY:
      ldns_rr_list_deep_free(ldns_pkt_authority(p));
      ldns_pkt_set_authority(p, empty);
      ldns_pkt_set_nscount(p, 0);
      break;
    default:
      ldns_rr_list_deep_free(ldns_pkt_additional(p));
      ldns_pkt_set_additional(p, empty);
      ldns_pkt_set_arcount(p, 0);
      break;
  }
}

// An upper bound of the reply's wire size: its records without name compression.
std::size_t size_bound(const ldns_pkt* p) {
  std::size_t n = 12 + 11;  // the header, and an EDNS record
  for (const ldns_rr_list* list :
       {ldns_pkt_question(p), ldns_pkt_answer(p), ldns_pkt_authority(p), ldns_pkt_additional(p)}) {
    if (!list) continue;
    for (std::size_t i = 0; i < ldns_rr_list_rr_count(list); ++i)
      n += ldns_rr_uncompressed_size(ldns_rr_list_rr(list, i));
  }
  return n;
}

// Fits the reply within what the client takes: additional records go first, then the authority
// section, then answers from the end; a reply that lost answers is marked truncated.
void fit_reply(ldns_pkt* p) {
  const std::size_t limit = reply_size_limit(p);
  if (size_bound(p) <= limit || wire_size(p) <= limit) return;
  clear_section(p, LDNS_SECTION_ADDITIONAL);
  if (wire_size(p) <= limit) return;
  clear_section(p, LDNS_SECTION_AUTHORITY);
  if (wire_size(p) <= limit) return;
  ldns_pkt_set_tc(p, true);
  fit_answers(p, limit);
}

}  // namespace

// ---- catalog --------------------------------------------------------------------------------

void Catalog::upsert(const Name& origin, ZoneHandlers handlers) {
  zones_.insert_or_assign(origin.key(), Entry{origin, std::move(handlers)});
}

bool Catalog::contains(const Name& origin) const {
  return zones_.contains(origin.key());
}

bool Catalog::answers_from_memory(const Name& name) const {
  const ZoneHandlers* handlers = find(name);
  return handlers && !handlers->empty() &&
         std::all_of(handlers->begin(), handlers->end(),
                     [](const auto& h) { return h->answers_from_memory(); });
}

const ZoneHandlers* Catalog::find(const Name& name) const {
  if (zones_.empty()) return nullptr;
  const std::string key = name.key();
  for (auto k : ancestor_keys(key))
    if (auto it = zones_.find(k); it != zones_.end()) return &it->second.handlers;
  return nullptr;
}

runtime::Task<void> Catalog::handle_request(const Request& request,
                                            ResponseHandler& response) const {
  const ldns_pkt* query = request.message.get();
  PktPtr reply = start_reply(query);
  ldns_pkt* r = reply.get();
  auto question = first_question(query);
  if (ldns_pkt_get_opcode(query) != LDNS_PACKET_QUERY) {
    ldns_pkt_set_rcode(r, kRcodeNotImp);
  } else if (question_count(query) != 1 || !question) {
    ldns_pkt_set_rcode(r, kRcodeFormErr);
  } else if (const ZoneHandlers* handlers = find(question->name); !handlers) {
    ldns_pkt_set_rcode(r, kRcodeRefused);
  } else {
    LookupOptions options{edns_do(query)};
    std::optional<LookupOutcome> answered;
    ZoneType answering = ZoneType::External;
    for (const auto& handler : *handlers) {
      auto searching = handler->search(request, options);
      auto outcome = co_await searching;
      if (outcome.is_skip()) continue;
      answering = handler->zone_type();
      answered = std::move(outcome);
      break;
    }
    if (!answered) {
      ldns_pkt_set_rcode(r, kRcodeRefused);
    } else {
      const bool authoritative = answering == ZoneType::Primary || answering == ZoneType::Secondary;
      if (const LookupRecords* found = answered->records()) {
        ldns_pkt_set_rcode(r, found->rcode);
        for (const auto& rec : found->answers) push_answer(r, rec);
        for (const auto& rec : found->authority) push_authority(r, rec);
        for (const auto& rec : found->additional) push_additional(r, rec);
        ldns_pkt_set_aa(r, authoritative && found->rcode == kRcodeNoError);
        if (found->truncated) ldns_pkt_set_tc(r, true);
      } else {
        const LookupError& e = *answered->error();
        ldns_pkt_set_rcode(r, rcode_of(e));
        ldns_pkt_set_aa(r, authoritative && e.kind != LookupError::Kind::Failed &&
                               e.kind != LookupError::Kind::Refused);
      }
    }
  }
  fit_reply(r);
  (void)response.send_response(r);
}

// ---- in-memory zone -------------------------------------------------------------------------

void InMemoryZone::add(const Record& record) {
  const std::string owner = record.owner().key(), origin = origin_.key();
  nodes_[owner].sets[record.type()].push_back(record);
  // Every name between the owner and the origin exists, without records of its own.
  auto keys = ancestor_keys(owner);
  for (std::size_t i = 1; i < keys.size() && keys[i] != origin; ++i) interior_.emplace(keys[i]);
}

LookupOutcome InMemoryZone::lookup_now(const Name& name, std::uint16_t type) const {
  if (!name.is_within(origin_)) return error_outcome(LookupError::Kind::NxDomain, name, type);
  const std::string key = name.key();
  auto node = nodes_.find(key);
  if (node == nodes_.end()) {
    if (interior_.contains(key) || name == origin_)
      return error_outcome(LookupError::Kind::NameExists, name, type);
    return error_outcome(LookupError::Kind::NxDomain, name, type);
  }
  LookupRecords out;
  const auto& sets = node->second.sets;
  if (type == kTypeAny) {
    for (const auto& [t, records] : sets)
      out.answers.insert(out.answers.end(), records.begin(), records.end());
    return {LookupOutcome::Control::Break, std::move(out)};
  }
  if (auto it = sets.find(type); it != sets.end()) {
    out.answers = it->second;
    return {LookupOutcome::Control::Break, std::move(out)};
  }
  auto cname = sets.find(kTypeCname);
  if (cname == sets.end() || cname->second.empty())
    return error_outcome(LookupError::Kind::NameExists, name, type);
  // The alias, and what it leads to inside this zone.
  out.answers = cname->second;
  std::unordered_set<std::string> seen{key};
  auto target = cname->second.front().cname_target();
  for (std::size_t hop = 0; target && hop < kMaxInZoneChase; ++hop) {
    if (!target->is_within(origin_) || !seen.insert(target->key()).second) break;
    auto next = nodes_.find(target->key());
    if (next == nodes_.end()) break;
    const auto& next_sets = next->second.sets;
    if (auto it = next_sets.find(type); it != next_sets.end()) {
      out.answers.insert(out.answers.end(), it->second.begin(), it->second.end());
      break;
    }
    auto alias = next_sets.find(kTypeCname);
    if (alias == next_sets.end() || alias->second.empty()) break;
    out.answers.insert(out.answers.end(), alias->second.begin(), alias->second.end());
    target = alias->second.front().cname_target();
  }
  return {LookupOutcome::Control::Break, std::move(out)};
}

runtime::Task<LookupOutcome> InMemoryZone::lookup(const Name& name, std::uint16_t type,
                                                  LookupOptions) {
  co_return lookup_now(name, type);
}

runtime::Task<LookupOutcome> InMemoryZone::search(const Request& request, LookupOptions) {
  auto q = first_question(request.message.get());
  if (!q) co_return error_outcome(LookupError::Kind::Failed, origin_, 0, "request has no question");
  co_return lookup_now(q->name, q->type);
}

// ---- local zone handler ---------------------------------------------------------------------

LookupOutcome LocalZoneHandler::map(LookupOutcome outcome, const Name& name, std::uint16_t type) {
  if (outcome.is_skip() || outcome.records()) return outcome;
  const LookupError* e = outcome.error();
  if (e->kind != LookupError::Kind::NameExists) return outcome;
  outcome.result = LookupError{LookupError::Kind::NoRecords, {}, name, type};
  return outcome;
}

runtime::Task<LookupOutcome> LocalZoneHandler::lookup(const Name& name, std::uint16_t type,
                                                      LookupOptions options) {
  auto lookup = inner_->lookup(name, type, options);
  auto outcome = co_await lookup;
  co_return map(std::move(outcome), name, type);
}

runtime::Task<LookupOutcome> LocalZoneHandler::search(const Request& request,
                                                      LookupOptions options) {
  auto searching = inner_->search(request, options);
  auto outcome = co_await searching;
  auto q = first_question(request.message.get());
  if (!q) co_return outcome;
  co_return map(std::move(outcome), q->name, q->type);
}

}  // namespace tavrine_agent::agent::dns
