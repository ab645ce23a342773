// The HTTP/3 path's QUIC connection over the QUIC stack's connection handle.
#include "tavrine-p2p/super_peer/client/quic_connection.hpp"

#include "quorel/path.hpp"

namespace tavrine_p2p::super_peer::client {

namespace {

class PathEvents final : public PathEventSubscription {
 public:
  explicit PathEvents(quorel::PathEventStream s) : s_(std::move(s)) {}
  PathEventPoll poll_next(runtime::Context& cx) override {
    using K = PathEventPoll::Kind;
    auto r = s_.poll_next(cx);
    if (r.is_pending()) return {};
    auto& item = r.value();
    if (!item) return {K::Ended};
    if (!*item) return {K::Lagged, 0, item->error().missed};
    PathEventPoll out;
    std::visit(
        [&](const auto& e) {
          using T = std::decay_t<decltype(e)>;
          using E = quorel_proto::PathEvent;
          out.path_id = e.id.value;
          if constexpr (std::is_same_v<T, E::Established>) out.kind = K::Established;
          if constexpr (std::is_same_v<T, E::Abandoned>) out.kind = K::Abandoned;
          if constexpr (std::is_same_v<T, E::Discarded>) out.kind = K::Discarded;
          if constexpr (std::is_same_v<T, E::RemoteStatus>) {
            out.kind = K::RemoteStatus;
            out.status = e.status;
          }
          if constexpr (std::is_same_v<T, E::ObservedAddr>) out.kind = K::ObservedAddr;
        },
        (*item)->v);
    return out;
  }

 private:
  quorel::PathEventStream s_;
};

class ObservedAddrs final : public ObservedAddrSubscription {
 public:
  explicit ObservedAddrs(quorel::ObservedAddressStream s) : s_(std::move(s)) {}
  ObservedAddrPoll poll_next(runtime::Context& cx) override {
    auto r = s_.poll_next(cx);
    if (r.is_pending()) return {};
    if (!r.value()) return {ObservedAddrPoll::Kind::Ended};
    return {ObservedAddrPoll::Kind::Address, *r.value()};
  }

 private:
  quorel::ObservedAddressStream s_;
};

class OpenPathWait final : public OpenPathOp {
 public:
  explicit OpenPathWait(quorel::OpenPath op) : op_(std::move(op)) {}
  runtime::Poll<std::expected<std::uint32_t, std::string>> poll(runtime::Context& cx) override {
    auto r = op_.poll(cx);
    if (r.is_pending()) return runtime::pending;
    if (!r.value()) return std::unexpected(r.value().error().to_string());
    return r.value()->id().value;  // the path handle goes; the connection keeps the path
  }

 private:
  quorel::OpenPath op_;
};

class QuorelH3Connection final : public H3QuicConnection {
 public:
  explicit QuorelH3Connection(quorel::Connection c) : c_(std::move(c)) {}

  void close(std::uint64_t code, std::span<const std::uint8_t> reason) override {
    c_.close(quorel_proto::VarInt::from_u64(code).value_or(quorel_proto::VarInt::from_u32(0)), reason);
  }
  std::unique_ptr<PathEventSubscription> path_events() override {
    return std::make_unique<PathEvents>(c_.path_events());
  }
  std::vector<std::uint32_t> live_path_ids() const override { return {}; }
  std::optional<H3PathInfo> path(std::uint32_t id) const override {
    auto p = c_.path_snapshot(quorel_proto::PathId{id});
    if (!p || !p->remote) return std::nullopt;
    return H3PathInfo{id, *p->remote, p->stats.rtt, p->status};
  }
  std::expected<void, SetPathStatusFailure> set_path_status(
      std::uint32_t id, quorel_proto::PathStatus status) override {
    auto p = c_.path(quorel_proto::PathId{id});
    if (!p) return std::unexpected(SetPathStatusFailure::ClosedPath);
    auto r = p->set_status(status);
    if (r) return {};
    if (r.error() == quorel_proto::SetPathStatusError::MultipathNotNegotiated)
      return std::unexpected(SetPathStatusFailure::MultipathNotNegotiated);
    return std::unexpected(SetPathStatusFailure::ClosedPath);
  }
  std::unique_ptr<ObservedAddrSubscription> observed_address_stream(std::uint32_t id) override {
    auto p = c_.path(quorel_proto::PathId{id});
    if (!p) return nullptr;
    auto s = p->observed_address_stream();
    if (!s) return nullptr;
    return std::make_unique<ObservedAddrs>(std::move(*s));
  }
  std::expected<std::pair<std::uint32_t, std::unique_ptr<OpenPathOp>>, std::string> open_path(
      const SocketAddr& remote) override {
    auto op = c_.open_path(remote, quorel_proto::PathStatus::Backup);
    auto id = op.path_id();
    if (!id) {
      // A rejected open gives its error at the first poll.
      runtime::Context cx(noop_);
      auto r = op.poll(cx);
      if (r.is_ready() && !r.value()) return std::unexpected(r.value().error().to_string());
      return std::unexpected(std::string("unknown"));
    }
    return std::pair{id->value, std::unique_ptr<OpenPathOp>(std::make_unique<OpenPathWait>(std::move(op)))};
  }
  const quorel::Connection* quorel_connection() const override { return &c_; }

 private:
  quorel::Connection c_;
  runtime::Waker noop_;
};

}  // namespace

H3QuicHandle h3_quic_connection(quorel::Connection connection) {
  return std::make_shared<QuorelH3Connection>(std::move(connection));
}

}  // namespace tavrine_p2p::super_peer::client
