// rtnetlink backing of the IP Helper layer (libmnl). One netlink socket per call, so each call
// works in its calling thread's namespace and no state is shared between threads.
#include <arpa/inet.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/ipv6.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "platform/ip_helper.hpp"
#include "platform/netlink_linux.hpp"

namespace platform::ip_helper {
namespace {

using netlink::kRecvBuffer;
using Netlink = netlink::Socket;

// The routing bus's socket, bound to `groups`.
Result<Netlink> route_netlink(unsigned groups = 0) {
  // With `groups` 0 the socket only carries requests and their answers; a subscription passes a
  // mask of multicast groups to receive changes.
  return Netlink::open(NETLINK_ROUTE, groups);
}

// A request message being built.
class Message {
 public:
  Message(std::uint16_t type, std::uint16_t flags) {
    // libmnl zeroes the header it places, and `buf_` is not cleared otherwise. The part of the
    // buffer past the message length is never meaningful.
    nlh_ = mnl_nlmsg_put_header(buf_);
    nlh_->nlmsg_type = type;
    // Every request that is not a dump asks for the acknowledgement that ends its answer.
    nlh_->nlmsg_flags = NLM_F_REQUEST | flags | ((flags & NLM_F_DUMP) ? 0 : NLM_F_ACK);
  }
  // Call this once, straight after construction and before any attribute: the kernel expects the
  // fixed header right behind the netlink header. libmnl zeroes it, so fields a caller does not
  // set are 0.
  template <class T>
  T* put_extra() {
    return static_cast<T*>(mnl_nlmsg_put_extra_header(nlh_, sizeof(T)));
  }
  // Appends at the current end of the message, pads to 4 bytes and updates the message length.
  // There is no check against the size of `buf_`, so the sum of the attributes must stay below it.
  void put(std::uint16_t type, const void* data, std::size_t len) {
    mnl_attr_put(nlh_, type, len, data);
  }
  void put_u32(std::uint16_t type, std::uint32_t v) { mnl_attr_put_u32(nlh_, type, v); }
  void put_str(std::uint16_t type, std::string_view s) {
    // A string_view need not end in a null byte, so the name goes through a zeroed buffer. At most
    // 15 bytes are copied, which keeps the terminator. Callers check the name first, so a longer
    // one does not arrive here cut short.
    char name[IFNAMSIZ] = {};
    std::memcpy(name, s.data(), std::min(s.size(), sizeof name - 1));
    mnl_attr_put_strz(nlh_, type, name);
  }
  // The payload length, 4 or 16 bytes, has to agree with the family in the message's fixed header.
  void put_ip(std::uint16_t type, const IpAddr& ip) {
    if (ip.is_v4())
      put(type, ip.v4().octets.data(), 4);
    else
      put(type, ip.v6().octets.data(), 16);
  }
  nlmsghdr* header() { return nlh_; }

 private:
  // The largest request built here is an IPv6 route: 16 bytes of netlink header, 12 of rtmsg, 8
  // for the table, 20 each for destination and gateway, 8 each for interface and metric, 92 in
  // all.
  alignas(nlmsghdr) char buf_[1024];
  // Points into `buf_` of the same object, so a copied Message would go on writing to the
  // original's buffer. Pass it by reference.
  nlmsghdr* nlh_;
};

// Runs `f` over each attribute after the fixed header of `nlh` (of `offset` bytes).
template <class F>
void for_each_attr(const nlmsghdr* nlh, std::size_t offset, F&& f) {
  const auto* a = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, offset));
  const auto* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh));
  // The bytes left are recomputed on each round. `mnl_attr_ok` ends the walk when an attribute
  // header or its stated length no longer fits.
  while (mnl_attr_ok(a, static_cast<int>(tail - reinterpret_cast<const char*>(a)))) {
    f(a);
    a = mnl_attr_next(a);
  }
}
// The same walk over the attributes inside `nest`. The end comes from the nest's own length, so
// attributes that follow it in the message are not visited.
template <class F>
void for_each_nested(const nlattr* nest, F&& f) {
  const auto* a = static_cast<const nlattr*>(mnl_attr_get_payload(nest));
  const auto* tail = reinterpret_cast<const char*>(nest) + mnl_attr_get_len(nest);
  while (mnl_attr_ok(a, static_cast<int>(tail - reinterpret_cast<const char*>(a)))) {
    f(a);
    a = mnl_attr_next(a);
  }
}

// The numbers cannot be cast across: IPv6 is 23 in `AddressFamily` and 10 on Linux. Unspec asks a
// dump for all families.
int linux_family(AddressFamily f) {
  switch (f) {
    case AddressFamily::Inet:
      return AF_INET;
    case AddressFamily::Inet6:
      return AF_INET6;
    default:
      return AF_UNSPEC;
  }
}

// The result goes into the LUID and from there into the GUID, so changing a mapping changes the
// identity of every interface of that kind. TUN devices have no link-layer header, report
// ARPHRD_NONE and become kIfTypePropVirtual.
std::uint16_t if_type_of(unsigned arphrd) {
  switch (arphrd) {
    case ARPHRD_ETHER:
      return kIfTypeEthernet;
    case ARPHRD_LOOPBACK:
      return kIfTypeSoftwareLoopback;
    case ARPHRD_NONE:
      return kIfTypePropVirtual;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
      return kIfTypeTunnel;
    default:
      return kIfTypeOther;
  }
}

// Accepts only the exact length of the family, so the copy never reads past the payload. Any other
// length or family gives none, which callers treat as an absent attribute.
std::optional<IpAddr> ip_from_attr(const nlattr* a, int family) {
  const auto len = mnl_attr_get_payload_len(a);
  const auto* p = static_cast<const std::uint8_t*>(mnl_attr_get_payload(a));
  if (family == AF_INET && len == 4) {
    Ipv4Addr v;
    std::memcpy(v.octets.data(), p, 4);
    return IpAddr(v);
  }
  if (family == AF_INET6 && len == 16) {
    Ipv6Addr v;
    std::memcpy(v.octets.data(), p, 16);
    return IpAddr(v);
  }
  return std::nullopt;
}

// ---- links ----

struct Link {
  std::uint32_t index = 0;
  std::string name;
  unsigned arphrd = 0;
  unsigned flags = 0;
  std::uint32_t mtu = 0;
  std::vector<std::uint8_t> hw;
  // Set when the link's answer carries an IPv6 block. Without one the interface has no IPv6 at
  // all, which is a different state from IPv6 being present but disabled.
  bool has_inet6 = false;
  bool ipv6_disabled = false;
  // Signed because the kernel reports its IPv6 settings as an array of 32-bit signed integers.
  std::int32_t mtu6 = 0;

  Luid luid() const { return make_luid(index, if_type_of(arphrd)); }
};

void parse_inet6_conf(const nlattr* conf, Link& link) {
  // The array is indexed by the DEVCONF_ constants and its length depends on the running kernel:
  // 200 bytes are 50 values. The copy is bounded by both the array received and DEVCONF_MAX, and a
  // field is taken only if the kernel sent it; otherwise `link` keeps its default.
  const auto len = mnl_attr_get_payload_len(conf) / sizeof(std::int32_t);
  std::int32_t values[DEVCONF_MAX] = {};
  std::memcpy(values, mnl_attr_get_payload(conf),
              std::min<std::size_t>(len, DEVCONF_MAX) * sizeof(std::int32_t));
  if (len > DEVCONF_MTU6) link.mtu6 = values[DEVCONF_MTU6];
  if (len > DEVCONF_DISABLE_IPV6) link.ipv6_disabled = values[DEVCONF_DISABLE_IPV6] != 0;
}

// Called by libmnl for each message of an answer, for a whole dump as well as for a single link.
// It appends one Link per RTM_NEWLINK and lets other messages pass.
int link_cb(const nlmsghdr* nlh, void* data) {
  if (nlh->nlmsg_type != RTM_NEWLINK) return MNL_CB_OK;
  auto* out = static_cast<std::vector<Link>*>(data);
  const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  Link link;
  link.index = static_cast<std::uint32_t>(ifi->ifi_index);
  link.arphrd = ifi->ifi_type;
  link.flags = ifi->ifi_flags;
  for_each_attr(nlh, sizeof(*ifi), [&](const nlattr* a) {
    switch (mnl_attr_get_type(a)) {
      case IFLA_IFNAME:
        link.name = mnl_attr_get_str(a);
        break;
      case IFLA_MTU:
        link.mtu = mnl_attr_get_u32(a);
        break;
      case IFLA_ADDRESS: {
        const auto* p = static_cast<const std::uint8_t*>(mnl_attr_get_payload(a));
        link.hw.assign(p, p + mnl_attr_get_payload_len(a));
        break;
      }
      // The IPv6 settings sit two levels down: the attribute holds one block per address family,
      // with the family number as its type, and the AF_INET6 block holds IFLA_INET6_CONF.
      case IFLA_AF_SPEC:
        for_each_nested(a, [&](const nlattr* af) {
          if (mnl_attr_get_type(af) != AF_INET6) return;
          link.has_inet6 = true;
          for_each_nested(af, [&](const nlattr* i6) {
            if (mnl_attr_get_type(i6) == IFLA_INET6_CONF) parse_inet6_conf(i6, link);
          });
        });
        break;
      default:
        break;
    }
  });
  out->push_back(std::move(link));
  return MNL_CB_OK;
}

// Nothing here reads a link's counters, and the kernel sums them over every CPU for each link
// and family: a fifth of the agent's idle work on a host with hundreds of container interfaces.
void skip_link_stats(Message& m) {
  m.put_u32(IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS);
}

Result<std::vector<Link>> dump_links() {
  auto nl = route_netlink();
  if (!nl) return std::unexpected(nl.error());
  Message m(RTM_GETLINK, NLM_F_DUMP);
  m.put_extra<ifinfomsg>()->ifi_family = AF_UNSPEC;
  skip_link_stats(m);
  std::vector<Link> links;
  if (auto r = nl->request(m.header(), link_cb, &links); !r) return std::unexpected(r.error());
  // `get_adapters_addresses` promises index order and takes it from this sort.
  std::sort(links.begin(), links.end(),
            [](const Link& a, const Link& b) { return a.index < b.index; });
  return links;
}

Result<Link> get_link(std::uint32_t index, std::string_view name = {}) {
  auto nl = route_netlink();
  if (!nl) return std::unexpected(nl.error());
  Message m(RTM_GETLINK, 0);
  auto* ifi = m.put_extra<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  // Either the index or the name selects the link: a lookup by name passes index 0, a lookup by
  // index leaves the name empty.
  ifi->ifi_index = static_cast<int>(index);
  if (!name.empty()) m.put_str(IFLA_IFNAME, name);
  skip_link_stats(m);
  std::vector<Link> links;
  if (auto r = nl->request(m.header(), link_cb, &links); !r) {
    // A name the kernel refuses cannot belong to an interface, so a lookup by name reports it as
    // not found. For a lookup by index the error is passed on unchanged.
    if (r.error().code == kErrorInvalidParameter && !name.empty())
      return std::unexpected(OsError{kErrorFileNotFound, ENODEV});
    return std::unexpected(r.error());
  }
  if (links.empty()) return std::unexpected(OsError{kErrorFileNotFound, ENODEV});
  return links.front();
}

Result<Link> link_of_luid(Luid luid) {
  // Index 0 is no interface, and in a request it would mean that none was given.
  if (luid_net_index(luid) == 0) return std::unexpected(OsError{kErrorFileNotFound, ENODEV});
  auto link = get_link(luid_net_index(luid));
  if (!link) return std::unexpected(link.error());
  // Compares the whole LUID, not just the index. If interface 3 is Ethernet, 0x0083000003000000
  // (tunnel, type 131) is refused, and so is a value with bits set below bit 24.
  if (link->luid() != luid) return std::unexpected(OsError{kErrorFileNotFound, ENODEV});
  return link;
}

Result<void> set_link(std::uint32_t index, unsigned flags, unsigned change,
                      const std::function<void(Message&)>& attrs) {
  auto nl = route_netlink();
  if (!nl) return std::unexpected(nl.error());
  // There is no NLM_F_CREATE, so the request can only change an existing link and never makes a
  // new one.
  Message m(RTM_NEWLINK, NLM_F_ACK);
  auto* ifi = m.put_extra<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = static_cast<int>(index);
  ifi->ifi_flags = flags;
  // Only the flag bits set in `change` are altered, to the values in `flags`. With both 0 the
  // link's flags stay as they are and only the attributes apply.
  ifi->ifi_change = change;
  if (attrs) attrs(m);
  return nl->request(m.header(), nullptr, nullptr);
}

// ---- addresses ----

struct AddrData {
  // Both pointers are borrowed from the caller of the dump and need to live only until its request
  // returns.
  std::vector<UnicastAddressRow>* out;
  const std::map<std::uint32_t, Luid>* luids;
};

// Used by the table dump and by the change notifications. It leaves `luid` at 0; the callers fill
// it in, each in its own way.
std::optional<UnicastAddressRow> parse_addr(const nlmsghdr* nlh) {
  const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
  if (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6) return std::nullopt;
  std::optional<IpAddr> local, address;
  for_each_attr(nlh, sizeof(*ifa), [&](const nlattr* a) {
    if (mnl_attr_get_type(a) == IFA_LOCAL) local = ip_from_attr(a, ifa->ifa_family);
    if (mnl_attr_get_type(a) == IFA_ADDRESS) address = ip_from_attr(a, ifa->ifa_family);
  });
  // On a point-to-point IPv4 link IFA_ADDRESS is the peer and IFA_LOCAL the interface's own
  // address, so the local one is preferred. IPv6 usually sends IFA_ADDRESS alone.
  if (!local) local = address;
  if (!local) return std::nullopt;
  UnicastAddressRow row;
  row.address = *local;
  row.if_index = ifa->ifa_index;
  row.on_link_prefix_length = ifa->ifa_prefixlen;
  return row;
}

int addr_cb(const nlmsghdr* nlh, void* data) {
  if (nlh->nlmsg_type != RTM_NEWADDR) return MNL_CB_OK;
  auto* d = static_cast<AddrData*>(data);
  if (auto row = parse_addr(nlh)) {
    // An interface created after the map was read is not in it; its row is still listed, with LUID
    // 0.
    if (auto it = d->luids->find(row->if_index); it != d->luids->end()) row->luid = it->second;
    d->out->push_back(*row);
  }
  return MNL_CB_OK;
}

// One link dump serves all rows of a table, which saves a kernel query for each address or route.
Result<std::map<std::uint32_t, Luid>> luid_map() {
  auto links = dump_links();
  if (!links) return std::unexpected(links.error());
  std::map<std::uint32_t, Luid> m;
  for (const auto& l : *links) m[l.index] = l.luid();
  return m;
}

Result<std::vector<UnicastAddressRow>> dump_addresses(AddressFamily family,
                                                      const std::map<std::uint32_t, Luid>& luids) {
  auto nl = route_netlink();
  if (!nl) return std::unexpected(nl.error());
  Message m(RTM_GETADDR, NLM_F_DUMP);
  m.put_extra<ifaddrmsg>()->ifa_family = static_cast<std::uint8_t>(linux_family(family));
  std::vector<UnicastAddressRow> rows;
  AddrData d{&rows, &luids};
  if (auto r = nl->request(m.header(), addr_cb, &d); !r) return std::unexpected(r.error());
  return rows;
}

// ---- interface metrics, kept here since Linux has none ----

struct MetricTable {
  // One table for the whole process, shared by all threads, and the only state the synchronous
  // calls keep between them. An entry stays until a row with `use_automatic_metric` set removes
  // it.
  std::mutex mu;
  std::map<std::pair<std::uint32_t, AddressFamily>, std::uint32_t> metrics;  // guarded by mu
};
MetricTable& metric_table() {
  static MetricTable t;
  return t;
}
// None means the metric is automatic, which is not the same as a kept metric of 0. The value is
// copied out, so the lock is not held while the caller talks to the kernel.
std::optional<std::uint32_t> kept_metric(std::uint32_t index, AddressFamily family) {
  auto& t = metric_table();
  std::lock_guard lock(t.mu);
  auto it = t.metrics.find({index, family});
  if (it == t.metrics.end()) return std::nullopt;
  return it->second;
}

// ---- routes ----

RouteType route_type_of(unsigned char t) {
  switch (t) {
    case RTN_UNICAST:
      return RouteType::Unicast;
    case RTN_BLACKHOLE:
      return RouteType::Blackhole;
    case RTN_UNREACHABLE:
      return RouteType::Unreachable;
    case RTN_PROHIBIT:
      return RouteType::Prohibit;
    default:
      return RouteType::Other;
  }
}
unsigned char rtn_of(RouteType t) {
  switch (t) {
    case RouteType::Blackhole:
      return RTN_BLACKHOLE;
    case RouteType::Unreachable:
      return RTN_UNREACHABLE;
    case RouteType::Prohibit:
      return RTN_PROHIBIT;
    default:
      return RTN_UNICAST;
  }
}

// Stands for the destination of a default route and, in requests, for a next hop that means no
// gateway.
IpAddr unspecified(int family) {
  return family == AF_INET ? IpAddr(Ipv4Addr{}) : IpAddr(Ipv6Addr{});
}

// Parses a route message into one row per next hop; none for routes outside the main table,
// cached clones and other families.
std::vector<IpForwardRow> parse_route(const nlmsghdr* nlh) {
  std::vector<IpForwardRow> rows;
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  if (rtm->rtm_family != AF_INET && rtm->rtm_family != AF_INET6) return rows;
  if (rtm->rtm_flags & RTM_F_CLONED) return rows;
  IpForwardRow base;
  base.destination = unspecified(rtm->rtm_family);
  base.prefix_length = rtm->rtm_dst_len;
  base.protocol = rtm->rtm_protocol;
  // This field has only 8 bits. RTA_TABLE carries the full number and overrides it below, as for
  // table 1000.
  base.table = rtm->rtm_table;
  base.type = route_type_of(rtm->rtm_type);
  base.onlink = (rtm->rtm_flags & RTNH_F_ONLINK) != 0;
  const nlattr* multipath = nullptr;
  for_each_attr(nlh, sizeof(*rtm), [&](const nlattr* a) {
    switch (mnl_attr_get_type(a)) {
      case RTA_TABLE:
        base.table = mnl_attr_get_u32(a);
        break;
      case RTA_DST:
        if (auto ip = ip_from_attr(a, rtm->rtm_family)) base.destination = *ip;
        break;
      case RTA_GATEWAY:
        base.next_hop = ip_from_attr(a, rtm->rtm_family);
        break;
      case RTA_OIF:
        base.if_index = mnl_attr_get_u32(a);
        break;
      case RTA_PRIORITY:
        base.metric = mnl_attr_get_u32(a);
        break;
      case RTA_MULTIPATH:
        // Only remembered here: the rows of a multipath route copy `base`, and attributes such as
        // the metric may still follow.
        multipath = a;
        break;
      default:
        break;
    }
  });
  // Tested after the attributes, because RTA_TABLE may have replaced the number from the header.
  if (base.table != kRouteTableMain) return rows;
  if (!multipath) {
    rows.push_back(base);
    return rows;
  }
  const auto* p = static_cast<const std::uint8_t*>(mnl_attr_get_payload(multipath));
  std::size_t left = mnl_attr_get_payload_len(multipath);
  // Each next hop is an rtnexthop followed by its own attributes, and `rtnh_len` covers both. With
  // one IPv4 gateway that is 8 + 8 bytes, so 32 bytes give two rows. A length shorter than the
  // structure or longer than the rest ends the loop, so it cannot stand still or run past the
  // payload.
  while (left >= sizeof(rtnexthop)) {
    const auto* nh = reinterpret_cast<const rtnexthop*>(p);
    if (nh->rtnh_len < sizeof(rtnexthop) || nh->rtnh_len > left) break;
    IpForwardRow row = base;
    row.if_index = static_cast<std::uint32_t>(nh->rtnh_ifindex);
    row.onlink = (nh->rtnh_flags & RTNH_F_ONLINK) != 0;
    // A hop without its own gateway is on-link and must not inherit one from `base`.
    row.next_hop.reset();
    const auto* attr = reinterpret_cast<const nlattr*>(p + RTNH_ALIGN(sizeof(rtnexthop)));
    std::size_t alen = nh->rtnh_len - RTNH_ALIGN(sizeof(rtnexthop));
    while (mnl_attr_ok(attr, static_cast<int>(alen))) {
      if (mnl_attr_get_type(attr) == RTA_GATEWAY)
        row.next_hop = ip_from_attr(attr, rtm->rtm_family);
      const std::size_t step = MNL_ALIGN(attr->nla_len);
      // The padded step can be larger than what is left after the last attribute. The minimum
      // keeps the unsigned count from wrapping around to a huge value.
      alen -= std::min<std::size_t>(alen, step);
      attr = reinterpret_cast<const nlattr*>(reinterpret_cast<const char*>(attr) + step);
    }
    rows.push_back(row);
    const std::size_t step = RTNH_ALIGN(nh->rtnh_len);
    // The last hop may come without trailing padding, so stop before subtracting more than is
    // left.
    if (step >= left) break;
    left -= step;
    p += step;
  }
  return rows;
}

struct RouteData {
  std::vector<IpForwardRow>* out;
  const std::map<std::uint32_t, Luid>* luids;
};

int route_cb(const nlmsghdr* nlh, void* data) {
  if (nlh->nlmsg_type != RTM_NEWROUTE) return MNL_CB_OK;
  auto* d = static_cast<RouteData*>(data);
  for (auto& row : parse_route(nlh)) {
    // A route without an interface has index 0, which is not in the map, and so keeps LUID 0.
    if (auto it = d->luids->find(row.if_index); it != d->luids->end()) row.luid = it->second;
    d->out->push_back(row);
  }
  return MNL_CB_OK;
}

Result<void> route_request(std::uint16_t type, std::uint16_t flags, const IpForwardRow& row) {
  const int family = row.destination.is_v4() ? AF_INET : AF_INET6;
  // A gateway of the other family is refused before a socket is opened, as is a prefix length
  // above 32 or 128.
  if (row.next_hop && row.next_hop->is_v4() != row.destination.is_v4())
    return std::unexpected(OsError{kErrorInvalidParameter, 0});
  if (row.prefix_length > (family == AF_INET ? 32 : 128))
    return std::unexpected(OsError{kErrorInvalidParameter, 0});
  auto nl = route_netlink();
  if (!nl) return std::unexpected(nl.error());
  Message m(type, NLM_F_ACK | flags);
  auto* rtm = m.put_extra<rtmsg>();
  rtm->rtm_family = static_cast<unsigned char>(family);
  rtm->rtm_dst_len = row.prefix_length;
  // The header field holds 8 bits. Table 254 fits and goes in directly; table 1000 is sent as
  // RT_TABLE_UNSPEC here, and RTA_TABLE below carries the real number.
  rtm->rtm_table = row.table < 256 ? static_cast<unsigned char>(row.table)
                                   : static_cast<unsigned char>(RT_TABLE_UNSPEC);
  rtm->rtm_protocol = row.protocol;
  rtm->rtm_type = rtn_of(row.type);
  // An all-zero next hop counts as none: the route is on-link and no RTA_GATEWAY is sent.
  const bool has_gateway = row.next_hop && *row.next_hop != unspecified(family);
  // IPv4 wants the scope to fit the route: link scope for destinations reached directly, universe
  // for those behind a gateway and for types such as blackhole. A delete sends RT_SCOPE_NOWHERE,
  // which matches a route of any scope, so the caller need not know it.
  unsigned char scope = RT_SCOPE_LINK;
  if (type == RTM_DELROUTE)
    scope = RT_SCOPE_NOWHERE;
  else if (has_gateway || row.type != RouteType::Unicast)
    scope = RT_SCOPE_UNIVERSE;
  rtm->rtm_scope = scope;
  if (row.onlink) rtm->rtm_flags |= RTNH_F_ONLINK;
  m.put_u32(RTA_TABLE, row.table);
  // A default route is expressed by leaving the destination out.
  if (row.prefix_length > 0) m.put_ip(RTA_DST, row.destination);
  if (has_gateway) m.put_ip(RTA_GATEWAY, *row.next_hop);
  if (row.if_index != 0) m.put_u32(RTA_OIF, row.if_index);
  // Metric 0 is not sent. A create then gets the kernel's default, and a delete matches the route
  // whatever its metric is.
  if (row.metric != 0) m.put_u32(RTA_PRIORITY, row.metric);
  return nl->request(m.header(), nullptr, nullptr);
}

}  // namespace

AddressFamily family_of(const IpAddr& ip) noexcept {
  return ip.is_v4() ? AddressFamily::Inet : AddressFamily::Inet6;
}

// ---- identities ----

namespace {
// Marks a GUID derived from a LUID ("tavrine" plus a version byte).
constexpr std::uint16_t kGuidData3 = 0x4C58;
constexpr std::array<std::uint8_t, 8> kGuidData4 = {'t', 'a', 'v', 'r', 'i', 'n', 'e', 1};
}  // namespace

std::string to_registry_string(const Guid& g) {
  // 38 characters and the terminator: 32 digits, 4 hyphens and 2 braces. The first two bytes of
  // `data4` form the fourth group, the other six the last.
  char out[39];
  std::snprintf(out, sizeof out, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1,
                g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4],
                g.data4[5], g.data4[6], g.data4[7]);
  return out;
}

std::optional<Guid> parse_guid(std::string_view t) {
  // The exact length is checked first, so every fixed position read below lies inside the text.
  if (t.size() != 38 || t.front() != '{' || t.back() != '}') return std::nullopt;
  // Reads `n` digits from `pos`, at most 8 here, so the 64-bit value cannot overflow. "1F" gives 1
  // * 16 + 15 = 31; any other character gives none.
  auto hex = [&](std::size_t pos, std::size_t n) -> std::optional<std::uint64_t> {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = t[pos + i];
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<std::uint64_t>(d);
    }
    return v;
  };
  if (t[9] != '-' || t[14] != '-' || t[19] != '-' || t[24] != '-') return std::nullopt;
  Guid g;
  auto d1 = hex(1, 8), d2 = hex(10, 4), d3 = hex(15, 4);
  if (!d1 || !d2 || !d3) return std::nullopt;
  g.data1 = static_cast<std::uint32_t>(*d1);
  g.data2 = static_cast<std::uint16_t>(*d2);
  g.data3 = static_cast<std::uint16_t>(*d3);
  // Start of each byte of `data4`. The jump from 22 to 25 steps over the hyphen at 24.
  const std::size_t pos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    auto b = hex(pos[i], 2);
    if (!b) return std::nullopt;
    g.data4[i] = static_cast<std::uint8_t>(*b);
  }
  return g;
}

Result<std::uint32_t> luid_to_index(Luid luid) {
  auto link = link_of_luid(luid);
  if (!link) return std::unexpected(link.error());
  return link->index;
}

Result<Luid> index_to_luid(std::uint32_t if_index) {
  if (if_index == 0) return std::unexpected(OsError{kErrorFileNotFound, ENODEV});
  auto link = get_link(if_index);
  if (!link) return std::unexpected(link.error());
  return link->luid();
}

Result<std::string> luid_to_alias(Luid luid) {
  auto link = link_of_luid(luid);
  if (!link) return std::unexpected(link.error());
  return link->name;
}

Result<Luid> alias_to_luid(std::string_view alias) {
  // An invalid name cannot belong to an interface, so the answer is "not found". The check also
  // stops an empty name, which `get_link` would take as a lookup by index 0.
  if (!is_valid_interface_name(alias)) return std::unexpected(OsError{kErrorFileNotFound, ENODEV});
  auto link = get_link(0, alias);
  if (!link) return std::unexpected(link.error());
  return link->luid();
}

Result<Guid> luid_to_guid(Luid luid) {
  auto link = link_of_luid(luid);
  if (!link) return std::unexpected(link.error());
  Guid g;
  // The GUID is calculated, not stored: interface 3 of type 6 gives data1 = 3 and data2 = 6, and
  // the fixed rest marks it as derived here. `guid_to_luid` depends on exactly this layout.
  g.data1 = luid_net_index(luid);
  g.data2 = luid_if_type(luid);
  g.data3 = kGuidData3;
  g.data4 = kGuidData4;
  return g;
}

Result<Luid> guid_to_luid(const Guid& guid) {
  // A GUID without the fixed parts did not come from `luid_to_guid`, so its numbers are not read
  // as an index and a type.
  if (guid.data3 != kGuidData3 || guid.data4 != kGuidData4)
    return std::unexpected(OsError{kErrorFileNotFound, 0});
  const Luid luid = make_luid(guid.data1, guid.data2);
  // The rebuilt LUID must still name a live interface of that type; otherwise the error of the
  // lookup is returned.
  auto link = link_of_luid(luid);
  if (!link) return std::unexpected(link.error());
  return luid;
}

// ---- adapter addresses ----

Result<std::vector<AdapterAddresses>> get_adapters_addresses() {
  auto links = dump_links();
  if (!links) return std::unexpected(links.error());
  std::map<std::uint32_t, Luid> luids;
  for (const auto& l : *links) luids[l.index] = l.luid();
  // Links and addresses come from two separate dumps. An address on an interface that appeared in
  // between finds no link below and is left out.
  auto addrs = dump_addresses(AddressFamily::Unspec, luids);
  if (!addrs) return std::unexpected(addrs.error());
  std::vector<AdapterAddresses> out;
  out.reserve(links->size());
  for (const auto& l : *links) {
    AdapterAddresses a;
    a.if_index = l.index;
    a.luid = l.luid();
    a.friendly_name = l.name;
    a.mtu = l.mtu;
    a.if_type = if_type_of(l.arphrd);
    a.admin_up = (l.flags & IFF_UP) != 0;
    a.oper_up = (l.flags & IFF_LOWER_UP) != 0;
    a.physical_address = l.hw;
    for (const auto& row : *addrs)
      if (row.if_index == l.index) a.unicast.push_back({row.address, row.on_link_prefix_length});
    out.push_back(std::move(a));
  }
  return out;
}

// ---- interface rows ----

Result<IpInterfaceRow> get_ip_interface_entry(AddressFamily family, std::uint32_t if_index) {
  // Unspec is refused because a row describes one family.
  if (family != AddressFamily::Inet && family != AddressFamily::Inet6)
    return std::unexpected(OsError{kErrorInvalidParameter, 0});
  if (if_index == 0) return std::unexpected(OsError{kErrorFileNotFound, ENODEV});
  auto link = get_link(if_index);
  if (!link) return std::unexpected(link.error());
  IpInterfaceRow row;
  row.family = family;
  row.if_index = link->index;
  row.luid = link->luid();
  row.connected = (link->flags & IFF_LOWER_UP) != 0;
  if (family == AddressFamily::Inet) {
    row.nl_mtu = link->mtu;
  } else {
    // The interface exists but IPv6 is not bound to it, hence kErrorNotFound and not
    // kErrorFileNotFound.
    if (!link->has_inet6 || link->ipv6_disabled) return std::unexpected(OsError{kErrorNotFound, 0});
    row.nl_mtu = static_cast<std::uint32_t>(link->mtu6);
  }
  // Without a kept metric the row keeps its defaults, metric 0 and automatic.
  if (auto m = kept_metric(if_index, family)) {
    row.metric = *m;
    row.use_automatic_metric = false;
  }
  return row;
}

Result<void> set_ip_interface_entry(const IpInterfaceRow& row) {
  // Reading the current row also checks the family, the interface and that IPv6 is bound, so
  // nothing is written for a row that could not be read.
  auto current = get_ip_interface_entry(row.family, row.if_index);
  if (!current) return std::unexpected(current.error());
  if (row.nl_mtu != current->nl_mtu) {
    if (row.family == AddressFamily::Inet) {
      // For IPv4 this is the MTU of the link itself, so IPv6 on the same interface is affected as
      // well.
      auto r = set_link(row.if_index, 0, 0, [&](Message& m) { m.put_u32(IFLA_MTU, row.nl_mtu); });
      if (!r) return r;
    } else {
      // The IPv6 MTU is set through a file named after the interface, so the current name has to
      // be looked up from the index.
      auto link = get_link(row.if_index);
      if (!link) return std::unexpected(link.error());
      // The name becomes part of a path. The check excludes '/', "." and "..", so the path stays
      // within this interface's directory.
      if (!is_valid_interface_name(link->name))
        return std::unexpected(OsError{kErrorInvalidName, 0});
      const std::string path = "/proc/sys/net/ipv6/conf/" + link->name + "/mtu";
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return std::unexpected(OsError::from_errno(errno));
      const std::string value = std::to_string(row.nl_mtu);
      const ssize_t n = ::write(fd, value.data(), value.size());
      // Saved at once, because `close` may overwrite errno before the result of the write is
      // examined.
      const int e = errno;
      ::close(fd);
      if (n < 0) return std::unexpected(OsError::from_errno(e));
    }
  }
  // Reached only when the MTU was accepted or unchanged, so a refused MTU leaves the kept metric
  // as it was.
  auto& t = metric_table();
  std::lock_guard lock(t.mu);
  if (row.use_automatic_metric)
    t.metrics.erase({row.if_index, row.family});
  else
    t.metrics[{row.if_index, row.family}] = row.metric;
  return {};
}

// ---- unicast addresses ----

Result<std::vector<UnicastAddressRow>> get_unicast_address_table(AddressFamily family) {
  auto luids = luid_map();
  if (!luids) return std::unexpected(luids.error());
  return dump_addresses(family, *luids);
}

Result<void> create_unicast_address_entry(const UnicastAddressRow& row) {
  const bool v4 = row.address.is_v4();
  if (row.on_link_prefix_length > (v4 ? 32 : 128))
    return std::unexpected(OsError{kErrorInvalidParameter, 0});
  if (row.if_index == 0) return std::unexpected(OsError{kErrorFileNotFound, ENODEV});
  auto nl = route_netlink();
  if (!nl) return std::unexpected(nl.error());
  // NLM_F_EXCL makes the kernel refuse an address the interface already has; without it an
  // existing entry could be changed silently.
  Message m(RTM_NEWADDR, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
  auto* ifa = m.put_extra<ifaddrmsg>();
  ifa->ifa_family = v4 ? AF_INET : AF_INET6;
  ifa->ifa_prefixlen = row.on_link_prefix_length;
  ifa->ifa_index = row.if_index;
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  // Local address and IFA_ADDRESS are the same, meaning that there is no point-to-point peer.
  m.put_ip(IFA_LOCAL, row.address);
  m.put_ip(IFA_ADDRESS, row.address);
  // Gives the prefix route that the kernel creates for this address the kept metric. A kept 0 is
  // not sent, and a metric set later does not reach routes that already exist.
  if (auto metric = kept_metric(row.if_index, family_of(row.address)); metric && *metric != 0)
    m.put_u32(IFA_RT_PRIORITY, *metric);
  return nl->request(m.header(), nullptr, nullptr);
}

Result<void> delete_unicast_address_entry(const UnicastAddressRow& row) {
  const bool v4 = row.address.is_v4();
  std::uint8_t prefix = row.on_link_prefix_length;
  if (!v4) {
    // Linux matches an IPv6 address by its prefix length too; Windows does not need it.
    auto rows = get_unicast_address_table(AddressFamily::Inet6);
    if (!rows) return std::unexpected(rows.error());
    // The caller's prefix length is ignored for IPv6 and replaced by the one in the table, so a
    // row with prefix length 0 still deletes a /64 address.
    auto it = std::find_if(rows->begin(), rows->end(), [&](const UnicastAddressRow& r) {
      return r.if_index == row.if_index && r.address == row.address;
    });
    if (it == rows->end()) return std::unexpected(OsError{kErrorNotFound, EADDRNOTAVAIL});
    prefix = it->on_link_prefix_length;
  }
  auto nl = route_netlink();
  if (!nl) return std::unexpected(nl.error());
  Message m(RTM_DELADDR, NLM_F_ACK);
  auto* ifa = m.put_extra<ifaddrmsg>();
  ifa->ifa_family = v4 ? AF_INET : AF_INET6;
  ifa->ifa_prefixlen = prefix;
  ifa->ifa_index = row.if_index;
  m.put_ip(IFA_LOCAL, row.address);
  // For IPv4 this is left out on purpose: the kernel compares the prefix only when IFA_ADDRESS is
  // present, so the local address and the interface are enough.
  if (!v4) m.put_ip(IFA_ADDRESS, row.address);
  return nl->request(m.header(), nullptr, nullptr);
}

// ---- routes ----

Result<std::vector<IpForwardRow>> get_ip_forward_table(AddressFamily family) {
  auto luids = luid_map();
  if (!luids) return std::unexpected(luids.error());
  auto nl = route_netlink();
  if (!nl) return std::unexpected(nl.error());
  Message m(RTM_GETROUTE, NLM_F_DUMP);
  m.put_extra<rtmsg>()->rtm_family = static_cast<unsigned char>(linux_family(family));
  std::vector<IpForwardRow> rows;
  RouteData d{&rows, &*luids};
  if (auto r = nl->request(m.header(), route_cb, &d); !r) return std::unexpected(r.error());
  return rows;
}

Result<void> create_ip_forward_entry(const IpForwardRow& row) {
  // The exclusive flag turns a route that is already there into an error; without it the request
  // could leave the duplicate unreported.
  return route_request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, row);
}

Result<void> delete_ip_forward_entry(const IpForwardRow& row) {
  return route_request(RTM_DELROUTE, 0, row);
}

// ---- links ----

bool is_valid_interface_name(std::string_view name) noexcept {
  if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") return false;
  // Read as unsigned so that bytes from 0x80 up, such as those of UTF-8 names, do not turn
  // negative and fail the `<= ' '` test. That test covers the space and all control characters
  // below it.
  for (unsigned char c : name)
    if (c == '/' || c == ':' || c == '\0' || c <= ' ' || c == 0x7F) return false;
  return true;
}

Result<void> set_interface_name(std::uint32_t if_index, std::string_view name) {
  if (!is_valid_interface_name(name)) return std::unexpected(OsError{kErrorInvalidName, 0});
  auto r = set_link(if_index, 0, 0, [&](Message& m) { m.put_str(IFLA_IFNAME, name); });
  // Makes sure a name in use is reported as kErrorObjectAlreadyExists, going by the errno and not
  // by the code it came with.
  if (!r && r.error().sys_errno == EEXIST)
    return std::unexpected(OsError{kErrorObjectAlreadyExists, EEXIST});
  return r;
}

Result<void> set_interface_up(std::uint32_t if_index) {
  // The same bit as value and as mask: IFF_UP is set and no other flag is touched.
  return set_link(if_index, IFF_UP, IFF_UP, nullptr);
}

Result<void> set_interface_mac(std::uint32_t if_index, const std::array<std::uint8_t, 6>& mac) {
  return set_link(if_index, 0, 0, [&](Message& m) { m.put(IFLA_ADDRESS, mac.data(), mac.size()); });
}

Result<void> delete_interface(std::uint32_t if_index) {
  auto nl = route_netlink();
  if (!nl) return std::unexpected(nl.error());
  Message m(RTM_DELLINK, 0);
  auto* ifi = m.put_extra<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = static_cast<int>(if_index);
  return nl->request(m.header(), nullptr, nullptr);
}

Result<std::uint32_t> name_to_index(std::string_view name) {
  // As in `alias_to_luid`, a name no interface can have is reported as not found, without asking
  // the kernel.
  if (!is_valid_interface_name(name)) return std::unexpected(OsError{kErrorFileNotFound, ENODEV});
  auto link = get_link(0, name);
  if (!link) return std::unexpected(link.error());
  return link->index;
}

// ---- change notifications ----

namespace {

class NetlinkSubscription final : public ChangeSubscription {
 public:
  NetlinkSubscription(Netlink nl, int stop_fd, ChangeCallbacks cb, std::set<std::uint32_t> known)
      : nl_(std::move(nl)), stop_fd_(stop_fd), cb_(std::move(cb)), known_(std::move(known)) {
    // Started in the constructor body, when all members the thread uses are initialised.
    thread_ = std::thread([this] { run(); });
  }
  ~NetlinkSubscription() override {
    const std::uint64_t one = 1;
    // An eventfd takes writes of 8 bytes. The write makes it readable, which wakes the poll in
    // `run`; the descriptor may be closed only after the join, since the thread polls it until
    // then.
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
    thread_.join();
    ::close(stop_fd_);
  }

 private:
  static int message_cb(const nlmsghdr* nlh, void* data) {
    static_cast<NetlinkSubscription*>(data)->dispatch(nlh);
    // Tells libmnl to go on with the next message, as one receive may hold several.
    return MNL_CB_OK;
  }

  void dispatch(const nlmsghdr* nlh) {
    switch (nlh->nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK: {
        if (!cb_.on_interface) return;
        const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
        const auto index = static_cast<std::uint32_t>(ifi->ifi_index);
        // The first message about an index not in `known_` is an Add, later ones are Parameter. A
        // delete forgets the index, so if 7 is removed and created again, it is reported as Add
        // once more.
        InterfaceChange c{NotificationType::Parameter, index};
        if (nlh->nlmsg_type == RTM_DELLINK) {
          c.type = NotificationType::Delete;
          known_.erase(index);
        } else if (known_.insert(index).second) {
          c.type = NotificationType::Add;
        }
        cb_.on_interface(c);
        return;
      }
      case RTM_NEWADDR:
      case RTM_DELADDR: {
        if (!cb_.on_address) return;
        if (auto row = parse_addr(nlh)) {
          row->luid = luid_of(row->if_index);
          cb_.on_address(
              {nlh->nlmsg_type == RTM_NEWADDR ? NotificationType::Add : NotificationType::Delete,
               *row});
        }
        return;
      }
      case RTM_NEWROUTE:
      case RTM_DELROUTE: {
        if (!cb_.on_route) return;
        // A multipath route with two next hops makes two calls, one for each row.
        for (auto& row : parse_route(nlh)) {
          row.luid = luid_of(row.if_index);
          cb_.on_route(
              {nlh->nlmsg_type == RTM_NEWROUTE ? NotificationType::Add : NotificationType::Delete,
               row});
        }
        return;
      }
      default:
        return;
    }
  }

  // Queries the kernel anew for each change, on the subscription's thread, which inherited the
  // namespace of the thread that subscribed. If the interface is already gone, as it may be for a
  // delete, the LUID is 0.
  Luid luid_of(std::uint32_t index) {
    if (index == 0) return 0;
    auto l = index_to_luid(index);
    return l ? *l : 0;
  }

  void run() {
    auto buf = std::make_unique<char[]>(kRecvBuffer);
    const int fd = mnl_socket_get_fd(nl_.socket());
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the netlink socket, so a stop takes effect even while changes keep
      // arriving; those still queued are not delivered.
      if (fds[1].revents) return;
      // Does not block if the wake-up turns out to have no data. The thread goes back to the poll,
      // where it can also be stopped.
      const ssize_t n = ::recv(fd, buf.get(), kRecvBuffer, MSG_DONTWAIT);
      if (n < 0) {
        // The kernel dropped messages because the receive buffer was full. The socket remains
        // usable, so the loop reports the loss and continues.
        if (errno == ENOBUFS) {
          if (cb_.on_overrun) cb_.on_overrun();
          continue;
        }
        if (errno == EAGAIN || errno == EINTR) continue;
        return;
      }
      // Sequence number and port 0 turn off libmnl's matching against a request, since
      // notifications answer none.
      mnl_cb_run(buf.get(), static_cast<std::size_t>(n), 0, 0, message_cb, this);
    }
  }

  Netlink nl_;
  int stop_fd_;
  ChangeCallbacks cb_;
  std::set<std::uint32_t> known_;  // touched by the subscription's thread only, after start
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<ChangeSubscription>> ChangeSubscription::subscribe(AddressFamily family,
                                                                          ChangeCallbacks cb) {
  // Unspec makes both true. The family narrows addresses and routes, but not link changes.
  const bool v4 = family != AddressFamily::Inet6;
  const bool v6 = family != AddressFamily::Inet;
  unsigned groups = 0;
  // A group is joined only if its callback is set, so the thread is not woken for changes nobody
  // listens to.
  if (cb.on_interface) groups |= RTMGRP_LINK;
  if (cb.on_address) groups |= (v4 ? RTMGRP_IPV4_IFADDR : 0) | (v6 ? RTMGRP_IPV6_IFADDR : 0);
  if (cb.on_route) groups |= (v4 ? RTMGRP_IPV4_ROUTE : 0) | (v6 ? RTMGRP_IPV6_ROUTE : 0);
  std::set<std::uint32_t> known;
  if (cb.on_interface) {
    auto links = dump_links();
    if (!links) return std::unexpected(links.error());
    // Interfaces that exist now must count as known; otherwise the next change to any of them
    // would be reported as an Add.
    for (const auto& l : *links) known.insert(l.index);
  }
  // The groups are joined when the socket opens, before the thread runs. Changes from here on wait
  // in the socket until the thread reads them.
  auto nl = route_netlink(groups);
  if (!nl) return std::unexpected(nl.error());
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd < 0) return std::unexpected(OsError::from_errno(errno));
  // The subscription takes over the socket and the eventfd, and its destructor closes the latter.
  return std::unique_ptr<ChangeSubscription>(
      new NetlinkSubscription(std::move(*nl), stop_fd, std::move(cb), std::move(known)));
}

}  // namespace platform::ip_helper
