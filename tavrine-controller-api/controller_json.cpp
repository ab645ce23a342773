/*
 * Reads the controller's JSON replies into plain structs, writes the JSON requests, and builds the
 * byte strings used for request HMACs and challenge signatures. Each reader parses the body, picks
 * out the expected fields by position and converts them one at a time, returning the first error
 * as text. Writers append to the caller's string in a fixed key order and do not clear it first.
 * The message builders work on raw bytes and are independent of the JSON form. No state is kept
 * between calls.
 */
#include "tavrine-controller-api/controller_json.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <set>

namespace tavrine_controller_api::controller {

namespace {

using nlohmann::json;
template <class T>
using Read = std::expected<T, std::string>;

// Signed and unsigned numbers are both called integer, since that split is a detail of how the
// JSON library stores them.
std::string kind_of(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::string:
      return "string";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer";
    case json::value_t::number_float:
      return "floating point";
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string type_error(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", kind_of(v), expected);
}

// The JSON library by itself accepts a repeated key without complaint, so a parse callback watches
// for them. For example, {"a":1,"a":2} fails with a duplicate field error for a.
Read<json> parse(std::string_view body) {
  bool duplicate = false;
  std::string dup_key;
  // A stack with one key set per open object, so the same key may appear in an outer and an inner
  // object without counting as a repeat.
  std::vector<std::set<std::string>> keys;
  json::parser_callback_t cb = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start)
      keys.emplace_back();
    else if (event == json::parse_event_t::object_end && !keys.empty())
      keys.pop_back();
    else if (event == json::parse_event_t::key && !keys.empty()) {
      auto k = parsed.get<std::string>();
      // Only the first repeated key is remembered for the error.
      if (!keys.back().insert(k).second && !duplicate) {
        duplicate = true;
        dup_key = k;
      }
    }
    // Returning true keeps the value; false would make the parser drop it from the result.
    return true;
  };
  json v = json::parse(body.begin(), body.end(), cb, /*allow_exceptions=*/false);
  // Syntax errors are reported before duplicates, so a broken body with a repeated key gives
  // "invalid JSON".
  if (v.is_discarded()) return std::unexpected(std::string("invalid JSON"));
  if (duplicate) return std::unexpected(fmt::format("duplicate field `{}`", dup_key));
  return v;
}

// The values of a record's fields in declaration order, from an object or an array.
Read<std::vector<const json*>> fields(const json& v, std::initializer_list<std::string_view> names,
                                      std::string_view record) {
  // The pointers refer to elements inside v, so v must outlive them and stay unmodified. Callers
  // keep the parsed document in a local for that reason.
  std::vector<const json*> out;
  if (v.is_array()) {
    // The array form carries no names, so its length must match exactly and its order must be that
    // of names.
    if (v.size() != names.size())
      return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements",
                                         v.size(), record, names.size()));
    for (const auto& e : v) out.push_back(&e);
    return out;
  }
  if (!v.is_object()) return std::unexpected(type_error(v, fmt::format("struct {}", record)));
  // Object keys that are not in names are ignored, and key order does not matter.
  for (auto name : names) {
    auto it = v.find(std::string(name));
    if (it == v.end()) return std::unexpected(fmt::format("missing field `{}`", name));
    out.push_back(&*it);
  }
  return out;
}

Read<std::string> str(const json& v) {
  if (!v.is_string()) return std::unexpected(type_error(v, "a string"));
  return v.get<std::string>();
}

Read<std::int64_t> i64(const json& v) {
  // The parser stores negative numbers as signed and the rest as unsigned, and is_number_integer
  // is true for both, hence the extra test.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // 9223372036854775807 is the largest value that passes; one more would not fit the signed type
    // and is reported as an invalid value.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", u));
  }
  // Floating point values end up here, even whole ones such as 1.0, and so do integers too large
  // for 64 bits, which the parser stores as floating point.
  return std::unexpected(type_error(v, "i64"));
}

// Assigns the value of an expected, or returns its error from the enclosing function, which must
// itself return an expected with a string error. The expression is evaluated once, and the
// do-while makes the macro act as a single statement.
#define TRY_ASSIGN(dst, expr)                               \
  do {                                                      \
    auto r_ = (expr);                                       \
    if (!r_) return std::unexpected(std::move(r_.error())); \
    dst = std::move(*r_);                                   \
  } while (false)

Read<DeviceAuthChallengePayload> device_payload(const json& v) {
  std::vector<const json*> f;
  // The indexes used below follow this name list, so the two must change together.
  TRY_ASSIGN(
      f, fields(v, {"type", "public_key", "nonce", "iat", "exp"}, "DeviceAuthChallengePayload"));
  DeviceAuthChallengePayload p;
  TRY_ASSIGN(p.type, str(*f[0]));
  TRY_ASSIGN(p.public_key, str(*f[1]));
  TRY_ASSIGN(p.nonce, str(*f[2]));
  TRY_ASSIGN(p.iat, i64(*f[3]));
  TRY_ASSIGN(p.exp, i64(*f[4]));
  return p;
}

Read<NodeAuthChallengePayload> node_payload(const json& v) {
  std::vector<const json*> f;
  // user_id sits before iat here, which moves iat and exp to indexes 4 and 5, one later than in
  // the device payload.
  TRY_ASSIGN(f, fields(v, {"type", "public_key", "nonce", "user_id", "iat", "exp"},
                       "NodeAuthChallengePayload"));
  NodeAuthChallengePayload p;
  TRY_ASSIGN(p.type, str(*f[0]));
  TRY_ASSIGN(p.public_key, str(*f[1]));
  TRY_ASSIGN(p.nonce, str(*f[2]));
  TRY_ASSIGN(p.user_id, str(*f[3]));
  TRY_ASSIGN(p.iat, i64(*f[4]));
  TRY_ASSIGN(p.exp, i64(*f[5]));
  return p;
}

// Adds quotes and escapes but leaves non-ASCII characters as they are. Invalid UTF-8 is swapped
// for the replacement character, where the library's default handler would throw.
void write_string(std::string& out, std::string_view s) {
  out += json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Adds the bytes with no length, separator or terminator.
void append(std::vector<std::uint8_t>& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
}

}  // namespace

std::expected<DeviceAuthChallengeResponse, std::string> read_device_auth_challenge_response(
    std::string_view body) {
  // Declared before f because f will hold pointers into it.
  json v;
  TRY_ASSIGN(v, parse(body));
  std::vector<const json*> f;
  TRY_ASSIGN(f, fields(v, {"challenge", "hmac"}, "DeviceAuthChallengeResponse"));
  DeviceAuthChallengeResponse r;
  TRY_ASSIGN(r.challenge, device_payload(*f[0]));
  TRY_ASSIGN(r.hmac, str(*f[1]));
  return r;
}

std::expected<NodeAuthChallengeResponse, std::string> read_node_auth_challenge_response(
    std::string_view body) {
  json v;
  TRY_ASSIGN(v, parse(body));
  std::vector<const json*> f;
  TRY_ASSIGN(f, fields(v, {"challenge", "hmac"}, "NodeAuthChallengeResponse"));
  NodeAuthChallengeResponse r;
  TRY_ASSIGN(r.challenge, node_payload(*f[0]));
  TRY_ASSIGN(r.hmac, str(*f[1]));
  return r;
}

std::expected<NodeLinkResponse, std::string> read_node_link_response(std::string_view body) {
  json v;
  TRY_ASSIGN(v, parse(body));
  std::vector<const json*> f;
  TRY_ASSIGN(f, fields(v, {"shared_secret"}, "NodeLinkResponse"));
  NodeLinkResponse r;
  TRY_ASSIGN(r.shared_secret, str(*f[0]));
  return r;
}

std::expected<JoinNetworksWithKeysResponse, std::string> read_join_networks_with_keys_response(
    std::string_view body) {
  json v;
  TRY_ASSIGN(v, parse(body));
  std::vector<const json*> f;
  TRY_ASSIGN(f, fields(v, {"joined_networks"}, "JoinNetworksWithKeysResponse"));
  // A null or missing list is an error, while an empty array gives an empty result.
  if (!f[0]->is_array()) return std::unexpected(type_error(*f[0], "a sequence"));
  JoinNetworksWithKeysResponse r;
  // One bad entry fails the whole reply, and no partial list is returned.
  for (const auto& e : *f[0]) {
    std::vector<const json*> g;
    TRY_ASSIGN(g, fields(e, {"id", "name"}, "JoinedNetworkInfo"));
    JoinedNetworkInfo info;
    TRY_ASSIGN(info.id, str(*g[0]));
    TRY_ASSIGN(info.name, str(*g[1]));
    r.joined_networks.push_back(std::move(info));
  }
  return r;
}

// The keys are written in the order that node_payload lists them.
void write_node_challenge_payload_json(std::string& out, const NodeAuthChallengePayload& p) {
  out += "{\"type\":";
  write_string(out, p.type);
  out += ",\"public_key\":";
  write_string(out, p.public_key);
  out += ",\"nonce\":";
  write_string(out, p.nonce);
  out += ",\"user_id\":";
  write_string(out, p.user_id);
  // In the format string the doubled closing brace prints one brace, which ends the object.
  out += fmt::format(",\"iat\":{},\"exp\":{}}}", p.iat, p.exp);
}

void write_device_challenge_payload_json(std::string& out, const DeviceAuthChallengePayload& p) {
  out += "{\"type\":";
  write_string(out, p.type);
  out += ",\"public_key\":";
  write_string(out, p.public_key);
  out += ",\"nonce\":";
  write_string(out, p.nonce);
  out += fmt::format(",\"iat\":{},\"exp\":{}}}", p.iat, p.exp);
}

void write_challenge_signature_json(std::string& out, const ChallengeSignature& s) {
  out += "{\"alg\":";
  write_string(out, s.alg);
  out += ",\"value\":";
  write_string(out, s.value);
  out += '}';
}

namespace {
// Shared by the node and device requests, which differ only in their challenge; payload writes
// that part. R needs challenge, hmac, label and signature members.
template <class R, class F>
void write_signed(std::string& out, const R& r, F&& payload) {
  out += "{\"challenge\":";
  payload(out, r.challenge);
  out += ",\"hmac\":";
  write_string(out, r.hmac);
  out += ",\"label\":";
  // The label key is written even when there is no label, with null as its value. The signing
  // messages below leave an absent label out entirely.
  if (r.label)
    write_string(out, *r.label);
  else
    out += "null";
  out += ",\"signature\":";
  write_challenge_signature_json(out, r.signature);
  out += '}';
}
}  // namespace

void write_signed_node_challenge_json(std::string& out, const SignedNodeChallengeRequest& r) {
  write_signed(out, r, write_node_challenge_payload_json);
}

void write_signed_challenge_json(std::string& out, const SignedDeviceChallengeRequest& r) {
  write_signed(out, r, write_device_challenge_payload_json);
}

void write_join_keys_request_json(std::string& out, const JoinNetworksWithKeysRequest& r) {
  out += "{\"join_keys\":[";
  for (std::size_t i = 0; i < r.join_keys.size(); ++i) {
    // The comma goes before each key but the first, so an empty list gives {"join_keys":[]}.
    if (i) out += ',';
    write_string(out, r.join_keys[i]);
  }
  out += "]}";
}

std::string i64_to_decimal_string(std::int64_t v) {
  return fmt::format("{}", v);
}

// The output is 32 bytes whatever the input length, including for empty data.
std::array<std::uint8_t, 32> sha256_digest(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

// Builds only the bytes to be authenticated and computes no HMAC itself. The timestamp goes in as
// decimal text and the digest as raw bytes, not hex: timestamp 1700000000 gives 10 + 32 = 42
// bytes.
std::vector<std::uint8_t> hmac_request_message(std::int64_t timestamp,
                                               std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out;
  append(out, i64_to_decimal_string(timestamp));
  auto digest = sha256_digest(body);
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

// The signature covers these exact bytes, so the field order and number format must match what the
// verifying side builds. Fields are joined without separators: t, k, n, u, iat 1, exp 2, hmac h
// and label l give tknu12hl.
std::vector<std::uint8_t> node_challenge_signing_message(std::string_view type,
                                                         std::string_view public_key,
                                                         std::string_view nonce,
                                                         std::string_view user_id, std::int64_t iat,
                                                         std::int64_t exp, std::string_view hmac,
                                                         const std::optional<std::string>& label) {
  std::vector<std::uint8_t> out;
  for (std::string_view s : {type, public_key, nonce, user_id}) append(out, s);
  append(out, i64_to_decimal_string(iat));
  append(out, i64_to_decimal_string(exp));
  // The hmac goes in as the text it was passed as, without decoding.
  append(out, hmac);
  if (label) append(out, *label);
  return out;
}

// Same layout as the node message but without user_id, so t, k, n, iat 1, exp 2, hmac h and label
// l give tkn12hl.
std::vector<std::uint8_t> device_challenge_signing_message(
    std::string_view type, std::string_view public_key, std::string_view nonce, std::int64_t iat,
    std::int64_t exp, std::string_view hmac, const std::optional<std::string>& label) {
  std::vector<std::uint8_t> out;
  for (std::string_view s : {type, public_key, nonce}) append(out, s);
  append(out, i64_to_decimal_string(iat));
  append(out, i64_to_decimal_string(exp));
  append(out, hmac);
  // An absent label adds no bytes, not even the word null that the JSON request carries.
  if (label) append(out, *label);
  return out;
}

}  // namespace tavrine_controller_api::controller
