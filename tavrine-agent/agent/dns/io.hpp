// The error value of the operations the DNS server's resolvers call back into (sockets, socket
// runtimes, the exit-node tunnel): a standard kind and an English text.
#pragma once

#include <string>
#include <string_view>

namespace tavrine_agent::agent::dns {

struct IoError {
  enum class Kind {
    Other,
    InvalidInput,
    InvalidData,
    WouldBlock,
    NotConnected,
    BrokenPipe,
    Unsupported,
    TimedOut,
    ConnectionRefused,
  };
  Kind kind = Kind::Other;
  std::string text;

  static IoError of(Kind kind, std::string text) { return IoError{kind, std::move(text)}; }
  // The text alone, as callers print it.
  const std::string& to_string() const { return text; }
  friend bool operator==(const IoError&, const IoError&) = default;
};

// The kind of an errno value.
IoError::Kind kind_of_errno(int e);
// The error of an errno value, with the system's text.
IoError errno_error(int e);

}  // namespace tavrine_agent::agent::dns
