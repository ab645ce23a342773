/*
 * Loads TLS certificate credentials and shares them between equal requests. A request is hashed to
 * a digest, looked up under the cache lock and loaded only when no live result exists. With the
 * system store trusted, one library object serves every identity with the same extra anchors: the
 * parsed keys stay in Credentials, attach records them for the session, and a callback hands them
 * to the library during the handshake. Without the system store, the identity is set straight on a
 * library object of its own. Since attached sessions are found by address, they must be freed
 * through free_attached_session.
 */
#include "quorel-proto/crypto/credentials.hpp"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "base/fatal.hpp"

namespace quorel_proto::crypto {

namespace {

// A plain count that orders no other memory, so relaxed access is enough.
std::atomic<std::uint64_t> g_system_trust_loads{0};

using Digest = std::array<unsigned char, 32>;

// The cache keeps a digest of the request, not the private key itself.
Digest request_digest(const std::optional<TlsIdentity>& identity, bool system_trust,
                      const std::string& extra_ca_pem) {
  gnutls_hash_hd_t h;
  if (gnutls_hash_init(&h, GNUTLS_DIG_SHA256) < 0) base::fatal("SHA-256 unavailable");
  // The length goes in before the bytes, so neighbouring fields cannot run together: "ab" then "c"
  // hashes differently from "a" then "bc".
  auto field = [&](const void* data, std::size_t size) {
    const std::uint64_t n = size;
    gnutls_hash(h, &n, sizeof n);
    gnutls_hash(h, data, size);
  };
  // The first byte is 0 without an identity and otherwise 1 plus its kind, so an absent identity
  // differs from every kind. It also tells whether two PEM fields follow.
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
  // Writes the result into d and frees the handle in one call.
  gnutls_hash_deinit(h, d.data());
  return d;
}

// Borrows the string's bytes without copying, so the string must outlive the datum. The cast is
// there only because the library's struct has no const pointer.
gnutls_datum_t datum(const std::string& s) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
          static_cast<unsigned>(s.size())};
}

}  // namespace

// Owns one library credentials object. Copying is deleted because two owners would free the same
// pointer twice.
struct LibraryCredentials {
  gnutls_certificate_credentials_t cred = nullptr;
  // A negative value is the library's error. It is kept and not treated as a failed load, so bad
  // extra anchors do not stop the credentials from being made.
  int extra_ca_result = 0;

  LibraryCredentials() {
    if (gnutls_certificate_allocate_credentials(&cred) < 0)
      base::fatal("TLS credentials allocation failed");
  }
  LibraryCredentials(const LibraryCredentials&) = delete;
  LibraryCredentials& operator=(const LibraryCredentials&) = delete;
  ~LibraryCredentials() { gnutls_certificate_free_credentials(cred); }
};

// Owns the parsed certificates and private key of one identity. The destructor releases every
// element of certs, so the vector may hold only entries that were really imported; key may still
// be null if loading stopped early.
struct IdentityKeys {
  std::vector<gnutls_pcert_st> certs;
  gnutls_privkey_t key = nullptr;

  IdentityKeys() = default;
  IdentityKeys(const IdentityKeys&) = delete;
  IdentityKeys& operator=(const IdentityKeys&) = delete;
  ~IdentityKeys() {
    for (auto& c : certs) gnutls_pcert_deinit(&c);
    if (key) gnutls_privkey_deinit(key);
  }
};

namespace {

int set_identity(gnutls_certificate_credentials_t cred, const TlsIdentity& identity) {
  gnutls_datum_t pub = datum(identity.public_pem), key = datum(identity.private_pem);
  return identity.kind == TlsIdentity::Kind::RawPublicKey
             ? gnutls_certificate_set_rawpk_key_mem(cred, &pub, &key, GNUTLS_X509_FMT_PEM, nullptr,
                                                    0, nullptr, 0, 0)
             : gnutls_certificate_set_x509_key_mem(cred, &pub, &key, GNUTLS_X509_FMT_PEM);
}

std::expected<std::unique_ptr<IdentityKeys>, CredentialsError> load_keys(
    const TlsIdentity& identity) {
  // The library's own loading checks that the key pair fits; it fails here as it did before.
  LibraryCredentials check;
  // The object is used only for this check and freed on return; the keys are then parsed again
  // below into a form that can be offered per session.
  if (int rc = set_identity(check.cred, identity); rc < 0)
    return std::unexpected(CredentialsError{rc});
  auto keys = std::make_unique<IdentityKeys>();
  gnutls_datum_t pub = datum(identity.public_pem), key = datum(identity.private_pem);
  if (identity.kind == TlsIdentity::Kind::RawPublicKey) {
    keys->certs.resize(1);
    if (int rc = gnutls_pcert_import_rawpk_raw(keys->certs.data(), &pub, GNUTLS_X509_FMT_PEM, 0, 0);
        rc < 0) {
      // The import failed, so the entry must go before the destructor of keys tries to release it.
      keys->certs.clear();
      return std::unexpected(CredentialsError{rc});
    }
  } else {
    // Goes in as the capacity and comes back as the number of certificates read: a chain of three
    // sets n to 3, and the vector is cut to match.
    unsigned n = 16;
    std::vector<gnutls_pcert_st> chain(n);
    if (int rc = gnutls_pcert_list_import_x509_raw(chain.data(), &n, &pub, GNUTLS_X509_FMT_PEM, 0);
        rc < 0)
      return std::unexpected(CredentialsError{rc});
    chain.resize(n);
    keys->certs = std::move(chain);
  }
  if (gnutls_privkey_init(&keys->key) < 0) base::fatal("TLS private key allocation failed");
  // If this fails, keys is destroyed on return and releases both the certificates and the
  // initialised key.
  if (int rc = gnutls_privkey_import_x509_raw(keys->key, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
      rc < 0)
    return std::unexpected(CredentialsError{rc});
  return keys;
}

// Which identity each attached session offers, for library objects shared across identities.
struct Offers {
  std::mutex mu;
  // The pointers do not own: the Credentials a session was attached with must live as long as that
  // session.
  std::map<gnutls_session_t, const IdentityKeys*> sessions;  // guarded by mu

  static Offers& instance() {
    static auto* offers = new Offers();  // outlives every session
    return *offers;
  }
};

// Called by the library when a session may present a certificate. It finds the identity by session
// address and lends out pointers into IdentityKeys, which stay owned there.
int offer_identity(gnutls_session_t session, const gnutls_datum_t*, int,
                   const gnutls_pk_algorithm_t*, int, gnutls_pcert_st** certs,
                   unsigned* certs_length, gnutls_privkey_t* key) {
  auto& offers = Offers::instance();
  std::lock_guard lock(offers.mu);
  *certs = nullptr;
  *certs_length = 0;
  *key = nullptr;
  if (auto it = offers.sessions.find(session); it != offers.sessions.end()) {
    *certs = const_cast<gnutls_pcert_st*>(it->second->certs.data());
    *certs_length = static_cast<unsigned>(it->second->certs.size());
    *key = it->second->key;
  }
  // A session with no entry also ends here, with zero certificates: it offers no identity, and the
  // handshake goes on.
  return 0;
}

}  // namespace

// Defined here because destroying keys_ needs the complete IdentityKeys type, which the header
// only declares.
Credentials::~Credentials() = default;

void Credentials::attach(gnutls_session_t session) const {
  gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, library_->cred);
  // Without separate keys there is either no identity or one already set on the library object, so
  // the session needs no entry.
  if (!keys_) return;
  auto& offers = Offers::instance();
  std::lock_guard lock(offers.mu);
  offers.sessions[session] = keys_.get();
}

int Credentials::extra_ca_result() const {
  return library_->extra_ca_result;
}

// The entry is erased before the session is freed. The other way round, a new session could get
// the same address and be attached in between, and the erase would then remove its identity.
void free_attached_session(gnutls_session_t session) {
  {
    auto& offers = Offers::instance();
    std::lock_guard lock(offers.mu);
    offers.sessions.erase(session);
  }
  gnutls_deinit(session);
}

// Both maps hold weak pointers, so the cache keeps nothing alive: credentials go away with their
// last user, and a later equal request loads them again.
struct CredentialsCache {
  std::mutex mu;
  std::map<Digest, std::weak_ptr<const Credentials>> entries;  // guarded by mu
  // The library objects that trust the system store, by their extra anchors.
  std::map<Digest, std::weak_ptr<const LibraryCredentials>> trusting;  // guarded by mu

  static CredentialsCache& instance() {
    static auto* cache = new CredentialsCache();  // outlives every configuration
    return *cache;
  }

  static std::shared_ptr<LibraryCredentials> load_trust(bool system_trust,
                                                        const std::string& extra_ca_pem) {
    auto lib = std::make_shared<LibraryCredentials>();
    // A host without a readable system store still verifies against the extra anchors.
    if (system_trust) {
      gnutls_certificate_set_x509_system_trust(lib->cred);
      // Counts attempts, whatever the library returned.
      g_system_trust_loads.fetch_add(1, std::memory_order_relaxed);
    }
    if (!extra_ca_pem.empty()) {
      gnutls_datum_t ca = datum(extra_ca_pem);
      lib->extra_ca_result =
          gnutls_certificate_set_x509_trust_mem(lib->cred, &ca, GNUTLS_X509_FMT_PEM);
    }
    return lib;
  }

  // Under mu.
  std::shared_ptr<const LibraryCredentials> system_trusting(const std::string& extra_ca_pem) {
    // The identity is left out of the key on purpose. Two requests with different identities and
    // the same anchors get two Credentials but one library object, and the store is loaded once.
    const Digest key = request_digest(std::nullopt, true, extra_ca_pem);
    if (auto it = trusting.find(key); it != trusting.end()) {
      if (auto alive = it->second.lock()) return alive;
    }
    auto lib = load_trust(true, extra_ca_pem);
    // Its sessions ask for their own identity when the peer wants one.
    gnutls_certificate_set_retrieve_function2(lib->cred, &offer_identity);
    // Dead entries are swept only when something new is loaded, which keeps the map from growing
    // with every set of anchors ever asked for.
    std::erase_if(trusting, [](const auto& e) { return e.second.expired(); });
    trusting[key] = lib;
    return lib;
  }

  // Under mu.
  std::expected<std::shared_ptr<const Credentials>, CredentialsError> load(
      const std::optional<TlsIdentity>& identity, bool system_trust,
      const std::string& extra_ca_pem) {
    auto c = std::make_shared<Credentials>();
    if (system_trust) {
      if (identity) {
        // Comes before the trust store, so an identity that does not load fails without paying for
        // the store.
        auto keys = load_keys(*identity);
        if (!keys) return std::unexpected(keys.error());
        c->keys_ = std::move(*keys);
      }
      c->library_ = system_trusting(extra_ca_pem);
      return c;
    }
    // This object will carry the identity itself, so it is not put in the trusting map, where
    // other identities could pick it up.
    auto lib = load_trust(false, extra_ca_pem);
    if (identity) {
      if (int rc = set_identity(lib->cred, *identity); rc < 0)
        return std::unexpected(CredentialsError{rc});
    }
    c->library_ = std::move(lib);
    return c;
  }
};

std::expected<std::shared_ptr<const Credentials>, CredentialsError> shared_credentials(
    const std::optional<TlsIdentity>& identity, bool system_trust,
    const std::string& extra_ca_pem) {
  auto& cache = CredentialsCache::instance();
  // Hashing needs no shared state and is done before the lock is taken.
  const Digest key = request_digest(identity, system_trust, extra_ca_pem);
  // Loading under the lock: two first requests at once would otherwise both load the store.
  std::lock_guard lock(cache.mu);
  if (auto it = cache.entries.find(key); it != cache.entries.end()) {
    // A null result means the last user is gone; the code then loads again and overwrites the
    // entry.
    if (auto alive = it->second.lock()) return alive;
  }
  auto loaded = cache.load(identity, system_trust, extra_ca_pem);
  // Failures are not cached, so the next equal request tries again.
  if (!loaded) return loaded;
  std::erase_if(cache.entries, [](const auto& e) { return e.second.expired(); });
  cache.entries[key] = *loaded;
  return loaded;
}

std::uint64_t system_trust_loads() {
  return g_system_trust_loads.load(std::memory_order_relaxed);
}

}  // namespace quorel_proto::crypto
