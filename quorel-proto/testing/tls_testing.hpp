// TLS material for tests and benchmarks: fresh key pairs made in memory, and the raw-key
// settings two sides use to accept exactly each other.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quorel-proto/crypto/session.hpp"

namespace quorel_proto::testing {

// PEM text of a key: its PKCS#8 private key, or its SubjectPublicKeyInfo.
inline std::string key_pem(EVP_PKEY* k, bool priv) {
  BIO* b = BIO_new(BIO_s_mem());
  if (priv) {
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PUBKEY(b, k);
  }
  char* p = nullptr;
  const long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

struct KeyPair {
  std::string public_pem, private_pem;
  std::vector<std::uint8_t> spki_der;  // what the peer's verify_peer_key is handed

  crypto::TlsIdentity raw_identity() const {
    return crypto::TlsIdentity{crypto::TlsIdentity::Kind::RawPublicKey, public_pem, private_pem};
  }
};

// Takes the key and frees it.
inline KeyPair key_pair_of(EVP_PKEY* k) {
  KeyPair out{key_pem(k, false), key_pem(k, true), {}};
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(k, &der);
  out.spki_der.assign(der, der + len);
  OPENSSL_free(der);
  EVP_PKEY_free(k);
  return out;
}

inline KeyPair make_ed25519_key() {
  return key_pair_of(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
}

inline KeyPair make_p256_key() {
  return key_pair_of(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

// Raw keys both ways, client authentication required, and only `peer`'s key accepted.
inline crypto::TlsSettings raw_key_settings(const KeyPair& self, const KeyPair& peer,
                                            std::vector<std::string> alpn = {"tavrine"}) {
  crypto::TlsSettings s;
  s.alpn = std::move(alpn);
  s.identity = self.raw_identity();
  auto expected = peer.spki_der;
  s.verify_peer_key = [expected](std::span<const std::uint8_t> der) {
    return std::equal(der.begin(), der.end(), expected.begin(), expected.end());
  };
  s.verify_x509_with_system_trust = false;
  s.require_client_auth = true;
  return s;
}

}  // namespace quorel_proto::testing
