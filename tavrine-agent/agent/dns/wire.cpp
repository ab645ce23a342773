#include "tavrine-agent/agent/dns/wire.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ranges>

#include "tavrine-agent/agent/dns/ldns.hpp"

namespace tavrine_agent::agent::dns {

void PktFree::operator()(ldns_pkt* p) const noexcept {
  ldns_pkt_free(p);
}
void RrFree::operator()(ldns_rr* r) const noexcept {
  ldns_rr_free(r);
}
void RdfFree::operator()(ldns_rdf* r) const noexcept {
  ldns_rdf_deep_free(r);
}

namespace {

// An ldns text, freed after copying.
std::string take_text(char* s) {
  if (!s) return {};
  std::string out(s);
  std::free(s);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\t')) out.pop_back();
  return out;
}

std::vector<Record> section(const ldns_rr_list* list) {
  std::vector<Record> out;
  if (!list) return out;
  out.reserve(ldns_rr_list_rr_count(list));
  for (std::size_t i = 0; i < ldns_rr_list_rr_count(list); ++i)
    out.push_back(Record::copy_of(ldns_rr_list_rr(list, i)));
  return out;
}

bool rdf_equal(const ldns_rdf* a, const ldns_rdf* b) {
  if (ldns_rdf_get_type(a) == LDNS_RDF_TYPE_DNAME && ldns_rdf_get_type(b) == LDNS_RDF_TYPE_DNAME)
    return ldns_dname_compare(a, b) == 0;
  return ldns_rdf_compare(a, b) == 0;
}

}  // namespace

// ---- names ----------------------------------------------------------------------------------

std::expected<Name, std::string> Name::parse(std::string_view text) {
  if (text == ".") return root();
  if (text.empty() || text.back() != '.')
    return std::unexpected(fmt::format("name is not fully qualified: '{}'", text));
  std::string_view body = text.substr(0, text.size() - 1);
  // The longest name the wire form can carry is 255 bytes: 253 of text before the final dot.
  if (body.size() > 253)
    return std::unexpected(fmt::format("name longer than 253 bytes: '{}'", text));
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = body.find('.', start);
    std::size_t len = (dot == std::string_view::npos ? body.size() : dot) - start;
    if (len == 0) return std::unexpected(fmt::format("empty label in '{}'", text));
    if (len > 63) return std::unexpected(fmt::format("label longer than 63 bytes in '{}'", text));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::string z(text);
  ldns_rdf* rdf = ldns_dname_new_frm_str(z.c_str());
  if (!rdf) return std::unexpected(fmt::format("invalid domain name '{}'", text));
  return Name(std::unique_ptr<ldns_rdf, RdfFree>(rdf));
}

Name Name::root() {
  return Name(std::unique_ptr<ldns_rdf, RdfFree>(ldns_dname_new_frm_str(".")));
}

Name Name::from_rdf(const ldns_rdf* rdf) {
  return Name(std::unique_ptr<ldns_rdf, RdfFree>(ldns_rdf_clone(rdf)));
}

Name::Name(const Name& other) : rdf_(ldns_rdf_clone(other.rdf_.get())) {}

Name& Name::operator=(const Name& other) {
  if (this != &other) rdf_.reset(ldns_rdf_clone(other.rdf_.get()));
  return *this;
}

std::string Name::text() const {
  return take_text(ldns_rdf2str(rdf_.get()));
}
std::string Name::key() const {
  const ldns_rdf* r = rdf_.get();
  std::string out(reinterpret_cast<const char*>(ldns_rdf_data(r)), ldns_rdf_size(r));
  // Length bytes (0 to 63) are never ASCII letters, so lowering the whole form is safe.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Name Name::lowered() const {
  Name out = *this;
  ldns_dname2canonical(out.rdf_.get());
  return out;
}

std::vector<std::string_view> ancestor_keys(std::string_view key) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < key.size()) {
    out.push_back(key.substr(pos));
    if (key[pos] == 0) break;
    pos += 1 + static_cast<unsigned char>(key[pos]);
  }
  return out;
}
bool Name::is_root() const {
  return ldns_dname_label_count(rdf_.get()) == 0;
}
std::size_t Name::label_count() const {
  return ldns_dname_label_count(rdf_.get());
}

Name Name::parent() const {
  if (is_root()) return root();
  ldns_rdf* up = ldns_dname_left_chop(rdf_.get());
  if (!up) return root();
  return Name(std::unique_ptr<ldns_rdf, RdfFree>(up));
}

bool Name::is_within(const Name& zone) const {
  if (zone.is_root()) return true;
  const std::string mine = key(), theirs = zone.key();
  for (auto k : ancestor_keys(mine))
    if (k == theirs) return true;
  return false;
}

bool operator==(const Name& a, const Name& b) {
  return ldns_dname_compare(a.rdf_.get(), b.rdf_.get()) == 0;
}

// ---- records --------------------------------------------------------------------------------

Record Record::a(const Name& owner, std::uint32_t ttl, Ipv4Addr address) {
  ldns_rr* rr = ldns_rr_new();
  ldns_rr_set_owner(rr, ldns_rdf_clone(owner.rdf()));
  ldns_rr_set_type(rr, LDNS_RR_TYPE_A);
  ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
  ldns_rr_set_ttl(rr, ttl);
  ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, 4, address.octets.data()));
  return Record(rr);
}

Record Record::cname(const Name& owner, std::uint32_t ttl, const Name& target) {
  ldns_rr* rr = ldns_rr_new();
  ldns_rr_set_owner(rr, ldns_rdf_clone(owner.rdf()));
  ldns_rr_set_type(rr, LDNS_RR_TYPE_CNAME);
  ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
  ldns_rr_set_ttl(rr, ttl);
  ldns_rr_push_rdf(rr, ldns_rdf_clone(target.rdf()));
  return Record(rr);
}

Record Record::copy_of(const ldns_rr* rr) {
  return Record(ldns_rr_clone(rr));
}

ldns_rr* Record::clone_rr() const {
  return ldns_rr_clone(rr_.get());
}
Name Record::owner() const {
  return Name::from_rdf(ldns_rr_owner(rr_.get()));
}
std::uint16_t Record::type() const {
  return static_cast<std::uint16_t>(ldns_rr_get_type(rr_.get()));
}
std::uint32_t Record::ttl() const {
  return ldns_rr_ttl(rr_.get());
}

std::optional<Name> Record::cname_target() const {
  if (type() != kTypeCname || ldns_rr_rd_count(rr_.get()) < 1) return std::nullopt;
  const ldns_rdf* target = ldns_rr_rdf(rr_.get(), 0);
  if (ldns_rdf_get_type(target) != LDNS_RDF_TYPE_DNAME) return std::nullopt;
  return Name::from_rdf(target);
}

bool Record::same_data(const Record& other) const {
  const ldns_rr* a = rr_.get();
  const ldns_rr* b = other.rr_.get();
  if (ldns_rr_get_type(a) != ldns_rr_get_type(b)) return false;
  if (ldns_dname_compare(ldns_rr_owner(a), ldns_rr_owner(b)) != 0) return false;
  if (ldns_rr_rd_count(a) != ldns_rr_rd_count(b)) return false;
  for (std::size_t i = 0; i < ldns_rr_rd_count(a); ++i)
    if (!rdf_equal(ldns_rr_rdf(a, i), ldns_rr_rdf(b, i))) return false;
  return true;
}

std::string Record::text() const {
  return take_text(ldns_rr2str(rr_.get()));
}

// ---- messages -------------------------------------------------------------------------------

std::expected<PktPtr, std::string> decode_message(std::span<const std::uint8_t> bytes) {
  ldns_pkt* pkt = nullptr;
  ldns_status st = ldns_wire2pkt(&pkt, bytes.data(), bytes.size());
  if (st != LDNS_STATUS_OK) {
    if (pkt) ldns_pkt_free(pkt);
    return std::unexpected(std::string(ldns_get_errorstr_by_id(st)));
  }
  return PktPtr(pkt);
}

std::expected<void, std::string> encode_message(const ldns_pkt* message, std::size_t limit,
                                                std::vector<std::uint8_t>& out) {
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  ldns_status st = ldns_pkt2wire(&wire, message, &size);
  if (st != LDNS_STATUS_OK) {
    std::free(wire);
    return std::unexpected(std::string(ldns_get_errorstr_by_id(st)));
  }
  if (size > limit) {
    std::free(wire);
    return std::unexpected(
        fmt::format("message of {} bytes exceeds the limit of {} bytes", size, limit));
  }
  out.assign(wire, wire + size);
  std::free(wire);
  return {};
}

void fit_answers(ldns_pkt* message, std::size_t limit) {
  auto fits = [&] {
    std::uint8_t* wire = nullptr;
    std::size_t size = 0;
    const bool encoded = ldns_pkt2wire(&wire, message, &size) == LDNS_STATUS_OK;
    std::free(wire);
    return encoded && size <= limit;
  };
  if (fits()) return;
  ldns_rr_list* answers = ldns_pkt_answer(message);
  const std::size_t all = answers ? ldns_rr_list_rr_count(answers) : 0;
  if (all == 0) return;
  ldns_pkt_set_tc(message, true);
  auto first_fit = [&](std::size_t n) {
    ldns_rr_list_set_rr_count(answers, n);
    ldns_pkt_set_ancount(message, static_cast<std::uint16_t>(n));
    return fits();
  };
  // An upstream's answer can hold thousands of records: each one makes the message longer, by
  // 11 bytes at the least, so the most that fit are found by halving, among no more than the
  // limit could hold, rather than by encoding once for every record dropped.
  const auto counts = std::views::iota(std::size_t{1}, std::min(all - 1, limit / 11) + 1);
  const auto kept =
      static_cast<std::size_t>(std::ranges::partition_point(counts, first_fit) - counts.begin());
  ldns_rr_list_set_rr_count(answers, all);
  for (std::size_t n = all; n > kept; --n) ldns_rr_free(ldns_rr_list_pop_rr(answers));
  ldns_pkt_set_ancount(message, static_cast<std::uint16_t>(kept));
}

std::optional<std::uint16_t> edns_payload(const ldns_pkt* message) {
  if (!ldns_pkt_edns(message)) return std::nullopt;
  return ldns_pkt_edns_udp_size(message);
}

std::size_t reply_size_limit(const ldns_pkt* message) {
  if (auto edns = edns_payload(message)) return *edns;
  return kPlainReplyLimit;
}

bool edns_do(const ldns_pkt* message) {
  return ldns_pkt_edns(message) && ldns_pkt_edns_do(message);
}

PktPtr new_message() {
  return PktPtr(ldns_pkt_new());
}
PktPtr clone_message(const ldns_pkt* message) {
  return PktPtr(ldns_pkt_clone(message));
}

std::size_t question_count(const ldns_pkt* message) {
  const ldns_rr_list* q = ldns_pkt_question(message);
  return q ? ldns_rr_list_rr_count(q) : 0;
}

std::optional<Question> first_question(const ldns_pkt* message) {
  const ldns_rr_list* q = ldns_pkt_question(message);
  if (!q || ldns_rr_list_rr_count(q) == 0) return std::nullopt;
  const ldns_rr* rr = ldns_rr_list_rr(q, 0);
  if (!ldns_rr_owner(rr)) return std::nullopt;
  return Question{Name::from_rdf(ldns_rr_owner(rr)),
                  static_cast<std::uint16_t>(ldns_rr_get_type(rr)),
                  static_cast<std::uint16_t>(ldns_rr_get_class(rr))};
}

HeaderInfo header_info(const ldns_pkt* m) {
  HeaderInfo h;
  h.id = ldns_pkt_id(m);
  h.response = ldns_pkt_qr(m);
  h.opcode = static_cast<std::uint8_t>(ldns_pkt_get_opcode(m));
  h.aa = ldns_pkt_aa(m);
  h.tc = ldns_pkt_tc(m);
  h.rd = ldns_pkt_rd(m);
  h.ra = ldns_pkt_ra(m);
  h.ad = ldns_pkt_ad(m);
  h.cd = ldns_pkt_cd(m);
  h.rcode = static_cast<std::uint8_t>(ldns_pkt_get_rcode(m));
  h.qdcount = ldns_pkt_qdcount(m);
  h.ancount = ldns_pkt_ancount(m);
  h.nscount = ldns_pkt_nscount(m);
  h.arcount = ldns_pkt_arcount(m);
  return h;
}

std::optional<HeaderInfo> header_info(std::span<const std::uint8_t> w) {
  if (w.size() < 12) return std::nullopt;
  auto u16 = [&](std::size_t i) { return static_cast<std::uint16_t>((w[i] << 8) | w[i + 1]); };
  HeaderInfo h;
  h.id = u16(0);
  h.response = (w[2] & 0x80) != 0;
  h.opcode = static_cast<std::uint8_t>((w[2] >> 3) & 0x0f);
  h.aa = (w[2] & 0x04) != 0;
  h.tc = (w[2] & 0x02) != 0;
  h.rd = (w[2] & 0x01) != 0;
  h.ra = (w[3] & 0x80) != 0;
  h.ad = (w[3] & 0x20) != 0;
  h.cd = (w[3] & 0x10) != 0;
  h.rcode = static_cast<std::uint8_t>(w[3] & 0x0f);
  h.qdcount = u16(4);
  h.ancount = u16(6);
  h.nscount = u16(8);
  h.arcount = u16(10);
  return h;
}

std::vector<Record> answer_records(const ldns_pkt* m) {
  return section(ldns_pkt_answer(m));
}
std::vector<Record> authority_records(const ldns_pkt* m) {
  return section(ldns_pkt_authority(m));
}
std::vector<Record> additional_records(const ldns_pkt* m) {
  return section(ldns_pkt_additional(m));
}

void push_answer(ldns_pkt* m, const Record& r) {
  ldns_pkt_push_rr(m, LDNS_SECTION_ANSWER, r.clone_rr());
}
void push_authority(ldns_pkt* m, const Record& r) {
  ldns_pkt_push_rr(m, LDNS_SECTION_AUTHORITY, r.clone_rr());
}
void push_additional(ldns_pkt* m, const Record& r) {
  ldns_pkt_push_rr(m, LDNS_SECTION_ADDITIONAL, r.clone_rr());
}

std::string opcode_text(std::uint8_t opcode) {
  if (const ldns_lookup_table* t = ldns_lookup_by_id(ldns_opcodes, opcode)) return t->name;
  return fmt::format("Unknown({})", opcode);
}

std::string type_text(std::uint16_t type) {
  return take_text(ldns_rr_type2str(static_cast<ldns_rr_type>(type)));
}

std::string class_text(std::uint16_t klass) {
  return take_text(ldns_rr_class2str(static_cast<ldns_rr_class>(klass)));
}

std::string flags_text(const HeaderInfo& h) {
  std::string out;
  auto add = [&](bool set, std::string_view name) {
    if (!set) return;
    if (!out.empty()) out += ',';
    out += name;
  };
  add(h.rd, "RD");
  add(h.cd, "CD");
  add(h.tc, "TC");
  add(h.aa, "AA");
  add(h.ra, "RA");
  add(h.ad, "AD");
  return out;
}

}  // namespace tavrine_agent::agent::dns
