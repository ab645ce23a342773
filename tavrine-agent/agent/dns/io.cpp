/*
 * Turns errno values into the resolvers' error value, a kind to branch on plus the system's
 * message.
 */
#include "tavrine-agent/agent/dns/io.hpp"

#include <cerrno>
#include <system_error>

namespace tavrine_agent::agent::dns {

IoError::Kind kind_of_errno(int e) {
  switch (e) {
    case EINVAL:
      return IoError::Kind::InvalidInput;
    // On Linux EWOULDBLOCK is the same number, so it lands here too.
    case EAGAIN:
      return IoError::Kind::WouldBlock;
    case ENOTCONN:
      return IoError::Kind::NotConnected;
    case EPIPE:
      return IoError::Kind::BrokenPipe;
    case ETIMEDOUT:
      return IoError::Kind::TimedOut;
    case ECONNREFUSED:
      return IoError::Kind::ConnectionRefused;
    case EOPNOTSUPP:
      return IoError::Kind::Unsupported;
    // Nothing is lost for other codes: errno_error takes its text from the number, not from the
    // kind.
    default:
      return IoError::Kind::Other;
  }
}

IoError errno_error(int e) {
  return IoError{kind_of_errno(e), std::generic_category().message(e)};
}

}  // namespace tavrine_agent::agent::dns
