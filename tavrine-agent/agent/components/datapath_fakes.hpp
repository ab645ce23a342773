// In-memory datapath objects for tests: a NodePeer worker whose endpoint handle can be taken
// away, and an endpoint with a settable interface binding that counts driver wake-ups.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavrine-agent/agent/components/components.hpp"
#include "tavrine-agent/agent/components/datapath.hpp"

namespace tavrine_agent::agent::components {

inline PubKey test_key(std::uint8_t n) {
  std::array<std::uint8_t, 32> b{};
  b[0] = n;
  b[31] = n;
  return PubKey(b);
}

// A client DNS resource of `pattern` ("*.name" for a wildcard) in network `url`, served by the
// gateway of key `gateway` at `gateway_ip`, asked at `dns_ip` for this node at `client_ip`.
inline ClientResource client_resource(std::string_view pattern, PubKey gateway, const char* url,
                                      std::uint32_t gateway_ip, std::uint32_t dns_ip,
                                      std::uint32_t client_ip) {
  const bool wildcard = pattern.starts_with("*.");
  ClientResource r{url, std::string(pattern), gateway};
  r.pattern_name = std::string(wildcard ? pattern.substr(2) : pattern);
  r.wildcard = wildcard;
  r.gateway_ip = gateway_ip;
  r.dns_ip = dns_ip;
  r.client_ip = client_ip;
  r.reply_context.network = std::make_shared<const std::string>(url);
  return r;
}

class FakeNodePeer : public NodePeer {
 public:
  FakeNodePeer(PubKey key, NodePeerInstanceId id, std::shared_ptr<PeerHandle> handle,
               std::function<void(NodePeerInstanceId)> on_last_release = {})
      : key_(key), id_(id), handle_(std::move(handle)), on_release_(std::move(on_last_release)) {}
  ~FakeNodePeer() override {
    if (on_release_) on_release_(id_);
  }
  PubKey key() const override { return key_; }
  NodePeerInstanceId instance_id() const override { return id_; }
  std::shared_ptr<PeerHandle> shared_handle() const override { return handle_; }
  void lose_handle() { handle_.reset(); }

 private:
  PubKey key_;
  NodePeerInstanceId id_;
  std::shared_ptr<PeerHandle> handle_;
  std::function<void(NodePeerInstanceId)> on_release_;
};

class BoundEndpoint : public PeerEndpoint {
 public:
  void close(std::uint32_t, std::string_view) override {}
  runtime::Task<void> shutdown() override { co_return; }
  std::uint16_t local_port() const override { return 4500; }
  InterfaceBinding interface_binding() const override { return binding; }
  bool has_state_entry() const override { return pinned; }
  std::shared_ptr<PeerHandle> add_peer(const PubKey& peer) override {
    ++added;
    return std::make_shared<PeerHandle>(peer, [w = wakes] { ++*w; });
  }
  InterfaceBinding binding;
  bool pinned = false;
  int added = 0;
  std::shared_ptr<int> wakes = std::make_shared<int>(0);
};

}  // namespace tavrine_agent::agent::components
