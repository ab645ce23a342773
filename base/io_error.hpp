// An I/O failure as tunnel and stream code passes it on: a kind the caller may react to and the
// text of whatever failed underneath (a library's own error text, for the kind Other).
#pragma once

#include <cstdint>
#include <string>

namespace base {

struct IoError {
  enum class Kind : std::uint8_t {
    Other,          // a library failure; `message` is its text
    UnexpectedEof,  // the other side ended the stream where more was due
    BrokenPipe,     // the stream can no longer be written
  };
  Kind kind = Kind::Other;
  std::string message;

  static IoError other(std::string message) { return {Kind::Other, std::move(message)}; }
  static IoError unexpected_eof(std::string message) {
    return {Kind::UnexpectedEof, std::move(message)};
  }
  static IoError broken_pipe(std::string message) { return {Kind::BrokenPipe, std::move(message)}; }

  const std::string& to_string() const { return message; }
  friend bool operator==(const IoError&, const IoError&) = default;
};

}  // namespace base
