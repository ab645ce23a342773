#include "h3/qpack.hpp"

#include <fmt/format.h>
#include <nghttp3/nghttp3.h>

#include "base/fatal.hpp"

namespace h3 {

std::uint64_t field_section_size(std::span<const HeaderField> fields) {
  std::uint64_t n = 0;
  for (const auto& f : fields) n += f.name.size() + f.value.size() + 32;
  return n;
}

QpackEncoder::QpackEncoder() {
  if (nghttp3_qpack_encoder_new(&enc_, 0, nghttp3_mem_default()) != 0)
    base::fatal("out of memory creating the QPACK encoder");
}

QpackEncoder::~QpackEncoder() {
  nghttp3_qpack_encoder_del(enc_);
}

quorel_proto::Bytes QpackEncoder::encode(std::int64_t stream_id,
                                         std::span<const HeaderField> fields) {
  std::vector<nghttp3_nv> nva;
  nva.reserve(fields.size());
  for (const auto& f : fields) {
    nva.push_back(nghttp3_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.name.data())),
                             reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.value.data())),
                             f.name.size(), f.value.size(), NGHTTP3_NV_FLAG_NONE});
  }
  const nghttp3_mem* mem = nghttp3_mem_default();
  nghttp3_buf prefix, rest, enc_stream;
  nghttp3_buf_init(&prefix);
  nghttp3_buf_init(&rest);
  nghttp3_buf_init(&enc_stream);
  const int rv = nghttp3_qpack_encoder_encode(enc_, &prefix, &rest, &enc_stream, stream_id,
                                              nva.data(), nva.size());
  if (rv != 0) base::fatal("QPACK encoding failed: {}", nghttp3_strerror(rv));
  // With a dynamic table capacity of 0 the encoder has no instructions to send.
  if (nghttp3_buf_len(&enc_stream) != 0) base::fatal("QPACK encoder wrote to its encoder stream");
  std::vector<std::uint8_t> block;
  block.reserve(nghttp3_buf_len(&prefix) + nghttp3_buf_len(&rest));
  block.insert(block.end(), prefix.pos, prefix.last);
  block.insert(block.end(), rest.pos, rest.last);
  nghttp3_buf_free(&prefix, mem);
  nghttp3_buf_free(&rest, mem);
  nghttp3_buf_free(&enc_stream, mem);
  return quorel_proto::Bytes(std::move(block));
}

std::expected<void, Violation> QpackEncoder::read_decoder_stream(
    std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  const nghttp3_ssize n = nghttp3_qpack_encoder_read_decoder(enc_, bytes.data(), bytes.size());
  if (n < 0 || static_cast<std::size_t>(n) != bytes.size())
    return std::unexpected(Violation::connection(
        code::QPACK_DECODER_STREAM_ERROR,
        fmt::format("bad QPACK decoder stream: {}",
                    n < 0 ? nghttp3_strerror(static_cast<int>(n)) : "short read")));
  return {};
}

QpackDecoder::QpackDecoder() {
  if (nghttp3_qpack_decoder_new(&dec_, 0, 0, nghttp3_mem_default()) != 0)
    base::fatal("out of memory creating the QPACK decoder");
}

QpackDecoder::~QpackDecoder() {
  nghttp3_qpack_decoder_del(dec_);
}

std::expected<std::vector<HeaderField>, Violation> QpackDecoder::decode(
    std::int64_t stream_id, std::span<const std::uint8_t> block, std::uint64_t max_section_size) {
  auto failed = [](std::string why) {
    return std::unexpected(Violation::connection(code::QPACK_DECOMPRESSION_FAILED, std::move(why)));
  };
  nghttp3_qpack_stream_context* ctx = nullptr;
  if (nghttp3_qpack_stream_context_new(&ctx, stream_id, nghttp3_mem_default()) != 0)
    base::fatal("out of memory creating a QPACK stream context");
  struct Free {
    nghttp3_qpack_stream_context* c;
    ~Free() { nghttp3_qpack_stream_context_del(c); }
  } free_ctx{ctx};

  std::vector<HeaderField> out;
  std::uint64_t size = 0;
  const std::uint8_t* p = block.data();
  std::size_t left = block.size();
  for (;;) {
    nghttp3_qpack_nv nv;
    std::uint8_t flags = NGHTTP3_QPACK_DECODE_FLAG_NONE;
    const nghttp3_ssize n = nghttp3_qpack_decoder_read_request(dec_, ctx, &nv, &flags, p, left, 1);
    if (n < 0)
      return failed(
          fmt::format("header block does not decode: {}", nghttp3_strerror(static_cast<int>(n))));
    p += n;
    left -= static_cast<std::size_t>(n);
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
      nghttp3_vec name = nghttp3_rcbuf_get_buf(nv.name);
      nghttp3_vec value = nghttp3_rcbuf_get_buf(nv.value);
      size += name.len + value.len + 32;
      if (size <= max_section_size) {
        out.push_back(
            HeaderField{std::string(reinterpret_cast<const char*>(name.base), name.len),
                        std::string(reinterpret_cast<const char*>(value.base), value.len)});
      }
      nghttp3_rcbuf_decref(nv.name);
      nghttp3_rcbuf_decref(nv.value);
      if (size > max_section_size)
        return std::unexpected(
            Violation::connection(code::H3_EXCESSIVE_LOAD, "header section exceeds our limit"));
    }
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) {
      if (left != 0) return failed("bytes after the end of the header block");
      return out;
    }
    // Blocked means the block needs dynamic table entries we never allow.
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED)
      return failed("header block refers to the dynamic table");
    if (n == 0 && !(flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT))
      return failed("truncated header block");
  }
}

std::expected<void, Violation> QpackDecoder::read_encoder_stream(
    std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  const nghttp3_ssize n = nghttp3_qpack_decoder_read_encoder(dec_, bytes.data(), bytes.size());
  if (n < 0 || static_cast<std::size_t>(n) != bytes.size())
    return std::unexpected(Violation::connection(
        code::QPACK_ENCODER_STREAM_ERROR,
        fmt::format("bad QPACK encoder stream: {}",
                    n < 0 ? nghttp3_strerror(static_cast<int>(n)) : "short read")));
  return {};
}

}  // namespace h3
