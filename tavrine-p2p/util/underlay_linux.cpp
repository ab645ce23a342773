// The temporary-address set through an rtnetlink address dump, and the change monitor over the
// IP Helper layer's change subscription.
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "base/log/log.hpp"
#include "platform/ip_helper.hpp"
#include "tavrine-p2p/util/underlay.hpp"

namespace tavrine_p2p::util::underlay {
namespace {

constexpr std::string_view kLog = "tavrine_p2p::util::underlay";

struct DumpState {
  std::set<base::Ipv6Addr>* out;
};

// Files each attribute under its type number. Types above IFA_MAX are skipped, since the table has
// IFA_MAX + 1 slots and a newer kernel may send more.
int on_attr(const nlattr* attr, void* data) {
  auto** tb = static_cast<const nlattr**>(data);
  const int type = mnl_attr_get_type(attr);
  if (type <= IFA_MAX) tb[type] = attr;
  return MNL_CB_OK;
}

// Skipped addresses also return MNL_CB_OK, because any stop value here would end the dump early.
int on_addr(const nlmsghdr* nlh, void* data) {
  auto* st = static_cast<DumpState*>(data);
  const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
  if (ifa->ifa_family != AF_INET6) return MNL_CB_OK;
  // Zeroed so that an attribute missing from the message reads as null below.
  const nlattr* tb[IFA_MAX + 1] = {};
  mnl_attr_parse(nlh, sizeof(*ifa), on_attr, tb);
  std::uint32_t flags = ifa->ifa_flags;
  // The header field has only 8 bits for flags; the attribute carries all 32 and wins when
  // present.
  if (tb[IFA_FLAGS]) flags = mnl_attr_get_u32(tb[IFA_FLAGS]);
  const nlattr* a = tb[IFA_ADDRESS] ? tb[IFA_ADDRESS] : tb[IFA_LOCAL];
  // The length check keeps the 16-byte copy below within the attribute's payload.
  if (!(flags & IFA_F_TEMPORARY) || !a || mnl_attr_get_payload_len(a) != 16) return MNL_CB_OK;
  base::Ipv6Addr ip;
  std::memcpy(ip.octets.data(), mnl_attr_get_payload(a), 16);
  st->out->insert(ip);
  return MNL_CB_OK;
}

class ChangeSource final : public NotificationSource {
 public:
  // Owned jointly by the source and the callbacks, so a callback still has valid state to write to
  // whatever the source's lifetime.
  struct Shared {
    std::mutex mu;
    std::size_t queued = 0;  // guarded by mu
    runtime::Waker waker;    // guarded by mu
    void note() {
      // The waker is moved out under the lock but woken after it is released: a wake that led
      // straight back into poll_next would otherwise block on mu.
      runtime::Waker w;
      {
        std::lock_guard lock(mu);
        ++queued;
        w = std::move(waker);
      }
      w.wake();
    }
  };

  ChangeSource(std::shared_ptr<Shared> shared,
               std::unique_ptr<platform::ip_helper::ChangeSubscription> sub)
      : shared_(std::move(shared)), sub_(std::move(sub)) {}

  runtime::Poll<Next> poll_next(runtime::Context& cx) override {
    // The count is checked and the waker stored under one lock, so a change cannot slip in between
    // and leave the task asleep. Each call takes one notification: three queued changes give three
    // Ready results before pending.
    std::lock_guard lock(shared_->mu);
    if (shared_->queued > 0) {
      --shared_->queued;
      return Next::Notification;
    }
    if (!shared_->waker.will_wake(cx.waker())) shared_->waker = cx.waker();
    return runtime::pending;
  }
  // Leaves the stored waker alone. Like poll_next, it does not produce Ended.
  Next try_next() override {
    std::lock_guard lock(shared_->mu);
    if (shared_->queued == 0) return Next::Empty;
    --shared_->queued;
    return Next::Notification;
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<platform::ip_helper::ChangeSubscription> sub_;
};

}  // namespace

std::set<base::Ipv6Addr> local_unicast_addresses() {
  std::set<base::Ipv6Addr> out;
  mnl_socket* nl = mnl_socket_open(NETLINK_ROUTE);
  if (!nl) return out;
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
    mnl_socket_close(nl);
    return out;
  }
  // Serves the request first and the replies afterwards, which works because the request has been
  // sent before the first receive overwrites it.
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_GETADDR;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  const unsigned seq = 1;
  nlh->nlmsg_seq = seq;
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = AF_INET6;
  const unsigned portid = mnl_socket_get_portid(nl);
  if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) {
    mnl_socket_close(nl);
    return {};
  }
  DumpState st{&out};
  // A dump can span several datagrams. mnl_cb_run gives MNL_CB_STOP at the closing message, and a
  // positive value means there is more to read.
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
    if (n <= 0) {
      // Addresses gathered so far are dropped on failure, so the caller gets a finished dump or an
      // empty set, not a partial one.
      out.clear();
      break;
    }
    const int r = mnl_cb_run(buf.data(), static_cast<std::size_t>(n), seq, portid, on_addr, &st);
    if (r == MNL_CB_STOP) break;
    if (r < 0) {
      out.clear();
      break;
    }
  }
  mnl_socket_close(nl);
  return out;
}

std::unique_ptr<NotificationSource> watch_underlay_changes() {
  // All four callbacks feed this one counter, so the reader learns that something changed but not
  // what.
  auto shared = std::make_shared<ChangeSource::Shared>();
  platform::ip_helper::ChangeCallbacks cb;
  cb.on_interface = [shared](const platform::ip_helper::InterfaceChange&) { shared->note(); };
  cb.on_address = [shared](const platform::ip_helper::AddressChange&) { shared->note(); };
  // A reading looks at interfaces and default routes only. Every other route change would cost a
  // dump of the whole table each, which a routing daemon's churn on a large table makes a core's
  // worth of work.
  cb.on_route = [shared](const platform::ip_helper::RouteChange& c) {
    if (c.row.prefix_length == 0) shared->note();
  };
  // An overrun is queued as an ordinary change, so the reader is woken for it too.
  cb.on_overrun = [shared] { shared->note(); };
  auto sub = platform::ip_helper::ChangeSubscription::subscribe(
      platform::ip_helper::AddressFamily::Unspec, std::move(cb));
  if (!sub) {
    BASE_LOG_DEBUG(kLog, "The network monitor failed to start; polling alone",
                   base::log::kv("error", platform::to_string(sub.error())));
    return nullptr;
  }
  return std::make_unique<ChangeSource>(std::move(shared), std::move(*sub));
}

}  // namespace tavrine_p2p::util::underlay
