// QUIC packet headers: the invariant first stage of decoding a datagram (PartialDecode), the
// headers of protected packets, header encoding for sending, and packet-number coding.
// A received packet keeps one buffer: header bytes, then payload; nothing is copied per packet.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quorel-proto/bytes.hpp"
#include "quorel-proto/coding.hpp"
#include "quorel-proto/connection_id.hpp"
#include "quorel-proto/crypto/keys.hpp"

namespace quorel_proto {

struct TransportError;
struct PathId;

enum class LongType : std::uint8_t { Handshake, ZeroRtt };
enum class SpaceId : std::uint8_t { Initial, Handshake, Data };
enum class EncryptionLevel : std::uint8_t { Initial, ZeroRtt, Handshake, OneRtt };
const char* to_string(SpaceId s);
const char* to_string(EncryptionLevel l);

// A truncated packet number as carried on the wire: 1 to 4 bytes.
class PacketNumber {
 public:
  // Chooses the length from the distance to the largest acknowledged number (0 when none).
  static PacketNumber create(std::uint64_t number, std::uint64_t largest_acked);
  static PacketNumber from_wire(std::size_t len, std::uint32_t truncated) {
    return PacketNumber(len, truncated);
  }
  std::size_t len() const { return len_; }
  std::uint32_t truncated() const { return value_; }
  template <typename W>
  void encode(W& w) const {
    for (std::size_t i = len_; i-- > 0;) w.put_u8(static_cast<std::uint8_t>(value_ >> (8 * i)));
  }
  // The full number nearest to `expected` (the largest received plus 1, or 0).
  std::uint64_t expand(std::uint64_t expected) const;
  friend bool operator==(const PacketNumber&, const PacketNumber&) = default;

 private:
  PacketNumber(std::size_t len, std::uint32_t v)
      : len_(static_cast<std::uint8_t>(len)), value_(v) {}
  std::uint8_t len_;
  std::uint32_t value_;
};

struct PacketDecodeError {
  struct UnsupportedVersion {
    ConnectionId src_cid;
    ConnectionId dst_cid;
    std::uint32_t version;
  };
  struct InvalidHeader {
    const char* text;
  };
  std::variant<UnsupportedVersion, InvalidHeader> v;
  // "unsupported version ff00001d" or "invalid header: {text}".
  std::string to_string() const;
  bool is_invalid(std::string_view text) const {
    auto* h = std::get_if<InvalidHeader>(&v);
    return h && text == h->text;
  }
};

namespace header {
struct Initial {
  ConnectionId dst_cid, src_cid;
  Bytes token;
  PacketNumber number = PacketNumber::from_wire(1, 0);
  std::uint32_t version = 1;
};
struct Long {
  LongType ty = LongType::Handshake;
  ConnectionId dst_cid, src_cid;
  PacketNumber number = PacketNumber::from_wire(1, 0);
  std::uint32_t version = 1;
};
struct Retry {
  ConnectionId dst_cid, src_cid;
  std::uint32_t version = 1;
};
struct Short {
  bool spin = false;
  bool key_phase = false;
  ConnectionId dst_cid;
  PacketNumber number = PacketNumber::from_wire(1, 0);
};
struct VersionNegotiate {
  std::uint8_t random = 0;
  ConnectionId dst_cid, src_cid;
};
}  // namespace header

// What Header::encode returns to the code that finishes the packet.
struct PartialEncode {
  std::size_t start = 0;
  std::size_t header_len = 0;
  struct PnInfo {
    std::size_t len;
    bool fill_length;
  };
  std::optional<PnInfo> pn;

  // Fills the length field, seals with the packet key when given, then applies header
  // protection. `buf` holds the whole packet from its start, tag room included; the caller has
  // padded it so that the header-protection sample lies inside.
  void finish(std::span<std::uint8_t> buf, const crypto::HeaderKey& header_key,
              std::optional<std::pair<std::uint64_t, const crypto::PacketKey*>> crypto,
              std::uint32_t path_id) const;
};

// Appends a short header (Header::encode's layout for header::Short) without building a Header:
// the form every 1-RTT packet takes.
PartialEncode encode_short_header(bool spin, bool key_phase, const ConnectionId& dst_cid,
                                  const PacketNumber& number, std::vector<std::uint8_t>& out);

class Header {
 public:
  using Variant = std::variant<header::Initial, header::Long, header::Retry, header::Short,
                               header::VersionNegotiate>;
  Header() = default;
  template <typename T>
  Header(T h) : v_(std::move(h)) {}

  // Built in place from the fields of header kind `T`.
  template <typename T, typename... A>
  explicit Header(std::in_place_type_t<T> kind, A&&... fields)
      : v_(kind, std::forward<A>(fields)...) {}

  const Variant& get() const { return v_; }
  // Appends the header (packet number included, length field reserved) to `out`.
  PartialEncode encode(std::vector<std::uint8_t>& out) const;

  // Inline, short headers first: every received packet asks these several times.
  std::optional<SpaceId> space() const {
    if (is_short()) return SpaceId::Data;
    return long_space();
  }
  bool is_short() const { return std::holds_alternative<header::Short>(v_); }
  bool is_0rtt() const {
    const auto* l = std::get_if<header::Long>(&v_);
    return l && l->ty == LongType::ZeroRtt;
  }
  bool key_phase() const;
  // Where the number lies (nothing for Retry and version negotiation): a returned copy was
  // built in memory and reloaded at once, a stall on every packet.
  const PacketNumber* number() const;
  const ConnectionId& dst_cid() const;

 private:
  std::optional<SpaceId> long_space() const;

  Variant v_;
};

// A received packet after header protection is removed: one buffer with the header bytes
// (the AEAD associated data) followed by the still-sealed payload.
struct Packet {
  Packet() = default;
  Packet(Header h, std::vector<std::uint8_t> b, std::size_t len)
      : header(std::move(h)), buf(std::move(b)), header_len(len) {}
  // The header built in place from the fields of kind `T`.
  template <typename T, typename... A>
  Packet(std::in_place_type_t<T> kind, std::vector<std::uint8_t>&& b, std::size_t len,
         A&&... fields)
      : header(kind, std::forward<A>(fields)...), buf(std::move(b)), header_len(len) {}

  Header header;
  std::vector<std::uint8_t> buf;
  std::size_t header_len = 0;

  std::span<const std::uint8_t> header_data() const { return std::span(buf).first(header_len); }
  std::span<std::uint8_t> payload() { return std::span(buf).subspan(header_len); }
  std::span<const std::uint8_t> payload() const { return std::span(buf).subspan(header_len); }
};

// A packet whose invariant header is parsed but which is still protected.
class PartialDecode {
 public:
  struct Plain {
    struct Initial {
      ConnectionId dst_cid, src_cid;
      std::size_t token_start, token_end;
      std::uint64_t len;
      std::uint32_t version;
    };
    struct Long {
      LongType ty;
      ConnectionId dst_cid, src_cid;
      std::uint64_t len;
      std::uint32_t version;
    };
    struct Retry {
      ConnectionId dst_cid, src_cid;
      std::uint32_t version;
    };
    struct Short {
      bool spin;
      ConnectionId dst_cid;
    };
    struct VersionNegotiate {
      std::uint8_t random;
      ConnectionId dst_cid, src_cid;
    };
    using Variant = std::variant<Initial, Long, Retry, Short, VersionNegotiate>;
    Variant v;
  };

  using Result = std::pair<PartialDecode, std::optional<std::vector<std::uint8_t>>>;
  // Parses the first packet of a datagram; the rest (further coalesced packets) is split off.
  static std::expected<Result, PacketDecodeError> create(
      std::vector<std::uint8_t> datagram, std::size_t local_cid_len,
      std::span<const std::uint32_t> supported_versions, bool grease_quic_bit);

  // Removes header protection (a key is required for Initial, 0-RTT, Handshake and short
  // headers) and decodes the packet number.
  std::expected<Packet, PacketDecodeError> finish(const crypto::HeaderKey* header_key) &&;
  // The same, written into `out`; nothing on success. The receive path's form: a short header's
  // fields go straight to their place, where moving a fresh packet reloaded bytes still on their
  // way to memory, a stall on every packet.
  std::optional<PacketDecodeError> finish_into(const crypto::HeaderKey* header_key,
                                               std::optional<Packet>& out) &&;

  const Plain& plain() const { return plain_; }
  bool is_initial() const { return std::holds_alternative<Plain::Initial>(plain_.v); }
  bool is_0rtt() const;
  bool has_long_header() const { return !std::holds_alternative<Plain::Short>(plain_.v); }
  std::optional<SpaceId> space() const;
  std::optional<EncryptionLevel> encryption_level() const;
  const ConnectionId& dst_cid() const;
  std::span<const std::uint8_t> data() const { return buf_; }
  std::size_t len() const { return buf_.size(); }

 private:
  // Opens the short-header constructor to `create` alone; std::pair builds the result with it.
  struct ShortKey {
    explicit ShortKey() = default;
  };

 public:
  // A short header parsed in place, see `create`.
  PartialDecode(ShortKey, std::vector<std::uint8_t>&& buf, std::size_t pos, bool spin,
                std::span<const std::uint8_t> dst_cid)
      : buf_(std::move(buf)), pos_(pos), plain_{Plain::Variant(std::in_place_type<Plain::Short>)} {
    auto& s = *std::get_if<Plain::Short>(&plain_.v);
    s.spin = spin;
    s.dst_cid.assign(dst_cid);
  }

 private:
  PartialDecode(std::vector<std::uint8_t> buf, std::size_t pos, Plain plain)
      : buf_(std::move(buf)), pos_(pos), plain_(std::move(plain)) {}
  std::vector<std::uint8_t> buf_;
  std::size_t pos_;
  Plain plain_;
};

// Writes a one-packet Initial CONNECTION_CLOSE for a refused or failed connection attempt:
// packet number 0, empty token, destination the peer's CID, source a fresh CID. Appends at
// most 1200 bytes to `out` and returns the packet's size; the endpoint addresses it.
std::size_t initial_close(std::uint32_t version, ConnectionIdGenerator& cid_gen,
                          const crypto::Keys& initial_keys, const ConnectionId& remote_id,
                          const TransportError& reason, std::vector<std::uint8_t>& out);

}  // namespace quorel_proto
