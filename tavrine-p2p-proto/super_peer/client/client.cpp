#include "tavrine-p2p-proto/super_peer/client/client.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/fatal.hpp"
#include "base/http_status.hpp"
#include "base/log/log.hpp"

namespace tavrine_p2p_proto::super_peer::client {
namespace {

constexpr std::string_view kLog = "tavrine_p2p_proto::super_peer::client";
constexpr std::size_t kCandidateLen = 18;
constexpr std::uint64_t kVarIntMax = (std::uint64_t{1} << 62) - 1;

enum class VarRead { Ok, End };

// Reads a QUIC variable-length integer at `pos`, advancing it; End when the bytes stop inside it.
VarRead read_var(std::span<const std::uint8_t> in, std::size_t& pos, std::uint64_t& out) {
  if (pos >= in.size()) return VarRead::End;
  std::size_t len = std::size_t{1} << (in[pos] >> 6);
  if (in.size() - pos < len) return VarRead::End;
  std::uint64_t v = in[pos] & 0x3f;
  for (std::size_t i = 1; i < len; ++i) v = (v << 8) | in[pos + i];
  pos += len;
  out = v;
  return VarRead::Ok;
}

void write_var(std::vector<std::uint8_t>& out, std::uint64_t v) {
  if (v < 64) {
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v < 16384) {
    out.push_back(static_cast<std::uint8_t>(0x40 | (v >> 8)));
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v < (std::uint64_t{1} << 30)) {
    for (int s = 24; s >= 0; s -= 8) {
      auto b = static_cast<std::uint8_t>(v >> s);
      out.push_back(s == 24 ? static_cast<std::uint8_t>(0x80 | b) : b);
    }
  } else {
    for (int s = 56; s >= 0; s -= 8) {
      auto b = static_cast<std::uint8_t>(v >> s);
      out.push_back(s == 56 ? static_cast<std::uint8_t>(0xc0 | b) : b);
    }
  }
}

void write_addr(std::vector<std::uint8_t>& out, const SocketAddr& a) {
  if (a.ip.is_v4()) {
    out.insert(out.end(), 10, 0x00);
    out.insert(out.end(), 2, 0xff);
    const auto& o = a.ip.v4().octets;
    out.insert(out.end(), o.begin(), o.end());
  } else {
    const auto& o = a.ip.v6().octets;
    out.insert(out.end(), o.begin(), o.end());
  }
  out.push_back(static_cast<std::uint8_t>(a.port >> 8));
  out.push_back(static_cast<std::uint8_t>(a.port));
}

// An 18-byte address-and-port record; decoded addresses always stay IPv6.
SocketAddr read_addr(std::span<const std::uint8_t> rec) {
  quorel_proto::Ipv6Addr ip;
  std::copy_n(rec.begin(), 16, ip.octets.begin());
  auto port = static_cast<std::uint16_t>((rec[16] << 8) | rec[17]);
  return SocketAddr{quorel_proto::IpAddr(ip), port};
}

PubKey read_key(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, PubKey::kSize> k{};
  std::copy_n(bytes.begin(), PubKey::kSize, k.begin());
  return PubKey(k);
}

constexpr std::array<std::string_view, 17> kMasqueNames = {
    "Datagram",
    "CompressionAssign",
    "CompressionAck",
    "CompressionClose",
    "EcnDscpContextAssign",
    "EcnDscpContextAck",
    "EcnDscpContextClose",
    "RegisterClientCid",
    "RegisterTargetCid",
    "AckClientCid",
    "AckClientVcid",
    "AckTargetCid",
    "RejectClientCid",
    "RejectTargetCid",
    "CloseClientCid",
    "CloseTargetCid",
    "MaxConnectionIds",
};

}  // namespace

std::string TooManyCandidates::message() const {
  return "too many peer endpoint candidates for signalling capsule";
}

std::string SignalCapsuleError::message() const {
  if (kind == Kind::Incomplete) return "unexpected end of buffer";
  return text;
}

std::expected<void, TooManyCandidates> SignalingCapsulePayload::encode(
    std::vector<std::uint8_t>& out) const {
  if (candidates.size() > kMaxOfferCandidates) return std::unexpected(TooManyCandidates{});
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(session_id >> s));
  out.insert(out.end(), src_pk.bytes().begin(), src_pk.bytes().end());
  out.insert(out.end(), dst_pk.bytes().begin(), dst_pk.bytes().end());
  write_var(out, candidates.size());
  for (const auto& c : candidates) write_addr(out, c.socket_addr);
  return {};
}

std::expected<SignalingCapsulePayload, SignalCapsuleError> decode_offer_payload(
    std::span<const std::uint8_t> value) {
  const std::size_t n = value.size();
  if (n < 8)
    return std::unexpected(
        SignalCapsuleError::invalid("Tavrine signalling capsule: missing session id"));
  if (n < 40)
    return std::unexpected(
        SignalCapsuleError::invalid("Tavrine signalling capsule: truncated source PubKey"));
  if (n < 72)
    return std::unexpected(
        SignalCapsuleError::invalid("Tavrine signalling capsule: truncated destination PubKey"));
  SignalingCapsulePayload p;
  for (std::size_t i = 0; i < 8; ++i) p.session_id = (p.session_id << 8) | value[i];
  p.src_pk = read_key(value.subspan(8));
  p.dst_pk = read_key(value.subspan(40));
  std::size_t pos = 72;
  std::uint64_t count = 0;
  // The capsule itself is complete here, so an end inside the count is a value error.
  if (read_var(value, pos, count) != VarRead::Ok) {
    return std::unexpected(SignalCapsuleError::invalid("unexpected end of buffer"));
  }
  if (count > kMaxOfferCandidates)
    return std::unexpected(
        SignalCapsuleError::invalid("Tavrine signalling capsule: candidate count too large"));
  if (n - pos < kCandidateLen * count)
    return std::unexpected(
        SignalCapsuleError::invalid("Tavrine signalling capsule: truncated candidate list"));
  p.candidates.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    p.candidates.push_back({read_addr(value.subspan(pos, kCandidateLen))});
    pos += kCandidateLen;
  }
  if (pos != n)
    return std::unexpected(
        SignalCapsuleError::invalid("Tavrine signalling capsule: trailing bytes after candidates"));
  return p;
}

void write_capsule(std::vector<std::uint8_t>& out, std::uint64_t type,
                   std::span<const std::uint8_t> value) {
  if (type > kVarIntMax) base::fatal("capsule type ids fit in a varint");
  if (value.size() > kMaxCapsuleValueLen) {
    base::fatal("capsule values are bounded by MAX_CAPSULE_VALUE_LEN");
  }
  write_var(out, type);
  write_var(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

std::expected<void, TooManyCandidates> write_offer_capsule(const SignalingCapsulePayload& payload,
                                                           std::vector<std::uint8_t>& send_buffer,
                                                           std::uint64_t capsule_type) {
  std::vector<std::uint8_t> scratch;
  if (auto r = payload.encode(scratch); !r) return r;
  write_capsule(send_buffer, capsule_type, scratch);
  return {};
}

std::optional<MasqueCapsuleKind> masque_capsule_kind(std::uint64_t type) {
  if (type == 0x00) return MasqueCapsuleKind::Datagram;
  if (type >= 0x11 && type <= 0x16) return static_cast<MasqueCapsuleKind>(type - 0x11 + 1);
  if (type >= 0xffe800 && type <= 0xffe809) {
    return static_cast<MasqueCapsuleKind>(type - 0xffe800 + 7);
  }
  return std::nullopt;
}

std::expected<SuperPeerCapsule, SignalCapsuleError> decode_signal_capsule(
    std::span<const std::uint8_t>& buffer) {
  for (;;) {
    std::size_t pos = 0;
    std::uint64_t type = 0, len = 0;
    if (read_var(buffer, pos, type) != VarRead::Ok || pos >= buffer.size()) {
      return std::unexpected(SignalCapsuleError::incomplete());
    }
    if (read_var(buffer, pos, len) != VarRead::Ok) {
      return std::unexpected(SignalCapsuleError::incomplete());
    }
    // Decided before any value byte arrives, so a peer cannot make us wait for a huge value.
    if (len > kMaxCapsuleValueLen) {
      return std::unexpected(SignalCapsuleError::capsule(
          fmt::format("capsule value length {} exceeds maximum {}", len, kMaxCapsuleValueLen)));
    }
    if (buffer.size() - pos < len) return std::unexpected(SignalCapsuleError::incomplete());
    auto value = buffer.subspan(pos, len);
    auto rest = buffer.subspan(pos + len);

    if (type == kOfferCapsuleType) {
      auto p = decode_offer_payload(value);
      if (!p) return std::unexpected(std::move(p.error()));
      buffer = rest;
      return SuperPeerCapsule{OfferCapsule{std::move(*p)}};
    }
    if (type == kObservedAddressCapsuleType) {
      if (value.size() != kCandidateLen) {
        return std::unexpected(SignalCapsuleError::invalid(
            "Tavrine observed address capsule: unexpected value length"));
      }
      buffer = rest;
      return SuperPeerCapsule{ObservedAddressCapsule{read_addr(value)}};
    }
    if (auto kind = masque_capsule_kind(type)) {
      buffer = rest;
      return SuperPeerCapsule{MasqueCapsule{*kind, {value.begin(), value.end()}}};
    }
    buffer = rest;  // unknown type: skipped silently
  }
}

std::vector<SignalStreamItem> process_signal_stream(
    std::optional<SuperPeerStreamId> signal_stream_id, SuperPeerStreamId stream_id,
    std::vector<std::uint8_t>& buffer, std::optional<SignalCapsuleError>* decode_error) {
  std::vector<SignalStreamItem> items;
  if (!signal_stream_id) {
    BASE_LOG_TRACE(kLog, "signal stream recv but no signal_stream_id; dropping",
                   base::log::kv("stream_id", debug_string(stream_id)));
    buffer.clear();
    return items;
  }
  if (*signal_stream_id != stream_id) {
    BASE_LOG_TRACE(kLog, "signal stream recv on unexpected stream id; dropping",
                   base::log::kv("stream_id", debug_string(stream_id)),
                   base::log::kv("expected", debug_string(*signal_stream_id)));
    buffer.clear();
    return items;
  }
  const std::uint64_t sid = stream_id.value;
  std::span<const std::uint8_t> rest(buffer);
  while (!rest.empty()) {
    auto c = decode_signal_capsule(rest);
    if (!c) {
      const std::uint64_t remaining = rest.size();
      const std::string error = c.error().message();
      if (c.error().kind == SignalCapsuleError::Kind::Incomplete) {
        BASE_LOG_TRACE(kLog, "signal stream: partial capsule, waiting for more bytes",
                       base::log::kv("stream_id", sid), base::log::kv("error", error),
                       base::log::kv("remaining", remaining));
        break;
      }
      BASE_LOG_TRACE(kLog, "signal stream: capsule decode error, dropping remainder",
                     base::log::kv("stream_id", sid), base::log::kv("error", error),
                     base::log::kv("remaining", remaining));
      if (decode_error) *decode_error = std::move(c.error());
      rest = {};
      break;
    }
    if (auto* offer = std::get_if<OfferCapsule>(&c->v)) {
      auto& p = offer->payload;
      BASE_LOG_TRACE(kLog, "signal stream: received Offer capsule", base::log::kv("stream_id", sid),
                     base::log::kv("session_id", p.session_id),
                     base::log::kv("src_pk", p.src_pk.to_string()),
                     base::log::kv("dst_pk", p.dst_pk.to_string()),
                     base::log::kv("n", std::uint64_t{p.candidates.size()}),
                     base::log::kv("candidates", debug_string(p.candidates)));
      items.push_back({std::move(p)});
    } else if (auto* obs = std::get_if<ObservedAddressCapsule>(&c->v)) {
      BASE_LOG_TRACE(kLog, "signal stream: received ObservedAddress capsule",
                     base::log::kv("stream_id", sid),
                     base::log::kv("observed_addr", quorel_proto::to_string(obs->observed_addr)));
      items.push_back({SignalStreamItem::ObservedAddress{obs->observed_addr}});
    } else {
      BASE_LOG_TRACE(kLog, "signal stream: unexpected capsule type",
                     base::log::kv("stream_id", sid), base::log::kv("capsule", debug_string(*c)));
    }
  }
  buffer.erase(buffer.begin(), buffer.end() - static_cast<std::ptrdiff_t>(rest.size()));
  return items;
}

std::string debug_string(const SuperPeerStreamId& id) {
  return fmt::format("SuperPeerStreamId({})", id.value);
}

std::string debug_string(const PeerEndpointCandidate& c) {
  return fmt::format("PeerEndpointCandidate {{ socket_addr: {} }}",
                     quorel_proto::to_string(c.socket_addr));
}

std::string debug_string(const std::vector<PeerEndpointCandidate>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += debug_string(list[i]);
  }
  out += "]";
  return out;
}

std::string debug_string(const SignalingCapsulePayload& p) {
  return fmt::format(
      "SignalingCapsulePayload {{ session_id: {}, src_pk: {}, dst_pk: {}, candidates: {} }}",
      p.session_id, p.src_pk.to_string(), p.dst_pk.to_string(), debug_string(p.candidates));
}

std::string debug_string(const SuperPeerCapsule& c) {
  if (auto* m = std::get_if<MasqueCapsule>(&c.v)) {
    return fmt::format("{}({} value bytes)", kMasqueNames[static_cast<std::size_t>(m->kind)],
                       m->value.size());
  }
  if (auto* o = std::get_if<OfferCapsule>(&c.v)) {
    return fmt::format("Offer(OfferCapsule {{ payload: {} }})", debug_string(o->payload));
  }
  const auto& a = std::get<ObservedAddressCapsule>(c.v);
  return fmt::format("ObservedAddress(ObservedAddressCapsule {{ observed_addr: {} }})",
                     quorel_proto::to_string(a.observed_addr));
}

std::string SuperPeerClientError::message() const {
  using K = Kind;
  switch (kind) {
    case K::QuicConnect:
      return fmt::format("quic connect failed: {}", cause);
    case K::H3Build:
      return fmt::format("h3 build failed: {}", cause);
    case K::SignalConnect:
      return fmt::format("signal connect failed: {}", cause);
    case K::SignalNotAccepted:
      return fmt::format("signal not accepted: status {}", base::http_status_text(status));
    case K::MasqueConnect:
      return fmt::format("masque connect failed: {}", cause);
    case K::InvalidConnectUdpResponse:
      return "invalid connect-udp response";
    case K::MasqueUnsupported:
      return "masque unsupported by server";
    case K::MasqueTunnelingDisabled:
      return "masque tunneling disabled by server";
    case K::MasqueTunnelRefused:
      return fmt::format("masque tunnel refused: status {}", base::http_status_text(status));
    case K::MasqueServiceUnavailable:
      return "masque service unavailable";
    case K::CapsuleEncode:
      return fmt::format("capsule encode failed: {}", cause);
    case K::CapsuleSend:
      return fmt::format("capsule send failed: {}", cause);
    case K::CapsuleRead:
      return fmt::format("capsule read failed: {}", cause);
    case K::CompressionAckMissing:
      return "compression ack missing";
    case K::CompressionContextRefused:
      return "compression context refused by server";
    case K::UnknownTunnelStream:
      return fmt::format("unknown tunnel stream id {}", debug_string(SuperPeerStreamId{number}));
    case K::TunnelLimitReached:
      return fmt::format("masque tunnel limit reached: {}", number);
    case K::TunnelClosed:
      return fmt::format("super peer tunnel closed: {}", cause);
  }
  return {};
}

}  // namespace tavrine_p2p_proto::super_peer::client
