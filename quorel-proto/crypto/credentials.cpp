#include "quorel-proto/crypto/credentials.hpp"

#include <gnutls/crypto.h>

#include <array>
#include <atomic>
#include <map>
#include <mutex>

#include "base/fatal.hpp"

namespace quorel_proto::crypto {

namespace {

std::atomic<std::uint64_t> g_system_trust_loads{0};

using Digest = std::array<unsigned char, 32>;

// The cache keeps a digest of the request, not the private key itself.
Digest request_digest(const std::optional<TlsIdentity>& identity, bool system_trust,
                      const std::string& extra_ca_pem) {
  gnutls_hash_hd_t h;
  if (gnutls_hash_init(&h, GNUTLS_DIG_SHA256) < 0) base::fatal("SHA-256 unavailable");
  auto field = [&](const void* data, std::size_t size) {
    const std::uint64_t n = size;
    gnutls_hash(h, &n, sizeof n);
    gnutls_hash(h, data, size);
  };
  const unsigned char flags[2] = {
      static_cast<unsigned char>(identity ? 1 + static_cast<int>(identity->kind) : 0),
      static_cast<unsigned char>(system_trust)};
  field(flags, sizeof flags);
  if (identity) {
    field(identity->public_pem.data(), identity->public_pem.size());
    field(identity->private_pem.data(), identity->private_pem.size());
  }
  field(extra_ca_pem.data(), extra_ca_pem.size());
  Digest d;
  gnutls_hash_deinit(h, d.data());
  return d;
}

gnutls_datum_t datum(const std::string& s) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
          static_cast<unsigned>(s.size())};
}

}  // namespace

Credentials::~Credentials() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

struct CredentialsCache {
  std::mutex mu;
  std::map<Digest, std::weak_ptr<const Credentials>> entries;  // guarded by mu

  static CredentialsCache& instance() {
    static auto* cache = new CredentialsCache();  // outlives every configuration
    return *cache;
  }

  static std::expected<std::shared_ptr<const Credentials>, CredentialsError> load(
      const std::optional<TlsIdentity>& identity, bool system_trust,
      const std::string& extra_ca_pem) {
    auto c = std::make_shared<Credentials>();
    if (gnutls_certificate_allocate_credentials(&c->cred_) < 0)
      base::fatal("TLS credentials allocation failed");
    if (identity) {
      gnutls_datum_t pub = datum(identity->public_pem), key = datum(identity->private_pem);
      int rc = identity->kind == TlsIdentity::Kind::RawPublicKey
                   ? gnutls_certificate_set_rawpk_key_mem(c->cred_, &pub, &key, GNUTLS_X509_FMT_PEM,
                                                          nullptr, 0, nullptr, 0, 0)
                   : gnutls_certificate_set_x509_key_mem(c->cred_, &pub, &key, GNUTLS_X509_FMT_PEM);
      if (rc < 0) return std::unexpected(CredentialsError{rc});
    }
    // A host without a readable system store still verifies against the extra anchors.
    if (system_trust) {
      gnutls_certificate_set_x509_system_trust(c->cred_);
      g_system_trust_loads.fetch_add(1, std::memory_order_relaxed);
    }
    if (!extra_ca_pem.empty()) {
      gnutls_datum_t ca = datum(extra_ca_pem);
      c->extra_ca_result_ =
          gnutls_certificate_set_x509_trust_mem(c->cred_, &ca, GNUTLS_X509_FMT_PEM);
    }
    return c;
  }
};

std::expected<std::shared_ptr<const Credentials>, CredentialsError> shared_credentials(
    const std::optional<TlsIdentity>& identity, bool system_trust,
    const std::string& extra_ca_pem) {
  auto& cache = CredentialsCache::instance();
  const Digest key = request_digest(identity, system_trust, extra_ca_pem);
  // Loading under the lock: two first requests at once would otherwise both load the store.
  std::lock_guard lock(cache.mu);
  if (auto it = cache.entries.find(key); it != cache.entries.end()) {
    if (auto alive = it->second.lock()) return alive;
  }
  auto loaded = CredentialsCache::load(identity, system_trust, extra_ca_pem);
  if (!loaded) return loaded;
  std::erase_if(cache.entries, [](const auto& e) { return e.second.expired(); });
  cache.entries[key] = *loaded;
  return loaded;
}

std::uint64_t system_trust_loads() {
  return g_system_trust_loads.load(std::memory_order_relaxed);
}

}  // namespace quorel_proto::crypto
