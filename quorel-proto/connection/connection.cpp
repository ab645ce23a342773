// Construction, 0-RTT set-up, the recovery host, the application's operations and path
// lifecycle of the protocol connection.
#include "quorel-proto/connection/connection.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log/log.hpp"
#include "quorel-proto/connection/timeouts.hpp"
#include "quorel-proto/internal.hpp"

namespace quorel_proto {

namespace {
constexpr std::string_view kLog = "quorel_proto::connection";
using base::log::kv;

std::uint64_t saturating_seq_inc(std::uint64_t v) {
  return v >= VarInt::kMaxValue ? VarInt::kMaxValue : v + 1;
}

TransportErrorCode abandon_code(const PathAbandonReason& r) {
  switch (r.kind) {
    case PathAbandonReason::Kind::ApplicationClosed:
    case PathAbandonReason::Kind::RemoteAbandoned:
      return TransportErrorCode(r.error_code);
    default:
      return TransportErrorCode::PATH_UNSTABLE_OR_POOR;
  }
}

DatagramLimits datagram_limits(const TransportConfig& config, const TransportParameters& peer,
                               std::uint16_t mtu, std::size_t overhead) {
  DatagramLimits l;
  l.receive_buffer_size = config.datagram_receive_buffer_size;
  l.send_buffer_size = config.datagram_send_buffer_size;
  l.peer_max_frame_size = peer.max_datagram_frame_size;
  l.current_mtu = mtu;
  l.overhead = overhead;
  return l;
}
}  // namespace

// ---- path records ----

PathData PathData::create(const NetworkPath& network_path, Instant now,
                          const TransportConfig& config, bool allow_mtud,
                          std::optional<std::uint16_t> peer_max_udp_payload_size,
                          std::uint64_t generation) {
  const std::uint16_t mtu = config.path_initial_mtu();
  if (!config.congestion_controller_factory)
    fatal("transport config without congestion controller");
  auto cc = config.congestion_controller_factory->build(now, mtu);
  const std::uint64_t window = cc->window();
  RecoveryPath rp;
  rp.in_flight.generation = generation;
  rp.rtt = RttEstimator::initial(config.initial_rtt);
  rp.congestion = std::move(cc);
  rp.idle_timeout = config.default_path_max_idle_timeout;
  const bool discovery = allow_mtud && config.mtu_discovery.has_value();
  // Under discovery the peer's smaller payload limit applies from the start.
  const std::uint16_t current =
      discovery && peer_max_udp_payload_size && *peer_max_udp_payload_size < mtu
          ? *peer_max_udp_payload_size
          : mtu;
  MtuDiscovery mtud = discovery ? MtuDiscovery(current, config.min_mtu_value,
                                               peer_max_udp_payload_size, *config.mtu_discovery)
                                : MtuDiscovery::disabled(mtu, config.min_mtu_value);
  PathData d{.validation = PathValidationState(network_path),
             .recovery = std::move(rp),
             .mtud = std::move(mtud),
             .pacer = Pacer(config.initial_rtt, window, mtu, now, config.pacing_rate_limit)};
  d.keep_alive = config.default_path_keep_alive_interval;
  return d;
}

PathData PathData::from_previous(const NetworkPath& network_path, const PathData& prev, Instant now,
                                 std::uint64_t generation) {
  RecoveryPath rp;
  rp.in_flight.generation = generation;
  rp.rtt = prev.recovery.rtt;
  rp.congestion = prev.recovery.congestion->clone_box();
  rp.idle_timeout = prev.recovery.idle_timeout;
  rp.ecn_marking = prev.recovery.ecn_marking;
  PathData d{.validation = PathValidationState(network_path),
             .recovery = std::move(rp),
             .mtud = prev.mtud,
             .pacer = Pacer(prev.recovery.rtt.get(), prev.recovery.congestion->window(),
                            prev.current_mtu(), now, prev.pacer.rate_limit())};
  d.status = prev.status;
  d.status_seq = prev.status_seq;
  d.keep_alive = prev.keep_alive;
  d.announced = prev.announced;
  return d;
}

std::uint64_t PathData::congestion_room() const {
  const std::uint64_t w = recovery.congestion ? recovery.congestion->window() : UINT64_MAX;
  return w > recovery.in_flight.bytes ? w - recovery.in_flight.bytes : 0;
}

// ---- construction ----

std::unique_ptr<Connection> Connection::create(
    std::shared_ptr<const EndpointConfig> endpoint_config,
    std::shared_ptr<const TransportConfig> config, const ConnectionId& init_cid,
    const ConnectionId& loc_cid, const ConnectionId& rem_cid, const NetworkPath& network_path,
    std::unique_ptr<crypto::Session> crypto, const ConnectionIdGenerator& cid_generator,
    Instant now, std::uint32_t version, bool allow_mtud,
    const std::array<std::uint8_t, 32>& rng_seed, SideArgs side_args) {
  ConnectionSide side;
  bool path_validated = true;
  std::optional<ConnectionId> pref_addr_cid;
  if (auto* c = std::get_if<ClientSideArgs>(&side_args)) {
    ClientSide cs;
    cs.server_name = c->server_name;
    cs.token_store = c->token_store;
    if (cs.token_store) {
      if (auto t = cs.token_store->take(cs.server_name)) cs.token = std::move(*t);
    }
    side = std::move(cs);
  } else {
    auto& s = std::get<ServerSideArgs>(side_args);
    side = ServerSide{s.server_config};
    pref_addr_cid = s.pref_addr_cid;
    path_validated = s.path_validated;
  }
  std::unique_ptr<Connection> c(new Connection(std::move(endpoint_config), std::move(config),
                                               std::move(side), std::move(crypto), rng_seed, now,
                                               version, network_path, rem_cid, allow_mtud));
  c->handshake_cid_ = loc_cid;
  c->remote_handshake_cid_ = rem_cid;
  c->peer_handshake_cid_ = rem_cid;
  c->original_destination_cid_ = rem_cid;
  c->initial_dst_cid_ = init_cid;
  c->pref_addr_cid_ = pref_addr_cid;
  c->cid_len_ = cid_generator.cid_len();
  c->cid_lifetime_ = cid_generator.cid_lifetime();
  c->local_cid_state_.emplace(0u,
                              CidState(c->cid_len_, c->cid_lifetime_, now, pref_addr_cid ? 2 : 1));
  if (auto t = c->local_cid_state_.at(0).next_timeout()) {
    c->timers_.set(Timer::connection(ConnTimer::PushNewCid), *t);
  }
  c->keys_.space(SpaceId::Initial) = c->crypto_->initial_keys(init_cid, c->side());
  if (path_validated) c->on_path_validated(PathId::ZERO);
  if (c->is_client()) {
    c->write_crypto();
    c->init_0rtt();
  }
  return c;
}

Connection::Connection(std::shared_ptr<const EndpointConfig> endpoint_config,
                       std::shared_ptr<const TransportConfig> config, ConnectionSide side,
                       std::unique_ptr<crypto::Session> crypto,
                       const std::array<std::uint8_t, 32>& seed, Instant now, std::uint32_t version,
                       const NetworkPath& network_path, const ConnectionId& rem_cid,
                       bool allow_mtud)
    : side_(std::move(side)),
      version_(version),
      endpoint_config_(std::move(endpoint_config)),
      config_(std::move(config)),
      rng_(seed),
      state_(State::handshake({})),
      allow_mtud_(allow_mtud),
      crypto_(std::move(crypto)) {
  spaces_[0].emplace(now, SpaceId::Initial, rng_);
  spaces_[1].emplace(now, SpaceId::Handshake, rng_);
  spaces_[2].emplace(now, SpaceId::Data, rng_);
  State::Handshake hs;
  hs.rem_cid_set = !is_client();
  hs.allow_server_migration = is_client() && config_->allow_server_migration;
  state_ = State::handshake(std::move(hs));
  keys_.key_phase_budget = 10 + rng_.below(990);

  PathRecord rec{
      PathData::create(network_path, now, *config_, allow_mtud, std::nullopt, 0), {}, {}};
  rec.data.announced = true;
  paths_.emplace(PathId::ZERO, std::move(rec));
  remote_cids_.emplace(0u, CidQueue(rem_cid));

  if (config_->allow_spin) {
    const std::uint64_t draw = rng_.next_u64();
    spin_enabled_ = (draw >> 32) < 0xE0000000u;
  }
  if (config_->max_idle_timeout && config_->max_idle_timeout->into_inner() != 0) {
    idle_timeout_ = saturating_millis(config_->max_idle_timeout->into_inner());
  }
  rs_.config = RecoveryConfig{config_->packet_threshold, config_->time_threshold,
                              config_->persistent_congestion_threshold, config_->initial_rtt};
  rs_.is_server = !is_client();
  rs_.idle_timeout = idle_timeout_;
}

Connection::~Connection() = default;

// ---- small accessors ----

void Connection::make_streams() const {
  streams_ = std::make_unique<StreamsState>(
      is_client() ? crypto::Side::Client : crypto::Side::Server,
      StreamsConfig{config_->max_bidi_streams.into_inner(), config_->max_uni_streams.into_inner(),
                    config_->receive_window.into_inner(),
                    config_->stream_receive_window.into_inner(), config_->send_window});
  if (stream_params_) streams_->set_peer_params(*stream_params_);
  if (streams_closed_) streams_->set_connection_closed();
}

PacketSpace& Connection::space_mut(SpaceId s) {
  auto& sp = spaces_[idx(s)];
  if (!sp) fatal(fmt::format("packet space {} missing", to_string(s)));
  return *sp;
}

bool Connection::multipath_negotiated() const {
  return !state_.is_handshake() && config_->max_concurrent_multipath_paths.value_or(0) != 0 &&
         peer_params_.initial_max_path_id.has_value();
}

void Connection::unknown_path(PathId id) const {
  std::string known;
  for (auto& [k, _] : paths_) known += (known.empty() ? "" : ", ") + std::to_string(k.value);
  fatal(fmt::format("unknown path: {}, currently known paths: [{}]", id.value, known));
}

std::vector<PathId> Connection::path_ids() const {
  std::vector<PathId> out;
  for (auto& [id, _] : paths_) out.push_back(id);
  return out;
}

// ---- RecoveryHost ----

RecoveryPath* Connection::recovery_path(PathId p) {
  auto it = paths_.find(p);
  return it == paths_.end() ? nullptr : &it->second.data.recovery;
}

void Connection::for_each_path(FunctionRef<void(PathId, RecoveryPath&)> f) {
  for (auto& [id, rec] : paths_) f(id, rec.data.recovery);
}

bool Connection::path_validated(PathId p) {
  auto it = paths_.find(p);
  return it != paths_.end() && it->second.data.validation.validated;
}

bool Connection::amplification_limited(PathId p) {
  auto it = paths_.find(p);
  if (it == paths_.end() || is_client()) return false;
  const auto& v = it->second.data.validation;
  if (v.validated) return false;
  // 3 x received < sent + 1, in saturating arithmetic.
  const std::uint64_t budget = saturating_mul(v.total_recvd, 3);
  return budget <= v.total_sent;
}

// The paths are walked here rather than through the RecoveryHost view: the idle timer takes this
// for every packet received.
Duration Connection::pto(SpaceId space) {
  return largest_pto(recovery_state(), space, [&](auto&& f) {
    for (const auto& [id, rec] : paths_) f(rec.data.recovery.rtt);
  });
}

void Connection::reset_idle_timeout(Instant now, SpaceId space, PathId p) {
  if (idle_timeout_) {
    if (state_.is_closed()) {
      timers_.stop(Timer::connection(ConnTimer::Idle));
    } else {
      timers_.set(Timer::connection(ConnTimer::Idle),
                  idle_deadline(now, *idle_timeout_, pto(space)));
    }
  }
  reset_path_idle_timeout(now, space, p);
}

void Connection::reset_path_idle_timeout(Instant now, SpaceId space, PathId path_id) {
  // Without multipath there is no path idle timer: that is settled before the path lookup, as
  // every received packet comes here.
  if (!state_.is_established() || !multipath_negotiated()) return;
  auto it = paths_.find(path_id);
  if (it == paths_.end() || !it->second.data.recovery.idle_timeout) return;
  const Duration path_pto_d = quorel_proto::path_pto(rs_, it->second.data.recovery.rtt, space);
  timers_.set(Timer::path(path_id, PathTimer::PathIdle),
              idle_deadline(now, *it->second.data.recovery.idle_timeout, path_pto_d));
}

Duration Connection::path_pto(SpaceId space, PathId path_id) const {
  return quorel_proto::path_pto(rs_, path_data(path_id).recovery.rtt, space);
}

bool Connection::mtu_probe_acked(PathId p, SpaceId space, std::uint64_t pn, std::uint16_t size) {
  auto it = paths_.find(p);
  return it != paths_.end() && it->second.data.mtud.on_acked(space, pn, size);
}
bool Connection::mtu_is_probe(PathId p, std::uint64_t pn) {
  auto it = paths_.find(p);
  return it != paths_.end() && it->second.data.mtud.is_probe(pn);
}
void Connection::mtu_probe_lost(PathId p) {
  auto it = paths_.find(p);
  if (it != paths_.end()) it->second.data.mtud.on_probe_lost();
}
void Connection::mtu_non_probe_lost(PathId p, std::uint64_t pn, std::uint16_t size) {
  auto it = paths_.find(p);
  if (it != paths_.end()) it->second.data.mtud.on_non_probe_lost(pn, size);
}
bool Connection::mtu_black_hole_detected(PathId p, Instant now) {
  auto it = paths_.find(p);
  return it != paths_.end() && it->second.data.mtud.black_hole_detected(now);
}
std::uint16_t Connection::current_mtu(PathId p) {
  auto it = paths_.find(p);
  return it == paths_.end() ? TransportConfig::kMinMtu : it->second.data.current_mtu();
}
void Connection::on_mtu_lowered(PathId) {
  if (!peer_params_.max_datagram_frame_size) return;
  const auto max = max_datagram_size();
  if (max && datagrams_.drop_oversized(*max) && datagrams_.take_unblocked()) {
    events_.push_back(Event{Event::DatagramsUnblocked{}});
  }
}

// ---- application events ----

std::optional<Event> Connection::poll() {
  auto e = next_event(
      events_, [this] { return streams_ ? streams_->poll() : std::nullopt; },
      [this] { return state_.take_error(); });
  if (!e && !events_released_ && handshake_confirmed_) [[unlikely]] {
    events_.release();
    events_released_ = true;
  }
  return e;
}

std::optional<EndpointEvent> Connection::poll_endpoint_events() {
  if (endpoint_events_.empty()) {
    if (!endpoint_events_released_ && handshake_confirmed_) [[unlikely]] {
      endpoint_events_.release();
      endpoint_events_released_ = true;
    }
    return std::nullopt;
  }
  EndpointEvent e = std::move(endpoint_events_.front());
  endpoint_events_.pop_front();
  return e;
}

// ---- closing ----

void Connection::close(Instant now, VarInt error_code, Bytes reason) {
  close_inner(now,
              frame::Close{frame::ApplicationClose{error_code.into_inner(), std::move(reason)}});
}

void Connection::close_inner(Instant now, frame::Close reason) {
  if (state_.is_closed()) return;
  stop_all_timers();
  timers_.set(Timer::connection(ConnTimer::Close),
              saturating_add(now, saturating_mul(pto(highest_space_), 3)));
  send_close_ = true;
  state_.move_to_closed_local(std::move(reason));
  close_streams();
}

void Connection::close_common(Instant now) {
  stop_all_timers();
  timers_.set(Timer::connection(ConnTimer::Close),
              saturating_add(now, saturating_mul(pto(highest_space_), 3)));
  close_streams();
}

void Connection::kill(ConnectionError reason) {
  stop_all_timers();
  if (!state_.is_drained()) {
    state_.move_to_drained(std::move(reason), endpoint_events_);
  }
  close_streams();
}

// ---- datagrams ----

std::size_t Connection::predict_1rtt_overhead(PathId path_id) const {
  // Short header: flags, the remote CID, the packet number (at most 4 bytes), the AEAD tag.
  std::size_t cid = 20;
  if (auto it = remote_cids_.find(path_id.value); it != remote_cids_.end())
    cid = it->second.active().size();
  std::size_t tag = 16;
  if (const auto& k = keys_.space(SpaceId::Data)) {
    tag = k->packet.local->tag_len();
  } else if (keys_.zero_rtt_keys) {
    tag = keys_.zero_rtt_keys->packet->tag_len();
  }
  return 1 + cid + 4 + tag;
}

std::uint16_t Connection::current_mtu() const {
  std::optional<std::uint16_t> m;
  for (auto& [id, rec] : paths_) {
    if (rs_.abandoned.contains(id.value)) continue;
    m = std::min<std::uint16_t>(m.value_or(UINT16_MAX), rec.data.current_mtu());
  }
  return m.value_or(TransportConfig::kMinMtu);
}

std::optional<std::uint64_t> Connection::max_datagram_size() const {
  if (!peer_params_.max_datagram_frame_size) return std::nullopt;
  return Datagrams::max_size(
      datagram_limits(*config_, peer_params_, current_mtu(), predict_1rtt_overhead(PathId::ZERO)));
}

std::uint64_t Connection::windowed_send_bound() const {
  const std::uint64_t cap = config_->datagram_send_buffer_size;
  std::uint64_t windows = 0;
  for (auto& [id, rec] : paths_) {
    if (rs_.abandoned.contains(id.value) || !rec.data.recovery.congestion) continue;
    windows += rec.data.recovery.congestion->window();
  }
  const std::uint64_t n = *config_->datagram_send_buffer_windows;
  const std::uint64_t bound = n != 0 && windows > UINT64_MAX / n ? UINT64_MAX : windows * n;
  return std::min(cap, std::max(bound, TransportConfig::kDatagramSendFloor));
}

DatagramLimits Connection::send_limits() const {
  DatagramLimits l =
      datagram_limits(*config_, peer_params_, current_mtu(), predict_1rtt_overhead(PathId::ZERO));
  l.send_buffer_size = datagram_send_bound();
  return l;
}

std::expected<void, SendDatagramError> Connection::send_datagram(Bytes payload, bool drop) {
  return datagrams_.send(send_limits(), std::move(payload), drop);
}

std::expected<std::size_t, SendDatagramError> Connection::send_datagrams(
    std::span<const Bytes> payloads, bool drop) {
  return datagrams_.send_batch(send_limits(), payloads, drop);
}

std::optional<Bytes> Connection::recv_datagram() {
  return datagrams_.recv();
}

bool Connection::write_datagram_frames(LimitedWriter& w, FrameStats& stats) {
  auto d = datagrams_.pop_outgoing();
  if (!d) return false;
  const std::size_t need = 1 + VarInt::size_of(d->size()) + d->size();
  if (need > w.remaining()) {
    datagrams_.unpop_outgoing(std::move(*d));
    return false;
  }
  if (d->size() > VarInt::kMaxValue) fatal("datagram length does not fit a varint");
  write_var(w, 0x31);
  write_var(w, d->size());
  w.put(d->data(), d->size());
  stats.record(FrameType::datagram(true));
  return true;
}

// ---- streams ----

std::expected<std::size_t, WriteError> SendStreamHandle::write(std::span<const std::uint8_t> data) {
  if (conn_.state_.is_closed()) return std::unexpected(WriteError{WriteError::Kind::ClosedStream});
  return conn_.streams_mut().send_stream_write(id_, data);
}
std::expected<void, FinishError> SendStreamHandle::finish() {
  return conn_.streams_mut().send_stream_finish(id_);
}
std::expected<void, ClosedStream> SendStreamHandle::reset(VarInt error_code) {
  return conn_.streams_mut().send_stream_reset(id_, error_code.into_inner());
}
std::expected<RecvChunks, ReadableError> RecvStreamHandle::read(bool ordered) {
  return conn_.streams_mut().recv_chunks(id_, ordered);
}
std::expected<void, ClosedStream> RecvStreamHandle::stop(VarInt error_code) {
  return conn_.streams_mut().recv_stream_stop(id_, error_code.into_inner());
}

// ---- keys ----

void Connection::update_keys(std::optional<std::pair<std::uint64_t, Instant>> end, bool remote) {
  auto next = crypto_->next_1rtt_keys();
  if (!next) fatal("crypto session has no further 1-RTT keys");
  quorel_proto::update_keys(keys_, std::move(*next), end, remote);
}

void Connection::force_key_update() {
  if (!state_.is_established()) {
    BASE_LOG_DEBUG(kLog, "ignoring forced key update in illegal state");
    return;
  }
  if (keys_.previous_keys) {
    BASE_LOG_DEBUG(kLog, "ignoring redundant forced key update");
    return;
  }
  update_keys(std::nullopt, false);
}

void Connection::ping() {
  auto& sp = space_mut(highest_space_);
  for (auto& [_, pns] : sp.number_spaces) pns.ping_pending = true;
}

void Connection::set_key_discard_timer(Instant now, SpaceId space) {
  Instant start = now;
  if (!keys_.zero_rtt_keys) {
    if (!keys_.previous_keys || !keys_.previous_keys->end)
      fatal("no key update to discard keys of");
    start = keys_.previous_keys->end->second;
  }
  timers_.set(Timer::connection(ConnTimer::KeyDiscard),
              saturating_add(start, saturating_mul(pto(space), 3)));
}

// ---- handshake ----

void Connection::write_crypto() {
  for (;;) {
    const SpaceId space = highest_space_;
    std::vector<std::uint8_t> out;
    auto keys = crypto_->write_handshake(out);
    if (keys) {
      if (space == SpaceId::Initial) {
        upgrade_crypto(SpaceId::Handshake, std::move(*keys));
      } else if (space == SpaceId::Handshake) {
        upgrade_crypto(SpaceId::Data, std::move(*keys));
      } else {
        fatal("crypto session released keys after 1-RTT");
      }
    }
    if (out.empty()) {
      if (space == highest_space_) return;
      continue;
    }
    auto& offset = crypto_offset_[idx(space)];
    Bytes bytes(std::move(out));
    if (auto* hs = state_.as_handshake();
        hs && space == SpaceId::Initial && offset == 0 && is_client()) {
      hs->client_hello = bytes;
    }
    BASE_LOG_TRACE(kLog, "wrote {} {} CRYPTO bytes", bytes.size(), to_string(space));
    space_mut(space).pending.crypto.push_back(frame::Crypto{offset, bytes});
    offset += bytes.size();
  }
}

void Connection::upgrade_crypto(SpaceId space, crypto::Keys keys) {
  BASE_LOG_TRACE(kLog, "{} keys ready", to_string(space));
  if (space == SpaceId::Data) {
    auto next = crypto_->next_1rtt_keys();
    if (!next) fatal("crypto session has no next 1-RTT keys");
    keys_.next_keys = std::move(*next);
  }
  keys_.space(space) = std::move(keys);
  highest_space_ = space;
  rs_.highest_space = space;
  if (space == SpaceId::Data) {
    rs_.data_keys_installed = true;
    if (is_client()) keys_.zero_rtt_keys.reset();
  }
}

void Connection::init_0rtt() {
  auto early = crypto_->early_crypto();
  if (!early) return;
  if (is_client()) {
    auto params = crypto_->transport_parameters();
    if (!params) {
      BASE_LOG_ERROR(kLog, "session ticket has malformed transport parameters: {}",
                     params.error().to_string());
      return;
    }
    if (!*params) fatal("crypto layer didn't supply transport parameters with ticket");
    TransportParameters p = std::move(**params);
    p.ack_delay_exponent = 3;
    p.max_ack_delay = 25;
    p.original_dst_cid.reset();
    p.initial_src_cid.reset();
    p.retry_src_cid.reset();
    p.stateless_reset_token.reset();
    p.preferred_address.reset();
    p.min_ack_delay.reset();
    p.initial_max_path_id.reset();
    set_peer_params(p);
  }
  BASE_LOG_TRACE(kLog, "0-RTT enabled");
  zero_rtt_enabled_ = true;
  keys_.zero_rtt_keys = ZeroRttKeys{std::move(early->first), std::move(early->second), 0};
}

void Connection::set_peer_params(const TransportParameters& params) {
  PeerStreamParams sp{params.initial_max_data,
                      params.initial_max_stream_data_bidi_local,
                      params.initial_max_stream_data_bidi_remote,
                      params.initial_max_stream_data_uni,
                      params.initial_max_streams_bidi,
                      params.initial_max_streams_uni};
  if (streams_) {
    streams_->set_peer_params(sp);
  } else {
    // The connection's send allowance only grows: the largest one given before is kept.
    if (stream_params_)
      sp.initial_max_data = std::max(sp.initial_max_data, stream_params_->initial_max_data);
    stream_params_ = sp;
  }
  idle_timeout_ = negotiate_idle_timeout(
      config_->max_idle_timeout
          ? std::optional<std::uint64_t>(config_->max_idle_timeout->into_inner())
          : std::nullopt,
      params.max_idle_timeout);
  rs_.idle_timeout = idle_timeout_;
  BASE_LOG_TRACE(kLog, "negotiated max idle timeout {}",
                 idle_timeout_ ? std::to_string(idle_timeout_->count()) + "ns" : "None");
  if (params.preferred_address) {
    auto it = remote_cids_.find(0);
    if (it == remote_cids_.end()) fatal("path 0 has no remote CID queue");
    (void)it->second.insert(1, 0, params.preferred_address->connection_id,
                            params.preferred_address->stateless_reset_token);
    endpoint_events_.push_back(EndpointEvent{
        EndpointEvent::ResetToken{PathId::ZERO, path_data(PathId::ZERO).network_path().remote,
                                  params.preferred_address->stateless_reset_token}});
  }
  rs_.ack_frequency.peer_max_ack_delay = saturating_millis(params.max_ack_delay);
  rs_.peer_ack_delay_exponent = params.ack_delay_exponent;
  const std::uint32_t local_paths = config_->max_concurrent_multipath_paths.value_or(0);
  const bool multipath = local_paths != 0 && params.initial_max_path_id.has_value();
  if (multipath) {
    local_max_path_id_ = local_paths - 1;
    remote_max_path_id_ = *params.initial_max_path_id;
    BASE_LOG_DEBUG(kLog, "multipath negotiated",
                   kv("initial_max_path_id", std::min(local_max_path_id_, remote_max_path_id_)));
  }
  const std::uint8_t local_nat = config_->max_remote_nat_traversal_addresses.value_or(0);
  if (local_nat != 0 && params.max_remote_nat_traversal_addresses != 0) {
    if (multipath) {
      nat_traversal_ =
          is_client()
              ? NatExtensionState::client(local_nat, params.max_remote_nat_traversal_addresses)
              : NatExtensionState::server(local_nat, params.max_remote_nat_traversal_addresses);
      BASE_LOG_DEBUG(kLog, "z9's nat traversal negotiated", kv("max_remote_addresses", local_nat),
                     kv("max_local_addresses", params.max_remote_nat_traversal_addresses));
    } else {
      BASE_LOG_DEBUG(kLog, "z9 nat traversal enabled for both endpoints, but multipath is missing");
    }
  }
  peer_params_ = params;
  peer_params_received_ = true;
  auto& p0 = path_data_mut(PathId::ZERO);
  p0.recovery.observed_addr_due =
      config_->address_discovery_role.send && params.address_discovery_role.receive;
  if (p0.mtud.on_peer_max_udp_payload_size(static_cast<std::uint16_t>(
          std::min<std::uint64_t>(params.max_udp_payload_size, 65535)))) {
    if (p0.recovery.congestion) p0.recovery.congestion->on_mtu_update(p0.current_mtu());
    on_mtu_lowered(PathId::ZERO);
  }
}

void Connection::discard_space(Instant now, SpaceId space) {
  if (space == SpaceId::Data) fatal("the Data space is never discarded");
  BASE_LOG_TRACE(kLog, "discarding {} keys", to_string(space));
  if (space == SpaceId::Initial) {
    // The server keeps accepting the client's token only until it moves on.
    if (auto* hs = state_.as_handshake()) hs->expected_token.clear();
  } else {
    rs_.handshake_keys_discarded = true;
  }
  keys_.space(space).reset();
  if (auto& sp = spaces_[idx(space)]) {
    // Packets of the space leave flight without acknowledgement or loss.
    for (auto& [pid, pns] : sp->number_spaces) {
      auto it = paths_.find(pid);
      pns.sent_packets.for_each_mut([&](std::uint64_t, SentPacket& p) {
        if (it != paths_.end()) {
          remove_in_flight(it->second.data.recovery.in_flight,
                           it->second.data.recovery.previous_ptr(), p);
        }
      });
    }
    sp.reset();
  }
  // Dropping keys is progress: the backoff earned while the peer was silent in the old space
  // must not delay the first probe of the next one.
  if (auto it = paths_.find(PathId::ZERO); it != paths_.end())
    it->second.data.recovery.pto_count = 0;
  set_loss_detection_timer(now, PathId::ZERO);
}

void Connection::issue_first_cids(Instant now) {
  if (!local_cid_state_.count(0)) return;
  std::uint64_t n = std::min<std::uint64_t>(peer_params_.active_connection_id_limit, 12);
  n = n > 0 ? n - 1 : 0;
  if (!is_client() && pref_addr_cid_ && n > 0) --n;
  endpoint_events_.push_back(EndpointEvent{EndpointEvent::NeedIdentifiers{PathId::ZERO, now, n}});
}

// ---- paths ----

void Connection::on_path_validated(PathId path_id) {
  auto it = paths_.find(path_id);
  if (it == paths_.end()) fatal("known path");
  it->second.data.validation.validated = true;
  if (auto* s = std::get_if<ServerSide>(&side_)) {
    const std::uint32_t n = s->server_config ? s->server_config->validation_token.sent : 0;
    auto& pending = space_mut(SpaceId::Data).pending;
    for (std::uint32_t i = 0; i < n; ++i)
      pending.new_tokens.push_back(it->second.data.network_path().remote);
  }
}

PathData& Connection::ensure_remote_path(PathId path_id, const NetworkPath& network_path,
                                         Instant now, std::optional<std::uint64_t> pn) {
  if (auto it = paths_.find(path_id); it != paths_.end()) return it->second.data;
  const PathData* twin = nullptr;
  for (auto& [id, rec] : paths_) {
    const auto& v = rec.data.validation;
    if (!v.validated || rs_.abandoned.contains(id.value)) continue;
    if (v.network_path.remote != network_path.remote) continue;
    if (network_path.local_ip && v.network_path.local_ip != network_path.local_ip) continue;
    twin = &rec.data;
    break;
  }
  const bool validated = twin != nullptr;
  BASE_LOG_DEBUG(kLog, "path added", kv("validated", validated), kv("path_id", path_id.value),
                 kv("network_path", network_path.to_string()));
  timers_.stop(Timer::connection(ConnTimer::NoAvailablePath));
  ++path_generation_counter_;
  PathData d = PathData::create(
      network_path, now, *config_, allow_mtud_,
      static_cast<std::uint16_t>(std::min<std::uint64_t>(peer_params_.max_udp_payload_size, 65535)),
      path_generation_counter_);
  if (twin) {
    d.validation.validated = true;
    const RttEstimator& r = twin->recovery.rtt;
    const Duration c = std::max(r.latest, r.get());
    d.recovery.rtt = RttEstimator{c, std::nullopt, c / 2, c};
  }
  d.recovery.observed_addr_due =
      config_->address_discovery_role.send && peer_params_.address_discovery_role.receive;
  auto [it, _] = paths_.emplace(path_id, PathRecord{std::move(d), {}, {}});
  auto& data_space = space_mut(SpaceId::Data);
  if (!data_space.find(path_id)) {
    auto& pns = data_space.add_path(path_id, now, rng_);
    if (pn) {
      pns.dedup.insert(*pn);
      pns.rx_packet_number = *pn;
    }
  }
  if (!remote_cids_.count(path_id.value)) {
    BASE_LOG_DEBUG(kLog, "Remote opened path without issuing CIDs", kv("path_id", path_id.value));
    data_space.pending.path_cids_blocked[path_id] = 0;
  }
  register_path_reset_token(path_id);
  return it->second.data;
}

std::expected<PathId, PathError> Connection::open_path(const NetworkPath& network_path,
                                                       PathStatus status, Instant now) {
  if (!multipath_negotiated()) return std::unexpected(PathError::Kind::MultipathNotNegotiated);
  if (!is_client()) return std::unexpected(PathError::Kind::ServerSideNotAllowed);
  std::optional<std::uint32_t> highest;
  if (!paths_.empty()) highest = std::prev(paths_.end())->first.value;
  if (auto& r = rs_.abandoned.ranges(); !r.empty()) {
    const std::uint32_t top = r.max() - 1;
    highest = std::max(highest.value_or(0), top);
  }
  const std::uint32_t next = highest ? (*highest == UINT32_MAX ? UINT32_MAX : *highest + 1) : 1;
  auto& pending = space_mut(SpaceId::Data).pending;
  if (next > std::min(local_max_path_id_, remote_max_path_id_)) {
    pending.paths_blocked = PathId{remote_max_path_id_};
    return std::unexpected(PathError::Kind::MaxPathIdReached);
  }
  if (!remote_cids_.count(next)) {
    pending.path_cids_blocked[PathId{next}] = 0;
    return std::unexpected(PathError::Kind::RemoteCidsExhausted);
  }
  PathData& d = ensure_remote_path(PathId{next}, network_path, now, std::nullopt);
  if (d.status != status) {
    d.status_seq = saturating_seq_inc(d.status_seq);
    d.status = status;
  }
  // Every opened path proves itself with a PATH_CHALLENGE of its own, even one that starts
  // validated because a validated path has its addresses: that one may carry data at once, and
  // its PATH_RESPONSE is what announces it as Established to whoever waits for it.
  d.validation.send_new_challenge = true;
  return PathId{next};
}

std::expected<std::pair<PathId, bool>, PathError> Connection::open_or_reuse_path(
    const NetworkPath& network_path, PathStatus status, Instant now) {
  for (auto& [id, rec] : paths_) {
    if (rs_.abandoned.contains(id.value)) continue;
    if (network_path.matches(rec.data.network_path())) return std::pair{id, true};
  }
  auto id = open_path(network_path, status, now);
  if (!id) return std::unexpected(id.error());
  return std::pair{*id, false};
}

void Connection::abandon_path(Instant now, PathId path_id, PathAbandonReason reason) {
  BASE_LOG_TRACE(kLog, "abandoning path", kv("path_id", path_id.value),
                 kv("reason", static_cast<int>(reason.kind)));
  auto& data = space_mut(SpaceId::Data);
  data.pending.path_abandon[path_id] = abandon_code(reason);
  auto drop_announcements = [&](Retransmits& r) {
    std::erase_if(r.new_cids,
                  [&](const Retransmits::IssuedCid& c) { return c.path_id == path_id; });
    r.path_status.erase(path_id);
  };
  drop_announcements(data.pending);
  std::erase_if(held_cids_, [&](const Retransmits::IssuedCid& c) { return c.path_id == path_id; });
  for (auto& [_, pns] : data.number_spaces) {
    pns.sent_packets.for_each_mut([&](std::uint64_t, SentPacket& p) {
      if (p.retransmits) drop_announcements(*p.retransmits);
    });
  }
  data.for_path(path_id).loss_probes = 0;
  endpoint_events_.push_back(EndpointEvent{EndpointEvent::RetireResetToken{path_id}});
  rs_.abandoned.insert(path_id.value);
  for (PathTimer t :
       {PathTimer::PathIdle, PathTimer::PathValidationFailed, PathTimer::PathChallengeLost,
        PathTimer::PathKeepAlive, PathTimer::MaxAckDelay, PathTimer::PathDrained}) {
    timers_.stop(Timer::path(path_id, t));
  }
  if (!state_.is_closed()) {
    if (auto it = paths_.find(path_id); it != paths_.end()) {
      auto& d = it->second.data;
      if (!d.abandoned) {
        d.abandoned = true;
        timers_.set(Timer::path(path_id, PathTimer::PathDrained),
                    three_ptos_from(now, d.recovery.rtt));
      }
    }
  }
  set_loss_detection_timer(now, path_id);
  events_.push_back(Event{PathEvent{PathEvent::Abandoned{path_id, reason}}});
}

std::expected<void, ClosePathError> Connection::close_path(Instant now, PathId path_id,
                                                           VarInt error_code) {
  return close_path_inner(
      now, path_id,
      PathAbandonReason{PathAbandonReason::Kind::ApplicationClosed, error_code.into_inner()});
}

std::expected<PathStatus, ClosedPath> Connection::path_status(PathId path_id) const {
  auto it = paths_.find(path_id);
  if (it == paths_.end()) return std::unexpected(ClosedPath{});
  return it->second.data.status;
}

std::expected<PathStatus, SetPathStatusError> Connection::set_path_status(PathId path_id,
                                                                          PathStatus status) {
  if (!multipath_negotiated()) return std::unexpected(SetPathStatusError::MultipathNotNegotiated);
  auto it = paths_.find(path_id);
  if (it == paths_.end()) return std::unexpected(SetPathStatusError::ClosedPath);
  auto& d = it->second.data;
  const PathStatus prev = d.status;
  if (prev != status) {
    d.status_seq = saturating_seq_inc(d.status_seq);
    d.status = status;
    space_mut(SpaceId::Data).pending.path_status.insert(path_id);
  }
  return prev;
}

std::optional<PathStats> Connection::path_stats(PathId path_id) const {
  auto it = paths_.find(path_id);
  if (it == paths_.end()) return std::nullopt;
  PathStats s;
  if (const PathStats* kept = stats_.find(path_id)) s = *kept;
  const auto& d = it->second.data;
  s.rtt = d.recovery.rtt.get();
  s.cwnd = d.recovery.congestion ? d.recovery.congestion->window() : 0;
  s.current_mtu = d.current_mtu();
  s.unanswered_since = d.recovery.unanswered_since;
  return s;
}

std::optional<PathBrief> Connection::path_brief(PathId path_id) const {
  auto it = paths_.find(path_id);
  if (it == paths_.end()) return std::nullopt;
  PathBrief b;
  if (const PathStats* kept = stats_.find(path_id)) {
    b.udp_rx_datagrams = kept->udp_rx.datagrams;
    b.tx_datagram_frames = kept->frame_tx.get(FrameStats::DATAGRAM);
    b.rx_datagram_frames = kept->frame_rx.get(FrameStats::DATAGRAM);
  }
  const auto& d = it->second.data;
  b.rtt = d.recovery.rtt.get();
  b.unanswered_since = d.recovery.unanswered_since;
  return b;
}

PathsActivity Connection::paths_activity() const {
  PathsActivity a;
  for (const auto& [id, p] : paths_) {
    ++a.paths;
    a.unanswered = a.unanswered || p.data.recovery.unanswered_since.has_value();
    if (const PathStats* s = stats_.find(id)) {
      a.tx_datagrams += s->udp_tx.datagrams;
      a.rx_datagrams += s->udp_rx.datagrams;
      a.rx_datagram_frames += s->frame_rx.get(FrameStats::DATAGRAM);
    }
  }
  return a;
}

std::expected<std::optional<SocketAddr>, ClosedPath> Connection::path_observed_address(
    PathId path_id) const {
  auto it = paths_.find(path_id);
  if (it == paths_.end()) return std::unexpected(ClosedPath{});
  const auto& r = it->second.data.validation.last_observed_addr_report;
  if (!r) return std::optional<SocketAddr>();
  return std::optional<SocketAddr>(SocketAddr{r->ip, r->port});
}

std::optional<NetworkPath> Connection::path_addresses(PathId path_id) const {
  auto it = paths_.find(path_id);
  if (it == paths_.end()) return std::nullopt;
  return it->second.data.network_path();
}

ConnectionStats Connection::stats() const {
  return stats_.stats();
}

void Connection::queue_retire_cid(PathId path_id, std::uint64_t sequence) {
  space_mut(SpaceId::Data).pending.retire_cids.emplace_back(path_id, sequence);
}

void Connection::open_nat_traversal_path(Instant now) {
  if (!nat_traversal_.negotiated() || !nat_traversal_.is_client()) return;
  auto pending = nat_traversal_.take_paths_to_open();
  while (!pending.empty()) {
    NetworkPath np = pending.back();
    pending.pop_back();
    auto r = open_or_reuse_path(np, PathStatus::Backup, now);
    if (r) {
      BASE_LOG_DEBUG(kLog, "Opened NAT traversal path", kv("path_id", r->first.value),
                     kv("network_path", np.to_string()), kv("new_path", !r->second));
      continue;
    }
    if (r.error().kind() == PathError::Kind::MaxPathIdReached ||
        r.error().kind() == PathError::Kind::RemoteCidsExhausted) {
      BASE_LOG_DEBUG(kLog, "Blocked opening NAT traversal path, enqueued",
                     kv("err", r.error().to_string()), kv("network_path", np.to_string()));
      // Untried entries keep their place ahead of the blocked one.
      for (auto& p : pending) nat_traversal_.requeue_path_to_open(std::move(p));
      nat_traversal_.requeue_path_to_open(std::move(np));
      return;
    }
    BASE_LOG_ERROR(kLog, "Failed to open path for successful NAT traversal",
                   kv("err", r.error().to_string()), kv("network_path", np.to_string()));
  }
}

void Connection::handle_network_change(const NetworkChangeHint* hint, Instant now) {
  BASE_LOG_DEBUG(kLog, "network changed");
  if (state_.is_drained()) return;
  if (highest_space_ != SpaceId::Data) {
    // Mid-handshake the paths cannot change: only the addressing is refreshed.
    for (auto& [_, rec] : paths_) rec.data.validation.network_path.local_ip.reset();
    rotate_remote_cid(PathId::ZERO);
    for (auto& [_, pns] : space_mut(highest_space_).number_spaces) pns.ping_pending = true;
    return;
  }
  const bool may_replace = multipath_negotiated();
  struct Replaced {
    SocketAddr remote;
    PathId id;
    PathStatus status;
  };
  std::vector<Replaced> replace;
  std::vector<PathId> revalidate;
  std::size_t examined = 0;
  for (auto& [id, rec] : paths_) {
    if (rs_.abandoned.contains(id.value)) continue;
    ++examined;
    const NetworkPath previous = rec.data.network_path();
    rec.data.validation.network_path.local_ip.reset();
    // Without a hint a client assumes its old local address is gone; a server, whose address
    // the clients chose, assumes it still serves.
    const bool recoverable =
        !may_replace || (hint ? hint->is_path_recoverable(id, previous) : !is_client());
    if (recoverable) {
      revalidate.push_back(id);
    } else {
      replace.push_back({previous.remote, id, rec.data.status});
    }
  }
  const bool none_left = replace.size() == examined;
  const PathAbandonReason unusable{PathAbandonReason::Kind::UnusableAfterNetworkChange, 0};
  for (const Replaced& e : replace) {
    auto open_new = [&] {
      auto opened = open_path(NetworkPath::from_remote(e.remote), e.status, now);
      if (!opened && is_client()) {
        BASE_LOG_DEBUG(kLog, "Failed to open new path for network change",
                       kv("e", opened.error().to_string()));
      }
      return opened.has_value();
    };
    auto close_old = [&] {
      auto closed = close_path_inner(now, e.id, unusable);
      if (!closed) {
        BASE_LOG_DEBUG(kLog, "Failed to close unrecoverable path after network change",
                       kv("e", to_string(closed.error())));
      }
      return closed.has_value();
    };
    if (none_left) {
      // The replacement must exist before the old path goes, or nothing would carry traffic.
      if (!open_new() || !close_old()) revalidate.push_back(e.id);
    } else if (close_old()) {
      open_new();
    } else {
      revalidate.push_back(e.id);
    }
  }
  auto& data = space_mut(SpaceId::Data);
  for (PathId id : revalidate) {
    auto it = paths_.find(id);
    if (it == paths_.end()) continue;
    if (auto* pns = data.find(id)) {
      pns->ping_pending = true;
      if (peer_params_.min_ack_delay) pns->immediate_ack_pending = true;
    }
    it->second.data.recovery.pto_count = 0;
    set_loss_detection_timer(now, id);
    // A fresh CID keeps the old and new addresses from being linked by an observer.
    rotate_remote_cid(id);
  }
}

// ---- NAT traversal operations ----

std::expected<std::optional<frame::AddAddress>, NatExtensionError>
Connection::add_nat_traversal_address(const SocketAddr& a) {
  auto r = nat_traversal_.add_local_address(a);
  if (r && *r) {
    auto& f = **r;
    space_mut(SpaceId::Data).pending.add_address.insert({f.seq_no, f.ip, f.port});
  }
  return r;
}

std::expected<std::optional<std::uint64_t>, NatExtensionError>
Connection::remove_nat_traversal_address(const SocketAddr& a) {
  auto r = nat_traversal_.remove_local_address(a);
  if (r && *r) space_mut(SpaceId::Data).pending.remove_address.insert(**r);
  return r;
}

Instant Connection::three_ptos_from(Instant now, const RttEstimator& rtt) const {
  return saturating_add(now, saturating_mul(quorel_proto::path_pto(rs_, rtt, SpaceId::Data), 3));
}

bool Connection::nat_ipv6_capable() const {
  if (ipv4_socket_) return false;
  for (const auto& [_, rec] : paths_)
    if (!rec.data.network_path().remote.ip.is_v4()) return true;
  return false;
}

std::expected<std::vector<SocketAddr>, NatExtensionError> Connection::initiate_nat_traversal_round(
    Instant now) {
  if (state_.is_closed())
    return std::unexpected(NatExtensionError{NatExtensionError::Kind::Closed, {}});
  auto round = nat_traversal_.initiate_round(nat_ipv6_capable());
  if (!round) return std::unexpected(round.error());
  auto& pending = space_mut(SpaceId::Data).pending;
  pending.reach_out_round = nat_traversal_.round();
  pending.reach_out.clear();
  for (auto& r : round->reach_out) pending.reach_out.push_back(SocketAddr{r.ip, r.port});
  if (auto d = nat_traversal_.retry_delay(config_->initial_rtt)) {
    // The full probes go at the first retry: not before the REACH_OUT can have reached the
    // server, whose opener must leave before they arrive. The slowest path bounds its trip.
    Duration trip{};
    for (const auto& [_, rec] : paths_) trip = std::max(trip, rec.data.recovery.rtt.get());
    timers_.set(
        Timer::connection(ConnTimer::NatTraversalProbeRetry),
        saturating_add(now, std::max(*d, std::min<Duration>(trip, std::chrono::seconds(1)))));
  }
  return std::move(round->probes);
}

}  // namespace quorel_proto
