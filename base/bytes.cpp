/*
 * Implements the storage and the less trivial operations of the two buffer types. Storage is a
 * counted block, made either as one allocation with the bytes behind the header or around a vector
 * or string that was moved in. A block starts with one reference, which the view or writer built
 * on it takes over; further views add their own, and the last release calls the block's destroy
 * function. Writes go through put_uninit, which checks the limit, grows the storage and extends
 * the size, and freeze then passes the writer's reference to a view.
 */
#include "base/bytes.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/fatal.hpp"

namespace base {
namespace {

// Header and bytes in one allocation. The bytes start at a 16-byte boundary after the header.
struct InlineBlock : detail::SharedBlock {
  // Rounds the header size up to a multiple of 16: 16 stays 16, while 24 would become 32.
  static constexpr std::size_t kHeader = (sizeof(detail::SharedBlock) + 15) / 16 * 16;

  static InlineBlock* create(std::size_t capacity) {
    void* mem = ::operator new (kHeader + capacity, std::align_val_t{16});
    auto* block = new (mem) InlineBlock();
    block->destroy = &InlineBlock::free;
    return block;
  }
  std::uint8_t* bytes() noexcept { return reinterpret_cast<std::uint8_t*>(this) + kHeader; }

  // Undoes create by hand: the memory came from an aligned raw allocation, so it needs an explicit
  // destructor call and the matching aligned delete, not a delete expression.
  static void free(detail::SharedBlock* b) noexcept {
    auto* self = static_cast<InlineBlock*>(b);
    self->~InlineBlock();
    ::operator delete (static_cast<void*>(self), std::align_val_t{16});
  }
};

template <typename Container>
struct AdoptedBlock : detail::SharedBlock {
  explicit AdoptedBlock(Container&& c) : data(std::move(c)) {
    // The counting code sees only the base type, which has no virtual destructor, so the cast back
    // is what gets the container destroyed.
    destroy = [](detail::SharedBlock* b) noexcept { delete static_cast<AdoptedBlock*>(b); };
  }
  Container data;
};

// With from <= to and to <= size both established, callers can subtract and offset without
// wrapping.
void check_range(std::size_t from, std::size_t to, std::size_t size) {
  if (from > to || to > size) {
    fatal("byte range {}..{} out of bounds for a buffer of {} bytes", from, to, size);
  }
}

}  // namespace

Bytes Bytes::copy_from(std::span<const std::uint8_t> data) {
  if (data.empty()) return {};
  auto* block = InlineBlock::create(data.size());
  std::memcpy(block->bytes(), data.data(), data.size());
  return Bytes(block, block->bytes(), data.size());
}

Bytes Bytes::copy_from(std::string_view data) {
  return copy_from(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Bytes Bytes::adopt(std::vector<std::uint8_t>&& data) {
  if (data.empty()) return {};
  auto* block = new AdoptedBlock<std::vector<std::uint8_t>>(std::move(data));
  return Bytes(block, block->data.data(), block->data.size());
}

Bytes Bytes::adopt(std::string&& data) {
  if (data.empty()) return {};
  auto* block = new AdoptedBlock<std::string>(std::move(data));
  // The pointer must come from the string inside the block: a short string may keep its characters
  // within the object, so the move can give them a new address.
  return Bytes(block, reinterpret_cast<const std::uint8_t*>(block->data.data()),
               block->data.size());
}

Bytes Bytes::from_static(std::span<const std::uint8_t> data) noexcept {
  // A null block means nothing is counted, so copies and slices just carry the pointer.
  return Bytes(nullptr, data.data(), data.size());
}

Bytes Bytes::from_static(std::string_view data) noexcept {
  return Bytes(nullptr, reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

Bytes Bytes::slice(std::size_t from, std::size_t to) const {
  check_range(from, to, size_);
  // An empty slice takes no reference, so it does not keep the storage alive.
  if (from == to) return {};
  // The private constructor adopts a reference without counting it, so it has to be added here.
  if (block_) block_->retain();
  return Bytes(block_, data_ + from, to - from);
}

Bytes Bytes::split_to(std::size_t n) {
  check_range(0, n, size_);
  // The head must take its reference first: when n is the full size, advance gives up this view's
  // own, which may be the last.
  Bytes head = slice(0, n);
  advance(n);
  return head;
}

Bytes Bytes::split_off(std::size_t n) {
  check_range(n, size_, size_);
  Bytes tail = slice(n, size_);
  truncate(n);
  return tail;
}

void Bytes::advance(std::size_t n) {
  check_range(0, n, size_);
  if (n == size_) {
    reset();
    return;
  }
  data_ += n;
  size_ -= n;
}

void Bytes::truncate(std::size_t n) noexcept {
  if (n >= size_) return;
  if (n == 0) {
    reset();
    return;
  }
  size_ = n;
}

bool Bytes::equals(std::span<const std::uint8_t> other) const noexcept {
  // The size test keeps memcmp away from the null pointers that empty views can hold.
  return size_ == other.size() && (size_ == 0 || std::memcmp(data_, other.data(), size_) == 0);
}

std::strong_ordering operator<=>(const Bytes& a, const Bytes& b) noexcept {
  // The common prefix decides first, and on a tie the shorter buffer sorts lower: "ab" comes
  // before "abc".
  const std::size_t n = std::min(a.size_, b.size_);
  if (n != 0) {
    int c = std::memcmp(a.data_, b.data_, n);
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return a.size_ <=> b.size_;
}

std::string WriteLimitExceeded::message() const {
  return fmt::format("write to {} bytes exceeds the buffer limit of {} bytes", needed, limit);
}

BytesMut::BytesMut(std::size_t capacity) {
  if (capacity != 0) grow_for(capacity);
}

BytesMut BytesMut::with_limit(std::size_t limit, bool reserve) {
  BytesMut buf;
  buf.limit_ = limit;
  if (reserve && limit != 0) buf.grow_for(limit);
  return buf;
}

BytesMut::BytesMut(BytesMut&& other) noexcept
    : block_(std::exchange(other.block_, nullptr)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      limit_(std::exchange(other.limit_, kNoLimit)) {}

BytesMut& BytesMut::operator=(BytesMut&& other) noexcept {
  // Without this test, self-assignment would release the block and then go on using it.
  if (this != &other) {
    if (block_) block_->release();
    block_ = std::exchange(other.block_, nullptr);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    limit_ = std::exchange(other.limit_, kNoLimit);
  }
  return *this;
}

BytesMut::~BytesMut() {
  if (block_) block_->release();
}

std::expected<void, WriteLimitExceeded> BytesMut::refuse(std::size_t n) const noexcept {
  // Saturate: `needed` only reports, it must not wrap.
  const std::size_t needed = n > kNoLimit - size_ ? kNoLimit : size_ + n;
  return std::unexpected(WriteLimitExceeded{limit_, needed});
}

void BytesMut::grow_for(std::size_t n) {
  // The size never exceeds the capacity, so this subtraction cannot wrap.
  if (n <= capacity_ - size_) return;
  if (n > kNoLimit - size_) fatal("byte buffer size overflow");
  const std::size_t wanted = size_ + n;
  // Doubling keeps the number of copies low when many small writes follow each other. A full
  // 64-byte buffer that needs 10 more grows to 128, or to 100 under a limit of 100; one that needs
  // 200 more grows to 264.
  std::size_t cap = std::max<std::size_t>(capacity_ * 2, 64);
  if (cap < wanted) cap = wanted;
  // Never reserve past the limit: a limited writer must not grow beyond what it may hold.
  if (limit_ != kNoLimit && cap > limit_) cap = std::max(limit_, wanted);
  // The new block is allocated and filled before the old one is released, since data_ still points
  // into the old one. If the allocation throws, the writer is unchanged.
  auto* block = InlineBlock::create(cap);
  if (size_ != 0) std::memcpy(block->bytes(), data_, size_);
  if (block_) block_->release();
  block_ = block;
  data_ = block->bytes();
  capacity_ = cap;
}

void BytesMut::reserve(std::size_t additional) {
  grow_for(additional);
}

std::expected<std::span<std::uint8_t>, WriteLimitExceeded> BytesMut::put_uninit(std::size_t n) {
  // Checking the limit before growing means a refused write neither allocates nor changes the
  // size.
  if (!fits(n)) return std::unexpected(refuse(n).error());
  if (n == 0) return std::span<std::uint8_t>{};
  grow_for(n);
  // The span points into the current storage, so it must be filled before another write can move
  // the buffer.
  std::span<std::uint8_t> out{data_ + size_, n};
  size_ += n;
  return out;
}

std::expected<void, WriteLimitExceeded> BytesMut::put(std::span<const std::uint8_t> bytes) {
  auto out = put_uninit(bytes.size());
  if (!out) return std::unexpected(out.error());
  if (!bytes.empty()) std::memcpy(out->data(), bytes.data(), bytes.size());
  return {};
}

std::expected<void, WriteLimitExceeded> BytesMut::put(std::string_view bytes) {
  return put(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<void, WriteLimitExceeded> BytesMut::put_fill(std::size_t n, std::uint8_t value) {
  auto out = put_uninit(n);
  if (!out) return std::unexpected(out.error());
  std::fill(out->begin(), out->end(), value);
  return {};
}

namespace {
template <std::size_t N>
std::expected<void, WriteLimitExceeded> put_be(BytesMut& buf, std::uint64_t v) {
  auto out = buf.put_uninit(N);
  if (!out) return std::unexpected(out.error());
  // Writes the low N bytes, highest first: for N = 3 the shifts are 16, 8 and 0, and the bits
  // above 24 are dropped.
  for (std::size_t i = 0; i < N; ++i) (*out)[i] = static_cast<std::uint8_t>(v >> (8 * (N - 1 - i)));
  return {};
}
}  // namespace

std::expected<void, WriteLimitExceeded> BytesMut::put_u8(std::uint8_t v) {
  return put_be<1>(*this, v);
}
std::expected<void, WriteLimitExceeded> BytesMut::put_u16(std::uint16_t v) {
  return put_be<2>(*this, v);
}
std::expected<void, WriteLimitExceeded> BytesMut::put_u24(std::uint32_t v) {
  return put_be<3>(*this, v);
}
std::expected<void, WriteLimitExceeded> BytesMut::put_u32(std::uint32_t v) {
  return put_be<4>(*this, v);
}
std::expected<void, WriteLimitExceeded> BytesMut::put_u64(std::uint64_t v) {
  return put_be<8>(*this, v);
}

Bytes BytesMut::freeze() noexcept {
  if (size_ == 0) {
    // Keep nothing alive for an empty result; the storage is simply dropped.
    if (block_) block_->release();
    block_ = nullptr;
    data_ = nullptr;
    capacity_ = 0;
    return {};
  }
  // The reference moves without touching the count. As the writer forgets the block, its next
  // write allocates new storage and cannot alter the frozen bytes.
  Bytes out(std::exchange(block_, nullptr), std::exchange(data_, nullptr), std::exchange(size_, 0));
  capacity_ = 0;
  return out;
}

}  // namespace base
