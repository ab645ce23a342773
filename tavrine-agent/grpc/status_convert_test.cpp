/*
 * Checks the conversion between the agent's status snapshot and its protobuf reply, in both
 * directions. Gen draws random snapshots from one seeded engine, and the first test sends them
 * through status_to_proto, the wire encoding and status_from_proto, expecting an equal snapshot
 * back. base_reply builds a fixed valid reply whose lists and optional parts are filled, so that
 * the table test can break one spot at a time and compare the exact error text. The last two tests
 * cover input that is accepted but changed on reading, and a reply whose secret key has been
 * emptied.
 */
#include "tavrine-agent/grpc/status_convert.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "rpc/protobuf/codec.hpp"

namespace tavrine_agent::grpc {
namespace {

namespace av1 = ::proto::agent::v1;
namespace st = agent::status;
namespace ip = tavrine_controller_api::ip;

// Random snapshots in the forms the conversion keeps exactly (normalised URLs and timestamps,
// signal-offer lists sorted, a connection chosen from its list).
class Gen {
 public:
  // The seed fixes the whole run of draws. Adding, removing or reordering a draw anywhere in Gen
  // shifts the values that follow it, in later snapshots too.
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  st::AgentStatus status() {
    st::AgentStatus s;
    // The "v" keeps the version non-empty even when word() returns nothing, because an empty
    // version is refused as missing. The timestamp is already in UTC form with a Z, so normalising
    // leaves it as it is.
    s.version_info = {"v" + word(),           word(),  coin() ? "true" : "false",
                      "2026-12-17T09:00:00Z", "false", coin() ? "" : word()};
    // The identity is derived from a random seed instead of drawing its two keys separately,
    // because a reply whose public key doesn't match its secret key is refused.
    std::array<std::uint8_t, 32> seed{};
    for (auto& b : seed) b = byte();
    s.opts.id = tavrine_p2p_proto::identity::Identity::from_keypair(
        tavrine_p2p_proto::identity::keypair_from_seed(seed));
    if (coin()) s.opts.id.pow = u64();
    // The count is drawn once, in the loop's initialiser, giving 0 to 2 rounds. Drawing it in the
    // condition would redraw on each pass. The other list loops follow the same pattern.
    for (int i = below(3); i > 0; --i) {
      if (coin()) {
        base::Ipv6Addr a;
        for (auto& b : a.octets) b = byte();
        s.opts.udp_addrs.push_back(a);
      } else {
        base::Ipv4Addr a;
        for (auto& b : a.octets) b = byte();
        s.opts.udp_addrs.push_back(a);
      }
    }
    if (coin()) s.opts.udp_port = static_cast<std::uint16_t>(u64());
    // Values are 0 to 2 here but 1 to 3 in the reply, so 0 in memory travels as 1. Repeats and
    // order are part of the value and must survive.
    for (int i = below(4); i > 0; --i)
      s.opts.portmapping.push_back(static_cast<std::uint8_t>(below(3)));
    s.opts.mtu = u64();
    s.opts.housekeeping_interval = u64();
    s.opts.super_peer_early_data = coin();
    s.opts.node_peer_early_data = coin();
    // Counting down with i in the URL gives distinct keys, such as sp2 then sp1. The trailing
    // slash matters: the reader normalises URLs, so a key without it would come back different.
    for (int i = below(3); i > 0; --i)
      s.super_peers["https://sp" + std::to_string(i) + ".example/"] = super_peer();
    for (int i = below(3); i > 0; --i) s.node_peers[key()] = node_peer();
    s.dns_disabled = coin();
    s.controller = {word(), word(), opt_word(), opt_word(), {}};
    s.controller.connection_status.kind =
        static_cast<st::ControllerConnectionState::Kind>(below(4));
    // The error text is drawn just for Err. The other kinds keep it empty, so a snapshot doesn't
    // carry text that its kind has no use for and that the comparison would then look for.
    if (s.controller.connection_status.kind == st::ControllerConnectionState::Kind::Err) {
      s.controller.connection_status.error = word();
    }
    for (int i = below(3); i > 0; --i)
      s.networks["https://net" + std::to_string(i) + ".example/x.toml"] = network();
    s.update_version = opt_word();
    if (coin()) s.update_status = static_cast<st::UpdateState>(below(2));
    s.ui_version = opt_word();
    s.config_path = word();
    s.agent_status = static_cast<st::ConnectionState>(below(2));
    if (coin()) {
      st::LoginState l;
      l.kind = static_cast<st::LoginState::Kind>(below(4));
      // Each kind fills its own fields and leaves the rest at their defaults. The kind not named
      // in these branches carries no data at all.
      if (l.kind == st::LoginState::Kind::Pending) {
        l.user_code = word();
        l.verification_url = word();
        l.verification_url_complete = opt_word();
      } else if (l.kind == st::LoginState::Kind::Failed) {
        l.message = word();
      } else if (l.kind == st::LoginState::Kind::Succeeded) {
        l.email = word();
        l.access_token = opt_word();
      }
      s.login_status = l;
    }
    s.tun_device_name = opt_word();
    if (coin()) s.system_dns_server_ip = ip::Ipv4Addr::from_u32(static_cast<std::uint32_t>(u64()));
    s.ui_notifications_enabled = coin();
    if (coin()) s.bound_udp_port = static_cast<std::uint16_t>(u64());
    if (coin()) {
      st::PortmappingState p;
      p.kind = static_cast<st::PortmappingState::Kind>(below(3));
      // The prefix keeps the reason from being empty, as the reader refuses a disabled state whose
      // reason was not filled in.
      if (p.kind == st::PortmappingState::Kind::Disabled) p.reason = "r" + word();
      if (p.kind == st::PortmappingState::Kind::Active) {
        // The endpoint is IPv4 by construction: the reader parses this field as an IPv4 socket
        // address and refuses one such as [::1]:5000, so sock() can't be used here.
        if (coin())
          p.external_endpoint = ip::SocketAddr{
              ip::IpAddr{ip::Ipv4Addr::from_u32(static_cast<std::uint32_t>(u64()))}, 7};
        if (coin()) p.next_request_in_ms = u64();
      }
      s.portmapping = p;
    }
    s.wintun_dll_missing_error = opt_word();
    if (coin()) s.tun_device_counters = st::TunDeviceCounters{u64(), u64()};
    return s;
  }

 private:
  bool coin() { return rng_() & 1; }
  // Returns 0 to n - 1, and n must be above zero because it is the divisor. Enum draws cast the
  // result directly, so they rely on the enumerators being numbered from 0 without gaps, and a new
  // enumerator is not drawn until its count is raised.
  int below(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  std::uint8_t byte() { return static_cast<std::uint8_t>(rng_()); }
  // The random shift of 0 to 63 bits spreads the values over all magnitudes: a shift of 60 leaves
  // 0 to 15, a shift of 0 leaves the full 64 bits. A plain draw would almost never give a small
  // number or zero. The shift must stay below 64, the width of the type.
  std::uint64_t u64() { return rng_() >> below(64); }
  // Gives 0 to 5 lowercase letters, so the result can be empty. Callers whose field must not be
  // empty add a letter of their own.
  std::string word() {
    std::string w;
    for (int i = below(6); i > 0; --i) w += static_cast<char>('a' + below(26));
    return w;
  }
  // The appended "w" makes a present value non-empty. The login access token, for one, is optional
  // here but a plain string in the reply, where an empty string can't be told from an absent one.
  std::optional<std::string> opt_word() {
    if (coin()) return std::nullopt;
    return word() + "w";
  }
  // Draws 32 independent bytes, so two keys in one snapshot practically never collide and the maps
  // keyed by them keep their drawn size.
  st::PubKey key() {
    std::array<std::uint8_t, 32> b{};
    for (auto& x : b) x = byte();
    return st::PubKey(b);
  }
  ip::IpAddr addr() {
    if (coin()) return ip::IpAddr{ip::Ipv4Addr::from_u32(static_cast<std::uint32_t>(u64()))};
    ip::Ipv6Addr v6;
    for (auto& b : v6.octets) b = byte();
    return ip::IpAddr{v6};
  }
  ip::SocketAddr sock() { return {addr(), static_cast<std::uint16_t>(u64())}; }
  std::vector<ip::SocketAddr> socks() {
    std::vector<ip::SocketAddr> v;
    for (int i = below(3); i > 0; --i) v.push_back(sock());
    return v;
  }
  // Yields three distinct cases: absent, present with no addresses, and present with one or two.
  // The reply wraps the list in a message of its own, which lets the first two stay apart.
  std::optional<std::vector<ip::SocketAddr>> opt_socks() {
    if (coin()) return std::nullopt;
    return socks();
  }
  st::UdpStats udp() { return {u64(), u64(), u64()}; }
  ip::Ipv4Net net4() {
    return ip::Ipv4Net{ip::Ipv4Addr::from_u32(static_cast<std::uint32_t>(u64())),
                       static_cast<std::uint8_t>(below(33))};
  }
  st::ConnectionPathInfo path() {
    st::ConnectionPathInfo p;
    p.id = static_cast<std::uint32_t>(u64());
    p.remote_addr = sock();
    p.via_masque = coin();
    p.local_status = static_cast<st::PathStatus>(below(2));
    if (coin()) p.remote_status = static_cast<st::PathStatus>(below(2));
    if (coin()) p.observed_addr = sock();
    p.last_abandon_reason = opt_word();
    // The values are positional, and a braced list is evaluated left to right, so the draw order
    // is fixed. A member inserted into the stats type shifts the meaning of the ones after it
    // here.
    p.stats = {u64(),
               udp(),
               udp(),
               u64(),
               u64(),
               u64(),
               u64(),
               u64(),
               u64(),
               u64(),
               static_cast<std::uint32_t>(u64())};
    // The proxy is already in normalised form, trailing slash included, because the reader parses
    // it as a URL and would otherwise return a different string.
    if (coin()) p.masque_proxy = "https://proxy.example/";
    return p;
  }
  st::ConnectionInfo connection() {
    st::ConnectionInfo c;
    c.side = static_cast<st::Side>(below(2));
    if (coin()) c.max_datagram_size = u64();
    c.udp_tx = udp();
    c.udp_rx = udp();
    for (int i = below(3); i > 0; --i) c.paths.push_back(path());
    c.local_nat_traversal_addresses = opt_socks();
    c.remote_nat_traversal_addresses = opt_socks();
    return c;
  }
  st::SuperPeerTransportInfo transport() {
    return {coin(), coin(), coin(), opt_word(), opt_word()};
  }
  st::SuperPeerInfo super_peer() {
    st::SuperPeerInfo p;
    p.relay_public_addresses = socks();
    if (coin()) p.tunnel_connection = connection();
    // The compiler chooses which of these two arguments is drawn first. A failing snapshot number
    // is therefore repeatable with the same build, but may point at other data under another
    // compiler.
    for (int i = below(3); i > 0; --i) p.masque_connections.emplace_back(key(), connection());
    p.connect_attempt_in_progress = coin();
    p.last_connect_error = opt_word();
    if (coin()) p.h2.advertised_h3_port = static_cast<std::uint16_t>(u64());
    p.h2.transport = transport();
    if (coin()) p.h3.quic_connection = connection();
    p.h3.transport = transport();
    if (coin()) p.active_masque_transport = static_cast<st::SuperPeerTransportKind>(below(2));
    return p;
  }
  st::NodePeerConnectionInfo node_connection() {
    st::NodePeerConnectionInfo c;
    if (coin()) c.local_ip = addr();
    c.remote_addr = sock();
    if (coin()) c.side = static_cast<st::Side>(below(2));
    if (coin()) c.candidate_kind = static_cast<st::CandidateKind>(below(3));
    c.state = static_cast<st::NodePeerConnectionState>(below(4));
    if (coin()) c.max_datagram_size = u64();
    if (coin()) c.udp_tx = udp();
    if (coin()) c.udp_rx = udp();
    // emplace() first makes the list present, then the loop may add nothing. This covers a present
    // but empty path list, which must not turn into an absent one.
    if (coin()) {
      c.paths.emplace();
      for (int i = below(3); i > 0; --i) c.paths->push_back(path());
    }
    c.preferred = coin();
    if (coin()) c.last_error = {static_cast<st::NodePeerConnectionErrorKind>(below(6)), word()};
    if (coin()) {
      // A code and a reason are set for the two closed kinds alone: a number for
      // ApplicationClosed, text for TransportClosed. The remaining kinds travel without details.
      st::ConnectionCloseReason r;
      r.kind = static_cast<st::ConnectionCloseReason::Kind>(below(6));
      if (r.kind == st::ConnectionCloseReason::Kind::ApplicationClosed) {
        r.application_code = u64();
        r.reason = word();
      } else if (r.kind == st::ConnectionCloseReason::Kind::TransportClosed) {
        r.transport_code = word();
        r.reason = word();
      }
      c.close_reason = r;
    }
    c.local_nat_traversal_addresses = opt_socks();
    c.remote_nat_traversal_addresses = opt_socks();
    if (coin()) c.last_local_nat_traversal_initiated_ms = u64();
    if (coin()) c.last_remote_nat_traversal_initiated_ms = u64();
    if (coin()) c.stable_id = u64();
    return c;
  }
  st::NodePeerInfo node_peer() {
    std::vector<st::NodePeerConnectionInfo> list;
    for (int i = below(3); i > 0; --i) list.push_back(node_connection());
    auto n =
        st::NodePeerInfo::make(std::nullopt, socks(), coin() ? std::optional(u64()) : std::nullopt,
                               coin() ? std::optional(u64()) : std::nullopt);
    // The connections and the offer candidates go in through the setters instead of direct
    // assignment, so the snapshot holds a chosen connection and sorted lists. Raw unsorted lists
    // would come back in another order and fail the comparison.
    n.set_connections(std::move(list));
    n.set_signal_offer_candidates(socks(), socks());
    if (coin()) n.last_signal_offer_ms = u64();
    if (coin()) n.last_signal_offer_rx_ms = u64();
    // An offer that is present always gets its delay, while the cadence keeps its initial value
    // half of the time, so both forms are covered.
    if (coin()) {
      n.next_signal_offer = st::NextSignalOfferInfo{};
      if (coin()) n.next_signal_offer->cadence = static_cast<st::SignalOfferCadence>(below(2));
      n.next_signal_offer->in_ms = u64();
    }
    n.wanted = coin();
    return n;
  }
  st::HostnameMap hostnames() {
    st::HostnameMap m;
    // A repeated address overwrites the earlier entry, so the map can hold fewer names than were
    // drawn. That is wanted, since the reader refuses two entries for one address.
    for (int i = below(3); i > 0; --i)
      m[ip::Ipv4Addr::from_u32(static_cast<std::uint32_t>(u64()))] = {word(), key()};
    return m;
  }
  // For each part, the applied value and the error are drawn independently. All four combinations
  // occur, including a value together with an error, and neither may suppress the other.
  st::NetworkAppliedState applied() {
    st::NetworkAppliedState s;
    if (coin()) s.ip.applied = net4();
    s.ip.error = opt_word();
    if (coin()) {
      // The table is built locally and moved in, so drawing zero rules gives a present, empty
      // table. That differs from the table being absent when the coin falls the other way.
      network::AccessRuleTable rules;
      for (int i = below(3); i > 0; --i) {
        network::EffectiveAccessRule r;
        r.direction = static_cast<network::AccessDirection>(below(2));
        r.source = net4();
        r.dest = net4();
        r.public_key = key();
        r.action.kind = static_cast<network::AccessAction::Kind>(below(3));
        // The pool gets one or two keys and is never left empty. Its first key is drawn separately
        // from public_key, unlike a route's pool, which starts with the route's own gateway key.
        r.gateway_pool = {key()};
        if (coin()) r.gateway_pool.push_back(key());
        // The map key repeats the rule's direction, source and destination. They must agree,
        // because the reply lists bare entries and the reader has to rebuild the key from those
        // fields.
        rules[{r.direction, r.source, r.dest}] = r;
      }
      s.access_rules.applied = std::move(rules);
    }
    s.access_rules.error = opt_word();
    if (coin()) {
      s.routes.applied.emplace();
      for (int i = below(3); i > 0; --i) {
        network::EffectiveRoute r;
        r.dest = net4();
        r.gw = ip::Ipv4Addr::from_u32(static_cast<std::uint32_t>(u64()));
        r.gw_pk = key();
        r.pool = {r.gw_pk};
        if (coin()) r.pool.push_back(key());
        (*s.routes.applied)[r.dest] = r;
      }
    }
    s.routes.error = opt_word();
    if (coin()) {
      s.forwardings.applied.emplace();
      for (int i = below(3); i > 0; --i) s.forwardings.applied->insert(net4());
    }
    s.forwardings.error = opt_word();
    if (coin()) s.hostnames.applied = hostnames();
    s.hostnames.error = opt_word();
    s.ipv6_blackhole = {coin(), opt_word()};
    return s;
  }
  st::NetworkInfo network() {
    st::NetworkInfo n;
    n.disabled = coin();
    n.name = opt_word();
    n.status.kind = static_cast<st::NetworkState::Kind>(below(7));
    // Text is set just for the two error kinds. The other five are plain states and keep it empty.
    if (n.status.kind == st::NetworkState::Kind::RetrieveConfigError ||
        n.status.kind == st::NetworkState::Kind::InvalidConfigError) {
      n.status.text = word();
    }
    n.desired_state = applied();
    n.current_state = applied();
    for (int i = below(3); i > 0; --i) {
      n.domain_routes.push_back(
          {word(), ip::Ipv4Addr::from_u32(static_cast<std::uint32_t>(u64())), key(), opt_word()});
    }
    for (int i = below(3); i > 0; --i) n.policies.push_back({word(), word(), word(), word()});
    n.config_url_with_credentials = opt_word();
    for (int i = below(3); i > 0; --i) {
      n.peer_activity[key()] = {coin() ? std::optional(u64()) : std::nullopt,
                                coin() ? std::optional(u64()) : std::nullopt};
    }
    n.domain = opt_word();
    n.running_from_last_known_config = coin();
    if (coin()) n.node_hostnames = hostnames();
    if (coin()) {
      using D = network::DnsDisabledReason::Kind;
      auto k = static_cast<D>(below(4));
      // A group name may be empty, but the text for Other begins with "o". It can therefore never
      // be empty or spell "group", the reason word that the reply pairs with a separate group
      // field.
      std::string t = k == D::Group ? word() : k == D::Other ? "o" + word() : "";
      n.dns_disabled_reason = network::DnsDisabledReason{k, t};
    }
    for (int i = below(3); i > 0; --i) {
      if (coin()) {
        n.ignored_destinations.push_back(ip::IpNet{net4()});
      } else {
        ip::Ipv6Net v6;
        for (auto& b : v6.addr.octets) b = byte();
        // The prefix covers 0 to 128 inclusive, the full IPv6 range, and as with net4() the
        // address keeps its host bits.
        v6.prefix = static_cast<std::uint8_t>(below(129));
        n.ignored_destinations.push_back(ip::IpNet{v6});
      }
    }
    return n;
  }

  // This is Gen's only state. The draws advance it, so none of the generating methods can be
  // const.
  std::mt19937_64 rng_;
};

// Encoding to bytes and decoding again puts the message definitions under test as well, not just
// the two converters. A field that Gen leaves at its default compares equal even if the conversion
// drops it, so a new status field needs a draw in Gen to be covered.
TEST(StatusConversion, SnapshotsSurviveTheReplyAndTheWire) {
  Gen gen(20261217);
  for (int i = 0; i < 10000; ++i) {
    st::AgentStatus s = gen.status();
    auto wire = ::rpc::protobuf::encode_to_vec(status_to_proto(s));
    auto decoded = ::rpc::protobuf::decode<av1::GetStatusResponse>(wire);
    ASSERT_TRUE(decoded) << i;
    // The decoded reply is moved into the conversion and must not be read afterwards. The loop
    // stops at the first failure, and the printed index tells how many snapshots to draw to reach
    // it again.
    auto back = status_from_proto(std::move(*decoded));
    ASSERT_TRUE(back) << i << ": " << back.error();
    ASSERT_TRUE(*back == s) << "snapshot " << i;
  }
}

// A valid reply to mutate.
av1::GetStatusResponse base_reply() {
  // The fixed seed makes repeated calls return the same reply, identity included, which the
  // redaction test relies on. Version, options and controller come from this draw, while the parts
  // that the cases index into are replaced below with known content.
  Gen gen(7);
  st::AgentStatus s = gen.status();
  s.super_peers.clear();
  // Indexing the map creates the entry with defaults. After the clear it is the only super peer,
  // so the cases can address it as element 0.
  s.super_peers["https://sp.example/"].h2.transport.signal_stream_ready = true;
  auto& sp = s.super_peers["https://sp.example/"];
  // Adds a tunnel with one default path, so that cases can reach paths[0] without checking.
  // Removing a filler like this one would make such a case index an empty list.
  sp.tunnel_connection.emplace().paths.emplace_back();
  sp.masque_connections.emplace_back(st::PubKey{}, st::ConnectionInfo{});
  s.node_peers.clear();
  st::NodePeerConnectionInfo c;
  c.paths.emplace().emplace_back();
  c.close_reason.emplace();
  c.last_error.emplace();
  auto& np = s.node_peers[st::PubKey{}];
  // The connection has its path, close reason and last error filled in beforehand, because the
  // setter takes a list that is built from c at this point. Later changes to c would not reach the
  // peer.
  np.set_connections({c});
  np.next_signal_offer.emplace();
  s.networks.clear();
  auto& n = s.networks["https://net.example/a.toml"];
  n.current_state.ip.applied = ip::Ipv4Net{ip::Ipv4Addr::from_u32(0x0a000001), 24};
  network::EffectiveAccessRule rule;
  rule.gateway_pool = {st::PubKey{}};
  // The key is copied from the rule's own fields, as in Gen, so that the entry read back lands
  // under the same key.
  n.current_state.access_rules.applied =
      network::AccessRuleTable{{{rule.direction, rule.source, rule.dest}, rule}};
  network::EffectiveRoute route;
  route.pool = {st::PubKey{}};
  n.current_state.routes.applied.emplace()[route.dest] = route;
  n.current_state.forwardings.applied.emplace().insert(ip::Ipv4Net{});
  n.current_state.hostnames.applied.emplace()[ip::Ipv4Addr::from_u32(1)] = {"h", st::PubKey{}};
  n.domain_routes.push_back({"d", ip::Ipv4Addr::from_u32(2), st::PubKey{}, std::nullopt});
  n.node_hostnames.emplace()[ip::Ipv4Addr::from_u32(3)] = {"x", st::PubKey{}};
  // Default values are enough here. The two optionals must merely be present, so that the cases
  // can empty the state inside them.
  s.login_status = st::LoginState{};
  s.portmapping = st::PortmappingState{};
  return status_to_proto(s);
}

TEST(StatusConversion, MutatedRepliesAreRefusedWithTheirFieldPath) {
  using M = std::function<void(av1::GetStatusResponse&)>;
  // Shared ending for key fields of the wrong length. Each case puts its own field path in front
  // of it.
  const std::string key_len = "Invalid hex string: Invalid hex string length";
  // The helpers dereference optionals and take element 0 without checks. They are valid just on a
  // reply from base_reply, and before a mutation removes the part they pass through.
  auto sp = [](av1::GetStatusResponse& r) -> av1::SuperPeerStats& {
    return *r.super_peers[0].stats;
  };
  auto np = [](av1::GetStatusResponse& r) -> av1::NodePeerStatus& {
    return *r.node_peers[0].status;
  };
  auto conn = [&](av1::GetStatusResponse& r) -> av1::NodePeerConnectionStatus& {
    return np(r).connections[0];
  };
  auto net = [](av1::GetStatusResponse& r) -> av1::NetworkStatus& { return *r.networks[0].status; };
  auto cur = [&](av1::GetStatusResponse& r) -> av1::AgentState& { return *net(r).current_state; };
  // The wanted text is the complete error, compared for equality, so rewording a message or
  // renaming a field path in the converter means updating it here.
  struct Case {
    std::string want;
    M mutate;
  };
  // Refused enum numbers are 0 or one past the last valid one: Gen draws four node connection
  // states, and 5 is refused here. Some helpers are captured by reference, so the table must not
  // outlive this test body. Cases with two faults fix the order of the checks, as just the first
  // fault found is reported.
  const std::vector<Case> cases = {
      {"missing version_info", [](auto& r) { r.version_info.reset(); }},
      {"missing version_info.version",
       [](auto& r) {
         // An empty version counts as missing. The options are removed too, which shows that the
         // version is checked before them.
         r.version_info->version.clear();
         r.opts.reset();
       }},
      {"missing opts", [](auto& r) { r.opts.reset(); }},
      {"missing opts.id", [](auto& r) { r.opts->id.reset(); }},
      {"invalid opts.id.secret_key: Invalid hex string: Invalid hex string length",
       [](auto& r) { r.opts->id->secret_key.pop_back(); }},
      {"invalid opts.id.secret_key: Invalid hex string: Invalid hex character: 103",
       [](auto& r) { r.opts->id->secret_key[5] = 'g'; }},
      {"invalid opts.id.public_key: Invalid hex string: Invalid hex string length",
       [](auto& r) { r.opts->id->public_key += "0"; }},
      {"opts.id.public_key does not match opts.id.secret_key",
       [](auto& r) { r.opts->id->public_key = std::string(64, '1'); }},
      {"invalid opts.udp_addrs: invalid IP address syntax",
       [](auto& r) { r.opts->udp_addrs = {"10.0.0.300"}; }},
      {"invalid integer: out of range", [](auto& r) { r.opts->udp_port = 65536; }},
      {"invalid opts.portmapping",
       [](auto& r) {
         // The first value is valid and the second is not, so the reader has to look beyond the
         // first element.
         r.opts->portmapping = {1, 0};
       }},
      {"invalid opts.portmapping", [](auto& r) { r.opts->portmapping = {4}; }},
      {"invalid integer: out of range", [](auto& r) { r.bound_udp_port = 70000; }},
      {"missing portmapping.state", [](auto& r) { r.portmapping->state = {}; }},
      {"missing portmapping.disabled.reason",
       [](auto& r) { r.portmapping->state.template emplace<2>(); }},
      {"invalid portmapping.active.external_endpoint: invalid IPv4 socket address syntax",
       [](auto& r) {
         // Alternative 3 is the active state and 2 the disabled one. The address is well formed,
         // but it is IPv6 where IPv4 is required.
         r.portmapping->state.template emplace<3>().external_endpoint = "[::1]:5000";
       }},
      {"invalid super_peers.url: relative URL without a base",
       [](auto& r) { r.super_peers[0].url = "sp.example"; }},
      {"missing super_peers.stats", [](auto& r) { r.super_peers[0].stats.reset(); }},
      {"duplicate super_peers entry",
       [](auto& r) {
         r.super_peers.push_back(r.super_peers[0]);
         r.super_peers[1].url = "HTTPS://SP.example:443/";
       }},
      {"invalid super_peer.relay_public_addresses: invalid socket address syntax",
       [&](auto& r) { sp(r).relay_public_addresses = {"10.0.0.1"}; }},
      {"invalid super_peer.masque_connection.public_key: " + key_len,
       [&](auto& r) { sp(r).masque_connections[0].public_key = "ab"; }},
      {"missing super_peer.masque_connection.connection",
       [&](auto& r) { sp(r).masque_connections[0].connection.reset(); }},
      {"missing super_peer.h2", [&](auto& r) { sp(r).h2.reset(); }},
      {"missing super_peer.h2.transport", [&](auto& r) { sp(r).h2->transport.reset(); }},
      {"invalid integer: out of range", [&](auto& r) { sp(r).h2->advertised_h3_port = 65536; }},
      {"missing super_peer.h3", [&](auto& r) { sp(r).h3.reset(); }},
      {"missing super_peer.h3.transport", [&](auto& r) { sp(r).h3->transport.reset(); }},
      {"invalid super_peer.active_masque_transport",
       [&](auto& r) { sp(r).active_masque_transport = 0; }},
      {"invalid connection.side",
       [&](auto& r) {
         // Both faults sit in one connection. The side is the one reported, so it is checked
         // before the counters.
         sp(r).tunnel_connection->side = 3;
         sp(r).tunnel_connection->udp_tx.reset();
       }},
      {"missing connection.udp_tx", [&](auto& r) { sp(r).tunnel_connection->udp_tx.reset(); }},
      {"missing connection.udp_rx", [&](auto& r) { sp(r).tunnel_connection->udp_rx.reset(); }},
      {"invalid socket_address: invalid socket address syntax",
       [&](auto& r) {
         // The address lacks a port. The error names socket_address, not the list's own field,
         // because the fault lies in a list element.
         sp(r).tunnel_connection->local_nat_traversal_addresses =
             av1::SocketAddressList{{"10.0.0.1"}};
       }},
      {"invalid connection_path.remote_addr: invalid socket address syntax",
       [&](auto& r) { sp(r).tunnel_connection->paths[0].remote_addr = "x"; }},
      {"invalid connection_path.masque_proxy: relative URL without a base",
       [&](auto& r) { sp(r).tunnel_connection->paths[0].masque_proxy = "proxy"; }},
      {"invalid connection_path.local_status",
       [&](auto& r) { sp(r).tunnel_connection->paths[0].local_status = 3; }},
      {"invalid connection_path.remote_status",
       [&](auto& r) { sp(r).tunnel_connection->paths[0].remote_status = 0; }},
      {"invalid connection_path.observed_addr: invalid socket address syntax",
       [&](auto& r) { sp(r).tunnel_connection->paths[0].observed_addr = ""; }},
      {"missing connection_path.stats",
       [&](auto& r) { sp(r).tunnel_connection->paths[0].stats.reset(); }},
      {"invalid node_peers.public_key: " + key_len,
       [](auto& r) { r.node_peers[0].public_key = "00"; }},
      {"missing node_peers.status", [](auto& r) { r.node_peers[0].status.reset(); }},
      {"duplicate node_peers entry",
       [](auto& r) {
         r.node_peers.push_back(r.node_peers[0]);
         r.node_peers[1].public_key = std::string(64, '0');
       }},
      {"invalid next_signal_offer.cadence", [&](auto& r) { np(r).next_signal_offer->cadence = 3; }},
      {"invalid node_peer.signal_offer_tx_candidate_addresses: invalid socket address syntax",
       [&](auto& r) { np(r).signal_offer_tx_candidate_addresses = {"a"}; }},
      {"invalid node_peer.signal_offer_rx_candidate_addresses: invalid socket address syntax",
       [&](auto& r) { np(r).signal_offer_rx_candidate_addresses = {"a"}; }},
      {"invalid node_peer.relay_candidate_addresses: invalid socket address syntax",
       [&](auto& r) { np(r).relay_candidate_addresses = {"a"}; }},
      {"invalid node_peer_connection.local_ip: invalid IP address syntax",
       [&](auto& r) { conn(r).local_ip = "1.2.3"; }},
      {"invalid node_peer_connection.remote_addr: invalid socket address syntax",
       [&](auto& r) { conn(r).remote_addr = "1.2.3.4"; }},
      {"invalid node_peer_connection.side", [&](auto& r) { conn(r).side = 0; }},
      {"invalid node_peer_connection.candidate_kind", [&](auto& r) { conn(r).candidate_kind = 4; }},
      {"invalid node_peer_connection.state", [&](auto& r) { conn(r).state = 5; }},
      {"invalid node_peer_connection.error.kind", [&](auto& r) { conn(r).last_error->kind = 7; }},
      {"missing node_peer_connection.close_reason.reason",
       [&](auto& r) { conn(r).close_reason->reason = {}; }},
      {"missing controller", [](auto& r) { r.controller.reset(); }},
      {"missing controller.connection_status",
       [](auto& r) { r.controller->connection_status.reset(); }},
      {"missing controller.connection_status.status",
       [](auto& r) { r.controller->connection_status->status = {}; }},
      {"invalid controller.connection_status.state",
       [](auto& r) { r.controller->connection_status->status.template emplace<1>(4); }},
      {"invalid networks.url: relative URL without a base",
       [](auto& r) { r.networks[0].url = ""; }},
      {"missing networks.status", [](auto& r) { r.networks[0].status.reset(); }},
      {"missing networks.status.status", [&](auto& r) { net(r).status.reset(); }},
      {"missing networks.status.status.status", [&](auto& r) { net(r).status->status = {}; }},
      {"invalid networks.status.status.state",
       [&](auto& r) { net(r).status->status.template emplace<1>(6); }},
      {"missing networks.status.desired_state", [&](auto& r) { net(r).desired_state.reset(); }},
      {"missing networks.status.current_state", [&](auto& r) { net(r).current_state.reset(); }},
      {"missing agent_state.ip", [&](auto& r) { cur(r).ip.reset(); }},
      {"invalid agent_state.ip.applied: invalid IP address syntax",
       [&](auto& r) { cur(r).ip->applied = "10.0.0.1"; }},
      {"missing agent_state.access_rules", [&](auto& r) { cur(r).access_rules.reset(); }},
      {"invalid access_rule.public_key: " + key_len,
       [&](auto& r) { cur(r).access_rules->applied->entries[0].public_key = ""; }},
      {"invalid access_rule.direction",
       [&](auto& r) { cur(r).access_rules->applied->entries[0].direction = 0; }},
      {"invalid access_rule.source: invalid IP address syntax",
       [&](auto& r) { cur(r).access_rules->applied->entries[0].source = "x"; }},
      {"invalid access_rule.action",
       [&](auto& r) { cur(r).access_rules->applied->entries[0].action = 4; }},
      {"duplicate effective access rule entry",
       [&](auto& r) {
         auto& e = cur(r).access_rules->applied->entries;
         e.push_back(e[0]);
         // The action differs, yet the entry is still a duplicate: direction, source and
         // destination alone identify a rule.
         e[1].action = 2;
       }},
      {"missing agent_state.routes", [&](auto& r) { cur(r).routes.reset(); }},
      {"invalid route.dest: invalid IP address syntax",
       [&](auto& r) { cur(r).routes->applied->entries[0].dest = "10.0.0.1"; }},
      {"invalid route.gateway: invalid IPv4 address syntax",
       [&](auto& r) { cur(r).routes->applied->entries[0].gateway = "10.0.0.1/32"; }},
      {"duplicate effective route entry",
       [&](auto& r) {
         auto& e = cur(r).routes->applied->entries;
         e.push_back(e[0]);
         e.push_back(e[0]);
         // Entry 1 repeats entry 0, and entry 2 can't be parsed. The duplicate is reported, so
         // entries are parsed and inserted one by one, not all parsed first and compared later.
         e[2].dest = "x";
       }},
      {"missing agent_state.forwardings", [&](auto& r) { cur(r).forwardings.reset(); }},
      {"duplicate forwarding destination",
       [&](auto& r) {
         auto& d = cur(r).forwardings->applied->destinations;
         d.push_back(d[0]);
       }},
      {"missing agent_state.hostnames", [&](auto& r) { cur(r).hostnames.reset(); }},
      {"invalid hostname.ip: invalid IPv4 address syntax",
       [&](auto& r) { cur(r).hostnames->applied->entries[0].ip = "::1"; }},
      {"duplicate hostname entry",
       [&](auto& r) {
         auto& e = net(r).node_hostnames->entries;
         e.push_back(e[0]);
         // A different name doesn't help, since entries are identified by address.
         e[1].hostname = "other";
       }},
      {"invalid domain_route.gateway: invalid IPv4 address syntax",
       [&](auto& r) { net(r).domain_routes[0].gateway = "g"; }},
      {"invalid domain_route.gateway_public_key: " + key_len,
       [&](auto& r) { net(r).domain_routes[0].gateway_public_key = "k"; }},
      {"invalid ignored_destination 10.0.0.1",
       [&](auto& r) { net(r).ignored_destinations = {"10.0.0.1"}; }},
      {"duplicate networks entry",
       [](auto& r) {
         r.networks.push_back(r.networks[0]);
         // Like the super-peer case, this matches the first entry once scheme, host and port are
         // normalised. The path is kept as written.
         r.networks[1].url = "HTTPS://NET.example:443/a.toml";
       }},
      {"invalid update_status", [](auto& r) { r.update_status = 3; }},
      {"invalid agent_status", [](auto& r) { r.agent_status = 0; }},
      {"missing login_status.state", [](auto& r) { r.login_status->state = {}; }},
      {"invalid system_dns_server_ip: invalid IPv4 address syntax",
       [](auto& r) { r.system_dns_server_ip = "fd00::1"; }},
      {"invalid system_dns_server_ip: invalid IPv4 address syntax",
       [](auto& r) { r.system_dns_server_ip = ""; }},
  };
  // The unmodified reply must convert, or a case could fail for a reason unrelated to its
  // mutation. The message after << is evaluated just on failure, so error() isn't called on a
  // successful result.
  ASSERT_TRUE(status_from_proto(base_reply())) << status_from_proto(base_reply()).error();
  for (const auto& c : cases) {
    // Each case starts from a fresh reply, because the mutation damages it and the conversion then
    // consumes it.
    auto reply = base_reply();
    c.mutate(reply);
    auto r = status_from_proto(std::move(reply));
    // Stops the test here, since error() may be read just on a failed result. The comparison after
    // it uses EXPECT, so a wrong message doesn't hide the results of later cases.
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error(), c.want);
  }
}

TEST(StatusConversion, ReadingNormalises) {
  auto reply = base_reply();
  // The offset is subtracted and the fraction dropped: 12:30:45.250 at +02:00 becomes 10:30:45Z.
  reply.version_info->build_timestamp = "2024-05-01T12:30:45.250+02:00";
  // Each value drops by one on reading, so 3, 1, 1 becomes 2, 0, 0. The repeat and the order stay.
  reply.opts->portmapping = {3, 1, 1};
  reply.opts->super_peer_early_data.reset();
  // Upper-case hex digits must be accepted and must still match the secret key, which requires
  // comparing decoded keys and not their text. The cast to unsigned char is needed because toupper
  // is undefined for negative values other than EOF.
  reply.opts->id->public_key = [&] {
    std::string k = reply.opts->id->public_key;
    for (auto& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return k;
  }();
  auto& net = *reply.networks[0].status;
  // The word "group" without a group name can't become the Group kind, so it is kept as the text
  // of an Other reason and no error is raised.
  net.dns_disabled_reason = "group";
  net.dns_disabled_group.reset();
  net.ignored_destinations = {"fd00::/8"};
  // A malformed key in the activity map doesn't fail the conversion, whereas one in node_peers is
  // refused.
  net.peer_activity["short"] = {};
  auto r = status_from_proto(std::move(reply));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->version_info.build_timestamp, "2024-05-01T10:30:45Z");
  EXPECT_EQ(r->opts.portmapping, (std::vector<std::uint8_t>{2, 0, 0}));
  EXPECT_FALSE(r->opts.super_peer_early_data);
  // The base reply has a single network, so begin() is the entry that was changed above.
  const auto& n = r->networks.begin()->second;
  EXPECT_EQ(n.dns_disabled_reason->kind, network::DnsDisabledReason::Kind::Other);
  EXPECT_EQ(n.dns_disabled_reason->text, "group");
  EXPECT_EQ(n.ignored_destinations.size(), 1u);
  EXPECT_EQ(normalize_build_timestamp("not a date"), "not a date");
  // A space is accepted in place of the T. A negative offset is added: 00:00 at -01:30 becomes
  // 01:30Z.
  EXPECT_EQ(normalize_build_timestamp("2024-01-01 00:00:00-01:30"), "2024-01-01T01:30:00Z");
}

TEST(StatusConversion, ARedactedReplyConverts) {
  auto reply = base_reply();
  // A wholly empty secret key is accepted, while one that is a single character short is refused.
  // With no secret to derive from, the public key must be taken from its own field.
  reply.opts->id->secret_key.clear();
  auto r = status_from_proto(std::move(reply));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->opts.id.pk.to_string(), base_reply().opts->id->public_key);
}

}  // namespace
}  // namespace tavrine_agent::grpc
