// QUIC transport error codes and the transport error record that closes a connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quorel-proto/frame_type.hpp"

namespace quorel_proto {

class TransportErrorCode {
 public:
  constexpr TransportErrorCode() = default;
  constexpr explicit TransportErrorCode(std::uint64_t v) : v_(v) {}
  // The TLS alert range: 0x100 + alert.
  static constexpr TransportErrorCode crypto(std::uint8_t alert) {
    return TransportErrorCode(0x100 + alert);
  }
  constexpr std::uint64_t value() const { return v_; }
  friend constexpr bool operator==(TransportErrorCode, TransportErrorCode) = default;

  // The text form: the code's description.
  std::string description() const;
  // The debug form: the code's name, "Code::crypto(78)" or "Code(3f)".
  std::string debug() const;

  static const TransportErrorCode NO_ERROR, INTERNAL_ERROR, CONNECTION_REFUSED, FLOW_CONTROL_ERROR,
      STREAM_LIMIT_ERROR, STREAM_STATE_ERROR, FINAL_SIZE_ERROR, FRAME_ENCODING_ERROR,
      TRANSPORT_PARAMETER_ERROR, CONNECTION_ID_LIMIT_ERROR, PROTOCOL_VIOLATION, INVALID_TOKEN,
      APPLICATION_ERROR, CRYPTO_BUFFER_EXCEEDED, KEY_UPDATE_ERROR, AEAD_LIMIT_REACHED,
      NO_VIABLE_PATH, APPLICATION_ABANDON_PATH, PATH_RESOURCE_LIMIT_REACHED, PATH_UNSTABLE_OR_POOR,
      NO_CID_AVAILABLE_FOR_PATH;

 private:
  std::uint64_t v_ = 0;
};

inline constexpr TransportErrorCode TransportErrorCode::NO_ERROR{0x0};
inline constexpr TransportErrorCode TransportErrorCode::INTERNAL_ERROR{0x1};
inline constexpr TransportErrorCode TransportErrorCode::CONNECTION_REFUSED{0x2};
inline constexpr TransportErrorCode TransportErrorCode::FLOW_CONTROL_ERROR{0x3};
inline constexpr TransportErrorCode TransportErrorCode::STREAM_LIMIT_ERROR{0x4};
inline constexpr TransportErrorCode TransportErrorCode::STREAM_STATE_ERROR{0x5};
inline constexpr TransportErrorCode TransportErrorCode::FINAL_SIZE_ERROR{0x6};
inline constexpr TransportErrorCode TransportErrorCode::FRAME_ENCODING_ERROR{0x7};
inline constexpr TransportErrorCode TransportErrorCode::TRANSPORT_PARAMETER_ERROR{0x8};
inline constexpr TransportErrorCode TransportErrorCode::CONNECTION_ID_LIMIT_ERROR{0x9};
inline constexpr TransportErrorCode TransportErrorCode::PROTOCOL_VIOLATION{0xa};
inline constexpr TransportErrorCode TransportErrorCode::INVALID_TOKEN{0xb};
inline constexpr TransportErrorCode TransportErrorCode::APPLICATION_ERROR{0xc};
inline constexpr TransportErrorCode TransportErrorCode::CRYPTO_BUFFER_EXCEEDED{0xd};
inline constexpr TransportErrorCode TransportErrorCode::KEY_UPDATE_ERROR{0xe};
inline constexpr TransportErrorCode TransportErrorCode::AEAD_LIMIT_REACHED{0xf};
inline constexpr TransportErrorCode TransportErrorCode::NO_VIABLE_PATH{0x10};
inline constexpr TransportErrorCode TransportErrorCode::APPLICATION_ABANDON_PATH{0x3e};
inline constexpr TransportErrorCode TransportErrorCode::PATH_RESOURCE_LIMIT_REACHED{0x3e75};
inline constexpr TransportErrorCode TransportErrorCode::PATH_UNSTABLE_OR_POOR{0x3e76};
inline constexpr TransportErrorCode TransportErrorCode::NO_CID_AVAILABLE_FOR_PATH{0x3e77};

struct TransportError {
  TransportErrorCode code;
  MaybeFrame frame;
  std::string reason;
  // Detail attached by the TLS session; shown in the debug form only.
  std::optional<std::string> crypto;

  TransportError() = default;
  TransportError(TransportErrorCode c, std::string r, MaybeFrame f = {})
      : code(c), frame(f), reason(std::move(r)) {}

  // The code's description, " in " and the frame when there is one, ": " and the reason when
  // not empty.
  std::string to_string() const;
  std::string debug() const;
};

}  // namespace quorel_proto
