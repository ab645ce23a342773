// Certificate credentials of the TLS library, shared across the process: loading the system
// trust store costs megabytes, and every configuration with the same identity and the same
// anchors can use one object (the library only reads credentials once they are set up).
// Configurations that trust the system store share one library object per set of anchors
// whatever their identity: the identity is then offered per session (see attach).
#pragma once

#include <gnutls/gnutls.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "quorel-proto/crypto/session.hpp"

namespace quorel_proto::crypto {

struct LibraryCredentials;
struct IdentityKeys;

class Credentials {
 public:
  Credentials() = default;
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  ~Credentials();

  // Sets these credentials on `session` and offers their identity there. A session attached
  // this way is freed with free_attached_session.
  void attach(gnutls_session_t session) const;
  // What loading the extra anchors returned (the library's count, or its error); 0 without any.
  int extra_ca_result() const;

 private:
  friend struct CredentialsCache;
  std::shared_ptr<const LibraryCredentials> library_;
  std::unique_ptr<IdentityKeys> keys_;  // set when the library object is shared across identities
};

// Frees `session`, which no longer offers the identity attach gave it: the library may hand
// its address to a new session.
void free_attached_session(gnutls_session_t session);

struct CredentialsError {
  int code;  // the library's error
};

// The credentials holding `identity` (if any) and trusting the system store (if asked) and the
// extra PEM anchors. Equal requests while a first result is alive share it. Fails only when the
// identity does not load.
std::expected<std::shared_ptr<const Credentials>, CredentialsError> shared_credentials(
    const std::optional<TlsIdentity>& identity, bool system_trust, const std::string& extra_ca_pem);

// How often this process has loaded the system trust store.
std::uint64_t system_trust_loads();

}  // namespace quorel_proto::crypto
