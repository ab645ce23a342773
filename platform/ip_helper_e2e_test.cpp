// The IP Helper layer against the kernel, in a namespace of the test's own with a veth link.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/ip_helper.hpp"
#include "platform/testing.hpp"

namespace platform::ip_helper {
namespace {

IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return Ipv4Addr{{a, b, c, d}};
}
// Builds 2001:db8::`last` from the IPv6 documentation prefix. `a{}` zeroes the bytes between, so
// v6_doc(1) is 2001:db8::1.
IpAddr v6_doc(std::uint8_t last) {
  Ipv6Addr a{};
  a.octets[0] = 0x20;
  a.octets[1] = 0x01;
  a.octets[2] = 0x0d;
  a.octets[3] = 0xb8;
  a.octets[15] = last;
  return a;
}

// googletest builds a new fixture object for each test, so each starts with its own `ns_` and veth
// pair. Addresses, routes and renames made by one test are not there for the next.
class IpHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT that fails in SetUp keeps the test body from running, so a body can rely on the
    // namespace, the link and `index_`.
    ASSERT_EQ(ns_.error(), "");
    ASSERT_EQ(ns_.ip({"link", "add", "d0", "type", "veth", "peer", "name", "d0p"}), "");
    // A veth end has carrier only while both ends are up, so the peer is raised as well as d0.
    ASSERT_EQ(ns_.ip({"link", "set", "d0p", "up"}), "");
    ASSERT_EQ(ns_.ip({"link", "set", "d0", "up"}), "");
    auto idx = name_to_index("d0");
    ASSERT_TRUE(idx) << to_string(idx.error());
    index_ = *idx;
  }

  // The address table covers every interface of the namespace, so the rows are filtered by index.
  // `value_or` lets a failed read end in a failed expectation and an empty list, not in access to
  // a missing value.
  std::vector<UnicastAddressRow> rows_on_d0(AddressFamily f) {
    auto t = get_unicast_address_table(f);
    EXPECT_TRUE(t);
    std::vector<UnicastAddressRow> out;
    for (const auto& r : t.value_or(std::vector<UnicastAddressRow>{}))
      if (r.if_index == index_) out.push_back(r);
    return out;
  }

  testing::NetnsScope ns_{"ip"};
  std::uint32_t index_ = 0;
};

TEST_F(IpHelper, IdentitiesConvertBothWays) {
  auto luid = index_to_luid(index_);
  ASSERT_TRUE(luid);
  // With index 3 and the Ethernet type 6 the LUID is 0x0006000003000000; the two accessors must
  // take it apart again.
  EXPECT_EQ(luid_net_index(*luid), index_);
  EXPECT_EQ(luid_if_type(*luid), kIfTypeEthernet);
  EXPECT_EQ(luid_to_index(*luid).value(), index_);
  EXPECT_EQ(luid_to_alias(*luid).value(), "d0");
  EXPECT_EQ(alias_to_luid("d0").value(), *luid);
  auto guid = luid_to_guid(*luid);
  ASSERT_TRUE(guid);
  EXPECT_EQ(guid_to_luid(*guid).value(), *luid);
  // The text form must lose nothing: the GUID parsed back from it has to equal the one that was
  // printed.
  EXPECT_EQ(parse_guid(to_registry_string(*guid)), guid);

  // Unknown interfaces, and a LUID whose type does not match its index.
  EXPECT_EQ(index_to_luid(9999).error().code, kErrorFileNotFound);
  EXPECT_EQ(alias_to_luid("nosuch").error().code, kErrorFileNotFound);
  // The index exists, but the LUID rebuilt from the real link carries the Ethernet type and
  // therefore differs from this one.
  EXPECT_EQ(luid_to_index(make_luid(index_, kIfTypeTunnel)).error().code, kErrorFileNotFound);
  EXPECT_EQ(luid_to_index(0).error().code, kErrorFileNotFound);
}

TEST_F(IpHelper, UnicastAddressesAddListDelete) {
  // The LUID field stays 0 because adding and deleting go by `if_index` alone.
  const UnicastAddressRow a{v4(10, 9, 0, 1), index_, 0, 24};
  ASSERT_TRUE(create_unicast_address_entry(a));
  EXPECT_EQ(create_unicast_address_entry(a).error().code, kErrorObjectAlreadyExists);
  UnicastAddressRow b{v6_doc(1), index_, 0, 64};
  ASSERT_TRUE(create_unicast_address_entry(b));

  auto v4rows = rows_on_d0(AddressFamily::Inet);
  ASSERT_EQ(v4rows.size(), 1u);
  EXPECT_EQ(v4rows[0].address, a.address);
  EXPECT_EQ(v4rows[0].on_link_prefix_length, 24);
  EXPECT_EQ(v4rows[0].luid, index_to_luid(index_).value());

  // The same two addresses must also appear in the adapter list. They are searched for, not
  // counted, since the kernel may add a link-local IPv6 address of its own.
  auto adapters = get_adapters_addresses().value();
  auto it = std::find_if(adapters.begin(), adapters.end(),
                         [&](const AdapterAddresses& x) { return x.if_index == index_; });
  ASSERT_NE(it, adapters.end());
  EXPECT_EQ(it->friendly_name, "d0");
  EXPECT_TRUE(it->admin_up);
  EXPECT_NE(std::find(it->unicast.begin(), it->unicast.end(), UnicastAddress{a.address, 24}),
            it->unicast.end());
  EXPECT_NE(std::find(it->unicast.begin(), it->unicast.end(), UnicastAddress{b.address, 64}),
            it->unicast.end());

  // Deleting needs neither prefix: Windows rows carry none.
  b.on_link_prefix_length = 0;
  ASSERT_TRUE(delete_unicast_address_entry({a.address, index_, 0, 0}));
  ASSERT_TRUE(delete_unicast_address_entry(b));
  EXPECT_EQ(delete_unicast_address_entry({a.address, index_, 0, 0}).error().code, kErrorNotFound);
  // The second IPv6 delete fails in the lookup of the prefix length, the second IPv4 delete in the
  // kernel. Both must come out as the same error.
  EXPECT_EQ(delete_unicast_address_entry(b).error().code, kErrorNotFound);
  EXPECT_TRUE(rows_on_d0(AddressFamily::Inet).empty());
}

TEST_F(IpHelper, RoutesAddListDelete) {
  ASSERT_TRUE(create_unicast_address_entry({v4(10, 9, 0, 1), index_, 0, 24}));
  IpForwardRow onlink;
  onlink.if_index = index_;
  onlink.destination = v4(10, 50, 0, 0);
  onlink.prefix_length = 16;
  onlink.metric = 4900;
  // The copy keeps the interface, the /16 prefix and the metric 4900; only destination and gateway
  // change.
  IpForwardRow via = onlink;
  via.destination = v4(10, 60, 0, 0);
  via.next_hop = v4(10, 200, 0, 1);  // outside every prefix of the link
  via.onlink = true;

  ASSERT_TRUE(create_ip_forward_entry(onlink)) << "on-link route";
  ASSERT_TRUE(create_ip_forward_entry(via)) << "gateway route";
  EXPECT_EQ(create_ip_forward_entry(onlink).error().code, kErrorObjectAlreadyExists);

  auto table = get_ip_forward_table(AddressFamily::Inet).value();
  auto find = [&](const IpForwardRow& want) {
    return std::find_if(table.begin(), table.end(), [&](const IpForwardRow& r) {
      return r.destination == want.destination && r.prefix_length == want.prefix_length;
    });
  };
  auto o = find(onlink);
  ASSERT_NE(o, table.end());
  EXPECT_FALSE(o->next_hop.has_value()) << "a route without gateway lists without one";
  EXPECT_EQ(o->metric, 4900u);
  EXPECT_EQ(o->if_index, index_);
  EXPECT_EQ(o->luid, index_to_luid(index_).value());
  auto g = find(via);
  ASSERT_NE(g, table.end());
  EXPECT_EQ(g->next_hop, via.next_hop);
  EXPECT_TRUE(g->onlink);

  // Reads the route back through the `ip` tool, so an error made equally in writing and in parsing
  // cannot cancel itself out.
  auto shown = ns_.ip_json({"route", "show", "10.60.0.0/16"});
  ASSERT_TRUE(shown.is_array() && shown.size() == 1) << shown.dump();
  EXPECT_EQ(shown[0]["gateway"], "10.200.0.1");
  EXPECT_EQ(shown[0]["metric"], 4900);

  ASSERT_TRUE(delete_ip_forward_entry(onlink));
  ASSERT_TRUE(delete_ip_forward_entry(via));
  EXPECT_EQ(delete_ip_forward_entry(onlink).error().code, kErrorNotFound);
}

TEST_F(IpHelper, Ipv6RoutesAndBlackholes) {
  // The row is ::/1 with neither interface nor next hop. The search below goes by prefix length
  // and type alone, leaving open which interface the kernel lists for it.
  IpForwardRow hole;
  hole.destination = Ipv6Addr{};
  hole.prefix_length = 1;
  hole.type = RouteType::Blackhole;
  ASSERT_TRUE(create_ip_forward_entry(hole));
  auto table = get_ip_forward_table(AddressFamily::Inet6).value();
  EXPECT_NE(std::find_if(table.begin(), table.end(),
                         [](const IpForwardRow& r) {
                           return r.prefix_length == 1 && r.type == RouteType::Blackhole;
                         }),
            table.end());
  ASSERT_TRUE(delete_ip_forward_entry(hole));
  EXPECT_EQ(delete_ip_forward_entry(hole).error().code, kErrorNotFound);
}

TEST_F(IpHelper, InterfaceMtuPerFamily) {
  auto row = get_ip_interface_entry(AddressFamily::Inet, index_).value();
  row.nl_mtu = 1400;
  ASSERT_TRUE(set_ip_interface_entry(row));
  auto link = ns_.ip_json({"link", "show", "d0"});
  EXPECT_EQ(link[0]["mtu"], 1400);

  // Read after the link went down to 1400, to see that the IPv6 value came down with it.
  auto row6 = get_ip_interface_entry(AddressFamily::Inet6, index_).value();
  EXPECT_EQ(row6.nl_mtu, 1400u) << "the IPv6 MTU follows a lower link MTU";
  row6.nl_mtu = 1300;
  ASSERT_TRUE(set_ip_interface_entry(row6));
  EXPECT_EQ(get_ip_interface_entry(AddressFamily::Inet6, index_)->nl_mtu, 1300u);
  // Lowering the IPv6 MTU to 1300 must leave the link MTU, which is the IPv4 value, at 1400.
  EXPECT_EQ(get_ip_interface_entry(AddressFamily::Inet, index_)->nl_mtu, 1400u);

  row6.nl_mtu = 1200;  // below the IPv6 minimum
  EXPECT_EQ(set_ip_interface_entry(row6).error().code, kErrorInvalidParameter);

  // The metric is kept, and automatic again when asked.
  row.metric = 15;
  // `row` still holds the MTU 1400, equal to the current one, so this call changes only the kept
  // metric.
  row.use_automatic_metric = false;
  ASSERT_TRUE(set_ip_interface_entry(row));
  EXPECT_EQ(get_ip_interface_entry(AddressFamily::Inet, index_)->metric, 15u);
  EXPECT_FALSE(get_ip_interface_entry(AddressFamily::Inet, index_)->use_automatic_metric);

  ASSERT_EQ(ns_.exec({"/usr/sbin/sysctl", "-q", "-w", "net.ipv6.conf.d0.disable_ipv6=1"}).first, 0);
  // The two errors tell apart an interface without the family and an interface that does not
  // exist.
  EXPECT_EQ(get_ip_interface_entry(AddressFamily::Inet6, index_).error().code, kErrorNotFound);
  EXPECT_EQ(get_ip_interface_entry(AddressFamily::Inet, 9999).error().code, kErrorFileNotFound);
}

TEST_F(IpHelper, RenameTakesExactlyAValidName) {
  // Characters a shell would act on are only bytes of the name.
  ASSERT_TRUE(set_interface_name(index_, "d;$(x)'\"&"));
  EXPECT_EQ(luid_to_alias(index_to_luid(index_).value()).value(), "d;$(x)'\"&");

  // The last name has 16 bytes, one more than the limit of 15.
  for (std::string_view bad : {"", "has space", "a/b", "a:b", ".", "..", "sixteen-chars-xx"}) {
    EXPECT_EQ(set_interface_name(index_, bad).error().code, kErrorInvalidName) << bad;
  }
  ASSERT_EQ(ns_.ip({"link", "add", "taken", "type", "veth", "peer", "name", "takenp"}), "");
  EXPECT_EQ(set_interface_name(index_, "taken").error().code, kErrorObjectAlreadyExists);
}

TEST_F(IpHelper, ChangeNotificationsReportAddressesRoutesAndLinks) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<AddressChange> addrs;
  std::vector<RouteChange> routes;
  std::vector<InterfaceChange> links;
  ChangeCallbacks cb;
  cb.on_address = [&](const AddressChange& c) {
    std::lock_guard l(mu);
    addrs.push_back(c);
    cv.notify_all();
  };
  cb.on_route = [&](const RouteChange& c) {
    std::lock_guard l(mu);
    routes.push_back(c);
    cv.notify_all();
  };
  cb.on_interface = [&](const InterfaceChange& c) {
    std::lock_guard l(mu);
    links.push_back(c);
    cv.notify_all();
  };
  // The subscription is declared after the mutex, the condition variable and the vectors its
  // callbacks use, so it is destroyed, and its thread joined, before them on every way out. It
  // also has to exist before the first change below.
  auto sub = ChangeSubscription::subscribe(AddressFamily::Unspec, cb);
  ASSERT_TRUE(sub);

  ASSERT_TRUE(create_unicast_address_entry({v4(10, 9, 0, 1), index_, 0, 24}));
  IpForwardRow r;
  r.if_index = index_;
  r.destination = v4(10, 70, 0, 0);
  r.prefix_length = 16;
  ASSERT_TRUE(create_ip_forward_entry(r));
  ASSERT_TRUE(delete_ip_forward_entry(r));
  // Creates indices that did not exist when the subscription started, which is what turns a link
  // message into an Add.
  ASSERT_EQ(ns_.ip({"link", "add", "d1", "type", "veth", "peer", "name", "d1p"}), "");

  auto seen = [&] {
    const bool addr = std::any_of(addrs.begin(), addrs.end(), [&](const AddressChange& c) {
      return c.type == NotificationType::Add && c.row.address == v4(10, 9, 0, 1) &&
             c.row.if_index == index_;
    });
    int route_adds = 0, route_dels = 0;
    for (const auto& c : routes) {
      // The kernel adds routes of its own for the new address; skipping other destinations keeps
      // the counts at exactly one add and one delete.
      if (c.row.destination != r.destination) continue;
      (c.type == NotificationType::Add ? route_adds : route_dels)++;
    }
    const bool link = std::any_of(links.begin(), links.end(), [&](const InterfaceChange& c) {
      return c.type == NotificationType::Add && c.if_index != index_;
    });
    return addr && route_adds == 1 && route_dels == 1 && link;
  };
  // Declared after `sub`, so the lock is released before the subscription joins its thread. Held
  // any longer, it would block a callback waiting for `mu`, and the join with it.
  std::unique_lock l(mu);
  // `seen` runs with `mu` held and is checked before the first wait, so changes that arrived
  // earlier count too.
  EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(10), seen));
}

}  // namespace
}  // namespace platform::ip_helper
