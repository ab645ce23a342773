#include "quorel-proto/transport_parameters.hpp"

#include <algorithm>
#include <numeric>

#include "quorel-proto/coding.hpp"

namespace quorel_proto {

namespace {

using Id = TransportParameterId;

constexpr std::uint64_t kWireId[kTransportParameterCount] = {
    0x01, 0x03,   0x04,       0x05,       0x06, 0x07,
    0x08, 0x09,   0x0a,       0x0b,       0x0e, 0 /* reserved */,
    0x02, 0x0c,   0x20,       0x0d,       0x00, 0x0f,
    0x10, 0x2ab2, 0xff04de1b, 0x9f81a176, 0x3e, 0x3d7f91120401};

std::optional<Id> id_of(std::uint64_t wire) {
  for (std::size_t i = 0; i < kTransportParameterCount; ++i) {
    if (i == static_cast<std::size_t>(Id::ReservedTransportParameter)) continue;
    if (kWireId[i] == wire) return static_cast<Id>(i);
  }
  return std::nullopt;
}

void write_int(GrowWriter& w, Id id, std::uint64_t v) {
  write_var(w, kWireId[static_cast<std::size_t>(id)]);
  write_var(w, VarInt::size_of(v));
  write_var(w, v);
}

void write_cid(GrowWriter& w, Id id, const ConnectionId& c) {
  write_var(w, kWireId[static_cast<std::size_t>(id)]);
  write_var(w, c.size());
  w.put(c.data(), c.size());
}

}  // namespace

const char* fmt_transport_parameter_id(TransportParameterId id) {
  static constexpr const char* kNames[kTransportParameterCount] = {
      "MaxIdleTimeout",
      "MaxUdpPayloadSize",
      "InitialMaxData",
      "InitialMaxStreamDataBidiLocal",
      "InitialMaxStreamDataBidiRemote",
      "InitialMaxStreamDataUni",
      "InitialMaxStreamsBidi",
      "InitialMaxStreamsUni",
      "AckDelayExponent",
      "MaxAckDelay",
      "ActiveConnectionIdLimit",
      "ReservedTransportParameter",
      "StatelessResetToken",
      "DisableActiveMigration",
      "MaxDatagramFrameSize",
      "PreferredAddress",
      "OriginalDestinationConnectionId",
      "InitialSourceConnectionId",
      "RetrySourceConnectionId",
      "GreaseQuicBit",
      "MinAckDelayDraft07",
      "ObservedAddr",
      "InitialMaxPathId",
      "Z9NatTraversal"};
  return kNames[static_cast<std::size_t>(id)];
}

TransportParameters TransportParameters::create(const LocalTransportSettings& s,
                                                const ConnectionIdGenerator& cid_gen,
                                                const ConnectionId& initial_src_cid, Rng& rng) {
  TransportParameters p;
  p.max_idle_timeout = s.max_idle_timeout_ms.value_or(0);
  p.max_udp_payload_size = s.max_udp_payload_size;
  p.initial_max_data = s.receive_window;
  p.initial_max_stream_data_bidi_local = s.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = s.stream_receive_window;
  p.initial_max_stream_data_uni = s.stream_receive_window;
  p.initial_max_streams_bidi = s.max_concurrent_bidi_streams;
  p.initial_max_streams_uni = s.max_concurrent_uni_streams;
  p.active_connection_id_limit = cid_gen.cid_len() == 0 ? 2 : 5;
  p.disable_active_migration = s.server_migration ? !*s.server_migration : false;
  if (s.datagram_receive_buffer_size) {
    p.max_datagram_frame_size = std::min<std::uint64_t>(*s.datagram_receive_buffer_size, 65535);
  }
  p.initial_src_cid = initial_src_cid;
  p.grease_quic_bit = s.grease_quic_bit;
  p.min_ack_delay = 1000;
  p.address_discovery_role =
      Role{s.send_observed_address_reports, s.receive_observed_address_reports};
  if (s.max_concurrent_multipath_paths != 0)
    p.initial_max_path_id = s.max_concurrent_multipath_paths - 1;
  p.max_remote_nat_traversal_addresses = s.max_remote_nat_traversal_addresses;

  ReservedTransportParameter r;
  r.id = 31 * (rng.below(VarInt::kMaxValue + 1 - 27) / 31) + 27;
  r.payload_len = static_cast<std::size_t>(rng.below(16));
  rng.fill(std::span(r.payload).first(r.payload_len));
  p.grease_transport_parameter = r;

  std::array<std::uint8_t, kTransportParameterCount> order;
  std::iota(order.begin(), order.end(), 0);
  for (std::size_t i = order.size() - 1; i > 0; --i) std::swap(order[i], order[rng.below(i + 1)]);
  p.write_order = order;
  return p;
}

void TransportParameters::write(std::vector<std::uint8_t>& out) const {
  GrowWriter w(out);
  std::array<std::uint8_t, kTransportParameterCount> order;
  if (write_order) {
    order = *write_order;
  } else {
    std::iota(order.begin(), order.end(), 0);
  }
  for (std::uint8_t slot : order) {
    const Id id = static_cast<Id>(slot);
    switch (id) {
      case Id::MaxIdleTimeout:
        if (max_idle_timeout != 0) write_int(w, id, max_idle_timeout);
        break;
      case Id::MaxUdpPayloadSize:
        if (max_udp_payload_size != 65527) write_int(w, id, max_udp_payload_size);
        break;
      case Id::InitialMaxData:
        if (initial_max_data) write_int(w, id, initial_max_data);
        break;
      case Id::InitialMaxStreamDataBidiLocal:
        if (initial_max_stream_data_bidi_local)
          write_int(w, id, initial_max_stream_data_bidi_local);
        break;
      case Id::InitialMaxStreamDataBidiRemote:
        if (initial_max_stream_data_bidi_remote)
          write_int(w, id, initial_max_stream_data_bidi_remote);
        break;
      case Id::InitialMaxStreamDataUni:
        if (initial_max_stream_data_uni) write_int(w, id, initial_max_stream_data_uni);
        break;
      case Id::InitialMaxStreamsBidi:
        if (initial_max_streams_bidi) write_int(w, id, initial_max_streams_bidi);
        break;
      case Id::InitialMaxStreamsUni:
        if (initial_max_streams_uni) write_int(w, id, initial_max_streams_uni);
        break;
      case Id::AckDelayExponent:
        if (ack_delay_exponent != 3) write_int(w, id, ack_delay_exponent);
        break;
      case Id::MaxAckDelay:
        if (max_ack_delay != 25) write_int(w, id, max_ack_delay);
        break;
      case Id::ActiveConnectionIdLimit:
        if (active_connection_id_limit != 2) write_int(w, id, active_connection_id_limit);
        break;
      case Id::ReservedTransportParameter:
        if (grease_transport_parameter) {
          const auto& r = *grease_transport_parameter;
          if (r.payload_len > 16) fatal("reserved transport parameter payload over 16 bytes");
          write_var(w, r.id);
          write_var(w, r.payload_len);
          w.put(r.payload.data(), r.payload_len);
        }
        break;
      case Id::StatelessResetToken:
        if (stateless_reset_token) {
          write_var(w, 0x02);
          write_var(w, 16);
          write_bytes(w, stateless_reset_token->span());
        }
        break;
      case Id::DisableActiveMigration:
        if (disable_active_migration) {
          write_var(w, 0x0c);
          write_var(w, 0);
        }
        break;
      case Id::MaxDatagramFrameSize:
        if (max_datagram_frame_size) write_int(w, id, *max_datagram_frame_size);
        break;
      case Id::PreferredAddress:
        if (preferred_address) {
          const auto& pa = *preferred_address;
          write_var(w, 0x0d);
          write_var(w, 41 + pa.connection_id.size());
          std::array<std::uint8_t, 4> v4{};
          std::array<std::uint8_t, 16> v6{};
          if (pa.address_v4) v4 = pa.address_v4->ip.v4().octets;
          if (pa.address_v6) v6 = pa.address_v6->ip.v6().octets;
          write_bytes(w, v4);
          write_u16(w, pa.address_v4 ? pa.address_v4->port : 0);
          write_bytes(w, v6);
          write_u16(w, pa.address_v6 ? pa.address_v6->port : 0);
          pa.connection_id.encode_long(w);
          write_bytes(w, pa.stateless_reset_token.span());
        }
        break;
      case Id::OriginalDestinationConnectionId:
        if (original_dst_cid) write_cid(w, id, *original_dst_cid);
        break;
      case Id::InitialSourceConnectionId:
        if (initial_src_cid) write_cid(w, id, *initial_src_cid);
        break;
      case Id::RetrySourceConnectionId:
        if (retry_src_cid) write_cid(w, id, *retry_src_cid);
        break;
      case Id::GreaseQuicBit:
        if (grease_quic_bit) {
          write_var(w, 0x2ab2);
          write_var(w, 0);
        }
        break;
      case Id::MinAckDelayDraft07:
        if (min_ack_delay) write_int(w, id, *min_ack_delay);
        break;
      case Id::ObservedAddr:
        if (address_discovery_role.enabled()) {
          const auto& r = address_discovery_role;
          write_int(w, id, r.send && r.receive ? 2 : r.receive ? 1 : 0);
        }
        break;
      case Id::InitialMaxPathId:
        if (initial_max_path_id) write_int(w, id, *initial_max_path_id);
        break;
      case Id::Z9NatTraversal:
        if (max_remote_nat_traversal_addresses != 0) {
          write_var(w, kWireId[static_cast<std::size_t>(id)]);
          write_var(w, 1);
          w.put_u8(max_remote_nat_traversal_addresses);
        }
        break;
    }
  }
}

std::expected<TransportParameters, ParameterError> TransportParameters::read(
    crypto::Side side, std::span<const std::uint8_t> in) {
  TransportParameters p;
  std::array<bool, kTransportParameterCount> seen{};
  const auto malformed = std::unexpected(ParameterError::Malformed);
  const auto illegal = std::unexpected(ParameterError::IllegalValue);
  Cursor c(in);
  while (c.remaining() > 0) {
    auto wire_id = c.get_var();
    if (!wire_id) return malformed;
    auto len = c.get_var();
    if (!len || *len > c.remaining()) return malformed;
    // Each value is read from exactly its declared bytes: content shorter or longer than
    // declared is malformed, never read into the next parameter.
    Cursor v(*c.take(static_cast<std::size_t>(*len)));
    const auto id = id_of(*wire_id);
    if (!id) continue;  // reserved and unknown ids are skipped
    const auto slot = static_cast<std::size_t>(*id);
    const bool repeat = seen[slot];
    seen[slot] = true;

    auto read_exact_int = [&](bool require_shortest) -> std::optional<std::uint64_t> {
      auto x = v.get_var();
      if (!x || v.remaining() != 0) return std::nullopt;
      if (require_shortest && VarInt::size_of(*x) != *len) return std::nullopt;
      return *x;
    };

    switch (*id) {
      case Id::MaxIdleTimeout:
      case Id::MaxUdpPayloadSize:
      case Id::InitialMaxData:
      case Id::InitialMaxStreamDataBidiLocal:
      case Id::InitialMaxStreamDataBidiRemote:
      case Id::InitialMaxStreamDataUni:
      case Id::InitialMaxStreamsBidi:
      case Id::InitialMaxStreamsUni:
      case Id::AckDelayExponent:
      case Id::MaxAckDelay:
      case Id::ActiveConnectionIdLimit: {
        if (repeat) return malformed;
        auto x = read_exact_int(true);
        if (!x) return malformed;
        std::uint64_t* fields[] = {&p.max_idle_timeout,
                                   &p.max_udp_payload_size,
                                   &p.initial_max_data,
                                   &p.initial_max_stream_data_bidi_local,
                                   &p.initial_max_stream_data_bidi_remote,
                                   &p.initial_max_stream_data_uni,
                                   &p.initial_max_streams_bidi,
                                   &p.initial_max_streams_uni,
                                   &p.ack_delay_exponent,
                                   &p.max_ack_delay,
                                   &p.active_connection_id_limit};
        *fields[slot] = *x;
        break;
      }
      case Id::OriginalDestinationConnectionId:
      case Id::InitialSourceConnectionId:
      case Id::RetrySourceConnectionId: {
        if (repeat || *len > ConnectionId::kMaxLen) return malformed;
        ConnectionId cid(v.rest());
        if (*id == Id::OriginalDestinationConnectionId) p.original_dst_cid = cid;
        if (*id == Id::InitialSourceConnectionId) p.initial_src_cid = cid;
        if (*id == Id::RetrySourceConnectionId) p.retry_src_cid = cid;
        break;
      }
      case Id::StatelessResetToken: {
        if (repeat || *len != 16) return malformed;
        p.stateless_reset_token = ResetToken(*v.get_array<16>());
        break;
      }
      case Id::DisableActiveMigration:
        if (repeat || *len != 0) return malformed;
        p.disable_active_migration = true;
        break;
      case Id::PreferredAddress: {
        if (repeat) return malformed;
        auto ip4 = v.get_array<4>();
        auto port4 = v.get_u16();
        auto ip6 = v.get_array<16>();
        auto port6 = v.get_u16();
        auto cid_len = v.get_u8();
        if (!ip4 || !port4 || !ip6 || !port6 || !cid_len || *cid_len > ConnectionId::kMaxLen)
          return malformed;
        auto cid = v.take(*cid_len);
        auto token = v.get_array<16>();
        if (!cid || !token || v.remaining() != 0) return malformed;
        PreferredAddress pa;
        const bool v4_zero =
            *port4 == 0 && std::all_of(ip4->begin(), ip4->end(), [](auto b) { return b == 0; });
        const bool v6_zero =
            *port6 == 0 && std::all_of(ip6->begin(), ip6->end(), [](auto b) { return b == 0; });
        if (!v4_zero) pa.address_v4 = SocketAddr{Ipv4Addr{*ip4}, *port4};
        if (!v6_zero) pa.address_v6 = SocketAddr{Ipv6Addr{*ip6}, *port6};
        if (v4_zero && v6_zero) return illegal;
        pa.connection_id = ConnectionId(*cid);
        pa.stateless_reset_token = ResetToken(*token);
        p.preferred_address = pa;
        break;
      }
      case Id::MaxDatagramFrameSize: {
        if (repeat || *len > 8) return malformed;
        auto x = read_exact_int(false);
        if (!x) return malformed;
        p.max_datagram_frame_size = *x;
        break;
      }
      case Id::InitialMaxPathId: {
        if (repeat) return malformed;
        auto x = read_exact_int(true);
        if (!x || *x > 0xffffffffu) return malformed;
        p.initial_max_path_id = static_cast<std::uint32_t>(*x);
        break;
      }
      case Id::GreaseQuicBit:
        if (*len != 0) return malformed;
        p.grease_quic_bit = true;
        break;
      case Id::MinAckDelayDraft07: {
        auto x = read_exact_int(false);
        if (!x) return malformed;
        p.min_ack_delay = *x;
        break;
      }
      case Id::ObservedAddr: {
        if (repeat) return malformed;
        auto x = read_exact_int(true);
        if (!x) return malformed;
        if (*x > 2) return illegal;
        p.address_discovery_role = Role{*x == 0 || *x == 2, *x == 1 || *x == 2};
        break;
      }
      case Id::Z9NatTraversal: {
        if (repeat || *len != 1) return malformed;
        const std::uint8_t b = *v.get_u8();
        if (b == 0) return illegal;
        p.max_remote_nat_traversal_addresses = b;
        break;
      }
      case Id::ReservedTransportParameter:
        break;
    }
  }

  if (p.ack_delay_exponent > 20 || p.max_ack_delay > 16383 || p.active_connection_id_limit < 2 ||
      p.max_udp_payload_size < 1200 || p.initial_max_streams_bidi > (1ull << 60) ||
      p.initial_max_streams_uni > (1ull << 60) ||
      (p.min_ack_delay && *p.min_ack_delay > p.max_ack_delay * 1000)) {
    return illegal;
  }
  if (side == crypto::Side::Server) {
    if (p.original_dst_cid || p.preferred_address || p.retry_src_cid || p.stateless_reset_token)
      return illegal;
  } else if (p.preferred_address && p.preferred_address->connection_id.empty()) {
    return illegal;
  }
  return p;
}

std::expected<void, TransportError> check_0rtt_params_compatible(const TransportParameters& now,
                                                                 const TransportParameters& old) {
  bool ok = old.active_connection_id_limit <= now.active_connection_id_limit &&
            old.initial_max_data <= now.initial_max_data &&
            old.initial_max_stream_data_bidi_local <= now.initial_max_stream_data_bidi_local &&
            old.initial_max_stream_data_bidi_remote <= now.initial_max_stream_data_bidi_remote &&
            old.initial_max_stream_data_uni <= now.initial_max_stream_data_uni &&
            old.initial_max_streams_bidi <= now.initial_max_streams_bidi &&
            old.initial_max_streams_uni <= now.initial_max_streams_uni;
  if (old.max_datagram_frame_size &&
      (!now.max_datagram_frame_size ||
       *now.max_datagram_frame_size < *old.max_datagram_frame_size)) {
    ok = false;
  }
  if (old.grease_quic_bit && !now.grease_quic_bit) ok = false;
  if (!(old.address_discovery_role == now.address_discovery_role)) ok = false;
  if (old.max_remote_nat_traversal_addresses != now.max_remote_nat_traversal_addresses) ok = false;
  if (!ok) {
    return std::unexpected(TransportError(TransportErrorCode::PROTOCOL_VIOLATION,
                                          "0-RTT accepted with incompatible transport parameters"));
  }
  return {};
}

TransportError to_transport_error(ParameterError e) {
  return TransportError(TransportErrorCode::TRANSPORT_PARAMETER_ERROR,
                        e == ParameterError::Malformed ? "malformed" : "illegal value");
}

}  // namespace quorel_proto
