#include "tools/test-super-peer/forwarding.hpp"

#include <algorithm>

namespace test_super_peer {
namespace {

namespace mp = masque_proto;
namespace ct = masque_proto::capsule_type;

bool short_header(std::span<const std::uint8_t> packet) {
  return !packet.empty() && (packet[0] & 0x80) == 0;
}

}  // namespace

ForwardingProxy::ForwardingProxy(std::function<void(std::span<std::uint8_t>)> random_fill)
    : random_fill_(std::move(random_fill)) {}

void ForwardingProxy::write(std::uint64_t type, std::span<const std::uint8_t> value) {
  mp::write_capsule(answers, type, value);
}

void ForwardingProxy::reject(std::uint64_t type, const base::Bytes& cid) {
  ++rejected;
  // Reason 0 and any CID encode.
  write(type, mp::encode_reason_and_cid(0, cid.span())->span());
}

bool ForwardingProxy::admit() {
  ++registrations;
  return registrations <= granted_;
}

base::Bytes ForwardingProxy::fresh_vcid(std::size_t len) {
  std::vector<std::uint8_t> v(len);
  for (;;) {
    random_fill_(v);
    const std::span<const std::uint8_t> s(v);
    const bool taken =
        target_.contains(s) || std::any_of(client_.begin(), client_.end(), [&](const auto& e) {
          return std::equal(s.begin(), s.end(), e.second.vcid.begin(), e.second.vcid.end());
        });
    if (!taken) return base::Bytes::copy_from(s);
  }
}

void ForwardingProxy::add_length(std::vector<std::size_t>& lengths, std::size_t len) {
  if (std::find(lengths.begin(), lengths.end(), len) != lengths.end()) return;
  lengths.push_back(len);
  std::sort(lengths.rbegin(), lengths.rend());
}

template <typename Map>
auto ForwardingProxy::find_prefix(const Map& map, const std::vector<std::size_t>& lengths,
                                  std::span<const std::uint8_t> rest) -> decltype(map.end()) {
  for (std::size_t len : lengths) {
    if (len > rest.size()) continue;
    if (auto it = map.find(rest.first(len)); it != map.end()) return it;
  }
  return map.end();
}

bool ForwardingProxy::on_capsule(const mp::Capsule& capsule) {
  const bool ours = std::visit(
      [&](const auto& c) -> bool {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, mp::RegisterClientCidCapsule>) {
          const base::Bytes& cid = c.connection_id;
          if (!admit() || cid.empty() || cid.size() > kMaxCidLen) {
            reject(ct::kRejectClientCid, cid);
            return true;
          }
          auto it = client_.find(cid);
          if (it == client_.end()) {
            it = client_.emplace(cid, ClientCid{fresh_vcid(cid.size()), false}).first;
            add_length(client_lengths_, cid.size());
          }
          base::BytesMut value;
          mp::write_varint(value, cid.size());
          mp::put_bytes(value, cid.span());
          mp::write_varint(value, it->second.vcid.size());
          mp::put_bytes(value, it->second.vcid.span());
          write(ct::kAckClientCid, value.span());
        } else if constexpr (std::is_same_v<T, mp::AckClientVcidCapsule>) {
          if (auto it = client_.find(c.connection_id);
              it != client_.end() && it->second.vcid == c.virtual_connection_id) {
            it->second.confirmed = true;
          }
        } else if constexpr (std::is_same_v<T, mp::RegisterTargetCidCapsule>) {
          const base::Bytes& cid = c.connection_id;
          if (!admit() || cid.empty() || cid.size() > kMaxCidLen) {
            reject(ct::kRejectTargetCid, cid);
            return true;
          }
          auto it = std::find_if(target_.begin(), target_.end(),
                                 [&](const auto& e) { return e.second == cid; });
          if (it == target_.end()) {
            it = target_.emplace(fresh_vcid(cid.size()), cid).first;
            add_length(target_lengths_, cid.size());
            claimed.push_back(it->first);
          }
          // The CID is at most kMaxCidLen bytes and the token came in a varint length.
          write(ct::kAckTargetCid, mp::encode_cid_pair_and_token(cid.span(), it->first.span(),
                                                                 c.stateless_reset_token.span())
                                       ->span());
        } else if constexpr (std::is_same_v<T, mp::CloseClientCidCapsule>) {
          if (client_.erase(c.connection_id) > 0) {
            client_lengths_.clear();
            for (const auto& [cid, e] : client_) add_length(client_lengths_, cid.size());
          }
        } else if constexpr (std::is_same_v<T, mp::CloseTargetCidCapsule>) {
          auto it = std::find_if(target_.begin(), target_.end(),
                                 [&](const auto& e) { return e.second == c.connection_id; });
          if (it != target_.end()) {
            released.push_back(it->first);
            target_.erase(it);
            target_lengths_.clear();
            for (const auto& [vcid, cid] : target_) add_length(target_lengths_, vcid.size());
          }
        } else {
          return false;
        }
        return true;
      },
      capsule);
  // The grant follows the answer that spent it, so the client's next REGISTER finds room.
  if (ours && registrations == granted_ && granted_ < kMaxRegistrations) {
    granted_ = std::min(granted_ + kGrantStep, kMaxRegistrations);
    base::BytesMut value;
    mp::write_varint(value, granted_);
    write(ct::kMaxConnectionIds, value.span());
  }
  return ours;
}

bool ForwardingProxy::to_target(std::span<std::uint8_t> packet) const {
  if (!short_header(packet)) return false;
  auto it = find_prefix(target_, target_lengths_, packet.subspan(1));
  if (it == target_.end()) return false;
  std::copy(it->second.begin(), it->second.end(), packet.begin() + 1);
  return true;
}

bool ForwardingProxy::to_client(std::span<std::uint8_t> packet) const {
  if (!short_header(packet)) return false;
  auto it = find_prefix(client_, client_lengths_, packet.subspan(1));
  if (it == client_.end() || !it->second.confirmed) return false;
  std::copy(it->second.vcid.begin(), it->second.vcid.end(), packet.begin() + 1);
  return true;
}

}  // namespace test_super_peer
