#include "tavrine-agent/agent/netif/packet_pool.hpp"

#include "base/fatal.hpp"

namespace tavrine_agent::agent::netif {

PacketPool::PacketPool(std::size_t block_size, std::size_t max_stores)
    : block_size_(block_size), max_stores_(max_stores) {}

PacketPool::Lease PacketPool::lease() {
  Lease l;
  // A store only the pool holds has no view left: it is ours again, with every read of the
  // views let go (on whatever thread) done before we write.
  for (std::size_t i = 0; i < stores_.size(); ++i) {
    auto& s = stores_[(cursor_ + i) % stores_.size()];
    if (auto* bytes = s.exclusive()) {
      cursor_ = (cursor_ + i + 1) % stores_.size();
      l.bytes_ = bytes;
      l.store_ = s;
      return l;
    }
  }
  l.store_ = quorel_proto::StoreRef(std::vector<std::uint8_t>(block_size_));
  l.bytes_ = l.store_.exclusive();
  allocated_ += 1;
  if (stores_.size() < max_stores_) stores_.push_back(l.store_);
  return l;
}

void PacketPool::trim(std::size_t keep) {
  std::size_t idle = 0;
  std::erase_if(stores_, [&](quorel_proto::StoreRef& s) { return s.exclusive() && ++idle > keep; });
  // The list grew with the burst too; it grows again only when the pool does.
  stores_.shrink_to_fit();
  cursor_ = 0;
}

Bytes PacketPool::Lease::freeze(std::size_t n) {
  if (!bytes_ || n > bytes_->size()) base::fatal("packet lease frozen past its store");
  bytes_ = nullptr;
  Bytes whole(std::move(store_));
  return whole.slice(0, n);
}

}  // namespace tavrine_agent::agent::netif
