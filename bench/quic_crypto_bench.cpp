// Per-packet protection cost: seal + header protection and unprotect + open of one short-header
// packet, beside a bare EVP AEAD call on the same buffer in the same run, for the three QUIC
// suites at 1200 and 1452 bytes. The counter allocs_per_packet counts heap allocations made
// inside the timed loop (a counting operator new); it must stay 0.
//
// Run: taskset -c N build/<dir>/bench/quic_crypto_bench --benchmark_repetitions=9
//        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
// and compare the medians (the machine is shared; single runs are noise).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "base/testing/alloc_count.hpp"
#include "quorel-proto/crypto/keys.hpp"

namespace {

using quorel_proto::crypto::CipherSuite;

constexpr std::size_t kHeaderLen = 1 + 8 + 2;  // short header, 8-byte CID, 2-byte number
// The tag's place is the last 16 bytes of the buffer, so the payload is what the header and tag
// leave: 1200 - 11 - 16 = 1173 bytes, or 1425 for a 1452-byte packet.
constexpr std::size_t kTag = 16;

// Any suite not named in a case falls to ChaCha20-Poly1305, so a new suite needs its own case here
// and a check of key_len.
const EVP_CIPHER* cipher_of(CipherSuite s) {
  switch (s) {
    case CipherSuite::Aes128Gcm:
      return EVP_aes_128_gcm();
    case CipherSuite::Aes256Gcm:
      return EVP_aes_256_gcm();
    default:
      return EVP_chacha20_poly1305();
  }
}

std::size_t key_len(CipherSuite s) {
  return s == CipherSuite::Aes128Gcm ? 16 : 32;
}

// Key material and one packet buffer shared by the protected path and the bare EVP anchors. Both
// read the same leading bytes of `key`, so one side can open what the other sealed.
struct Fixture {
  CipherSuite suite;
  std::size_t size;
  std::vector<std::uint8_t> key = std::vector<std::uint8_t>(32, 0x42);
  std::array<std::uint8_t, 12> iv{};
  std::unique_ptr<quorel_proto::crypto::PacketKey> packet;
  std::unique_ptr<quorel_proto::crypto::HeaderKey> header;
  std::vector<std::uint8_t> buf;

  Fixture(CipherSuite s, std::size_t n) : suite(s), size(n), buf(n, 0x17) {
    iv.fill(7);
    packet = quorel_proto::crypto::packet_key_from_raw(s, std::span(key).first(key_len(s)), iv);
    header = quorel_proto::crypto::header_key_from_raw(s, std::span(key).first(key_len(s)));
    buf[0] = 0x41;  // short header, 2-byte packet number
  }
};

// `allocs` is computed by the caller before this body runs, so what the counter map allocates here
// stays out of the count. One iteration handles one packet.
void report(benchmark::State& state, std::uint64_t allocs, std::size_t bytes) {
  state.counters["allocs_per_packet"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_PacketSeal(benchmark::State& state, CipherSuite suite) {
  Fixture f(suite, static_cast<std::size_t>(state.range(0)));
  std::uint64_t pn = 0;
  // Read after the fixture is built, so key set-up is not counted.
  const auto before = base::testing::allocations();
  for (auto _ : state) {
    // Header protection masks the low bits of this byte in place, and they hold the packet number
    // length; each round has to start from the plain value.
    f.buf[0] = 0x41;
    f.packet->encrypt(0, pn, f.buf, kHeaderLen);
    // Must follow the seal, since the mask is derived from a sample of the ciphertext. The offset
    // is 11 - 2 = 9, where the packet number starts.
    f.header->encrypt(kHeaderLen - 2, f.buf);
    benchmark::DoNotOptimize(f.buf.data());
    ++pn;
  }
  report(state, base::testing::allocations() - before, f.size);
}

void BM_PacketOpen(benchmark::State& state, CipherSuite suite) {
  Fixture f(suite, static_cast<std::size_t>(state.range(0)));
  f.packet->encrypt(0, 5, f.buf, kHeaderLen);
  f.header->encrypt(kHeaderLen - 2, f.buf);
  const std::vector<std::uint8_t> sealed = f.buf;
  const auto before = base::testing::allocations();
  for (auto _ : state) {
    // Opening works in place and destroys the sealed packet, so each round restores it. The copy
    // is timed, in the bare open as well, which keeps the two comparable.
    std::memcpy(f.buf.data(), sealed.data(), sealed.size());
    // The header is the associated data of the seal: it must be unmasked before the open, or the
    // tag check fails.
    f.header->decrypt(kHeaderLen - 2, f.buf);
    // The number 5 is passed directly, not decoded from the header. The second span holds payload
    // and tag, 1189 bytes of a 1200-byte packet.
    auto n = f.packet->decrypt_in_place(0, 5, std::span(f.buf).first(kHeaderLen),
                                        std::span(f.buf).subspan(kHeaderLen));
    if (!n) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(n);
  }
  report(state, base::testing::allocations() - before, f.size);
}

// The header-protection mask alone: one AES block, or one ChaCha20 block, per packet.
void BM_HeaderProtect(benchmark::State& state, CipherSuite suite) {
  // The buffer is never sealed: the filler serves as the sample, and masking does not touch the
  // sampled bytes, so the mask's input stays the same.
  Fixture f(suite, 1200);
  const auto before = base::testing::allocations();
  for (auto _ : state) {
    f.header->encrypt(kHeaderLen - 2, f.buf);
    benchmark::DoNotOptimize(f.buf.data());
  }
  report(state, base::testing::allocations() - before, 0);
}

// The ChaCha20 mask the long way, for comparison: a pre-keyed OpenSSL context given the sample
// as IV for every packet.
void BM_HeaderMaskOpenSslReIv(benchmark::State& state) {
  Fixture f(CipherSuite::ChaCha20Poly1305, 1200);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_chacha20(), nullptr, f.key.data(), nullptr);
  static constexpr std::uint8_t kZero[5] = {};
  std::uint8_t mask[5];
  const auto before = base::testing::allocations();
  for (auto _ : state) {
    int outl = 0;
    // Null cipher and key keep the schedule set above; only the IV changes. The sample starts 4
    // bytes past the packet number's offset: 9 + 4 = 13, which is kHeaderLen + 2.
    EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, f.buf.data() + kHeaderLen + 2);
    // Encrypting five zero bytes yields the raw keystream: one mask byte for the first header
    // byte, four for the longest packet number.
    EVP_EncryptUpdate(c, mask, &outl, kZero, 5);
    benchmark::DoNotOptimize(mask);
  }
  report(state, base::testing::allocations() - before, 0);
  EVP_CIPHER_CTX_free(c);
}

// The anchor: one pre-keyed EVP context, the same nonce work and buffer, no header protection.
void BM_BareAeadSeal(benchmark::State& state, CipherSuite suite) {
  Fixture f(suite, static_cast<std::size_t>(state.range(0)));
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, cipher_of(suite), nullptr, f.key.data(), nullptr);
  std::uint64_t pn = 0;
  const auto before = base::testing::allocations();
  for (auto _ : state) {
    std::uint8_t nonce[12];
    std::memcpy(nonce, f.iv.data(), 12);
    // XORs the number, big-endian, into the last 8 of the 12 nonce bytes: 0x0102 changes nonce[10]
    // by 0x01 and nonce[11] by 0x02.
    for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<std::uint8_t>(pn >> (56 - 8 * i));
    int outl = 0;
    std::uint8_t* p = f.buf.data() + kHeaderLen;
    const int len = static_cast<int>(f.size - kHeaderLen - kTag);
    EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce);
    // A null output pointer makes this associated data: authenticated, not encrypted.
    EVP_EncryptUpdate(c, nullptr, &outl, f.buf.data(), kHeaderLen);
    EVP_EncryptUpdate(c, p, &outl, p, len);
    EVP_EncryptFinal_ex(c, p + len, &outl);
    // The tag exists only after the final call. It lands at 11 + 1173 = 1184, the last 16 bytes of
    // a 1200-byte packet.
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTag, p + len);
    benchmark::DoNotOptimize(f.buf.data());
    ++pn;
  }
  report(state, base::testing::allocations() - before, f.size);
  EVP_CIPHER_CTX_free(c);
}

void BM_BareAeadOpen(benchmark::State& state, CipherSuite suite) {
  Fixture f(suite, static_cast<std::size_t>(state.range(0)));
  // Sealed by the library's key but without header protection, so plain EVP can open it; success
  // also shows that both sides agree on nonce and layout.
  f.packet->encrypt(0, 5, f.buf, kHeaderLen);
  const std::vector<std::uint8_t> sealed = f.buf;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(c, cipher_of(suite), nullptr, f.key.data(), nullptr);
  const auto before = base::testing::allocations();
  for (auto _ : state) {
    std::memcpy(f.buf.data(), sealed.data(), sealed.size());
    std::uint8_t nonce[12];
    std::memcpy(nonce, f.iv.data(), 12);
    // Shortcut for the nonce loop of the seal: 5 fits in the last byte, giving 7 ^ 5 = 2.
    nonce[11] ^= 5;
    int outl = 0;
    std::uint8_t* p = f.buf.data() + kHeaderLen;
    const int len = static_cast<int>(f.size - kHeaderLen - kTag);
    EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce);
    EVP_DecryptUpdate(c, nullptr, &outl, f.buf.data(), kHeaderLen);
    EVP_DecryptUpdate(c, p, &outl, p, len);
    // The expected tag has to be set before the final call, which is where it is compared; the
    // plaintext is already in the buffer by then.
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTag, p + len);
    if (EVP_DecryptFinal_ex(c, p + len, &outl) != 1) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(f.buf.data());
  }
  report(state, base::testing::allocations() - before, f.size);
  EVP_CIPHER_CTX_free(c);
}

// Registers one function for one suite at both packet sizes; the suite's token also becomes part
// of the benchmark's name.
#define SUITE_BENCH(fn, suite) \
  BENCHMARK_CAPTURE(fn, suite, CipherSuite::suite)->Arg(1200)->Arg(1452)
SUITE_BENCH(BM_PacketSeal, Aes128Gcm);
SUITE_BENCH(BM_BareAeadSeal, Aes128Gcm);
SUITE_BENCH(BM_PacketOpen, Aes128Gcm);
SUITE_BENCH(BM_BareAeadOpen, Aes128Gcm);
SUITE_BENCH(BM_PacketSeal, Aes256Gcm);
SUITE_BENCH(BM_BareAeadSeal, Aes256Gcm);
SUITE_BENCH(BM_PacketOpen, Aes256Gcm);
SUITE_BENCH(BM_BareAeadOpen, Aes256Gcm);
SUITE_BENCH(BM_PacketSeal, ChaCha20Poly1305);
SUITE_BENCH(BM_BareAeadSeal, ChaCha20Poly1305);
SUITE_BENCH(BM_PacketOpen, ChaCha20Poly1305);
SUITE_BENCH(BM_BareAeadOpen, ChaCha20Poly1305);
// No size argument: the mask's cost does not depend on packet length, and the function fixes 1200
// itself.
BENCHMARK_CAPTURE(BM_HeaderProtect, Aes128Gcm, CipherSuite::Aes128Gcm);
BENCHMARK_CAPTURE(BM_HeaderProtect, Aes256Gcm, CipherSuite::Aes256Gcm);
BENCHMARK_CAPTURE(BM_HeaderProtect, ChaCha20Poly1305, CipherSuite::ChaCha20Poly1305);
BENCHMARK(BM_HeaderMaskOpenSslReIv);

}  // namespace

BENCHMARK_MAIN();
