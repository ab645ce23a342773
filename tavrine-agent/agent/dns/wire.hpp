// DNS messages, names and records as the agent's DNS server handles them: owning wrappers over
// libldns (decode, encode with a size limit, the header fields, record builders) and the text
// forms the log lines show. Every function here is pure and may run on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrine-controller-api/ip.hpp"

struct ldns_struct_pkt;
struct ldns_struct_rr;
struct ldns_struct_rdf;

namespace tavrine_agent::agent::dns {

using tavrine_controller_api::ip::IpAddr;
using tavrine_controller_api::ip::Ipv4Addr;
using tavrine_controller_api::ip::SocketAddr;

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeNs = 2;
inline constexpr std::uint16_t kTypeCname = 5;
inline constexpr std::uint16_t kTypeSoa = 6;
inline constexpr std::uint16_t kTypeMx = 15;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeAny = 255;
inline constexpr std::uint16_t kClassIn = 1;

inline constexpr std::uint8_t kRcodeNoError = 0;
inline constexpr std::uint8_t kRcodeFormErr = 1;
inline constexpr std::uint8_t kRcodeServFail = 2;
inline constexpr std::uint8_t kRcodeNxDomain = 3;
inline constexpr std::uint8_t kRcodeNotImp = 4;
inline constexpr std::uint8_t kRcodeRefused = 5;

// The largest reply without EDNS.
inline constexpr std::size_t kPlainReplyLimit = 4096;

struct PktFree {
  void operator()(ldns_struct_pkt* p) const noexcept;
};
struct RrFree {
  void operator()(ldns_struct_rr* r) const noexcept;
};
struct RdfFree {
  void operator()(ldns_struct_rdf* r) const noexcept;
};
using PktPtr = std::unique_ptr<ldns_struct_pkt, PktFree>;

// A fully qualified domain name. Names compare label by label with ASCII letters folded; the
// text keeps the letter case it was written in.
class Name {
 public:
  // The text of a fully qualified name: labels of 1 to 63 bytes separated by dots, ending in one
  // dot ("." alone is the root). At most 253 bytes before the final dot. Errors: "empty label in
  // '{}'", "label longer than 63 bytes in '{}'", "name longer than 253 bytes: '{}'", "name is not
  // fully qualified: '{}'", or the wire builder's text.
  static std::expected<Name, std::string> parse(std::string_view text);
  static Name root();
  // A copy of a name in a decoded message.
  static Name from_rdf(const ldns_struct_rdf* rdf);

  Name(const Name& other);
  Name& operator=(const Name& other);
  Name(Name&&) noexcept = default;
  Name& operator=(Name&&) noexcept = default;
  ~Name() = default;

  const ldns_struct_rdf* rdf() const { return rdf_.get(); }
  // With the final dot; "." for the root.
  std::string text() const;
  // The wire form with ASCII letters lowered: names compare equal exactly when their keys do.
  std::string key() const;
  // The same name with ASCII letters lowered.
  Name lowered() const;
  bool is_root() const;
  std::size_t label_count() const;
  // The name without its first label; the root stays the root.
  Name parent() const;
  // True when this name equals `zone` or lies below it.
  bool is_within(const Name& zone) const;

  friend bool operator==(const Name& a, const Name& b);

 private:
  explicit Name(std::unique_ptr<ldns_struct_rdf, RdfFree> rdf) : rdf_(std::move(rdf)) {}
  std::unique_ptr<ldns_struct_rdf, RdfFree> rdf_;
};

// One resource record (owner, type, class, TTL and data). Copies share the immutable record.
class Record {
 public:
  static Record a(const Name& owner, std::uint32_t ttl, Ipv4Addr address);
  static Record cname(const Name& owner, std::uint32_t ttl, const Name& target);
  // A copy of a record of a decoded message.
  static Record copy_of(const ldns_struct_rr* rr);

  const ldns_struct_rr* rr() const { return rr_.get(); }
  // A fresh copy for a message to adopt.
  ldns_struct_rr* clone_rr() const;
  Name owner() const;
  std::uint16_t type() const;
  std::uint32_t ttl() const;
  // The target of a CNAME record; none for other types.
  std::optional<Name> cname_target() const;
  // Same owner name, type and data (TTL and class not compared).
  bool same_data(const Record& other) const;
  // The presentation form, as zone files write it.
  std::string text() const;

 private:
  explicit Record(ldns_struct_rr* rr) : rr_(rr, RrFree{}) {}
  std::shared_ptr<const ldns_struct_rr> rr_;
};

// Decodes one message; the error is the decoder's text.
std::expected<PktPtr, std::string> decode_message(std::span<const std::uint8_t> bytes);
// Encodes into `out` (replacing its content); fails with "message of {} bytes exceeds the limit of
// {} bytes" past `limit`, or with the encoder's text.
std::expected<void, std::string> encode_message(const ldns_struct_pkt* message, std::size_t limit,
                                                std::vector<std::uint8_t>& out);
// Drops answers from the end until the message's wire form fits `limit` bytes or no answer is
// left, and marks it truncated when it lost any.
void fit_answers(ldns_struct_pkt* message, std::size_t limit);
// The limit a reply is encoded within: its EDNS payload size when it carries EDNS, else 4096.
std::size_t reply_size_limit(const ldns_struct_pkt* message);
// The EDNS payload size when the message carries EDNS.
std::optional<std::uint16_t> edns_payload(const ldns_struct_pkt* message);
// The DO bit of the message's EDNS record; false without EDNS.
bool edns_do(const ldns_struct_pkt* message);

PktPtr new_message();
PktPtr clone_message(const ldns_struct_pkt* message);

struct Question {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
};
std::size_t question_count(const ldns_struct_pkt* message);
// The first question; none without one.
std::optional<Question> first_question(const ldns_struct_pkt* message);

// The header as the response path reports it.
struct HeaderInfo {
  std::uint16_t id = 0;
  bool response = false;
  std::uint8_t opcode = 0;
  bool aa = false, tc = false, rd = false, ra = false, ad = false, cd = false;
  std::uint8_t rcode = 0;
  std::uint16_t qdcount = 0, ancount = 0, nscount = 0, arcount = 0;
};
HeaderInfo header_info(const ldns_struct_pkt* message);
// The header of wire bytes of at least 12 bytes.
std::optional<HeaderInfo> header_info(std::span<const std::uint8_t> wire);

// The keys of `key` (a name's) and of each of its ancestors, from the name itself to the root.
std::vector<std::string_view> ancestor_keys(std::string_view key);

// The answer section's records, in order.
std::vector<Record> answer_records(const ldns_struct_pkt* message);
std::vector<Record> authority_records(const ldns_struct_pkt* message);
std::vector<Record> additional_records(const ldns_struct_pkt* message);
void push_answer(ldns_struct_pkt* message, const Record& record);
void push_authority(ldns_struct_pkt* message, const Record& record);
void push_additional(ldns_struct_pkt* message, const Record& record);

// Texts of the log lines: "QUERY", "NOTIFY", ...; "A", "AAAA", ...; "IN"; the set flags among
// RD, CD, TC, AA, RA and AD in that order, separated by commas.
std::string opcode_text(std::uint8_t opcode);
std::string type_text(std::uint16_t type);
std::string class_text(std::uint16_t klass);
std::string flags_text(const HeaderInfo& header);

}  // namespace tavrine_agent::agent::dns
