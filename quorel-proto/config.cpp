/*
 * Builds the transport and server configuration records with their defaults and derives from them
 * the values that are advertised to a peer or used to check tokens. ServerConfig::with_crypto
 * makes a random token key and hands over to create, which also fills in a default transport
 * record, a token log and a clock. The setters return the record itself so that calls can be
 * chained.
 */
#include "quorel-proto/config.hpp"

#include <array>

#include "quorel-proto/congestion/cubic.hpp"
#include "quorel-proto/random.hpp"
#include "quorel-proto/token_store.hpp"

namespace quorel_proto {

// The factory pointer is null in a plainly constructed TransportConfig; only this function fills
// it in.
TransportConfig TransportConfig::make_default() {
  TransportConfig c;
  c.congestion_controller_factory = CubicConfig::create(12000);
  return c;
}

// Touches only its own field. path_initial_mtu takes the larger of the two MTU values when asked,
// so the two setters may be called in either order.
TransportConfig& TransportConfig::initial_mtu(std::uint16_t value) {
  initial_mtu_value = std::max(value, kMinMtu);
  return *this;
}

TransportConfig& TransportConfig::min_mtu(std::uint16_t value) {
  min_mtu_value = std::max(value, kMinMtu);
  return *this;
}

TransportConfig& TransportConfig::set_shared_component(std::shared_ptr<CidHook> hook) {
  cid_hook = std::move(hook);
  return *this;
}

// A buffer size of zero is still advertised, as 0; only an absent one yields no value.
std::optional<std::uint64_t> TransportConfig::advertised_max_datagram_frame_size() const {
  if (!datagram_receive_buffer_size) return std::nullopt;
  return std::min<std::uint64_t>(*datagram_receive_buffer_size, 65535);
}

std::optional<std::uint32_t> TransportConfig::advertised_initial_max_path_id() const {
  // Zero has to be caught before the subtraction, which would wrap around to 4294967295.
  if (!max_concurrent_multipath_paths || *max_concurrent_multipath_paths == 0) return std::nullopt;
  return *max_concurrent_multipath_paths - 1;
}

std::expected<VarInt, InvalidIdleTimeout> idle_timeout_from_duration(Duration d) {
  // Tested on the duration itself, as half a millisecond below zero would truncate to 0 and pass.
  if (d < Duration::zero()) return std::unexpected(InvalidIdleTimeout{});
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  auto v = VarInt::from_u64(static_cast<std::uint64_t>(ms));
  if (!v) return std::unexpected(InvalidIdleTimeout{});
  return *v;
}

ServerConfig ServerConfig::create(std::shared_ptr<const crypto::ServerConfig> crypto,
                                  std::shared_ptr<const HandshakeTokenKey> token_key) {
  ServerConfig c;
  c.transport = std::make_shared<TransportConfig>(TransportConfig::make_default());
  c.crypto = std::move(crypto);
  c.token_key = std::move(token_key);
  c.validation_token.log = std::make_shared<BloomTokenLog>();
  c.time_source = [] { return std::chrono::system_clock::now(); };
  return c;
}

ServerConfig ServerConfig::with_crypto(std::shared_ptr<const crypto::ServerConfig> crypto) {
  std::array<std::uint8_t, 64> master;
  OsRng::instance().fill(master);
  // HKDF-Extract with an empty salt: HMAC-SHA256 keyed with zeros over the master bytes.
  const std::array<std::uint8_t, 32> zero_salt{};
  std::array<std::uint8_t, 32> prk;
  HmacKey(zero_salt).sign(master, prk);
  // Has to precede the fills below, which zero its input.
  auto key = std::make_shared<const HandshakeTokenKey>(prk);
  master.fill(0);
  prk.fill(0);
  return create(std::move(crypto), std::move(key));
}

// Replaces the whole record that create made. It is held as const, so set its values before
// passing it in.
ServerConfig& ServerConfig::set_transport(std::shared_ptr<const TransportConfig> t) {
  transport = std::move(t);
  return *this;
}

// The key and log are handed out as raw pointers, so this configuration must keep both alive while
// the result is in use. The time is read once per call.
TokenValidation ServerConfig::token_validation() const {
  TokenValidation v;
  v.key = token_key.get();
  v.retry_token_lifetime = retry_token_lifetime;
  v.validation_token_lifetime = validation_token.lifetime;
  v.log = validation_token.log.get();
  // Calling an empty std::function throws, so a record without a time source falls back to the
  // system clock.
  v.now = time_source ? time_source() : std::chrono::system_clock::now();
  return v;
}

}  // namespace quorel_proto
