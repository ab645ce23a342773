// The HTTP message heads that CONNECT-UDP requests and their responses travel in, shared by the
// HTTP/3 and HTTP/2 paths so that one set of builders and checks serves both.
//
// Field names are lower case (both protocols send them so); values are byte strings, kept as
// received. A name may carry several field lines, kept in arrival order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace masque_proto {

struct HeaderField {
  std::string name;
  std::string value;
  friend bool operator==(const HeaderField&, const HeaderField&) = default;
};

class HeaderMap {
 public:
  void append(std::string name, std::string value) {
    fields_.push_back({std::move(name), std::move(value)});
  }
  // Every field line of `name`, in order.
  std::vector<std::string_view> get_all(std::string_view name) const;
  std::optional<std::string_view> first(std::string_view name) const;
  bool contains(std::string_view name) const { return first(name).has_value(); }
  const std::vector<HeaderField>& fields() const { return fields_; }
  friend bool operator==(const HeaderMap&, const HeaderMap&) = default;

 private:
  std::vector<HeaderField> fields_;
};

// A request head with an empty body. `protocol` is the Extended CONNECT ":protocol".
struct RequestHead {
  std::string method;
  std::string scheme;
  std::string authority;
  std::string path;
  std::optional<std::string> protocol;
  HeaderMap headers;
};

struct ResponseHead {
  std::uint16_t status = 0;
  HeaderMap headers;
};

// A request part the head cannot carry. Display text: "invalid uri authority".
struct InvalidUri {
  std::string message() const { return "invalid uri authority"; }
  friend bool operator==(const InvalidUri&, const InvalidUri&) = default;
};

// Accepts an RFC 3986 authority without user information: a registered name, a dotted IPv4
// address or a bracketed IPv6 address, optionally followed by ":" and a port of 0..=65535.
std::expected<void, InvalidUri> check_authority(std::string_view authority);

}  // namespace masque_proto
