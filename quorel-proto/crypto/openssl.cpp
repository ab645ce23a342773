// Per-packet crypto: AEAD packet keys (AES-GCM over the multi-buffer crypto library where the
// processor has AVX2, else over GnuTLS; ChaCha20-Poly1305 over OpenSSL libcrypto),
// header-protection masks (AES-128 over the same library where it serves, else OpenSSL), the HKDF
// steps of the QUIC key schedule and HMAC (over GnuTLS), Retry tags and token keys.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#if QUOREL_HAVE_IPSEC_MB
#include <intel-ipsec-mb.h>
#endif

#include <bit>
#include <cstring>

#include "quorel-proto/crypto/keys.hpp"

namespace quorel_proto::crypto {

namespace {

// HKDF runs with the hash this picks, and hash_len gives that hash's output size, 48 bytes for
// SHA-384 and 32 for SHA-256. The two functions test for the same suite and have to change
// together.
gnutls_mac_algorithm_t mac_of(CipherSuite s) {
  return s == CipherSuite::Aes256Gcm ? GNUTLS_MAC_SHA384 : GNUTLS_MAC_SHA256;
}

// Wraps a span for GnuTLS without copying, so the datum is valid only while the span's bytes are.
// The const_cast is there because the datum type has a non-const pointer; the HKDF calls that take
// these datums only read their inputs.
gnutls_datum_t datum(std::span<const std::uint8_t> s) {
  return {const_cast<unsigned char*>(s.data()), static_cast<unsigned>(s.size())};
}

// The result also sizes slices of fixed 32-byte buffers in from_key_material,
// header_key_from_secret and DeferredPacketKey, so a suite with a longer key would need those
// buffers to grow as well.
std::size_t key_len(CipherSuite s) {
  return s == CipherSuite::Aes128Gcm ? 16 : 32;
}

// Lets unique_ptr own a libcrypto context, so that a context is released on an early return too,
// as in the token and Retry code below.
struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// Sets cipher, key and direction but no IV. The ChaCha20-Poly1305 keys supply a nonce for each
// packet later, and the ECB contexts for header masks need none. The key pointer carries no
// length: the cipher decides how many bytes are read from it.
Ctx new_ctx(const EVP_CIPHER* cipher, std::span<const std::uint8_t> key, bool enc) {
  Ctx c(EVP_CIPHER_CTX_new());
  if (!c || EVP_CipherInit_ex(c.get(), cipher, nullptr, key.data(), nullptr, enc ? 1 : 0) != 1) {
    fatal("cipher context set-up failed");
  }
  return c;
}

constexpr std::size_t kAeadTag = 16;

// Counts packets sealed under one key: 2^23 (8,388,608) for both AES-GCM suites and 2^62 for
// ChaCha20-Poly1305. As packet numbers stay below 2^62, the latter bound is never the one reached
// first. Nothing here counts packets; the figure is only reported through the key's interface.
std::uint64_t confidentiality_limit_of(CipherSuite s) {
  return s == CipherSuite::ChaCha20Poly1305 ? (std::uint64_t{1} << 62) : (std::uint64_t{1} << 23);
}
// Counts packets that fail to open under one key. The order of the suites is the reverse of the
// confidentiality limit: ChaCha20-Poly1305 has the smaller bound here, 2^36 against 2^52.
std::uint64_t integrity_limit_of(CipherSuite s) {
  return s == CipherSuite::ChaCha20Poly1305 ? (std::uint64_t{1} << 36) : (std::uint64_t{1} << 52);
}

// What every packet key shares: the per-packet nonce and the suite's usage limits.
class PacketKeyBase : public PacketKey {
 public:
  PacketKeyBase(CipherSuite suite, std::span<const std::uint8_t, 12> iv) : suite_(suite) {
    std::memcpy(iv_.data(), iv.data(), 12);
  }
  // The IV is derived from the traffic secret along with the key, so it is wiped like one.
  // OPENSSL_cleanse is used because a plain memset on an object about to die may be optimised
  // away.
  ~PacketKeyBase() override { OPENSSL_cleanse(iv_.data(), iv_.size()); }
  // A copy would be a second holder of the IV, and in the derived classes of a raw library handle
  // that two destructors would then release.
  PacketKeyBase(const PacketKeyBase&) = delete;
  PacketKeyBase& operator=(const PacketKeyBase&) = delete;

  std::size_t tag_len() const override { return kTag; }
  std::uint64_t confidentiality_limit() const override { return confidentiality_limit_of(suite_); }
  std::uint64_t integrity_limit() const override { return integrity_limit_of(suite_); }

 protected:
  static constexpr std::size_t kTag = kAeadTag;
  // The IV XOR (path id, packet number) as 12 big-endian bytes; path 0 is the RFC 9001 nonce.
  // Word-wise, as it runs for every packet sealed or opened.
  void make_nonce(std::uint32_t path_id, std::uint64_t pn, std::uint8_t* out) const {
    // The first 4 IV bytes take the path id and the last 8 the packet number. With path 1 and
    // packet 0x0203, byte 3 is XORed with 01, byte 10 with 02 and byte 11 with 03, and the other
    // nine stay as in the IV. memcpy is used since neither the IV nor the output is promised to be
    // aligned for whole words.
    std::uint32_t hi;
    std::uint64_t lo;
    std::memcpy(&hi, iv_.data(), 4);
    std::memcpy(&lo, iv_.data() + 4, 8);
    // The IV words are loaded in native order, so on a little-endian machine the numbers are
    // swapped to put their most significant byte first in memory. A big-endian machine has that
    // layout already.
    if constexpr (std::endian::native == std::endian::little) {
      path_id = std::byteswap(path_id);
      pn = std::byteswap(pn);
    }
    hi ^= path_id;
    lo ^= pn;
    std::memcpy(out, &hi, 4);
    std::memcpy(out + 4, &lo, 8);
  }

  // One packet's AEAD call: its nonce and the body between the associated data and the tag.
  struct Job {
    std::uint8_t nonce[12];
    std::uint8_t* body;
    std::size_t len;
  };
  Job seal_job(std::uint32_t path_id, std::uint64_t pn, std::span<std::uint8_t> buf,
               std::size_t header_len) const {
    // Without this check the subtraction for len would wrap around to a huge size. A 1200-byte
    // buffer with a 20-byte header gives len 1164, with the tag in the last 16 bytes; a buffer of
    // exactly header plus tag gives an empty body, which is allowed.
    if (buf.size() < header_len + kTag) fatal("packet buffer has no room for the AEAD tag");
    Job j;
    make_nonce(path_id, pn, j.nonce);
    j.body = buf.data() + header_len;
    j.len = buf.size() - header_len - kTag;
    return j;
  }
  // Nothing for a payload too short to hold a tag.
  std::optional<Job> open_job(std::uint32_t path_id, std::uint64_t pn,
                              std::span<std::uint8_t> payload) const {
    // A short payload comes from the peer and not from a caller's mistake, so it is an ordinary
    // failure here, where seal_job calls fatal. Exactly 16 bytes pass, with len 0: a tag over the
    // header alone.
    if (payload.size() < kTag) return std::nullopt;
    Job j;
    make_nonce(path_id, pn, j.nonce);
    j.body = payload.data();
    j.len = payload.size() - kTag;
    return j;
  }

 private:
  CipherSuite suite_;
  std::array<std::uint8_t, 12> iv_{};
};

// AES-GCM goes through GnuTLS's AEAD handle: OpenSSL 3's EVP path resolves provider parameters
// by name on every nonce set and tag read, which costs nearly as much as sealing a 1200-byte
// packet; the GnuTLS handle is keyed once and calls the cipher directly.
class GnutlsPacketKey final : public PacketKeyBase {
 public:
  GnutlsPacketKey(CipherSuite suite, std::span<const std::uint8_t> key,
                  std::span<const std::uint8_t, 12> iv)
      : PacketKeyBase(suite, iv) {
    // The library picks its cipher from the suite and not from the key size, so the two are
    // checked against each other before the handle is made.
    if (key.size() != key_len(suite)) fatal("AEAD key has the wrong length for its suite");
    gnutls_datum_t k{const_cast<unsigned char*>(key.data()), static_cast<unsigned>(key.size())};
    const auto alg =
        suite == CipherSuite::Aes256Gcm ? GNUTLS_CIPHER_AES_256_GCM : GNUTLS_CIPHER_AES_128_GCM;
    if (gnutls_aead_cipher_init(&handle_, alg, &k) < 0) fatal("cipher context set-up failed");
  }
  ~GnutlsPacketKey() override { gnutls_aead_cipher_deinit(handle_); }

  void encrypt(std::uint32_t path_id, std::uint64_t pn, std::span<std::uint8_t> buf,
               std::size_t header_len) const override {
    Job j = seal_job(path_id, pn, buf, header_len);
    // The contiguous call, in place: the vectored one walks its buffers in blocks and costs a
    // tenth more per packet.
    std::size_t sealed = j.len + kTag;
    // The length argument is read as the room available and written as the number of bytes
    // produced. The room is the body plus the tag, and since the tag follows the body directly,
    // one output pointer covers both.
    if (gnutls_aead_cipher_encrypt(handle_, j.nonce, sizeof j.nonce, buf.data(), header_len, kTag,
                                   j.body, j.len, j.body, &sealed) < 0 ||
        sealed != j.len + kTag) {
      fatal("AEAD seal failed");
    }
  }

  std::expected<std::size_t, CryptoError> decrypt_in_place(
      std::uint32_t path_id, std::uint64_t pn, std::span<const std::uint8_t> header,
      std::span<std::uint8_t> payload) const override {
    std::optional<Job> j = open_job(path_id, pn, payload);
    if (!j) return std::unexpected(CryptoError{});
    // The room offered is the plaintext length alone, while the ciphertext length passed below is
    // payload.size() and includes the tag, since the library reads the tag from the end of its
    // input.
    std::size_t opened = j->len;
    if (gnutls_aead_cipher_decrypt(handle_, j->nonce, sizeof j->nonce, header.data(), header.size(),
                                   kTag, j->body, payload.size(), j->body, &opened) < 0 ||
        opened != j->len) {
      // A forged tag and a library error are reported alike, so a caller can't tell them apart.
      return std::unexpected(CryptoError{});
    }
    return j->len;
  }

 private:
  gnutls_aead_cipher_hd_t handle_ = nullptr;
};

#if QUOREL_HAVE_IPSEC_MB
// The library's dispatch table for this processor, set up once; null where it finds less than
// AVX2, whose GCM would be no faster than GnuTLS's. Its single-call GCM functions keep no state
// in the table, so every thread calls them at once.
const IMB_MGR* vector_aes() {
  // A function-local static is initialised once even when several threads arrive together, and the
  // outcome, null included, is kept for later calls. The table is never freed on success, so the
  // function pointers that keys copy out of it stay valid for the whole run.
  static const IMB_MGR* table = []() -> const IMB_MGR* {
    IMB_MGR* m = alloc_mb_mgr(0);
    if (!m) return nullptr;
    IMB_ARCH arch = IMB_ARCH_NONE;
    init_mb_mgr_auto(m, &arch);
    // Both conditions matter: the library may report an error during set-up, or it may work but
    // have selected an older instruction set. Either way the manager is released and callers fall
    // back to the portable keys.
    if (imb_get_errno(m) != 0 || (arch != IMB_ARCH_AVX2 && arch != IMB_ARCH_AVX512)) {
      free_mb_mgr(m);
      return nullptr;
    }
    return m;
  }();
  return table;
}

// AES-GCM through the multi-buffer library's single-call GCM: with VAES and AVX-512 it seals a
// full packet in about a third of the time GnuTLS takes, which is a tenth of a core at line rate.
class VectorAesPacketKey final : public PacketKeyBase {
 public:
  // The 128-bit or 256-bit variant is chosen once, so sealing and opening only follow a pointer.
  // The precompute call expands the key into key_data_, and both directions read that same
  // expansion. Only the two AES suites may come here; packet_key_from_raw sends ChaCha20-Poly1305
  // elsewhere.
  VectorAesPacketKey(const IMB_MGR& lib, CipherSuite suite, std::span<const std::uint8_t> key,
                     std::span<const std::uint8_t, 12> iv)
      : PacketKeyBase(suite, iv) {
    if (key.size() != key_len(suite)) fatal("AEAD key has the wrong length for its suite");
    const bool aes256 = suite == CipherSuite::Aes256Gcm;
    seal_ = aes256 ? lib.gcm256_enc : lib.gcm128_enc;
    open_ = aes256 ? lib.gcm256_dec : lib.gcm128_dec;
    (aes256 ? lib.gcm256_pre : lib.gcm128_pre)(key.data(), &key_data_);
  }
  ~VectorAesPacketKey() override { OPENSSL_cleanse(&key_data_, sizeof key_data_); }

  void encrypt(std::uint32_t path_id, std::uint64_t pn, std::span<std::uint8_t> buf,
               std::size_t header_len) const override {
    Job j = seal_job(path_id, pn, buf, header_len);
    // The per-message state lives on the stack and key_data_ is only read, so nothing carries over
    // from one packet to the next.
    gcm_context_data ctx;
    seal_(&key_data_, &ctx, j.body, j.body, j.len, j.nonce, buf.data(), header_len, j.body + j.len,
          kTag);
  }

  std::expected<std::size_t, CryptoError> decrypt_in_place(
      std::uint32_t path_id, std::uint64_t pn, std::span<const std::uint8_t> header,
      std::span<std::uint8_t> payload) const override {
    std::optional<Job> j = open_job(path_id, pn, payload);
    if (!j) return std::unexpected(CryptoError{});
    // The computed tag goes to a separate array because the received one still sits behind the
    // ciphertext and is needed for the comparison. The body has been decrypted in place by then,
    // so after a mismatch the payload holds unauthenticated bytes that the caller must not use.
    std::uint8_t tag[kTag];
    gcm_context_data ctx;
    open_(&key_data_, &ctx, j->body, j->body, j->len, j->nonce, header.data(), header.size(), tag,
          kTag);
    // The library only computes the tag: the comparison is ours, and must not leak where the
    // forgery first differs.
    if (CRYPTO_memcmp(tag, j->body + j->len, kTag) != 0) return std::unexpected(CryptoError{});
    return j->len;
  }

 private:
  aes_gcm_enc_dec_t seal_ = nullptr;
  aes_gcm_enc_dec_t open_ = nullptr;
  // The library's expanded key holds tables that its vector code loads with aligned instructions,
  // hence the alignment. It is as sensitive as the key itself and is wiped in the destructor.
  alignas(64) gcm_key_data key_data_;
};
#endif

// ChaCha20-Poly1305 stays on OpenSSL, whose vectorised ChaCha20 is faster than GnuTLS's here
// by more than the parameter handling costs.
class EvpPacketKey final : public PacketKeyBase {
 public:
  EvpPacketKey(CipherSuite suite, std::span<const std::uint8_t> key,
               std::span<const std::uint8_t, 12> iv)
      : PacketKeyBase(suite, iv),
        seal_(new_ctx(EVP_chacha20_poly1305(), key, true)),
        open_(new_ctx(EVP_chacha20_poly1305(), key, false)) {
    if (key.size() != key_len(suite)) fatal("AEAD key has the wrong length for its suite");
  }

  void encrypt(std::uint32_t path_id, std::uint64_t pn, std::span<std::uint8_t> buf,
               std::size_t header_len) const override {
    Job j = seal_job(path_id, pn, buf, header_len);
    EVP_CIPHER_CTX* c = seal_.get();
    int outl = 0;
    const int plen = static_cast<int>(j.len);
    std::uint8_t* p = j.body;
    // Null cipher and key arguments keep what new_ctx set and change only the nonce, which also
    // starts a new message. The order is fixed: nonce, then associated data (an update with no
    // output pointer), body, final, tag. The tag can be read only after the final call, which
    // itself adds no bytes for this cipher, so p + plen is free to take the tag.
    if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, j.nonce) != 1 ||
        EVP_EncryptUpdate(c, nullptr, &outl, buf.data(), static_cast<int>(header_len)) != 1 ||
        EVP_EncryptUpdate(c, p, &outl, p, plen) != 1 ||
        EVP_EncryptFinal_ex(c, p + plen, &outl) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTag, p + plen) != 1) {
      fatal("AEAD seal failed");
    }
  }

  std::expected<std::size_t, CryptoError> decrypt_in_place(
      std::uint32_t path_id, std::uint64_t pn, std::span<const std::uint8_t> header,
      std::span<std::uint8_t> payload) const override {
    std::optional<Job> j = open_job(path_id, pn, payload);
    if (!j) return std::unexpected(CryptoError{});
    EVP_CIPHER_CTX* c = open_.get();
    int outl = 0;
    const int clen = static_cast<int>(j->len);
    std::uint8_t* p = j->body;
    // The received tag must be set before the final call, since that is the step that compares it
    // and fails on a mismatch. The plaintext has been written over the ciphertext by then, so only
    // a success return makes the bytes usable.
    if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, j->nonce) != 1 ||
        EVP_DecryptUpdate(c, nullptr, &outl, header.data(), static_cast<int>(header.size())) != 1 ||
        EVP_DecryptUpdate(c, p, &outl, p, clen) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTag, p + clen) != 1 ||
        EVP_DecryptFinal_ex(c, p + clen, &outl) != 1) {
      return std::unexpected(CryptoError{});
    }
    return static_cast<std::size_t>(clen);
  }

 private:
  // One context for each direction, so that switching between sealing and opening never needs the
  // key to be set again. The packet methods are const but change these contexts through the
  // pointers, which is why two threads can't share a key.
  Ctx seal_;
  Ctx open_;
};

// A key made ahead of its use: the raw key and IV until the first packet, then the keyed form.
// A connection keeps one for its next sending generation, which may never come.
class DeferredPacketKey final : public PacketKey {
 public:
  // Only checks and copies the material. The length fits key_len_ because it is 16 or 32 once the
  // check has passed, and key_ has room for the longer of the two.
  DeferredPacketKey(CipherSuite suite, std::span<const std::uint8_t> key,
                    std::span<const std::uint8_t, 12> iv)
      : suite_(suite), key_len_(static_cast<std::uint8_t>(key.size())) {
    if (key.size() != key_len(suite)) fatal("AEAD key has the wrong length for its suite");
    std::memcpy(key_.data(), key.data(), key.size());
    std::memcpy(iv_.data(), iv.data(), iv.size());
  }
  ~DeferredPacketKey() override { forget_material(); }
  DeferredPacketKey(const DeferredPacketKey&) = delete;
  DeferredPacketKey& operator=(const DeferredPacketKey&) = delete;

  void encrypt(std::uint32_t path_id, std::uint64_t pn, std::span<std::uint8_t> buf,
               std::size_t header_len) const override {
    keyed_key().encrypt(path_id, pn, buf, header_len);
  }
  std::expected<std::size_t, CryptoError> decrypt_in_place(
      std::uint32_t path_id, std::uint64_t pn, std::span<const std::uint8_t> header,
      std::span<std::uint8_t> payload) const override {
    return keyed_key().decrypt_in_place(path_id, pn, header, payload);
  }
  // Answered from the suite and the constant, not from the inner key, so asking for the tag length
  // or a limit doesn't trigger the keying.
  std::size_t tag_len() const override { return kAeadTag; }
  std::uint64_t confidentiality_limit() const override { return confidentiality_limit_of(suite_); }
  std::uint64_t integrity_limit() const override { return integrity_limit_of(suite_); }

  // Gives away the inner key, keying it first if no packet has done so. The raw material is wiped
  // by then, so this object can't make another key and must be dropped afterwards; keyed() does
  // that by owning it until it returns.
  std::unique_ptr<PacketKey> take_keyed() {
    (void)keyed_key();
    return std::move(keyed_);
  }

 private:
  // Keys on first use (the contract allows one thread at a time per key, so no lock).
  const PacketKey& keyed_key() const {
    // The material is wiped only after the new key has been built from it. From then on keyed_ is
    // the only form of the key, and later calls just follow the pointer.
    if (!keyed_) {
      keyed_ = packet_key_from_raw(suite_, {key_.data(), key_len_}, iv_);
      forget_material();
    }
    return *keyed_;
  }
  void forget_material() const {
    OPENSSL_cleanse(key_.data(), key_.size());
    OPENSSL_cleanse(iv_.data(), iv_.size());
  }

  CipherSuite suite_;
  std::uint8_t key_len_;
  // Mutable because the first packet arrives through a const method and has to replace the
  // material with the keyed form.
  mutable std::array<std::uint8_t, 32> key_{};
  mutable std::array<std::uint8_t, 12> iv_{};
  mutable std::unique_ptr<PacketKey> keyed_;
};

// The ChaCha20 block function (RFC 8439 section 2.3), enough of it for a header-protection mask:
// one block for a 32-bit counter and a 96-bit nonce. OpenSSL would need its context re-keyed with
// the sample as IV for every packet, which costs more than the block itself.
class ChaCha20Block {
 public:
  explicit ChaCha20Block(std::span<const std::uint8_t> key) {
    // Reads eight little-endian words, so the key must hold 32 bytes. This class doesn't check the
    // length; HpKey does before constructing it.
    for (int i = 0; i < 8; ++i) key_[i] = load_le(key.data() + 4 * i);
  }
  ~ChaCha20Block() { OPENSSL_cleanse(key_, sizeof key_); }
  ChaCha20Block(const ChaCha20Block&) = delete;
  ChaCha20Block& operator=(const ChaCha20Block&) = delete;

  // The first 8 keystream bytes of the block whose counter and nonce are the 16 bytes given
  // (counter little-endian first, as RFC 9001 section 5.4.4 lays out the sample).
  void first_bytes(const std::uint8_t* counter_and_nonce, std::uint8_t out[8]) const {
    // The state is 16 words: 0 to 3 constants, 4 to 11 the key, 12 the block counter and 13 to 15
    // the nonce. The last four come straight from the 16-byte sample.
    std::uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 8; ++i) x[4 + i] = key_[i];
    for (int i = 0; i < 4; ++i) x[12 + i] = load_le(counter_and_nonce + 4 * i);
    std::uint32_t w[16];
    // The rounds work on a copy because the starting state is added back at the end; without that
    // addition the rounds could be run backwards from the output.
    std::memcpy(w, x, sizeof w);
    // Each pass is two rounds, four quarter rounds down the columns and four along the diagonals,
    // so ten passes make the cipher's 20 rounds.
    for (int round = 0; round < 10; ++round) {
      quarter(w[0], w[4], w[8], w[12]);
      quarter(w[1], w[5], w[9], w[13]);
      quarter(w[2], w[6], w[10], w[14]);
      quarter(w[3], w[7], w[11], w[15]);
      quarter(w[0], w[5], w[10], w[15]);
      quarter(w[1], w[6], w[11], w[12]);
      quarter(w[2], w[7], w[8], w[13]);
      quarter(w[3], w[4], w[9], w[14]);
    }
    // Only words 0 and 1 are finished, since a header mask uses 5 bytes at most: one for the first
    // byte and up to four for the packet number.
    store_le(w[0] + x[0], out);
    store_le(w[1] + x[1], out + 4);
    // Both arrays are wiped: x contains the key words as they are, and w could be worked back to
    // them.
    OPENSSL_cleanse(w, sizeof w);
    OPENSSL_cleanse(x, sizeof x);
  }

 private:
  static std::uint32_t load_le(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
  }
  static void store_le(std::uint32_t v, std::uint8_t* p) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  // n must lie between 1 and 31, as a shift of a 32-bit value by 32 is undefined. The callers pass
  // 16, 12, 8 and 7.
  static std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
  static void quarter(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
    a += b;
    d = rotl(d ^ a, 16);
    c += d;
    b = rotl(b ^ c, 12);
    a += b;
    d = rotl(d ^ a, 8);
    c += d;
    b = rotl(b ^ c, 7);
  }

  std::uint32_t key_[8];
};

// A header key that makes the 16-byte mask from the sample (`Derived::make_mask`) and applies it.
template <typename Derived>
class MaskHeaderKey : public HeaderKey {
 public:
  void decrypt(std::size_t pn_offset, std::span<std::uint8_t> packet) const final {
    apply(pn_offset, packet, false);
  }
  void encrypt(std::size_t pn_offset, std::span<std::uint8_t> packet) const final {
    apply(pn_offset, packet, true);
  }
  std::size_t sample_size() const final { return 16; }

 private:
  // The sample is taken as if the packet number had its full 4 bytes, because the receiver doesn't
  // know the real length until the first byte is unmasked. With pn_offset 18 the sample is bytes
  // 22 to 37, so the packet needs at least 38 bytes. When protecting, the body must be sealed
  // already, as the sample is ciphertext.
  void apply(std::size_t pn_offset, std::span<std::uint8_t> packet, bool protect) const {
    // The sample: the 16 bytes after the longest packet number.
    if (packet.size() < pn_offset + 4 + 16)
      fatal("packet too short for the header-protection sample");
    std::uint8_t mask[16] = {};
    static_cast<const Derived*>(this)->make_mask(packet.data() + pn_offset + 4, mask);
    std::uint8_t& first = packet[0];
    // A long header (top bit set) has its low 4 bits masked, a short header its low 5. The top bit
    // is never masked, so both directions choose the same bits. With first byte 0x43 and mask[0]
    // 0xff, protecting reads length 4 and then writes 0x5c; unprotecting turns 0x5c back into 0x43
    // and then reads length 4.
    const std::uint8_t bits = (first & 0x80) ? 0x0f : 0x1f;
    // The packet-number length is read from the unprotected first byte.
    std::size_t pn_len;
    if (protect) {
      pn_len = (first & 0x03) + 1;
      first ^= mask[0] & bits;
    } else {
      first ^= mask[0] & bits;
      pn_len = (first & 0x03) + 1;
    }
    // Touches 1 to 4 bytes and mask bytes 1 to 4 at most. When the number is shorter than 4 bytes,
    // the bytes after it are ciphertext and must stay as they are.
    for (std::size_t i = 0; i < pn_len; ++i) packet[pn_offset + i] ^= mask[1 + i];
  }
};

class HpKey final : public MaskHeaderKey<HpKey> {
 public:
  // Exactly one of chacha_ and ctx_ is set, and make_mask decides by chacha_. For AES the mask is
  // one block of the sample encrypted in ECB mode; padding is turned off since only whole blocks
  // are ever passed.
  HpKey(CipherSuite suite, std::span<const std::uint8_t> key) {
    if (suite == CipherSuite::ChaCha20Poly1305) {
      if (key.size() != 32) fatal("ChaCha20 header-protection key must be 32 bytes");
      chacha_.emplace(key);
    } else {
      ctx_ = new_ctx(suite == CipherSuite::Aes128Gcm ? EVP_aes_128_ecb() : EVP_aes_256_ecb(), key,
                     true);
      EVP_CIPHER_CTX_set_padding(ctx_.get(), 0);
    }
  }

  void make_mask(const std::uint8_t* sample, std::uint8_t (&mask)[16]) const {
    int outl = 0;
    if (chacha_) {
      // Fills the first 8 bytes of the mask; the rest keep the zeros from apply, which reads no
      // further than byte 4.
      chacha_->first_bytes(sample, mask);
    } else if (EVP_EncryptUpdate(ctx_.get(), mask, &outl, sample, 16) != 1) {
      fatal("header-protection mask failed");
    }
  }

 private:
  std::optional<ChaCha20Block> chacha_;
  Ctx ctx_;
};

#if QUOREL_HAVE_IPSEC_MB
// AES-128 header protection through the multi-buffer library: one block per packet, where the
// cipher interface of OpenSSL cost several times the block itself on both sides of a transfer.
// CFB over a zero block gives the block cipher of the sample, which is the mask.
class VectorAesHeaderKey final : public MaskHeaderKey<VectorAesHeaderKey> {
 public:
  VectorAesHeaderKey(const IMB_MGR& lib, std::span<const std::uint8_t> key)
      : one_block_(lib.aes128_cfb_one) {
    if (key.size() != 16) fatal("AES-128 header-protection key must be 16 bytes");
    // The expansion call writes the decryption schedule as well. It is never used, as header
    // protection encrypts the sample in both directions, but it is key material and is wiped at
    // once.
    alignas(16) std::uint8_t decrypt_keys[sizeof enc_keys_];
    lib.keyexp_128(key.data(), enc_keys_, decrypt_keys);
    OPENSSL_cleanse(decrypt_keys, sizeof decrypt_keys);
  }
  ~VectorAesHeaderKey() override { OPENSSL_cleanse(enc_keys_, sizeof enc_keys_); }

  void make_mask(const std::uint8_t* sample, std::uint8_t (&mask)[16]) const {
    static constexpr std::uint8_t kZero[16] = {};
    // CFB encrypts the IV block and XORs the result with the input. With the sample as IV and
    // zeros as input, the output is the encrypted sample itself.
    one_block_(mask, kZero, sample, enc_keys_, sizeof mask);
  }

 private:
  aes_cfb_t one_block_;
  alignas(16) std::uint8_t enc_keys_[16 * 11];  // the 11 round keys of AES-128
};
#endif

// GnuTLS keeps its HMAC state on the stack where OpenSSL's allocates a context for every call:
// a mesh coming up derives thousands of keys and reset tokens, among the connections' long-lived
// state.
void hkdf_extract(gnutls_mac_algorithm_t mac, std::span<const std::uint8_t> salt,
                  std::span<const std::uint8_t> ikm, std::uint8_t* out) {
  const gnutls_datum_t key = datum(ikm), salt_datum = datum(salt);
  if (gnutls_hkdf_extract(mac, &key, &salt_datum, out) != 0) fatal("HKDF-Extract failed");
}

// Expands without the TLS label structure: info goes in as given and out.size() bytes are
// produced. Token keys use this directly, while the QUIC key schedule goes through
// hkdf_expand_label.
void hkdf_expand(gnutls_mac_algorithm_t mac, std::span<const std::uint8_t> prk,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  const gnutls_datum_t key = datum(prk), info_datum = datum(info);
  if (gnutls_hkdf_expand(mac, &key, &info_datum, out.data(), out.size()) != 0)
    fatal("HKDF-Expand failed");
}

// The salts, Retry keys and nonces below are public protocol constants, the same for every
// endpoint. Both ends must use the set that belongs to the version, or Initial packets won't open
// and Retry tags won't match.
constexpr std::uint8_t kSaltV1[20] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                      0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::uint8_t kSaltDraft[20] = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2,
                                         0x4c, 0x9e, 0x97, 0x86, 0xf1, 0x9c, 0x61,
                                         0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};
constexpr std::uint8_t kRetryKeyV1[16] = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                          0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
constexpr std::uint8_t kRetryNonceV1[12] = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63,
                                            0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};
constexpr std::uint8_t kRetryKeyDraft[16] = {0xcc, 0xce, 0x18, 0x7e, 0xd0, 0x9a, 0x09, 0xd0,
                                             0x57, 0x28, 0x15, 0x5a, 0x6c, 0xb9, 0x6b, 0xe1};
constexpr std::uint8_t kRetryNonceDraft[12] = {0xe5, 0x49, 0x30, 0xf9, 0x7f, 0x21,
                                               0x36, 0xf0, 0x53, 0x0a, 0x8c, 0x1c};

// AES-128-GCM over an empty plaintext with `aad`; writes the tag.
void retry_gcm(KeySchedule schedule, std::span<const std::uint8_t> aad, std::uint8_t* tag_out) {
  const bool v1 = schedule == KeySchedule::V1;
  Ctx c(EVP_CIPHER_CTX_new());
  int outl = 0;
  // The final call is given a place to write although GCM produces no bytes there; with an empty
  // plaintext the tag is the only output.
  std::uint8_t dummy[16];
  if (!c ||
      EVP_EncryptInit_ex(c.get(), EVP_aes_128_gcm(), nullptr, v1 ? kRetryKeyV1 : kRetryKeyDraft,
                         v1 ? kRetryNonceV1 : kRetryNonceDraft) != 1 ||
      EVP_EncryptUpdate(c.get(), nullptr, &outl, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), dummy, &outl) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_GET_TAG, 16, tag_out) != 1) {
    fatal("Retry integrity tag failed");
  }
}

}  // namespace

std::size_t hash_len(CipherSuite s) {
  return s == CipherSuite::Aes256Gcm ? 48 : 32;
}

std::optional<KeySchedule> key_schedule_for(std::uint32_t version) {
  // Versions of the form 0xff0000nn are IETF drafts with nn as the draft number. Drafts 33 and 34
  // (0x21, 0x22) already use the constants of version 1, while 29 to 32 (0x1d to 0x20) share the
  // older set. Any other version gives no schedule, so callers have to handle the empty result.
  if (version == 0x00000001 || version == 0xff000021 || version == 0xff000022)
    return KeySchedule::V1;
  if (version >= 0xff00001d && version <= 0xff000020) return KeySchedule::Draft;
  return std::nullopt;
}

bool hkdf_expand_label(CipherSuite suite, std::span<const std::uint8_t> secret,
                       std::span<const std::uint8_t> label, std::span<const std::uint8_t> context,
                       std::span<std::uint8_t> out) {
  static constexpr std::string_view kPrefix = "tls13 ";
  // The label and context lengths are each stored in one byte and the output length in two. The
  // label's byte also counts the 6-byte prefix, so the label itself may have 249 bytes at most.
  // These bounds are also what keeps the writes below inside info.
  if (kPrefix.size() + label.size() > 255 || context.size() > 255 || out.size() > 0xffff)
    return false;
  std::uint8_t info[2 + 1 + 255 + 1 + 255];
  std::size_t n = 0;
  // The encoding is the output length with its high byte first, the length-prefixed label, then
  // the length-prefixed context. A 16-byte "quic key" gives 00 10, 0e, the 14 characters "tls13
  // quic key" and 00, so n ends at 18. Because the output length is part of the input, asking for
  // fewer bytes gives different bytes and not a prefix.
  info[n++] = static_cast<std::uint8_t>(out.size() >> 8);
  info[n++] = static_cast<std::uint8_t>(out.size());
  info[n++] = static_cast<std::uint8_t>(kPrefix.size() + label.size());
  std::memcpy(info + n, kPrefix.data(), kPrefix.size());
  n += kPrefix.size();
  // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
  if (!label.empty()) std::memcpy(info + n, label.data(), label.size());
  n += label.size();
  info[n++] = static_cast<std::uint8_t>(context.size());
  if (!context.empty()) std::memcpy(info + n, context.data(), context.size());
  n += context.size();
  const gnutls_datum_t key = datum(secret), info_datum = datum({info, n});
  return gnutls_hkdf_expand(mac_of(suite), &key, &info_datum, out.data(), out.size()) == 0;
}

void hkdf_expand_label(CipherSuite suite, std::span<const std::uint8_t> secret,
                       std::string_view label, std::span<std::uint8_t> out) {
  // Five arguments select the overload with a context, here an empty one. The labels used in this
  // code are short literals, so a failure is treated as a programming or library error and not
  // handed to the caller.
  if (!hkdf_expand_label(suite, secret,
                         {reinterpret_cast<const std::uint8_t*>(label.data()), label.size()}, {},
                         out))
    fatal("HKDF-Expand-Label failed");
}

std::unique_ptr<PacketKey> packet_key_from_raw(CipherSuite suite, std::span<const std::uint8_t> key,
                                               std::span<const std::uint8_t, 12> iv) {
#if QUOREL_HAVE_IPSEC_MB
  // The vector class knows only the two GCM variants, so ChaCha20-Poly1305 has to be kept out of
  // it. Whichever class is chosen, the output is the same for the same key and IV, so the two ends
  // may differ in their choice.
  if (const IMB_MGR* lib = vector_aes(); lib && suite != CipherSuite::ChaCha20Poly1305)
    return std::make_unique<VectorAesPacketKey>(*lib, suite, key, iv);
#endif
  return portable_packet_key_from_raw(suite, key, iv);
}

std::unique_ptr<PacketKey> portable_packet_key_from_raw(CipherSuite suite,
                                                        std::span<const std::uint8_t> key,
                                                        std::span<const std::uint8_t, 12> iv) {
  if (suite == CipherSuite::ChaCha20Poly1305) return std::make_unique<EvpPacketKey>(suite, key, iv);
  return std::make_unique<GnutlsPacketKey>(suite, key, iv);
}

std::unique_ptr<HeaderKey> header_key_from_raw(CipherSuite suite,
                                               std::span<const std::uint8_t> key) {
#if QUOREL_HAVE_IPSEC_MB
  // Only AES-128 has a vector version; header keys for AES-256-GCM and ChaCha20-Poly1305 go on to
  // HpKey.
  if (const IMB_MGR* lib = vector_aes(); lib && suite == CipherSuite::Aes128Gcm)
    return std::make_unique<VectorAesHeaderKey>(*lib, key);
#endif
  return portable_header_key_from_raw(suite, key);
}

std::unique_ptr<HeaderKey> portable_header_key_from_raw(CipherSuite suite,
                                                        std::span<const std::uint8_t> key) {
  return std::make_unique<HpKey>(suite, key);
}

namespace {
// `make` of the packet key and IV that `secret` expands to; both are wiped once it has them.
template <class Make>
std::unique_ptr<PacketKey> from_key_material(CipherSuite suite,
                                             std::span<const std::uint8_t> secret, Make make) {
  // Sized for the longest key; only the first kl bytes are filled and passed on, 16 for
  // AES-128-GCM. make receives spans into these locals, so it must copy or expand what it needs
  // before it returns.
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 12> iv{};
  const auto kl = key_len(suite);
  hkdf_expand_label(suite, secret, "quic key", {key.data(), kl});
  hkdf_expand_label(suite, secret, "quic iv", iv);
  auto k =
      make(std::span<const std::uint8_t>{key.data(), kl}, std::span<const std::uint8_t, 12>{iv});
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(iv.data(), iv.size());
  return k;
}
}  // namespace

std::unique_ptr<PacketKey> packet_key_from_secret(CipherSuite suite,
                                                  std::span<const std::uint8_t> secret) {
  return from_key_material(suite, secret,
                           [&](auto key, auto iv) { return packet_key_from_raw(suite, key, iv); });
}

std::unique_ptr<PacketKey> deferred_packet_key_from_secret(CipherSuite suite,
                                                           std::span<const std::uint8_t> secret) {
  return from_key_material(suite, secret, [&](auto key, auto iv) -> std::unique_ptr<PacketKey> {
    return std::make_unique<DeferredPacketKey>(suite, key, iv);
  });
}

std::unique_ptr<PacketKey> keyed(std::unique_ptr<PacketKey> key) {
  // A null key makes the cast yield null and falls through to be returned as it is. For a deferred
  // key the inner key is moved out first, and the emptied wrapper is destroyed when the parameter
  // goes away.
  if (auto* d = dynamic_cast<DeferredPacketKey*>(key.get())) return d->take_keyed();
  return key;
}

std::unique_ptr<HeaderKey> header_key_from_secret(CipherSuite suite,
                                                  std::span<const std::uint8_t> secret) {
  // There is no IV to derive here, as the packet's own sample takes that role. The header key
  // stays the same across key updates: next_packet_keys makes packet keys only.
  std::array<std::uint8_t, 32> key{};
  const auto kl = key_len(suite);
  hkdf_expand_label(suite, secret, "quic hp", {key.data(), kl});
  auto k = header_key_from_raw(suite, {key.data(), kl});
  OPENSSL_cleanse(key.data(), key.size());
  return k;
}

KeyPair<std::unique_ptr<PacketKey>> Secrets::next_packet_keys() {
  // The keys have to be derived before the loop, which replaces the secrets they come from.
  // Calling this once gives the keys of the secrets held now, and calling it again gives those of
  // the following generation.
  KeyPair<std::unique_ptr<PacketKey>> keys{deferred_packet_key_from_secret(suite, local),
                                           packet_key_from_secret(suite, remote)};
  for (auto* s : {&local, &remote}) {
    // The next secret is as long as the current one, so a secret of hash length keeps that length
    // through all updates. It needs its own buffer because the old secret is the input of the
    // expansion; the old bytes are wiped before the move releases them.
    std::vector<std::uint8_t> next(s->size());
    hkdf_expand_label(suite, *s, "quic ku", next);
    OPENSSL_cleanse(s->data(), s->size());
    *s = std::move(next);
  }
  return keys;
}

Secrets::~Secrets() {
  // The emptiness checks matter after a move: a moved-from vector has nothing left to wipe and may
  // have a null pointer.
  if (!local.empty()) OPENSSL_cleanse(local.data(), local.size());
  if (!remote.empty()) OPENSSL_cleanse(remote.data(), remote.size());
}

std::pair<std::array<std::uint8_t, 32>, std::array<std::uint8_t, 32>> initial_secrets(
    KeySchedule schedule, const ConnectionId& dst_cid) {
  // The connection ID is the input and the version's salt the HKDF salt, so anyone who sees the ID
  // can compute these secrets. Both ends must pass the same ID, the one from the client's Initial,
  // not their own. The hash is SHA-256 whatever suite is negotiated later.
  std::uint8_t initial[32];
  hkdf_extract(GNUTLS_MAC_SHA256, schedule == KeySchedule::V1 ? kSaltV1 : kSaltDraft,
               dst_cid.span(), initial);
  std::pair<std::array<std::uint8_t, 32>, std::array<std::uint8_t, 32>> out;
  hkdf_expand_label(CipherSuite::Aes128Gcm, initial, "client in", out.first);
  hkdf_expand_label(CipherSuite::Aes128Gcm, initial, "server in", out.second);
  OPENSSL_cleanse(initial, sizeof initial);
  return out;
}

Keys initial_keys(KeySchedule schedule, const ConnectionId& dst_cid, Side side) {
  auto [client, server] = initial_secrets(schedule, dst_cid);
  // The local secret protects what this side sends and the remote one opens what it receives. For
  // a server, local is the "server in" secret and remote the "client in" one, so the keys of the
  // two sides mirror each other.
  const auto& local = side == Side::Client ? client : server;
  const auto& remote = side == Side::Client ? server : client;
  constexpr auto s = CipherSuite::Aes128Gcm;
  Keys k{{header_key_from_secret(s, local), header_key_from_secret(s, remote)},
         {packet_key_from_secret(s, local), packet_key_from_secret(s, remote)}};
  // The references above point at these same arrays, so they can be wiped only after all four keys
  // have been built.
  OPENSSL_cleanse(client.data(), client.size());
  OPENSSL_cleanse(server.data(), server.size());
  return k;
}

std::array<std::uint8_t, 16> retry_tag(KeySchedule schedule, const ConnectionId& orig_dst_cid,
                                       std::span<const std::uint8_t> packet_without_tag) {
  std::vector<std::uint8_t> pseudo;
  pseudo.reserve(1 + orig_dst_cid.size() + packet_without_tag.size());
  // The original connection ID goes in front with its one-byte length, although it isn't part of
  // the Retry packet itself. That ties the tag to the client's first Initial. An 8-byte ID and a
  // 40-byte packet give a pseudo-packet of 49 bytes.
  pseudo.push_back(static_cast<std::uint8_t>(orig_dst_cid.size()));
  pseudo.insert(pseudo.end(), orig_dst_cid.span().begin(), orig_dst_cid.span().end());
  pseudo.insert(pseudo.end(), packet_without_tag.begin(), packet_without_tag.end());
  std::array<std::uint8_t, 16> tag;
  retry_gcm(schedule, pseudo, tag.data());
  return tag;
}

bool is_valid_retry(KeySchedule schedule, const ConnectionId& orig_dst_cid,
                    std::span<const std::uint8_t> header, std::span<const std::uint8_t> rest) {
  // The tag must lie wholly inside rest. This also keeps the subtraction for aad_len from eating
  // into the header or the connection ID.
  if (rest.size() < 16) return false;
  std::vector<std::uint8_t> pseudo;
  pseudo.reserve(1 + orig_dst_cid.size() + header.size() + rest.size());
  pseudo.push_back(static_cast<std::uint8_t>(orig_dst_cid.size()));
  pseudo.insert(pseudo.end(), orig_dst_cid.span().begin(), orig_dst_cid.span().end());
  pseudo.insert(pseudo.end(), header.begin(), header.end());
  pseudo.insert(pseudo.end(), rest.begin(), rest.end());
  // Everything but the last 16 bytes is authenticated, and those 16 are the received tag. With an
  // 8-byte ID, a 20-byte header and a 50-byte rest, pseudo has 79 bytes: the first 63 are covered
  // and bytes 63 to 78 are compared.
  const std::size_t aad_len = pseudo.size() - 16;
  std::uint8_t tag[16];
  retry_gcm(schedule, {pseudo.data(), aad_len}, tag);
  return CRYPTO_memcmp(tag, pseudo.data() + aad_len, 16) == 0;
}

}  // namespace quorel_proto::crypto

namespace quorel_proto {

void HmacKey::sign(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) const {
  // gnutls_hmac_fast isn't told the size of the output and writes all 32 bytes, so a shorter span
  // would be overrun.
  if (out.size() != signature_len()) fatal("HMAC output must be signature_len bytes");
  if (gnutls_hmac_fast(GNUTLS_MAC_SHA256, key_.data(), key_.size(), data.data(), data.size(),
                       out.data()) != 0) {
    fatal("HMAC-SHA256 failed");
  }
}

std::expected<void, crypto::CryptoError> HmacKey::verify(
    std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature) const {
  std::uint8_t mac[32];
  sign(data, mac);
  // The length test comes first so that the comparison never reads past a short signature;
  // truncated signatures are refused, not compared in part. The comparison takes the same time
  // wherever the bytes differ.
  if (signature.size() != 32 || CRYPTO_memcmp(mac, signature.data(), 32) != 0) {
    return std::unexpected(crypto::CryptoError{});
  }
  return {};
}

std::array<std::uint8_t, 32> HandshakeTokenKey::token_key(
    std::span<const std::uint8_t> random) const {
  std::array<std::uint8_t, 32> key;
  // prk_ is used as the pseudorandom key directly, with no extract step, so it has to be uniformly
  // random already. The same random bytes give the same key, which is how open arrives at the key
  // that seal used.
  crypto::hkdf_expand(GNUTLS_MAC_SHA256, prk_, random, key);
  return key;
}

std::expected<void, crypto::CryptoError> HandshakeTokenKey::seal(
    std::span<const std::uint8_t> random, std::vector<std::uint8_t>& data) const {
  auto key = token_key(random);
  // A constant nonce is acceptable only because each token has a key of its own. The random bytes
  // must therefore not repeat under one master key, or two tokens would share both key and nonce.
  static constexpr std::uint8_t kNonce[12] = {};
  crypto::Ctx c(EVP_CIPHER_CTX_new());
  int outl = 0;
  const std::size_t n = data.size();
  // The buffer grows before any pointer into it is taken, as growing may move it. n keeps the
  // plaintext length: 40 bytes become 56, with the tag at offset 40.
  data.resize(n + 16);
  bool ok = c && EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), kNonce) == 1 &&
            EVP_EncryptUpdate(c.get(), data.data(), &outl, data.data(), static_cast<int>(n)) == 1 &&
            EVP_EncryptFinal_ex(c.get(), data.data() + n, &outl) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_GET_TAG, 16, data.data() + n) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) {
    // Brings back the old length but not the old content, as the bytes may have been encrypted in
    // place before the failure.
    data.resize(n);
    return std::unexpected(crypto::CryptoError{});
  }
  return {};
}

std::expected<std::span<std::uint8_t>, crypto::CryptoError> HandshakeTokenKey::open(
    std::span<const std::uint8_t> random, std::span<std::uint8_t> data) const {
  // A token shorter than its tag is refused before a key is derived. Without this test n would
  // wrap around.
  if (data.size() < 16) return std::unexpected(crypto::CryptoError{});
  auto key = token_key(random);
  static constexpr std::uint8_t kNonce[12] = {};
  crypto::Ctx c(EVP_CIPHER_CTX_new());
  int outl = 0;
  const std::size_t n = data.size() - 16;
  // The steps stop at the first failure, and the tag is set before the final call, which checks
  // it. The bytes in data have been overwritten by then, so after a failure the caller can neither
  // use them nor try again with the same buffer.
  bool ok = c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), kNonce) == 1 &&
            EVP_DecryptUpdate(c.get(), data.data(), &outl, data.data(), static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_SET_TAG, 16, data.data() + n) == 1 &&
            EVP_DecryptFinal_ex(c.get(), data.data() + n, &outl) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) return std::unexpected(crypto::CryptoError{});
  // The result points into the caller's buffer and lives only as long as it does. The 16 tag bytes
  // remain behind it, untouched.
  return data.first(n);
}

}  // namespace quorel_proto
