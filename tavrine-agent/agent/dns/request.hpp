// One DNS request from a local program, from the query bytes to the reply packet written into
// the TUN device: decode (FORMERR for what does not decode, nothing for a response), answer
// through the catalog into a response capture (SERVFAIL when it stores nothing), follow a CNAME
// chain that leaves the answering zone through the catalog's other zones, and send the answer
// from the service address back to the client. Log target `tavrine_agent::agent::dns::server`.
//
// Each request runs in a task of its own; the catalog is only read.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/poison_mutex.hpp"
#include "runtime/task.hpp"
#include "tavrine-agent/agent/dns/catalog.hpp"
#include "tavrine-agent/agent/dns/io.hpp"
#include "tavrine-agent/agent/dns_receiver.hpp"

namespace tavrine_agent::agent::dns {

inline constexpr std::size_t kMaxChaseHops = 8;
inline constexpr std::size_t kMaxChainLinks = 9;

// Where a reply goes: from the service address the client sent to, to the client, through the
// device the query came from.
struct DnsReplyTarget {
  SocketAddr server;
  SocketAddr client;
  std::shared_ptr<netif::TunDevice> device;
};

// The response handler of one request: keeps the wire bytes of the last reply the catalog
// produced, or a header-only SERVFAIL when a reply cannot be encoded.
class ResponseCapture final : public ResponseHandler {
 public:
  struct Captured {
    std::vector<std::uint8_t> bytes;
    // A single A or AAAA question answered NOERROR with a CNAME in the answer: only such a
    // reply can need its chain chased.
    bool chase_candidate = false;
  };
  using Slot = std::shared_ptr<base::PoisonMutex<std::optional<Captured>>>;
  explicit ResponseCapture(Slot slot) : slot_(std::move(slot)) {}
  std::expected<HeaderInfo, std::string> send_response(const ldns_struct_pkt* reply) override;
  static Slot new_slot();

 private:
  Slot slot_;
};

// The 12-byte SERVFAIL header for `id` (QR set, opcode 0, no flags, all counts 0) into `buffer`.
std::expected<HeaderInfo, std::string> encode_servfail_fallback(std::uint16_t id,
                                                                std::vector<std::uint8_t>& buffer);

// The replies of one catalog to queries its in-memory zones answered alone, by the query's bytes
// after its ID: the same bytes get the same reply but for the ID, so a repeated query is
// answered without decoding, lookup or encoding. Bounded: a full memo starts over. Any thread.
class ReplyMemo {
 public:
  static constexpr std::size_t kMaxEntries = 2048;
  static constexpr std::size_t kMaxBytes = 1024;  // of a query, and of a reply

  void remember(std::span<const std::uint8_t> query, std::span<const std::uint8_t> reply);
  // The reply to `query` with the query's ID, written into `out` after `offset` bytes (which
  // grows to fit it); false when none is kept.
  bool recall(std::span<const std::uint8_t> query, std::vector<std::uint8_t>& out,
              std::size_t offset) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::vector<std::uint8_t>, Hash, std::equal_to<>> replies_;
};

// The request task. With a memo, a reply from in-memory zones alone, sent as the catalog made it
// (no CNAME chain to chase), is remembered for the query's bytes.
runtime::Task<void> handle_dns_request(dns_receiver::DnsServerRequest request,
                                       std::shared_ptr<const Catalog> catalog,
                                       ReplyMemo* memo = nullptr);

// The reply the memo holds for the request, written to its device at once: true when it was,
// false when the request needs its task (nothing remembered, the device full or failing, or DNS
// events logged at DEBUG or finer, which only the task writes).
bool answer_from_memo(const ReplyMemo& memo, const dns_receiver::DnsServerRequest& request);

// Appends to the answer section what a CNAME chain that left the answering zone resolves to, for
// a single A or AAAA question answered NOERROR; true when it appended records.
runtime::Task<bool> chase_cname_chain(ldns_struct_pkt* message, const Catalog& catalog);
// One hop's lookup: the answer records of the first handler of the closest enclosing zone that
// does not skip the name; none on an error, or when no zone or handler answers.
runtime::Task<std::optional<std::vector<Record>>> resolve_cname_hop(const Catalog& catalog,
                                                                    Name name, std::uint16_t type);
// The CNAME links of the answer section that start at `name`, 0 to 10 (10 for a loop).
std::size_t cname_chain_length(const std::vector<Record>& answers, const Name& name);
// The records not yet in the answer section (owner, type and data compared).
std::vector<Record> retain_new_answer_records(std::vector<Record> records,
                                              const std::vector<Record>& answers);
// The message in wire form within its EDNS payload size, or 4096 bytes without EDNS.
std::expected<std::vector<std::uint8_t>, std::string> encode_chased_response(
    const ldns_struct_pkt* message);

// Builds the IPv4/UDP packet and writes it to the target's device.
runtime::Task<std::expected<void, IoError>> send_dns_reply_packet(
    const DnsReplyTarget& target, std::span<const std::uint8_t> payload);

}  // namespace tavrine_agent::agent::dns
