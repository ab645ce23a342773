// The super peer's side of QUIC-aware forwarding on one fixed-target tunnel: it answers the
// client's connection-ID registrations with virtual connection IDs (VCIDs) of the same length and
// rewrites the short-header packets that then travel raw, outside the tunnel.
//
// - Target arm: the client registers a CID of the target; we answer with a VCID, and a short
//   header the client sends raw to our listening socket with that VCID as destination goes to the
//   target with the CID put back.
// - Client arm: the client registers a CID it receives on; we answer with a VCID, and once the
//   client confirmed it (ACK_CLIENT_VCID) a short header from the target naming the CID goes raw
//   to the client with the VCID in its place. Until then it rides inside the tunnel.
//
// Registrations are bounded per tunnel: the client starts with two, and each time it spent them
// MAX_CONNECTION_IDS grants more, up to `kMaxRegistrations`; a REGISTER beyond what was granted,
// or one no VCID can stand for, is rejected. Sans-I/O; one tunnel's task owns it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.hpp"
#include "masque-proto/capsule.hpp"

namespace test_super_peer {

class ForwardingProxy {
 public:
  static constexpr std::uint64_t kInitialRegistrations = 2;
  static constexpr std::uint64_t kMaxRegistrations = 64;
  static constexpr std::uint64_t kGrantStep = 4;
  // QUIC's invariants allow connection IDs of up to 20 bytes in version 1; VCIDs mirror them.
  static constexpr std::size_t kMaxCidLen = 20;

  // `random_fill` writes fresh random bytes; tests give a deterministic one.
  explicit ForwardingProxy(std::function<void(std::span<std::uint8_t>)> random_fill);

  // A connection-ID capsule from the client; true when it was one of ours. Answers go to
  // `answers`; a target VCID that now stands or went is reported through `claimed`/`released`.
  bool on_capsule(const masque_proto::Capsule& capsule);

  // A packet the client sent raw to a target VCID of this tunnel, rewritten in place for the
  // target; false when it names no VCID here.
  bool to_target(std::span<std::uint8_t> packet) const;
  // A packet from the target, rewritten in place for the client when it is a short header naming
  // a confirmed client CID; false when it must ride inside the tunnel.
  bool to_client(std::span<std::uint8_t> packet) const;

  // Capsule bytes to write on the tunnel's stream.
  base::BytesMut answers;
  // Target VCIDs to claim on, and to release from, the listening socket.
  std::vector<base::Bytes> claimed, released;

  std::uint64_t registrations = 0;  // REGISTER capsules received
  std::uint64_t rejected = 0;
  std::uint64_t granted() const { return granted_; }

 private:
  struct ClientCid {
    base::Bytes vcid;
    bool confirmed = false;
  };
  struct SpanLess {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
  };

  // A VCID of `len` bytes that stands for nothing here yet.
  base::Bytes fresh_vcid(std::size_t len);
  // Whether one more REGISTER is within the grant; grants more once the last one is spent.
  bool admit();
  void reject(std::uint64_t type, const base::Bytes& cid);
  void write(std::uint64_t type, std::span<const std::uint8_t> value);
  // The entry of `map` whose key is a prefix of `rest`, trying each length present.
  template <typename Map>
  static auto find_prefix(const Map& map, const std::vector<std::size_t>& lengths,
                          std::span<const std::uint8_t> rest) -> decltype(map.end());
  static void add_length(std::vector<std::size_t>& lengths, std::size_t len);

  std::function<void(std::span<std::uint8_t>)> random_fill_;
  std::uint64_t granted_ = kInitialRegistrations;
  std::map<base::Bytes, ClientCid, SpanLess> client_;    // client CID -> its VCID
  std::map<base::Bytes, base::Bytes, SpanLess> target_;  // target VCID -> target CID
  std::vector<std::size_t> client_lengths_, target_lengths_;
};

}  // namespace test_super_peer
