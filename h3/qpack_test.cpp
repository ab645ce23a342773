// Our header blocks against nghttp3's QPACK API used directly, and the static-table examples of
// RFC 9204 appendix B.
#include "h3/qpack.hpp"

#include <gtest/gtest.h>
#include <nghttp3/nghttp3.h>

#include "h3/testing.hpp"

namespace h3 {
namespace {

const std::vector<HeaderField> kRequest = {
    {":method", "CONNECT"},
    {":scheme", "https"},
    {":authority", "192.0.2.10:8443"},
    {":path", "/signal"},
    {":protocol", "connect-udp"},
    {"capsule-protocol", "?1"},
    {"user-agent", "tavrine-p2p/1.0.0-rc.5"},
    {"x-empty", ""},
    {"content-type", "text/html; charset=utf-8"},
};

// nghttp3's own decoder, with a dynamic table it may use: the oracle.
std::vector<HeaderField> oracle_decode(std::span<const std::uint8_t> block) {
  nghttp3_qpack_decoder* dec = nullptr;
  nghttp3_qpack_decoder_new(&dec, 4096, 16, nghttp3_mem_default());
  nghttp3_qpack_stream_context* ctx = nullptr;
  nghttp3_qpack_stream_context_new(&ctx, 0, nghttp3_mem_default());
  std::vector<HeaderField> out;
  const std::uint8_t* p = block.data();
  std::size_t left = block.size();
  for (int guard = 0; guard < 1000; ++guard) {
    nghttp3_qpack_nv nv;
    std::uint8_t flags = 0;
    auto n = nghttp3_qpack_decoder_read_request(dec, ctx, &nv, &flags, p, left, 1);
    if (n < 0) {
      out.push_back({"error", nghttp3_strerror(static_cast<int>(n))});
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
      auto name = nghttp3_rcbuf_get_buf(nv.name);
      auto value = nghttp3_rcbuf_get_buf(nv.value);
      out.push_back({std::string(reinterpret_cast<const char*>(name.base), name.len),
                     std::string(reinterpret_cast<const char*>(value.base), value.len)});
      nghttp3_rcbuf_decref(nv.name);
      nghttp3_rcbuf_decref(nv.value);
    }
    if (flags & (NGHTTP3_QPACK_DECODE_FLAG_FINAL | NGHTTP3_QPACK_DECODE_FLAG_BLOCKED)) break;
  }
  nghttp3_qpack_stream_context_del(ctx);
  nghttp3_qpack_decoder_del(dec);
  return out;
}

// nghttp3's own encoder with the static table only (what any peer honouring our capacity of 0
// does).
std::vector<std::uint8_t> oracle_encode(const std::vector<HeaderField>& fields) {
  nghttp3_qpack_encoder* enc = nullptr;
  nghttp3_qpack_encoder_new(&enc, 0, nghttp3_mem_default());
  std::vector<nghttp3_nv> nva;
  for (const auto& f : fields)
    nva.push_back({(std::uint8_t*)f.name.data(), (std::uint8_t*)f.value.data(), f.name.size(),
                   f.value.size(), 0});
  nghttp3_buf pbuf, rbuf, ebuf;
  nghttp3_buf_init(&pbuf);
  nghttp3_buf_init(&rbuf);
  nghttp3_buf_init(&ebuf);
  nghttp3_qpack_encoder_encode(enc, &pbuf, &rbuf, &ebuf, 0, nva.data(), nva.size());
  std::vector<std::uint8_t> out(pbuf.pos, pbuf.last);
  out.insert(out.end(), rbuf.pos, rbuf.last);
  for (auto* b : {&pbuf, &rbuf, &ebuf}) nghttp3_buf_free(b, nghttp3_mem_default());
  nghttp3_qpack_encoder_del(enc);
  return out;
}

TEST(Qpack, OurBlocksDecodeWithNghttp3AndTheirsWithOurs) {
  QpackEncoder enc;
  auto block = enc.encode(0, kRequest);
  EXPECT_EQ(oracle_decode(block.span()), kRequest);
  QpackDecoder dec;
  auto ours = dec.decode(0, oracle_encode(kRequest), 1 << 20);
  ASSERT_TRUE(ours);
  EXPECT_EQ(*ours, kRequest);
}

TEST(Qpack, TheStaticTableExampleOfRfc9204) {
  // Appendix B.1: a literal field line with a static name reference, :path=/index.html.
  QpackDecoder dec;
  auto fields =
      dec.decode(0, testing::hex("0000 510b 2f69 6e64 6578 2e68 746d 6c").span(), 1 << 20);
  ASSERT_TRUE(fields);
  EXPECT_EQ(*fields, (std::vector<HeaderField>{{":path", "/index.html"}}));
  // And ours is something nghttp3 reads back to the same field.
  QpackEncoder enc;
  EXPECT_EQ(oracle_decode(enc.encode(0, *fields).span()), *fields);
}

TEST(Qpack, TheDynamicTableIsRefused) {
  QpackDecoder dec;
  // Appendix B.2: the encoder stream sets a capacity of 220, above our 0...
  auto set = dec.read_encoder_stream(testing::hex("3fbd01").span());
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().code, code::QPACK_ENCODER_STREAM_ERROR);
  // ...and the request stream refers to two dynamic entries.
  QpackDecoder fresh;
  auto block = fresh.decode(4, testing::hex("0381 10 11").span(), 1 << 20);
  ASSERT_FALSE(block);
  EXPECT_EQ(block.error().code, code::QPACK_DECOMPRESSION_FAILED);
  // A capacity of 0 is what we announced and is fine.
  QpackDecoder zero;
  EXPECT_TRUE(zero.read_encoder_stream(testing::hex("20").span()));
}

TEST(Qpack, BrokenBlocksAndOversizedSections) {
  QpackDecoder dec;
  struct Case {
    const char* name;
    const char* hex;
  } broken[] = {{"empty", ""},
                {"prefix only", "00"},
                {"cut literal", "0000 510b 2f69"},
                {"static index 200", "0000 ff89 01"}};
  for (const auto& c : broken) {
    QpackDecoder d;
    auto r = d.decode(0, testing::hex(c.hex).span(), 1 << 20);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, code::QPACK_DECOMPRESSION_FAILED) << c.name;
  }
  QpackEncoder enc;
  std::vector<HeaderField> big = {{"x-big", std::string(5000, 'a')}};
  auto r = dec.decode(0, enc.encode(0, big).span(), 4096);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, code::H3_EXCESSIVE_LOAD);
}

}  // namespace
}  // namespace h3
