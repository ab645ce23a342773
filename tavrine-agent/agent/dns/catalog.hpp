// The catalog the agent's DNS server answers from: zone handlers under their origins, with the
// closest enclosing origin answering each name, and the zone kinds it holds: an in-memory zone of
// records and the local zone handler that wraps it.
//
// A catalog is built once and then only read: any number of request tasks may answer from one
// catalog at the same time. Handlers are shared; their lookups may run on any runtime thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "runtime/task.hpp"
#include "tavrine-agent/agent/dns/wire.hpp"

namespace tavrine_agent::agent::dns {

enum class ZoneType { Primary, Secondary, External };

// Why a lookup has no records.
struct LookupError {
  enum class Kind {
    NameExists,  // the name is in the zone, with no record of the asked type
    NxDomain,    // the name is not in the zone
    NoRecords,   // no record of the asked type for the query (name and type)
    Refused,
    Failed,  // the lookup could not be done (a forwarder's upstream failed)
  };
  Kind kind = Kind::Failed;
  std::string text;
  std::optional<Name> name;
  std::uint16_t type = 0;
};

// The records a lookup found. A forwarded answer brings its other sections and its response code.
struct LookupRecords {
  std::vector<Record> answers;
  std::vector<Record> authority, additional;
  std::uint8_t rcode = kRcodeNoError;
  // The name server cut its answer short (TC) and no other connection was left to ask: the
  // reply tells the client so.
  bool truncated = false;
};

struct LookupOutcome {
  enum class Control { Continue, Break, Skip };
  Control control = Control::Break;
  std::variant<LookupRecords, LookupError> result;

  static LookupOutcome skip() { return {Control::Skip, LookupRecords{}}; }
  bool is_skip() const { return control == Control::Skip; }
  const LookupRecords* records() const { return std::get_if<LookupRecords>(&result); }
  const LookupError* error() const { return std::get_if<LookupError>(&result); }
};

struct LookupOptions {
  bool dnssec_ok = false;
};

// A decoded request: the message and where it came from (always over UDP).
struct Request {
  PktPtr message;
  SocketAddr source;
};

class ZoneHandler {
 public:
  virtual ~ZoneHandler() = default;
  virtual ZoneType zone_type() const = 0;
  virtual bool allows_transfer() const { return false; }
  virtual bool can_validate_dnssec() const { return false; }
  virtual const Name& origin() const = 0;
  // Answers from records it holds, the same answer for the same question every time, without
  // asking anyone else.
  virtual bool answers_from_memory() const { return false; }
  // The records of (name, type). The references must outlive the returned task.
  virtual runtime::Task<LookupOutcome> lookup(const Name& name, std::uint16_t type,
                                              LookupOptions options) = 0;
  // The records for the request's question.
  virtual runtime::Task<LookupOutcome> search(const Request& request, LookupOptions options) = 0;
};
using ZoneHandlers = std::vector<std::shared_ptr<ZoneHandler>>;

// Receives the replies the catalog produces for one request.
class ResponseHandler {
 public:
  virtual ~ResponseHandler() = default;
  // The header of what was kept, or why nothing was.
  virtual std::expected<HeaderInfo, std::string> send_response(const ldns_struct_pkt* reply) = 0;
};

class Catalog {
 public:
  // Installs the handlers under `origin` (compared without regard to case), replacing any list
  // held there.
  void upsert(const Name& origin, ZoneHandlers handlers);
  // The handlers of the longest origin that equals `name` or one of its ancestors; null when none
  // encloses it.
  const ZoneHandlers* find(const Name& name) const;
  bool contains(const Name& origin) const;
  // Whether every handler of the zone that encloses `name` answers from memory (false when none
  // encloses it).
  bool answers_from_memory(const Name& name) const;
  std::size_t size() const { return zones_.size(); }

  // Answers the request from the handlers that enclose its question and hands the reply to
  // `response`. A request that is not a standard query gets NOTIMP, one without exactly one
  // question FORMERR, a name no origin encloses REFUSED, and a lookup that failed SERVFAIL. A
  // reply larger than the client takes is truncated (TC set).
  runtime::Task<void> handle_request(const Request& request, ResponseHandler& response) const;

 private:
  struct Entry {
    Name origin;
    ZoneHandlers handlers;
  };
  std::map<std::string, Entry, std::less<>> zones_;  // by the origin's key
};

// An in-memory zone of records for one origin, class IN, refusing zone transfers. It answers
// the records of a name and type, a CNAME in place of other types (followed within the zone), or
// reports that the name exists without the type, or that it does not exist.
class InMemoryZone final : public ZoneHandler {
 public:
  InMemoryZone(Name origin, ZoneType type) : origin_(std::move(origin)), type_(type) {}

  // Puts the record into the set of its owner and type (after the others of that set).
  void add(const Record& record);

  ZoneType zone_type() const override { return type_; }
  const Name& origin() const override { return origin_; }
  bool answers_from_memory() const override { return true; }
  runtime::Task<LookupOutcome> lookup(const Name& name, std::uint16_t type,
                                      LookupOptions options) override;
  runtime::Task<LookupOutcome> search(const Request& request, LookupOptions options) override;

  // The same lookup without a task, for callers that answer at once.
  LookupOutcome lookup_now(const Name& name, std::uint16_t type) const;

 private:
  struct Node {
    std::map<std::uint16_t, std::vector<Record>> sets;
  };
  Name origin_;
  ZoneType type_;
  std::unordered_map<std::string, Node> nodes_;
  // Names that exist only as ancestors of records (empty non-terminals).
  std::unordered_set<std::string> interior_;
};

// The wrapper every local zone is installed in: a name that exists without the asked type is
// reported as having no records for the query; everything else passes unchanged.
class LocalZoneHandler final : public ZoneHandler {
 public:
  explicit LocalZoneHandler(std::shared_ptr<ZoneHandler> inner) : inner_(std::move(inner)) {}

  ZoneType zone_type() const override { return inner_->zone_type(); }
  bool allows_transfer() const override { return inner_->allows_transfer(); }
  bool can_validate_dnssec() const override { return false; }
  const Name& origin() const override { return inner_->origin(); }
  bool answers_from_memory() const override { return inner_->answers_from_memory(); }
  runtime::Task<LookupOutcome> lookup(const Name& name, std::uint16_t type,
                                      LookupOptions options) override;
  runtime::Task<LookupOutcome> search(const Request& request, LookupOptions options) override;

  // The mapping itself.
  static LookupOutcome map(LookupOutcome outcome, const Name& name, std::uint16_t type);

 private:
  std::shared_ptr<ZoneHandler> inner_;
};

}  // namespace tavrine_agent::agent::dns
