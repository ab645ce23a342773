#include "tavrine-ui/menus.hpp"

#include <gtest/gtest.h>

#include <random>

#include "tavrine-ui/fixtures.hpp"

namespace tavrine_ui {
namespace {

namespace st = tavrine_agent::agent::status;
using namespace fixtures;
using K = TrayState::Kind;

std::string build(const UiShared& shared, MenuItemPtr menu = nullptr) {
  if (!menu) menu = MenuItem::root();
  update_tray_menu(*menu, shared);
  return describe(*menu);
}

UiShared with(std::optional<StatusUpdate> last) {
  UiShared s;
  s.last_status = std::move(last);
  return s;
}

TEST(TrayStateOf, EachStatusGivesItsStateAndImage) {
  auto not_running = connected();
  not_running.agent_status = st::ConnectionState::Disconnected;
  not_running.update_version = "9.9.9";  // not running wins over an offer
  auto pending = connected();
  pending.login_status =
      st::LoginState{st::LoginState::Kind::Pending, "CODE", "https://x/", {}, {}, {}, {}};
  pending.controller.connection_status = {st::ControllerConnectionState::Kind::Err, "boom"};
  auto failed = connected();
  failed.login_status = st::LoginState{st::LoginState::Kind::Failed, {}, {}, {}, "denied", {}, {}};
  auto ctl_error = connected();
  ctl_error.controller.connection_status = {st::ControllerConnectionState::Kind::Err, "refused"};
  auto ctl_init = connected();
  ctl_init.controller.connection_status.kind = st::ControllerConnectionState::Kind::Initializing;
  auto offer = connected();
  offer.update_version = "2.0.0";
  auto succeeded = connected();
  succeeded.login_status =
      st::LoginState{st::LoginState::Kind::Succeeded, {}, {}, {}, {}, "a@b", {}};
  GrpcClientError unknown = unreachable();
  unknown.status.code = ::rpc::grpc::Code::Unknown;
  GrpcClientError refused = unreachable();
  refused.status = ::rpc::grpc::Status(::rpc::grpc::Code::Unauthenticated, "bad token");
  GrpcClientError token{
      GrpcClientError::Kind::AuthTokenReadFailed, "Token file x does not exist", {}, std::nullopt};
  struct Case {
    const char* name;
    std::optional<StatusUpdate> update;
    TrayState state;
    TrayImage image;
  };
  Case cases[] = {
      {"none", std::nullopt, {K::Initializing, {}}, TrayImage::Normal},
      {"unavailable", unreachable(), {K::ServiceUnreachable, {}}, TrayImage::Attention},
      {"unknown", unknown, {K::ServiceUnreachable, {}}, TrayImage::Attention},
      {"unauthenticated", refused, {K::Error, refused.to_string()}, TrayImage::Attention},
      {"token",
       token,
       {K::Error, "Failed to read token file: Token file x does not exist"},
       TrayImage::Attention},
      {"not running", not_running, {K::AgentNotRunning, {}}, TrayImage::Attention},
      {"pending", pending, {K::AuthorizationPending, {}}, TrayImage::Normal},
      {"login failed", failed, {K::LoginFailure, "denied"}, TrayImage::Attention},
      {"controller error", ctl_error, {K::Error, "refused"}, TrayImage::Attention},
      {"controller initializing", ctl_init, {K::Initializing, {}}, TrayImage::Normal},
      {"offer", offer, {K::UpdateAvailable, {}}, TrayImage::Update},
      {"ready", connected(), {K::Ready, {}}, TrayImage::Normal},
      {"succeeded", succeeded, {K::Ready, {}}, TrayImage::Normal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = tray_state(c.update);
    EXPECT_EQ(state, c.state);
    EXPECT_EQ(tray_image(state.kind), c.image);
  }
}

TEST(TrayMenu, ShowsWhatEachStatusCallsFor) {
  auto two = connected();
  two.networks["https://b.example.com/n.toml"] = network("Beta", "10.0.0.1");
  two.networks["controller://3f1c0f36-0000-4000-8000-000000000001"] = network("Alpha", "");
  auto not_running = two;
  not_running.agent_status = st::ConnectionState::Disconnected;
  auto never = logged_out();
  never.agent_status = st::ConnectionState::Disconnected;
  auto offer = logged_out();
  offer.update_version = "2.0.0";
  auto downloading = connected();
  downloading.update_status = st::UpdateState::Downloading;
  auto no_email = connected();
  no_email.controller.display_login_email.reset();

  EXPECT_EQ(build(with(std::nullopt)),
            "plain status \"Initializing…\" (disabled)\n"
            "sep\n"
            "menu settings \"Settings\"\n"
            "  plain add_network \"Add manually managed network…\" (disabled)\n"
            "  check start_on_login \"Start UI on login\" [ ]\n"
            "  check notifications \"Show notifications\" [x]\n"
            "menu about \"About\"\n"
            "  plain version_ui \"UI:\t  " +
                ui_version_text() +
                "\"\n"
                "  plain version_agent \"Agent:\"\n"
                "  plain copy_agent_status \"Copy debug information to clipboard\"\n"
                "  plain check_for_updates \"Check for Updates…\"\n"
                "  sep\n"
                "  plain website \"Website\"\n"
                "plain dashboard \"Dashboard\"\n"
                "sep\n"
                "plain quit \"Quit Tavrine UI\"\n");

  // Top-level items only from here on: the submenus have tests of their own.
  auto top = [](const UiShared& shared) {
    auto menu = MenuItem::root();
    update_tray_menu(*menu, shared);
    std::string out;
    for (const auto& item : menu->items()) {
      out +=
          item->kind() == ItemKind::Separator ? std::string("-") : item->id() + "=" + item->text();
      if (item->kind() != ItemKind::Separator && !item->enabled()) out += "(off)";
      out += "\n";
    }
    return out;
  };
  const std::string tail = "settings=Settings\nabout=About\ndashboard=Dashboard\n";
  EXPECT_EQ(top(with(two)),
            "your_networks_header=Your Networks(off)\n"
            "network controller://3f1c0f36-0000-4000-8000-000000000001=Alpha\n"
            "network https://b.example.com/n.toml=Beta\n-\n" +
                tail + "log_out=Log out… (a@example.com)\n-\nquit=Quit Tavrine UI\n");
  EXPECT_EQ(top(with(not_running)),
            "status=Agent is not running(off)\nstart_agent=Start Agent\n-\n"
            "your_networks_header=Your Networks(off)\n"
            "network controller://3f1c0f36-0000-4000-8000-000000000001=Alpha\n"
            "network https://b.example.com/n.toml=Beta\n-\n" +
                tail + "-\nquit=Quit Tavrine UI\n");
  EXPECT_EQ(top(with(never)),
            "status=Agent is not running(off)\nstart_agent=Start Agent\n-\nlog_in=Log in…\n-\n" +
                tail + "-\nquit=Quit Tavrine UI\n");
  EXPECT_EQ(top(with(offer)),
            "status=Tavrine update available(off)\n"
            "download_latest_version=Download and install new version\n-\nlog_in=Log in…\n-\n" +
                tail + "-\nquit=Quit Tavrine UI\n");
  EXPECT_EQ(top(with(downloading)),
            "download_latest_version=Update downloading …(off)\n" + tail +
                "log_out=Log out… (a@example.com)\n-\nquit=Quit Tavrine UI\n");
  EXPECT_EQ(top(with(no_email)), tail + "log_out=Log out…\n-\nquit=Quit Tavrine UI\n");
}

TEST(TrayMenu, UpdatesInPlaceAlongAScriptedSequence) {
  MenuCounters counters;
  auto menu = MenuItem::root(nullptr, &counters);
  auto two = connected();
  two.networks["https://a.example.com/a.toml"] = network("A", "10.0.0.1");
  two.networks["https://b.example.com/b.toml"] = network("B", "10.0.1.1");
  update_tray_menu(*menu, with(two));
  const MenuItem* header = menu->at(0);
  const MenuItem* b = menu->at(2);

  // One network leaves: only its submenu goes.
  auto one = two;
  one.networks.erase("https://a.example.com/a.toml");
  counters = {};
  update_tray_menu(*menu, with(one));
  EXPECT_EQ(counters.removes, 1u);
  EXPECT_EQ(counters.inserts, 0u);
  EXPECT_EQ(menu->at(0), header);
  EXPECT_EQ(menu->at(1), b);
  EXPECT_EQ(menu->at(2)->kind(), ItemKind::Separator);

  // The service goes away: the header, the submenu, its separator and log-out go; the status
  // line and its separator come.
  counters = {};
  update_tray_menu(*menu, with(unreachable()));
  EXPECT_EQ(build(with(unreachable())), describe(*menu));
  EXPECT_EQ(menu->at(0)->text(), "Agent service is not reachable");
  EXPECT_EQ(counters.removes, 4u + 1u);  // and the public key of Settings

  // A submenu that no URL names is left alone by every pass.
  ASSERT_TRUE(menu->insert(2, MenuItem::submenu("network not a url", "x", true)));
  update_tray_menu(*menu, with(two));
  update_tray_menu(*menu, with(unreachable()));
  bool kept = false;
  for (const auto& item : menu->items()) kept |= item->id() == "network not a url";
  EXPECT_TRUE(kept);
}

TEST(NetworkSubmenu, FollowsTheNetworkInPlace) {
  auto sub = MenuItem::submenu("network x", "", true);
  auto root = MenuItem::root();
  ASSERT_TRUE(root->append(sub));
  const std::string key = "https://u:p@n.example.com/net.toml";
  auto n =
      network(std::nullopt, "10.0.0.1",
              {{"10.0.0.1", "me"}, {"10.0.0.10", "ten"}, {"10.0.1.1", "far"}, {"10.0.0.2", "two"}});
  n.domain = "corp";
  update_network_submenu(*sub, key, n);
  EXPECT_EQ(sub->text(), "https://****:****@n.example.com/net.toml");
  EXPECT_EQ(describe(*root),
            "menu network x \"https://****:****@n.example.com/net.toml\"\n"
            "  plain network_title " +
                key +
                " \"Manually Managed Network\" (disabled)\n"
                "  check network_enabled " +
                key +
                " \"Enabled\" [x]\n"
                "  plain copy_network " +
                key +
                " \"Copy network URL\"\n"
                "  plain remove_network " +
                key +
                " \"Remove…\"\n"
                "  sep\n"
                "  plain network_your_node " +
                key +
                " \"Your Node\" (disabled)\n"
                "  plain network_status " +
                key +
                " \"Status:\t  Ok\"\n"
                "  plain network_ip " +
                key +
                " \"IP:\t  10.0.0.1\"\n"
                "  plain network_hostname " +
                key +
                " \"Hostname:\t  me.corp\"\n"
                "  sep\n"
                "  plain network_other_nodes_title " +
                key +
                " \"Other Nodes\" (disabled)\n"
                "  plain network_other_node " +
                key +
                " 10.0.0.2 \"10.0.0.2\ttwo.corp\"\n"
                "  plain network_other_node " +
                key +
                " 10.0.0.10 \"10.0.0.10\tten.corp\"\n"
                "  plain network_other_node " +
                key + " 10.0.1.1 \"10.0.1.1\tfar.corp\"\n");

  // Disabling sets the mark in place; nothing is recreated.
  const MenuItem* enabled = sub->at(1);
  n.disabled = true;
  n.status.kind = st::NetworkState::Kind::Disabled;
  update_network_submenu(*sub, key, n);
  EXPECT_EQ(sub->at(1), enabled);
  EXPECT_FALSE(enabled->checked());
  EXPECT_EQ(sub->at(6)->text(), "Status:\t  Disabled");

  // The last other node goes: the whole section goes.
  n.node_hostnames = st::HostnameMap{{ip("10.0.0.1"), {"me", {}}}};
  update_network_submenu(*sub, key, n);
  EXPECT_EQ(sub->size(), 9u);

  // Without an own address: "None" twice, and no other nodes although the table lists some.
  auto bare = network(std::nullopt, "", {{"10.0.0.5", "five"}});
  update_network_submenu(*sub, key, bare);
  EXPECT_EQ(sub->at(7)->text(), "IP:\t  None");
  EXPECT_EQ(sub->at(8)->text(), "Hostname:\t  None");
  EXPECT_EQ(sub->size(), 9u);

  // A controller-managed network loses the copy and remove items it had from earlier passes.
  auto csub = MenuItem::submenu("network c", "", true);
  const std::string ckey = "controller://3f1c0f36-0000-4000-8000-000000000001";
  ASSERT_TRUE(csub->append(MenuItem::plain("network_title " + ckey, "t", false)));
  ASSERT_TRUE(csub->append(MenuItem::check("network_enabled " + ckey, "Enabled", true, true)));
  ASSERT_TRUE(csub->append(MenuItem::plain("copy_network " + ckey, "Copy network URL", true)));
  ASSERT_TRUE(csub->append(MenuItem::plain("remove_network " + ckey, "Remove…", true)));
  update_network_submenu(*csub, ckey, network("Corp", "10.1.0.1"));
  EXPECT_EQ(csub->at(2)->kind(), ItemKind::Separator);
  for (const auto& item : csub->items()) {
    EXPECT_NE(item->id(), "copy_network " + ckey);
    EXPECT_NE(item->id(), "remove_network " + ckey);
  }
}

TEST(SettingsAndAbout, FollowTheStatus) {
  auto root = MenuItem::root();
  update_tray_menu(*root, with(std::nullopt));
  auto find = [&](std::string_view id) -> const MenuItem* {
    for (const auto& item : root->items()) {
      if (item->id() == id) return item.get();
    }
    return nullptr;
  };
  auto s = connected();
  s.version_info.git_dirty = "true";
  s.ui_notifications_enabled = false;
  update_tray_menu(*root, with(s));
  const MenuItem* settings = find("settings");
  const MenuItem* about = find("about");
  EXPECT_EQ(settings->at(0)->text(), "Public key: " + s.opts.id.pk.to_string());
  EXPECT_TRUE(settings->at(1)->enabled());
  EXPECT_FALSE(settings->at(3)->checked());
  EXPECT_EQ(about->at(1)->text(), "Agent:\t  0.1.0 (abcdef123456-dirty)");

  update_tray_menu(*root, with(unreachable()));
  EXPECT_EQ(settings->at(0)->id(), "add_network");
  EXPECT_FALSE(settings->at(0)->enabled());
  EXPECT_EQ(about->at(1)->text(), "Agent:");

  // The agent line is right on the pass that creates it, not one pass late.
  auto fresh = MenuItem::root();
  update_tray_menu(*fresh, with(s));
  for (const auto& item : fresh->items()) {
    if (item->id() == "about") {
      EXPECT_EQ(item->at(1)->text(), "Agent:\t  0.1.0 (abcdef123456-dirty)");
    }
  }
}

TEST(NetworkDisplayName, CleansNamesAndMasksUrls) {
  auto url = *base::Url::parse("https://user:pw@h.example.com/n.toml");
  struct Case {
    std::optional<std::string> name;
    std::string shown;
  };
  Case cases[] = {
      {"  Büro #1 \u2713 ", "Büro 1"},
      {std::string(120, 'a'), std::string(97, 'a') + "..."},
      {std::string(100, 'b'), std::string(100, 'b')},
      {"#\u2713\x1b", "Unnamed Network"},
      {std::nullopt, "https://****:****@h.example.com/n.toml"},
  };
  for (const auto& c : cases) {
    st::NetworkInfo n;
    n.name = c.name;
    EXPECT_EQ(network_display_name(url, n), c.shown);
  }
  EXPECT_EQ(update_check_message("1.2").second, "Version 1.2 is available");
  EXPECT_EQ(update_check_message(std::nullopt).second, "You are using the latest version.");
}

// The in-place update over any sequence of statuses ends where a fresh build of the last one
// starts, and a status repeated costs no menu operation.
TEST(TrayMenuProperty, InPlaceEqualsFreshAndRepeatsTouchNothing) {
  std::mt19937 rng(20261227);
  const std::vector<std::string> keys = {"https://a.example.com/n.toml",
                                         "https://b.example.com/n.toml", "file:///etc/n.toml",
                                         "controller://3f1c0f36-0000-4000-8000-000000000001"};
  // No status at first; from then on a snapshot or a failed read.
  auto random_status = [&]() -> std::optional<StatusUpdate> {
    if (rng() % 9 == 0) return StatusUpdate(unreachable());
    auto s = rng() % 2 ? connected() : logged_out();
    if (rng() % 4 == 0) s.agent_status = st::ConnectionState::Disconnected;
    if (rng() % 4 == 0) s.update_version = "2.0.0";
    if (rng() % 5 == 0)
      s.update_status = rng() % 2 ? st::UpdateState::Downloading : st::UpdateState::Installing;
    if (rng() % 3 == 0) s.ui_notifications_enabled = false;
    for (const auto& key : keys) {
      if (rng() % 2) continue;
      std::vector<std::pair<std::string, std::string>> names;
      for (int h = 1; h <= 4; ++h) {
        if (rng() % 2) names.emplace_back("10.0.0." + std::to_string(h), "n" + std::to_string(h));
      }
      auto n =
          network(rng() % 3 ? std::optional<std::string>("Net " + key.substr(8, 1)) : std::nullopt,
                  rng() % 4 ? "10.0.0.1" : "", names);
      n.disabled = rng() % 3 == 0;
      s.networks[key] = n;
    }
    return StatusUpdate(std::move(s));
  };
  MenuCounters counters;
  auto live = MenuItem::root(nullptr, &counters);
  for (int step = 0; step < 400; ++step) {
    UiShared shared = with(step == 0 ? std::nullopt : random_status());
    shared.start_on_login = rng() % 2;
    update_tray_menu(*live, shared);
    auto fresh = MenuItem::root();
    update_tray_menu(*fresh, shared);
    ASSERT_TRUE(same_menu(*live, *fresh)) << "step " << step << "\nlive:\n"
                                          << describe(*live) << "fresh:\n"
                                          << describe(*fresh);
    counters = {};
    update_tray_menu(*live, shared);
    ASSERT_EQ(counters.inserts + counters.removes + counters.changes, 0u) << "step " << step;
  }
}

TEST(TrayMenu, AFailedInsertionStopsWhereLaterStepsWouldBeMisplaced) {
  auto menu = MenuItem::root();
  menu->insert_fault = [](const MenuItem&,
                          const MenuItem& item) -> std::expected<void, std::string> {
    if (item.id() == "start_agent" || item.id() == "dashboard")
      return std::unexpected(std::string("no room"));
    return {};
  };
  auto s = logged_out();
  s.agent_status = st::ConnectionState::Disconnected;
  update_tray_menu(*menu, with(s));
  // The status line went in; the start item failed and the item now at its position (none) is
  // not a plain item, so the pass stopped there.
  EXPECT_EQ(describe(*menu), "plain status \"Agent is not running\" (disabled)\n");

  // A failed dashboard only costs the dashboard.
  update_tray_menu(*menu, with(connected()));
  std::string ids;
  for (const auto& item : menu->items()) ids += (item->id().empty() ? "-" : item->id()) + " ";
  EXPECT_EQ(ids, "settings about log_out - quit ");
}

}  // namespace
}  // namespace tavrine_ui
