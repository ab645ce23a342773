#include "masque-proto/client/forwarding.hpp"

#include <algorithm>
#include <cstring>

#include "base/fatal.hpp"
#include "base/log/log.hpp"
#include "masque-proto/capsule.hpp"

namespace masque_proto::client {
namespace {

constexpr std::string_view kLog = "masque_proto::client::forwarding";

using State = CidArm::State;
using base::log::kv;

bool is_short_header(std::span<const std::uint8_t> packet) {
  return !packet.empty() && (packet[0] & 0x80) == 0;
}

// The `len` bytes after the first byte of `packet`. Precondition: packet.size() > len.
std::span<const std::uint8_t> dcid_prefix(std::span<const std::uint8_t> packet, std::size_t len) {
  return packet.subspan(1, len);
}

bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

void become(CidArm& arm, State state, base::Bytes cid, base::Bytes token = {},
            base::Bytes vcid = {}) {
  arm = CidArm{state, std::move(cid), std::move(token), std::move(vcid)};
}

}  // namespace

std::string_view to_string(Arm arm) {
  return arm == Arm::Client ? "Client" : "Target";
}

std::optional<base::Bytes> ForwardedMode::send_registration(Arm arm, base::Bytes cid,
                                                            base::Bytes token) {
  CidArm& a = arm == Arm::Client ? client : target;
  if (registrations_sent >= budget) {
    BASE_LOG_TRACE(kLog, "the registration budget is spent; the CID waits for MAX_CONNECTION_IDS",
                   kv("sequence", registrations_sent));
    become(a, State::Pending, std::move(cid), std::move(token));
    return std::nullopt;
  }
  base::BytesMut out;
  if (arm == Arm::Client) {
    auto value = encode_reason_and_cid(0, cid);
    if (!value) base::fatal("reason 0 is always encodable");
    write_capsule(out, capsule_type::kRegisterClientCid, *value);
  } else if (auto ok = encode_register_target_cid({0, cid, token}, out); !ok) {
    BASE_LOG_TRACE(kLog, "a registration of our own CID failed to encode",
                   kv("error", ok.error().message()));
    become(a, State::Pending, std::move(cid), std::move(token));
    return std::nullopt;
  }
  ++registrations_sent;
  become(a, State::InFlight, std::move(cid));
  return out.freeze();
}

std::optional<base::Bytes> ForwardedMode::register_client_cid(base::Bytes cid) {
  if (cid.size() < kRegistrableCidFloor) {
    BASE_LOG_TRACE(kLog, "a client CID below the registrable length floor; it tunnels for good",
                   kv("len", cid.size()));
    become(client, State::Dead, std::move(cid));
    return std::nullopt;
  }
  // A Handshake retransmission still carries the first CID after the peer moved off it: taking
  // it back would drop the registration the peer's packets now need.
  if (is_retired_cid(cid.span())) {
    BASE_LOG_TRACE(kLog, "the inner peer has moved off this CID; not registering it again");
    return std::nullopt;
  }
  switch (client.state) {
    case State::Idle:
      return send_registration(Arm::Client, std::move(cid), {});
    case State::Pending:
    case State::InFlight:
    case State::Registered:
      if (client.cid == cid) {
        BASE_LOG_TRACE(kLog, "this CID's registration already runs; asking twice asks nothing");
        return std::nullopt;
      }
      if (client.state == State::Registered) {
        retire_cid(client.cid);
        retire_client_vcid();
      }
      return send_registration(Arm::Client, std::move(cid), {});
    case State::Dead:
      BASE_LOG_TRACE(kLog, "this arm is dead; the draft's refresh is not for it");
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<base::Bytes> ForwardedMode::register_target_cid(base::Bytes cid, base::Bytes token) {
  switch (target.state) {
    case State::Idle:
      if (cid.size() >= kRegistrableCidFloor) {
        return send_registration(Arm::Target, std::move(cid), std::move(token));
      }
      BASE_LOG_TRACE(kLog, "a target CID below the registrable length floor; not registering it",
                     kv("len", cid.size()));
      become(target, State::Dead, std::move(cid));
      return std::nullopt;
    case State::Pending:
      if (target.cid == cid) break;
      BASE_LOG_TRACE(kLog, "the hook's CID supersedes one that never left; swapping the pending");
      return send_registration(Arm::Target, std::move(cid), std::move(token));
    case State::InFlight:
      if (target.cid == cid) break;
      BASE_LOG_TRACE(kLog,
                     "a registration is in flight; this CID's turn comes with its send-gate miss");
      return std::nullopt;
    case State::Registered: {
      if (target.cid == cid) break;
      if (is_retired_cid(cid)) return std::nullopt;
      BASE_LOG_TRACE(kLog, "the inner stack issued a new target CID; following");
      base::Bytes old = target.cid;
      retire_cid(old);
      previous_target = std::move(old);
      return send_registration(Arm::Target, std::move(cid), std::move(token));
    }
    case State::Dead:
      BASE_LOG_TRACE(kLog, "this arm is dead; the hook's lesson changes nothing");
      return std::nullopt;
  }
  BASE_LOG_TRACE(kLog, "the hook named a CID this arm already runs; nothing to do");
  return std::nullopt;
}

std::optional<base::Bytes> ForwardedMode::observe_target_scid(
    std::span<const std::uint8_t> packet) {
  if (target.state != State::Idle) return std::nullopt;
  auto scid = observe_long_header_scid(packet);
  if (!scid) return std::nullopt;
  if (scid->size() >= kRegistrableCidFloor) {
    return send_registration(Arm::Target, std::move(*scid), {});
  }
  BASE_LOG_TRACE(kLog,
                 "an observed target CID below the registrable length floor; not registering it",
                 kv("len", scid->size()));
  become(target, State::Dead, std::move(*scid));
  return std::nullopt;
}

std::optional<std::pair<base::Bytes, base::Bytes>> ForwardedMode::on_ack(Arm arm,
                                                                         const base::Bytes& cid,
                                                                         const base::Bytes& vcid) {
  CidArm& a = arm == Arm::Client ? client : target;
  if (a.state != State::InFlight) {
    BASE_LOG_TRACE(kLog, "an ACK naming no live registration; ignoring");
    return std::nullopt;
  }
  if (a.cid != cid) {
    BASE_LOG_TRACE(kLog, "an ACK naming a CID not in flight here; ignoring");
    return std::nullopt;
  }
  if (vcid.empty() || vcid.size() != cid.size()) {
    BASE_LOG_TRACE(kLog, "the ACK's VCID cannot swap in place; this arm tunnels for good",
                   kv("cid_len", cid.size()), kv("vcid_len", vcid.size()));
    become(a, State::Dead, cid);
    return std::nullopt;
  }
  become(a, State::Registered, cid, {}, vcid);
  if (arm == Arm::Client) {
    shim_events.push_back({ShimEvent::Kind::Claim, vcid});
    announce_ready.push_back(cid);
  }
  return std::pair{cid, vcid};
}

bool ForwardedMode::raise_budget(std::uint64_t maximum) {
  if (maximum >= 3 && maximum > budget) {
    budget = maximum;
    return true;
  }
  BASE_LOG_DEBUG(kLog, "an invalid MAX_CONNECTION_IDS value; the stream is owed its reset",
                 kv("maximum", maximum), kv("current", budget));
  return false;
}

std::optional<base::Bytes> ForwardedMode::follow_receive_cid(std::span<const std::uint8_t> packet) {
  if (client.state != State::Registered || !is_short_header(packet) ||
      packet.size() <= client.cid.size()) {
    return std::nullopt;
  }
  const auto n = dcid_prefix(packet, client.cid.size());
  if (same(n, client.cid.span()) || is_retired_cid(n)) return std::nullopt;
  BASE_LOG_TRACE(kLog, "the inner peer rotated onto a new receive CID of ours; following");
  base::Bytes c = client.cid;
  base::Bytes v = client.vcid;
  retire_cid(c);
  retire_client_vcid();
  previous_client = std::pair{std::move(c), std::move(v)};
  return send_registration(Arm::Client, base::Bytes::copy_from(n), {});
}

std::optional<base::Bytes> ForwardedMode::follow_target_cid(std::span<const std::uint8_t> packet) {
  if (target.state != State::Registered || !is_short_header(packet) ||
      packet.size() <= target.cid.size()) {
    return std::nullopt;
  }
  const auto n = dcid_prefix(packet, target.cid.size());
  if (same(n, target.cid.span()) || is_retired_cid(n)) return std::nullopt;
  BASE_LOG_TRACE(kLog, "the inner connection rotated its target CID; following");
  base::Bytes t = target.cid;
  retire_cid(t);
  previous_target = std::move(t);
  return send_registration(Arm::Target, base::Bytes::copy_from(n), {});
}

SwapOutcome ForwardedMode::swap_in_place(std::span<std::uint8_t> packet) const {
  if (!is_short_header(packet)) return SwapOutcome::NotClaimed;
  if (client.state == State::Registered && client.vcid.size() < packet.size() &&
      same(dcid_prefix(packet, client.vcid.size()), client.vcid.span())) {
    std::memcpy(packet.data() + 1, client.cid.data(), client.cid.size());
    return SwapOutcome::Swapped;
  }
  for (const auto& v : retired_vcids) {
    if (v.size() < packet.size() && same(dcid_prefix(packet, v.size()), v.span())) {
      return SwapOutcome::RetiredVcid;
    }
  }
  return SwapOutcome::NotClaimed;
}

std::optional<std::pair<base::Bytes, base::Bytes>> ForwardedMode::settled_vcids() const {
  if (client.state != State::Registered || target.state != State::Registered) return std::nullopt;
  return std::pair{client.vcid, target.vcid};
}

std::optional<base::Bytes> ForwardedMode::pop_announce_ready() {
  if (announce_ready.empty()) return std::nullopt;
  base::Bytes cid = std::move(announce_ready.front());
  announce_ready.pop_front();
  return cid;
}

std::optional<ShimEvent> ForwardedMode::pop_shim_event() {
  if (shim_events.empty()) return std::nullopt;
  ShimEvent e = std::move(shim_events.front());
  shim_events.pop_front();
  return e;
}

void ForwardedMode::retire_cid(base::Bytes cid) {
  retired_cids.push_back(std::move(cid));
  if (retired_cids.size() > kRetiredCidsKept) retired_cids.pop_front();
}

void ForwardedMode::retire_client_vcid() {
  shim_events.push_back({ShimEvent::Kind::Release, client.vcid});
  retired_vcids.push_back(client.vcid);
  if (retired_vcids.size() > kRetiredVcidsKept) retired_vcids.pop_front();
}

bool ForwardedMode::is_retired_cid(std::span<const std::uint8_t> cid) const {
  return std::any_of(retired_cids.begin(), retired_cids.end(),
                     [&](const base::Bytes& r) { return same(r.span(), cid); });
}

std::optional<base::Bytes> observe_long_header_scid(std::span<const std::uint8_t> packet) {
  if (packet.size() < 6 || (packet[0] & 0x80) == 0) return std::nullopt;
  const std::size_t d = packet[5];
  if (6 + d >= packet.size()) return std::nullopt;
  const std::size_t s = packet[6 + d];
  if (packet.size() < d + s + 7) return std::nullopt;
  if (s == 0) {
    BASE_LOG_TRACE(kLog,
                   "a long-header answer with an empty SCID; there is nothing there to register");
    return std::nullopt;
  }
  return base::Bytes::copy_from(packet.subspan(7 + d, s));
}

base::Bytes encode_close_cid(Arm arm, std::span<const std::uint8_t> cid) {
  auto value = encode_reason_and_cid(0, cid);
  if (!value) base::fatal("the CID already encoded once, in its REGISTER");
  base::BytesMut out;
  write_capsule(out,
                arm == Arm::Client ? capsule_type::kCloseClientCid : capsule_type::kCloseTargetCid,
                *value);
  return out.freeze();
}

}  // namespace masque_proto::client
