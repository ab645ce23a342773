// The compression handshake of a bound tunnel, without I/O: the client assigns the uncompressed
// context 2 (COMPRESSION_ASSIGN, IP version 0) and waits at most the handshake time-out for the
// proxy's COMPRESSION_ACK or COMPRESSION_CLOSE. The machine owns the tunnel's client until the
// outcome is known and then hands it over with the bytes that arrived after the acknowledgement.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>

#include "masque-proto/client/client.hpp"

namespace masque_proto::client {

struct CompressionHandshake {
  MasqueClient client;
  RecvBuffer recv;
  std::uint64_t stream_id = 0;
  bool finished = false;
  // The last run stopped at a capsule that waits for the answer queue to drain.
  bool blocked_on_answers = false;
};

struct HandshakeOutcome {
  enum class Kind { Waiting, Established, Refused, TimedOut, Capsule };
  Kind kind = Kind::Waiting;
  std::optional<MasqueClient> client;  // Established: its tunnel is Active
  base::Bytes leftover;                // Established: stream bytes past the acknowledgement
  CapsuleDecodeError error;            // Capsule
};

struct HandshakeOutput {
  enum class Kind { Nothing, Write, Deadline };
  Kind kind = Kind::Nothing;
  base::Bytes bytes;  // Write
  Instant deadline;   // Deadline
};

enum class HandshakeProgress { Established, Refused, Pending };

// The machine (tunnel Connected, deadline `now` + `timeout`) and the first capsule, which the
// caller writes first.
std::expected<std::pair<CompressionHandshake, base::Bytes>, CapsuleEncodeError>
start_compressed_tunnel(bool http_datagrams, std::uint64_t stream_id, Duration timeout,
                        Instant now);
// Feeds received stream bytes (possibly none, on a timer) at `now`. Every outcome but Waiting
// finishes the machine.
HandshakeOutcome feed_handshake_input(CompressionHandshake& machine, base::Bytes bytes,
                                      Instant now);
// The bytes to write next, else the earliest deadline, else nothing.
HandshakeOutput next_handshake_output(CompressionHandshake& machine);
// Whether capsules wait in the machine's buffer for the answers before them to be written; the
// driver feeds no bytes once it has written them.
bool handshake_has_backlog(const CompressionHandshake& machine);
std::expected<HandshakeProgress, CapsuleDecodeError> run_handshake_capsules(
    MasqueClient& client, std::uint64_t stream_id, RecvBuffer& buffer, bool* blocked = nullptr);

}  // namespace masque_proto::client
