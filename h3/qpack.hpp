// Header blocks (RFC 9204) through nghttp3's standalone QPACK encoder and decoder, with the
// static table only: we announce a dynamic table capacity of 0 and never use the peer's, so no
// header block ever waits for the encoder stream and the decoder never acknowledges anything.
//
// Each object is used by one thread at a time (the connection state serialises them).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "h3/error.hpp"
#include "masque-proto/http_head.hpp"
#include "quorel-proto/bytes.hpp"

struct nghttp3_qpack_encoder;
struct nghttp3_qpack_decoder;

namespace h3 {

using HeaderField = masque_proto::HeaderField;

// The size of a field section as RFC 9114 section 4.2.2 counts it: name and value lengths plus
// 32 per field.
std::uint64_t field_section_size(std::span<const HeaderField> fields);

class QpackEncoder {
 public:
  QpackEncoder();
  ~QpackEncoder();
  QpackEncoder(const QpackEncoder&) = delete;
  QpackEncoder& operator=(const QpackEncoder&) = delete;

  // The header block for one field section on `stream_id` (the payload of a HEADERS frame).
  quorel_proto::Bytes encode(std::int64_t stream_id, std::span<const HeaderField> fields);
  // The peer decoder's instructions. Fails with QPACK_DECODER_STREAM_ERROR.
  std::expected<void, Violation> read_decoder_stream(std::span<const std::uint8_t> bytes);

 private:
  nghttp3_qpack_encoder* enc_ = nullptr;
};

class QpackDecoder {
 public:
  QpackDecoder();
  ~QpackDecoder();
  QpackDecoder(const QpackDecoder&) = delete;
  QpackDecoder& operator=(const QpackDecoder&) = delete;

  // The fields of one whole header block. Fails with QPACK_DECOMPRESSION_FAILED (a connection
  // error) when the block does not decode or refers to a dynamic table. Stops with
  // H3_EXCESSIVE_LOAD once the decoded section passes `max_section_size`.
  std::expected<std::vector<HeaderField>, Violation> decode(std::int64_t stream_id,
                                                            std::span<const std::uint8_t> block,
                                                            std::uint64_t max_section_size);
  // The peer encoder's instructions; with our capacity of 0 only a capacity of 0 may be set.
  // Fails with QPACK_ENCODER_STREAM_ERROR.
  std::expected<void, Violation> read_encoder_stream(std::span<const std::uint8_t> bytes);

 private:
  nghttp3_qpack_decoder* dec_ = nullptr;
};

}  // namespace h3
