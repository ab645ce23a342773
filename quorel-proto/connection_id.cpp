/*
 * Handles QUIC connection IDs on both sides of a connection. The first part builds ID values,
 * derives reset tokens from them and makes IDs that carry their own keyed check bytes, so they can
 * be recognised without a lookup. CidQueue holds the IDs received from the peer in a ring, where
 * cursor_ and offset_ name the active slot and its sequence number and have to move together.
 * CidState tracks the IDs issued locally: new_cids() records them, next_timeout() and
 * pop_expired() drive their expiry, and on_cid_retirement() removes those the peer gives up.
 */
#include "quorel-proto/connection_id.hpp"

#include <fmt/format.h>

#include <cstring>

#include "quorel-proto/crypto/keys.hpp"
#include "quorel-proto/transport_error.hpp"

namespace quorel_proto {

void ConnectionId::assign(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxLen) fatal("connection ID longer than 20 bytes");
  // Clearing first keeps the bytes beyond len_ at zero when a shorter ID replaces a longer one.
  bytes_ = {};
  // Whole words first: every datagram's ID is read here, and a copy call costs more than an
  // ID of a word or two.
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  if (n >= 8) {
    std::memcpy(bytes_.data(), bytes.data(), 8);
    i = 8;
    if (n >= 16) {
      std::memcpy(bytes_.data() + 8, bytes.data() + 8, 8);
      i = 16;
    }
  }
  // Copies what the word copies left: for 11 bytes, one word and then bytes 8 to 10; for 20, two
  // words and then bytes 16 to 19.
  for (; i < n; ++i) bytes_[i] = bytes[i];
  len_ = static_cast<std::uint8_t>(n);
}

ConnectionId ConnectionId::random(Rng& rng, std::size_t len) {
  if (len > kMaxLen) fatal("connection ID longer than 20 bytes");
  ConnectionId c;
  c.len_ = static_cast<std::uint8_t>(len);
  rng.fill({c.bytes_.data(), len});
  return c;
}

ConnectionId ConnectionId::random(std::size_t len) {
  return random(OsRng::instance(), len);
}

std::string ConnectionId::to_string() const {
  std::string s;
  for (std::size_t i = 0; i < len_; ++i) s += fmt::format("{:02x}", bytes_[i]);
  return s;
}

// The token is the first kSize bytes of the signature over the ID, so the same key and ID give the
// same token again and none has to be stored.
ResetToken ResetToken::make(const HmacKey& key, const ConnectionId& id) {
  std::array<std::uint8_t, 32> sig;
  key.sign(id.span(), sig);
  ResetToken t;
  std::copy_n(sig.begin(), kSize, t.bytes.begin());
  return t;
}

HashedConnectionIdGenerator::HashedConnectionIdGenerator() : key_(0) {
  auto& rng = OsRng::instance();
  key_ = (std::uint64_t{rng.next_u32()} << 32) | rng.next_u32();
}

std::uint64_t HashedConnectionIdGenerator::hash(std::span<const std::uint8_t, 3> nonce) const {
  // Multiply-and-rotate absorption of the key and then each nonce byte, with a final mix.
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
  std::uint64_t h = 0x243F6A8885A308D3ull;
  auto absorb = [&](std::uint64_t v) {
    h ^= v;
    h *= kMul;
    h = (h << 27) | (h >> 37);
  };
  absorb(key_);
  for (auto b : nonce) absorb(b);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

// Layout is 3 random nonce bytes, then the low 5 bytes of their keyed hash, lowest byte first.
// validate() repeats this split, so the two must change together.
ConnectionId HashedConnectionIdGenerator::generate_cid() {
  std::array<std::uint8_t, 8> b;
  OsRng::instance().fill({b.data(), 3});
  std::uint64_t h = hash(std::span<const std::uint8_t, 3>(b.data(), 3));
  for (int i = 0; i < 5; ++i) b[3 + i] = static_cast<std::uint8_t>(h >> (8 * i));
  return ConnectionId(b);
}

bool HashedConnectionIdGenerator::validate(const ConnectionId& cid) const {
  if (cid.size() != 8) return false;
  std::uint64_t h = hash(std::span<const std::uint8_t, 3>(cid.data(), 3));
  std::uint8_t expect[5];
  for (int i = 0; i < 5; ++i) expect[i] = static_cast<std::uint8_t>(h >> (8 * i));
  return std::equal(expect, expect + 5, cid.data() + 3);
}

// ---- CidQueue ----

CidQueue::CidQueue(const ConnectionId& initial) {
  buffer_[0] = Slot{initial, std::nullopt};
}

const ConnectionId& CidQueue::active() const {
  if (!buffer_[cursor_]) fatal("active CID slot is empty");
  return buffer_[cursor_]->id;
}

const std::optional<ResetToken>& CidQueue::active_token() const {
  if (!buffer_[cursor_]) fatal("active CID slot is empty");
  return buffer_[cursor_]->token;
}

// Sequence s lives at slot (cursor_ + s - offset_) % kLen, and a repeated sequence overwrites its
// slot. The slot arithmetic presumes that retire_prior_to is not above sequence.
std::expected<std::optional<CidQueue::Retirement>, InsertError> CidQueue::insert(
    std::uint64_t sequence, std::uint64_t retire_prior_to, const ConnectionId& id,
    const ResetToken& token) {
  if (sequence < offset_) return std::unexpected(InsertError::Retired);
  const std::uint64_t d = retire_prior_to > offset_ ? retire_prior_to - offset_ : 0;
  // The window is measured from where it will start after retirement, so an ID that fits only once
  // older ones are dropped is accepted.
  if (sequence - offset_ >= d + kLen) return std::unexpected(InsertError::ExceedsLimit);
  // Has to run before the store below, because the new ID may land in a slot freed here.
  for (std::uint64_t i = 0; i < std::min<std::uint64_t>(d, kLen); ++i)
    buffer_[(cursor_ + i) % kLen].reset();
  buffer_[(cursor_ + (sequence - offset_)) % kLen] = Slot{id, token};
  if (d == 0) return std::nullopt;

  // With offset_ 2, retire_prior_to 4 and sequence 5, d is 2. If 4 has not arrived, the scan skips
  // one empty slot, h becomes 1 and offset_ becomes 5.
  const std::size_t start = static_cast<std::size_t>((cursor_ + d) % kLen);
  std::optional<std::size_t> found;
  std::uint64_t h = 0;
  for (std::size_t i = 0; i < kLen; ++i) {
    const std::size_t idx = (start + i) % kLen;
    if (buffer_[idx]) {
      found = idx;
      break;
    }
    ++h;
  }
  if (!found) fatal("it is impossible to retire a CID without supplying a new one");
  const std::uint64_t old = offset_;
  cursor_ = cursor_reserved_ = *found;
  offset_ = retire_prior_to + h;
  if (!buffer_[cursor_]->token) fatal("non-initial CID missing reset token");
  // The range excludes its end, the new active sequence. It is capped at kLen entries, however far
  // retire_prior_to jumps.
  return Retirement{SeqRange{old, std::min(old + kLen, offset_)}, *buffer_[cursor_]->token};
}

// Moves to the next filled slot and returns its token with the range of sequences left behind.
// Gaps count as left behind: going from 7 to 9 with 8 missing gives the range 7 to 9, end
// excluded. With no later ID, nothing changes.
std::optional<std::pair<ResetToken, SeqRange>> CidQueue::next() {
  // Slots after cursor_reserved up to the end of the window starting at cursor.
  const std::size_t used = (cursor_reserved_ + kLen - cursor_) % kLen;
  for (std::size_t step = used + 1; step < kLen; ++step) {
    const std::size_t idx = (cursor_ + step) % kLen;
    if (!buffer_[idx]) continue;
    for (std::size_t k = 0; k <= used; ++k) buffer_[(cursor_ + k) % kLen].reset();
    const std::uint64_t old = offset_;
    offset_ += step;
    cursor_ = cursor_reserved_ = idx;
    if (!buffer_[idx]->token) fatal("non-initial CID missing reset token");
    return std::pair{*buffer_[idx]->token, SeqRange{old, offset_}};
  }
  return std::nullopt;
}

// Swaps the active ID in place: its sequence number stays and any token is dropped.
void CidQueue::update_initial_cid(const ConnectionId& id) {
  buffer_[cursor_] = Slot{id, std::nullopt};
}

// ---- CidState ----

CidState::CidState(std::size_t cid_len, std::optional<std::chrono::nanoseconds> cid_lifetime,
                   Instant now, std::uint64_t issued)
    : cid_lifetime_(cid_lifetime), issued_(issued), cid_len_(cid_len) {
  active_seq_.reserve(issued);
  for (std::uint64_t s = 0; s < issued; ++s) {
    active_seq_.push_back(s);
    track_lifetime(s, now);
  }
}

// Keeps active_seq_ sorted and free of duplicates, which the binary searches below depend on. Past
// the append case, the last element is at least sequence, so lower_bound cannot return end().
void CidState::activate(std::uint64_t sequence) {
  // New IDs come in ascending order: the usual insert is an append.
  if (active_seq_.empty() || active_seq_.back() < sequence) {
    active_seq_.push_back(sequence);
    return;
  }
  auto it = std::lower_bound(active_seq_.begin(), active_seq_.end(), sequence);
  if (*it != sequence) active_seq_.insert(it, sequence);
}

void CidState::track_lifetime(std::uint64_t sequence, Instant now) {
  if (!cid_lifetime_) return;
  // An expiry past the clock's range would overflow, so such an ID gets no entry and does not time
  // out.
  if (Instant::max() - now < *cid_lifetime_) return;
  const Instant expiry = now + std::chrono::duration_cast<Instant::duration>(*cid_lifetime_);
  if (!retire_timestamp_.empty() && retire_timestamp_.back().second == expiry) {
    // One entry stands for all sequences up to its number, so IDs sharing an expiry collapse into
    // the highest.
    retire_timestamp_.back().first = sequence;
  } else {
    retire_timestamp_.push_back({sequence, expiry});
  }
}

// The batch must continue the numbering from issued_ in ascending order: issued_ grows by the
// count alone, and the last element's sequence stands for the whole batch's lifetime.
void CidState::new_cids(std::span<const IssuedCid> ids, Instant now) {
  if (ids.empty()) return;
  issued_ += ids.size();
  active_seq_.reserve(active_seq_.size() + ids.size());
  for (const auto& c : ids) activate(c.sequence);
  track_lifetime(ids.back().sequence, now);
}

std::optional<CidState::Instant> CidState::next_timeout() const {
  if (retire_timestamp_.empty()) return std::nullopt;
  return retire_timestamp_.front().second;
}

// Consumes the earliest expiry and returns whether the retirement threshold moved past IDs that
// are still active. From a threshold of 0, an entry for 3 raises retire_seq_ to 4, and the result
// is true if any of 0 to 3 is active.
bool CidState::pop_expired() {
  auto any_active = [&](std::uint64_t from, std::uint64_t to) {
    auto it = std::lower_bound(active_seq_.begin(), active_seq_.end(), from);
    return it != active_seq_.end() && *it < to;
  };
  const bool unretired = any_active(prev_retire_seq_, retire_seq_);
  const std::uint64_t current = retire_seq_;
  std::optional<std::uint64_t> removed;
  if (!retire_timestamp_.empty()) {
    removed = retire_timestamp_.front().first;
    retire_timestamp_.pop_front();
  }
  // While IDs from the previous round remain active the threshold stays put, though the expiry
  // entry is still consumed. If 2 is active when the entry for 7 is popped, retire_seq_ stays 4
  // and the result is false.
  if (!unretired) {
    prev_retire_seq_ = retire_seq_;
    if (removed) retire_seq_ = *removed + 1;
  }
  return any_active(current, retire_seq_);
}

// Returns true when the active count is below limit after the removal, leaving room to issue
// another ID. Retiring the same sequence twice is not an error; the second call removes nothing.
std::expected<bool, TransportError> CidState::on_cid_retirement(std::uint64_t sequence,
                                                                std::uint64_t limit) {
  if (cid_len_ == 0) {
    return std::unexpected(TransportError(TransportErrorCode::PROTOCOL_VIOLATION,
                                          "RETIRE_CONNECTION_ID when CIDs aren't in use"));
  }
  if (sequence >= issued_) {
    return std::unexpected(TransportError(TransportErrorCode::PROTOCOL_VIOLATION,
                                          "RETIRE_CONNECTION_ID for unissued sequence number"));
  }
  auto it = std::lower_bound(active_seq_.begin(), active_seq_.end(), sequence);
  if (it != active_seq_.end() && *it == sequence) active_seq_.erase(it);
  return active_seq_.size() < limit;
}

}  // namespace quorel_proto
