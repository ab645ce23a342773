#include "quorel-proto/packet.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "quorel-proto/frame.hpp"
#include "quorel-proto/transport_error.hpp"

namespace quorel_proto {

const char* to_string(SpaceId s) {
  switch (s) {
    case SpaceId::Initial:
      return "Initial";
    case SpaceId::Handshake:
      return "Handshake";
    case SpaceId::Data:
      return "Data";
  }
  return "";
}

const char* to_string(EncryptionLevel l) {
  switch (l) {
    case EncryptionLevel::Initial:
      return "Initial";
    case EncryptionLevel::ZeroRtt:
      return "ZeroRtt";
    case EncryptionLevel::Handshake:
      return "Handshake";
    case EncryptionLevel::OneRtt:
      return "OneRtt";
  }
  return "";
}

PacketNumber PacketNumber::create(std::uint64_t n, std::uint64_t largest_acked) {
  const std::uint64_t range = (n - largest_acked) * 2;
  if (range < (1ull << 8)) return PacketNumber(1, static_cast<std::uint8_t>(n));
  if (range < (1ull << 16)) return PacketNumber(2, static_cast<std::uint16_t>(n));
  if (range < (1ull << 24)) return PacketNumber(3, static_cast<std::uint32_t>(n) & 0xffffff);
  if (range < (1ull << 32)) return PacketNumber(4, static_cast<std::uint32_t>(n));
  fatal("packet number too large to encode");
}

std::uint64_t PacketNumber::expand(std::uint64_t expected) const {
  const std::uint64_t win = std::uint64_t{1} << (8 * len_);
  const std::uint64_t hwin = win / 2;
  const std::uint64_t mask = win - 1;
  const std::uint64_t candidate = (expected & ~mask) | value_;
  if (expected >= hwin && candidate <= expected - hwin &&
      candidate < (std::uint64_t{1} << 62) - win) {
    return candidate + win;
  }
  if (candidate > expected + hwin && candidate > win) return candidate - win;
  return candidate;
}

std::string PacketDecodeError::to_string() const {
  if (auto* u = std::get_if<UnsupportedVersion>(&v))
    return fmt::format("unsupported version {:x}", u->version);
  return fmt::format("invalid header: {}", std::get<InvalidHeader>(v).text);
}

namespace {

std::unexpected<PacketDecodeError> invalid(const char* text) {
  return std::unexpected(PacketDecodeError{PacketDecodeError::InvalidHeader{text}});
}

std::optional<ConnectionId> read_cid(Cursor& c) {
  auto len = c.get_u8();
  if (!len || *len > ConnectionId::kMaxLen) return std::nullopt;
  auto b = c.take(*len);
  if (!b) return std::nullopt;
  return ConnectionId(*b);
}

}  // namespace

std::expected<PartialDecode::Result, PacketDecodeError> PartialDecode::create(
    std::vector<std::uint8_t> datagram, std::size_t local_cid_len,
    std::span<const std::uint32_t> versions, bool grease_quic_bit) {
  if (local_cid_len > ConnectionId::kMaxLen) fatal("local connection ID length above 20");
  if (datagram.empty()) return invalid("unexpected end of packet");
  Cursor c(datagram);
  const std::uint8_t first = *c.get_u8();
  if (!grease_quic_bit && !(first & 0x40)) return invalid("fixed bit unset");

  if (!(first & 0x80)) {
    auto dst = c.take(local_cid_len);
    if (!dst) return invalid("packet too small");
    // Built in the result itself: every copy of a fresh header on the way out stalled.
    return std::expected<Result, PacketDecodeError>(
        std::in_place, std::piecewise_construct,
        std::forward_as_tuple(ShortKey{}, std::move(datagram), c.position(), (first & 0x20) != 0,
                              *dst),
        std::forward_as_tuple());
  }

  if (datagram.size() < 5) return invalid("unexpected end of packet");
  const std::uint32_t version = *c.get_u32();
  auto dst = read_cid(c);
  if (!dst) return invalid("malformed cid");
  auto src = read_cid(c);
  if (!src) return invalid("malformed cid");

  if (version == 0) {
    Plain p{Plain::VersionNegotiate{static_cast<std::uint8_t>(first & 0x7f), *dst, *src}};
    const std::size_t pos = c.position();
    return Result{PartialDecode(std::move(datagram), pos, std::move(p)), std::nullopt};
  }
  if (std::find(versions.begin(), versions.end(), version) == versions.end()) {
    return std::unexpected(
        PacketDecodeError{PacketDecodeError::UnsupportedVersion{*src, *dst, version}});
  }

  Plain p;
  std::uint64_t len = 0;
  switch ((first & 0x30) >> 4) {
    case 0: {
      auto tlen = c.get_var();
      if (!tlen) return invalid("unexpected end of packet");
      if (*tlen > c.remaining()) return invalid("token out of bounds");
      const std::size_t token_start = c.position();
      c.advance(*tlen);
      auto l = c.get_var();
      if (!l) return invalid("unexpected end of packet");
      len = *l;
      p.v = Plain::Initial{*dst, *src, token_start, token_start + *tlen, len, version};
      break;
    }
    case 1:
    case 2: {
      auto l = c.get_var();
      if (!l) return invalid("unexpected end of packet");
      len = *l;
      p.v = Plain::Long{((first & 0x30) >> 4) == 1 ? LongType::ZeroRtt : LongType::Handshake, *dst,
                        *src, len, version};
      break;
    }
    default: {
      p.v = Plain::Retry{*dst, *src, version};
      const std::size_t pos = c.position();
      return Result{PartialDecode(std::move(datagram), pos, std::move(p)), std::nullopt};
    }
  }

  const std::size_t pos = c.position();
  if (len > datagram.size() - pos) return invalid("packet too short to contain payload length");
  const std::size_t end = pos + static_cast<std::size_t>(len);
  std::optional<std::vector<std::uint8_t>> rest;
  if (end < datagram.size()) {
    rest.emplace(datagram.begin() + static_cast<std::ptrdiff_t>(end), datagram.end());
    datagram.resize(end);
  }
  return Result{PartialDecode(std::move(datagram), pos, std::move(p)), std::move(rest)};
}

bool PartialDecode::is_0rtt() const {
  auto* l = std::get_if<Plain::Long>(&plain_.v);
  return l && l->ty == LongType::ZeroRtt;
}

std::optional<SpaceId> PartialDecode::space() const {
  if (std::holds_alternative<Plain::Initial>(plain_.v)) return SpaceId::Initial;
  if (auto* l = std::get_if<Plain::Long>(&plain_.v)) {
    return l->ty == LongType::Handshake ? SpaceId::Handshake : SpaceId::Data;
  }
  if (std::holds_alternative<Plain::Short>(plain_.v)) return SpaceId::Data;
  return std::nullopt;
}

std::optional<EncryptionLevel> PartialDecode::encryption_level() const {
  if (std::holds_alternative<Plain::Initial>(plain_.v)) return EncryptionLevel::Initial;
  if (auto* l = std::get_if<Plain::Long>(&plain_.v)) {
    return l->ty == LongType::Handshake ? EncryptionLevel::Handshake : EncryptionLevel::ZeroRtt;
  }
  if (std::holds_alternative<Plain::Short>(plain_.v)) return EncryptionLevel::OneRtt;
  return std::nullopt;
}

const ConnectionId& PartialDecode::dst_cid() const {
  return std::visit([](const auto& x) -> const ConnectionId& { return x.dst_cid; }, plain_.v);
}

std::expected<Packet, PacketDecodeError> PartialDecode::finish(
    const crypto::HeaderKey* header_key) && {
  std::optional<Packet> out;
  if (auto error = std::move(*this).finish_into(header_key, out)) return std::unexpected(*error);
  return std::move(*out);
}

std::optional<PacketDecodeError> PartialDecode::finish_into(const crypto::HeaderKey* header_key,
                                                            std::optional<Packet>& out) && {
  std::size_t pn_len = 0;
  std::uint32_t pn_value = 0;
  auto unprotect = [&]() -> const char* {
    if (!header_key) fatal("header key required for a protected packet");
    const std::size_t pn_offset = pos_;
    if (buf_.size() < pn_offset + 4 + header_key->sample_size())
      return "packet too short to extract header protection sample";
    header_key->decrypt(pn_offset, buf_);
    pn_len = (buf_[0] & 0x03) + 1;
    if (buf_.size() < pn_offset + pn_len) return "unexpected end of packet";
    for (std::size_t i = 0; i < pn_len; ++i) pn_value = (pn_value << 8) | buf_[pn_offset + i];
    pos_ += pn_len;
    return nullptr;
  };

  // Short headers first: they are nearly every packet of a connection.
  if (auto* s = std::get_if<Plain::Short>(&plain_.v)) {
    if (const char* e = unprotect()) return invalid(e).error();
    const bool key_phase = (buf_[0] & 0x04) != 0;
    out.emplace(std::in_place_type<header::Short>, std::move(buf_), pos_, s->spin, key_phase,
                s->dst_cid, PacketNumber::from_wire(pn_len, pn_value));
    return std::nullopt;
  }
  Header header;
  if (auto* i = std::get_if<Plain::Initial>(&plain_.v)) {
    if (const char* e = unprotect()) return invalid(e).error();
    Bytes token =
        Bytes::copy_from(std::span(buf_).subspan(i->token_start, i->token_end - i->token_start));
    header = header::Initial{i->dst_cid, i->src_cid, std::move(token),
                             PacketNumber::from_wire(pn_len, pn_value), i->version};
  } else if (auto* l = std::get_if<Plain::Long>(&plain_.v)) {
    if (const char* e = unprotect()) return invalid(e).error();
    header = header::Long{l->ty, l->dst_cid, l->src_cid, PacketNumber::from_wire(pn_len, pn_value),
                          l->version};
  } else if (auto* r = std::get_if<Plain::Retry>(&plain_.v)) {
    header = header::Retry{r->dst_cid, r->src_cid, r->version};
  } else {
    const auto& vn = std::get<Plain::VersionNegotiate>(plain_.v);
    header = header::VersionNegotiate{vn.random, vn.dst_cid, vn.src_cid};
  }
  out.emplace(std::move(header), std::move(buf_), pos_);
  return std::nullopt;
}

// ---- Header ----

PartialEncode encode_short_header(bool spin, bool key_phase, const ConnectionId& dst_cid,
                                  const PacketNumber& number, std::vector<std::uint8_t>& out) {
  // Written in place over a zero-filled stretch of the largest header's size, then trimmed:
  // staged on the stack and appended, the copy reloaded bytes still on their way to memory and
  // waited for them, and byte-wise appends cost more than the header itself.
  PartialEncode pe;
  pe.start = out.size();
  pe.header_len = 1 + dst_cid.size() + number.len();
  pe.pn = PartialEncode::PnInfo{number.len(), false};
  constexpr std::size_t kLongest = 1 + ConnectionId::kMaxLen + 4;
  out.resize(pe.start + kLongest);
  std::uint8_t* h = out.data() + pe.start;
  h[0] = static_cast<std::uint8_t>(0x40 | (spin ? 0x20 : 0) | (key_phase ? 0x04 : 0) |
                                   (number.len() - 1));
  std::memcpy(h + 1, dst_cid.data(), ConnectionId::kMaxLen);
  std::uint32_t pn = number.truncated() << (32 - 8 * number.len());
  if constexpr (std::endian::native == std::endian::little) pn = std::byteswap(pn);
  std::memcpy(h + 1 + dst_cid.size(), &pn, 4);
  out.resize(pe.start + pe.header_len);
  return pe;
}

PartialEncode Header::encode(std::vector<std::uint8_t>& out) const {
  GrowWriter w(out);
  PartialEncode pe;
  pe.start = out.size();
  std::visit(
      [&](const auto& h) {
        using T = std::decay_t<decltype(h)>;
        if constexpr (std::is_same_v<T, header::Initial>) {
          w.put_u8(static_cast<std::uint8_t>(0xC0 | (h.number.len() - 1)));
          write_u32(w, h.version);
          h.dst_cid.encode_long(w);
          h.src_cid.encode_long(w);
          write_var(w, h.token.size());
          w.put(h.token.data(), h.token.size());
          write_u16(w, 0);
          h.number.encode(w);
          pe.pn = PartialEncode::PnInfo{h.number.len(), true};
        } else if constexpr (std::is_same_v<T, header::Long>) {
          const std::uint8_t ty = h.ty == LongType::Handshake ? 0xE0 : 0xD0;
          w.put_u8(static_cast<std::uint8_t>(ty | (h.number.len() - 1)));
          write_u32(w, h.version);
          h.dst_cid.encode_long(w);
          h.src_cid.encode_long(w);
          write_u16(w, 0);
          h.number.encode(w);
          pe.pn = PartialEncode::PnInfo{h.number.len(), true};
        } else if constexpr (std::is_same_v<T, header::Retry>) {
          w.put_u8(0xF0);
          write_u32(w, h.version);
          h.dst_cid.encode_long(w);
          h.src_cid.encode_long(w);
        } else if constexpr (std::is_same_v<T, header::Short>) {
          pe = encode_short_header(h.spin, h.key_phase, h.dst_cid, h.number, out);
        } else {
          w.put_u8(static_cast<std::uint8_t>(0x80 | h.random));
          write_u32(w, 0);
          h.dst_cid.encode_long(w);
          h.src_cid.encode_long(w);
        }
      },
      v_);
  pe.header_len = out.size() - pe.start;
  return pe;
}

std::optional<SpaceId> Header::long_space() const {
  if (std::holds_alternative<header::Initial>(v_)) return SpaceId::Initial;
  if (auto* l = std::get_if<header::Long>(&v_))
    return l->ty == LongType::Handshake ? SpaceId::Handshake : SpaceId::Data;
  return std::nullopt;
}

bool Header::key_phase() const {
  auto* s = std::get_if<header::Short>(&v_);
  return s && s->key_phase;
}

const PacketNumber* Header::number() const {
  if (auto* s = std::get_if<header::Short>(&v_)) return &s->number;
  if (auto* i = std::get_if<header::Initial>(&v_)) return &i->number;
  if (auto* l = std::get_if<header::Long>(&v_)) return &l->number;
  return nullptr;
}

const ConnectionId& Header::dst_cid() const {
  return std::visit([](const auto& x) -> const ConnectionId& { return x.dst_cid; }, v_);
}

void PartialEncode::finish(std::span<std::uint8_t> buf, const crypto::HeaderKey& header_key,
                           std::optional<std::pair<std::uint64_t, const crypto::PacketKey*>> crypto,
                           std::uint32_t path_id) const {
  if (!pn) return;
  const std::size_t pn_offset = header_len - pn->len;
  if (pn->fill_length) {
    const std::size_t len = (buf.size() - header_len) + pn->len;
    if (len >= 16384) fatal("packet length field of 2^14 or more");
    const std::uint16_t v = static_cast<std::uint16_t>(len | 0x4000);
    buf[pn_offset - 2] = static_cast<std::uint8_t>(v >> 8);
    buf[pn_offset - 1] = static_cast<std::uint8_t>(v);
  }
  if (crypto) crypto->second->encrypt(path_id, crypto->first, buf, header_len);
  header_key.encrypt(pn_offset, buf);
}

std::size_t initial_close(std::uint32_t version, ConnectionIdGenerator& cid_gen,
                          const crypto::Keys& keys, const ConnectionId& remote_id,
                          const TransportError& reason, std::vector<std::uint8_t>& out) {
  const Header header = header::Initial{remote_id, cid_gen.generate_cid(), Bytes(),
                                        PacketNumber::from_wire(1, 0), version};
  const std::size_t start = out.size();
  const PartialEncode pe = header.encode(out);
  const std::size_t tag = keys.packet.local->tag_len();
  const std::size_t max_len = 1200 - pe.header_len - tag;
  frame::Close close{frame::ConnectionClose{reason.code, reason.frame,
                                            Bytes::copy_from(std::string_view(reason.reason))}};
  LimitedWriter w(out, max_len);
  close.encode(w, max_len);
  // The sample must lie inside the packet even for a short close.
  const std::size_t min_len = start + pe.header_len + 4 + keys.header.local->sample_size() - tag;
  if (out.size() < min_len) out.resize(min_len, 0);
  out.resize(out.size() + tag, 0);
  pe.finish(std::span(out).subspan(start), *keys.header.local,
            std::pair{std::uint64_t{0}, keys.packet.local.get()}, 0);
  return out.size() - start;
}

}  // namespace quorel_proto
