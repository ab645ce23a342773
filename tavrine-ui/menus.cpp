/*
 * Brings an existing menu tree in line with the latest agent status by changing only what differs,
 * instead of building it anew. `update_tray_menu` first removes the top-level items that no longer
 * apply, then walks the wanted order, inserts what is missing and hands each submenu to its own
 * update function. Items are recognised between passes by kind and id, and a network's ids contain
 * its key, so both must stay stable. A failed insertion is logged, and a later pass tries it
 * again. The remaining functions produce the texts, with names cleaned and URL credentials masked.
 */
#include "tavrine-ui/menus.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log/log.hpp"
#include "tavrine-agent/agent/status/report.hpp"
#include "tavrine-agent/network/credentials.hpp"

#ifndef TAVRINE_UI_VERSION
// Fallbacks for a build that defines neither macro; the version text then reads "0.0.0 (0000000)".
#define TAVRINE_UI_VERSION "0.0.0"
#endif
#ifndef TAVRINE_UI_REVISION
#define TAVRINE_UI_REVISION "0000000"
#endif

namespace tavrine_ui {
namespace {

constexpr std::string_view kLog = "tavrine_ui::app";
namespace report = tavrine_agent::agent::status::report;
using tavrine_agent::agent::status::ConnectionState;
using tavrine_agent::agent::status::HostnameMap;
using tavrine_agent::agent::status::UpdateState;

// Null both before the first status and when the last update holds something other than an agent
// status; `update_settings_submenu` tells the two apart.
const AgentStatus* snapshot_of(const std::optional<StatusUpdate>& last) {
  return last ? std::get_if<AgentStatus>(&*last) : nullptr;
}

// Accepts null, so callers can pass `at()` of a position past the end. Separators have no id and
// match by kind alone.
bool stands(const MenuItem* item, ItemKind kind, std::string_view id = {}) {
  if (!item || item->kind() != kind) return false;
  return kind == ItemKind::Separator || item->id() == id;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Inserts `item` at `position` unless the expected item stands there already; a failure is
// logged with `warning` ("... {}"). Returns the item now at the position (the end, for a
// position past it) when it is of `kind`, else null: the steps that set texts on what they
// inserted stop there.
MenuItem* ensure(MenuItem& menu, std::size_t position, ItemKind kind, std::string_view id,
                 const std::function<MenuItemPtr()>& make, std::string_view warning) {
  if (stands(menu.at(position), kind, id)) return menu.at(position);
  // Clamped here as well as in `insert`, so that the lookup below finds an item that was appended.
  position = std::min(position, menu.size());
  if (auto r = menu.insert(position, make()); !r) {
    BASE_LOG_WARN(kLog, "{}", fmt::format(fmt::runtime(warning), r.error()));
  }
  // After a failed insertion this may be a neighbour of the same kind, so a caller about to fill a
  // submenu compares the id as well.
  MenuItem* now = menu.at(position);
  return now && now->kind() == kind ? now : nullptr;
}

}  // namespace

const std::string& ui_version_text() {
  static const std::string text = fmt::format("{} ({})", TAVRINE_UI_VERSION, TAVRINE_UI_REVISION);
  return text;
}

// ---- names ------------------------------------------------------------------------------

namespace {

// Keeps the characters a name may show; everything else (controls, symbols, other scripts) is
// dropped, so that a definition cannot dress a network up as something else.
std::string clean_network_name(std::string_view in) {
  std::vector<std::string> kept;  // one UTF-8 sequence per character
  std::size_t i = 0;
  while (i < in.size()) {
    auto b = static_cast<unsigned char>(in[i]);
    // The lead byte gives the length: 0xC3 shifted right by 5 is 6, so two bytes. Stray
    // continuation bytes and invalid lead bytes count as one byte and are dropped below.
    std::size_t len = b < 0x80           ? 1
                      : (b >> 5) == 0x6  ? 2
                      : (b >> 4) == 0xe  ? 3
                      : (b >> 3) == 0x1e ? 4
                                         : 1;
    // A sequence cut off by the end of the text is taken byte by byte, which keeps `substr` and
    // `i` within the input.
    if (i + len > in.size()) len = 1;
    std::string_view ch = in.substr(i, len);
    i += len;
    bool keep = false;
    if (len == 1) {
      char c = ch[0];
      keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             std::string_view(" !&'(),-.:?[]_").find(c) != std::string_view::npos;
    } else {
      static constexpr std::string_view kUmlauts[] = {"\u00c4", "\u00d6", "\u00dc", "\u00df",
                                                      "\u00e4", "\u00f6", "\u00fc"};
      // Compares whole sequences, so one byte of a longer character cannot pass as a match.
      keep = std::find(std::begin(kUmlauts), std::end(kUmlauts), ch) != std::end(kUmlauts);
    }
    if (keep) kept.emplace_back(ch);
  }
  // Trimming follows the filter because a dropped character can leave a blank at the edge: a name
  // of a symbol, a blank and "Office" becomes "Office".
  auto first = std::find_if(kept.begin(), kept.end(), [](const auto& c) { return c != " "; });
  auto last = std::find_if(kept.rbegin(), kept.rend(), [](const auto& c) { return c != " "; });
  // Covers an empty name as well as one with nothing but blanks left. It must come before the
  // trimmed range is built, which relies on a non-blank character being there.
  if (first == kept.end()) return "Unnamed Network";
  std::vector<std::string> trimmed(first, last.base());
  std::string out;
  // The limit counts characters, not bytes, so no umlaut is cut in half. 100 characters stay
  // whole; 101 become the first 97 and three dots, again 100.
  if (trimmed.size() > 100) {
    for (std::size_t k = 0; k < 97; ++k) out += trimmed[k];
    out += "...";
  } else {
    for (const auto& c : trimmed) out += c;
  }
  return out;
}

}  // namespace

std::string network_display_name(const base::Url& url, const NetworkInfo& network) {
  if (network.name) return clean_network_name(*network.name);
  return tavrine_agent::network::credentials::mask_url_credentials(url);
}

std::string network_display_name(std::string_view key, const NetworkInfo& network) {
  // A name from the definition wins. Otherwise the key is shown, and as it may carry credentials
  // it is masked as a URL, or redacted as plain text when it does not parse.
  if (network.name) return clean_network_name(*network.name);
  auto url = base::Url::parse(key);
  if (url) return tavrine_agent::network::credentials::mask_url_credentials(*url);
  return tavrine_agent::network::credentials::redact_url_credentials(key);
}

std::vector<std::pair<Ipv4Addr, std::string>> other_nodes(const NetworkInfo& network) {
  std::vector<std::pair<Ipv4Addr, std::string>> out;
  // Without an applied address this node could not be told from the others, so the list stays
  // empty; the submenu then drops its "Other Nodes" section.
  if (!network.current_state.ip.applied) return out;
  const HostnameMap* table = report::hostname_table(network);
  if (!table) return out;
  Ipv4Addr own = network.current_state.ip.applied->addr;
  for (const auto& [addr, info] : *table) {  // ordered by address
    if (addr != own) out.emplace_back(addr, info.hostname);
  }
  return out;
}

std::string log_out_text(const AgentStatus& status) {
  if (!status.controller.display_login_email) return "Log out\u2026";
  return fmt::format("Log out\u2026 ({})", *status.controller.display_login_email);
}

std::pair<std::string, std::string> update_check_message(
    const std::optional<std::string>& update_version) {
  if (update_version) {
    return {"Tavrine Update", fmt::format("Version {} is available", *update_version)};
  }
  return {"Tavrine Update", "You are using the latest version."};
}

// ---- the top level ----------------------------------------------------------------------

void update_tray_menu(MenuItem& menu, const UiShared& shared) {
  const auto& last = shared.last_status;
  const AgentStatus* snap = snapshot_of(last);
  TrayState state = tray_state(last);
  std::optional<std::string> status_text = status_line_text(state);
  bool start_shown = state.kind == TrayState::Kind::AgentNotRunning;
  // The item also stays while an update is downloading or installing, when it serves as a disabled
  // progress line.
  bool download_shown =
      state.kind == TrayState::Kind::UpdateAvailable || (snap && snap->update_status.has_value());
  bool log_in_shown = snap && !snap->controller.shared_secret;
  // Logging out takes a connected agent as well as a shared secret, so an agent that has the
  // secret but is not connected gets neither this item nor "Log in".
  bool log_out_shown =
      snap && snap->agent_status == ConnectionState::Connected && snap->controller.shared_secret;
  // The map is ordered by its key text, byte by byte: the order the menu lists them in.
  std::vector<std::pair<std::string, const NetworkInfo*>> networks;
  if (snap) {
    for (const auto& [key, info] : snap->networks) networks.emplace_back(key, &info);
  }
  std::string download_text = "Download and install new version";
  bool download_enabled = true;
  if (snap && snap->update_status) {
    download_enabled = false;
    download_text = *snap->update_status == UpdateState::Downloading ? "Update downloading \u2026"
                                                                     : "Update installing \u2026";
  }

  // Removal pass.
  enum class NetMarker { NoneSeen, AllRemoved, OneKept };
  // Positions are collected in rising order and removed from the back, so a removal does not shift
  // the ones still to come: of 1 and 4, 4 goes first and 1 stays right.
  std::vector<std::size_t> marked;
  bool removed_before = false;
  NetMarker marker = NetMarker::NoneSeen;
  for (std::size_t i = 0; i < menu.size(); ++i) {
    const MenuItem& item = *menu.items()[i];
    switch (item.kind()) {
      case ItemKind::Plain:
      case ItemKind::Check: {
        const auto& id = item.id();
        bool mark = (id == "status" && !status_text) ||
                    (id == "download_latest_version" && !download_shown) ||
                    (id == "start_agent" && !start_shown) || (id == "log_in" && !log_in_shown) ||
                    (id == "log_out" && !log_out_shown) ||
                    (id == "your_networks_header" && networks.empty());
        if (mark) marked.push_back(i);
        // Only these two decide over the separator that closes their section. The start and
        // download items share the one of the status line and may come and go without it.
        if (mark && (id == "status" || id == "log_in")) removed_before = true;
        break;
      }
      case ItemKind::Submenu: {
        if (!starts_with(item.id(), "network ")) break;
        // 8 is the length of "network " with its blank; the rest of the id is the network's key.
        auto url = base::Url::parse(std::string_view(item.id()).substr(8));
        bool keep = !url || std::any_of(networks.begin(), networks.end(),
                                        [&](const auto& n) { return n.first == url->href(); });
        if (keep) {
          // One kept network settles it for the whole section: with the first removed and the
          // second kept, the marker goes from NoneSeen to AllRemoved to OneKept, and the separator
          // stays. A later removal does not change OneKept.
          marker = NetMarker::OneKept;
        } else {
          marked.push_back(i);
          if (marker == NetMarker::NoneSeen) marker = NetMarker::AllRemoved;
        }
        break;
      }
      case ItemKind::Separator:
        if (removed_before || marker == NetMarker::AllRemoved) marked.push_back(i);
        // Both notes start afresh here, so a separator is judged only by the items between it and
        // the one before.
        removed_before = false;
        marker = NetMarker::NoneSeen;
        break;
    }
  }
  for (auto it = marked.rbegin(); it != marked.rend(); ++it) menu.remove(*it);

  // Insertion pass.
  auto plain = [](std::string id, std::string text, bool enabled) {
    // Returns a factory rather than an item, so `ensure` builds one only when it is missing. The
    // texts are captured by copy because the parameters are gone by the time the factory runs.
    return [=] { return MenuItem::plain(id, text, enabled); };
  };
  auto separator = [] { return MenuItem::separator(); };
  // The position of the next wanted item. With a status line and a download item, these take 0 and
  // 1, their separator 2, and the cursor ends at 3.
  std::size_t cursor = 0;
  if (status_text) {
    if (!stands(menu.at(0), ItemKind::Plain, "status")) {
      if (auto r = menu.insert(0, MenuItem::plain("status", *status_text, false)); !r) {
        BASE_LOG_WARN(kLog, "{}", r.error());
      }
      // With an empty menu or another kind of item on top there is nothing to carry the text, so
      // the pass ends here.
      if (!menu.at(0) || menu.at(0)->kind() != ItemKind::Plain) return;
    }
    menu.at(0)->set_text(*status_text);
    cursor = 1;
  }
  if (start_shown) {
    if (!ensure(menu, cursor, ItemKind::Plain, "start_agent",
                plain("start_agent", "Start Agent", true),
                "Failed to insert start_agent menu item: {}")) {
      return;
    }
    ++cursor;
  }
  if (download_shown) {
    MenuItem* item = ensure(menu, cursor, ItemKind::Plain, "download_latest_version",
                            plain("download_latest_version", download_text, download_enabled),
                            "Failed to insert download menu item: {}");
    if (!item) return;
    // An item kept from an earlier pass still has its old text and flag, so both are set even
    // though a new one was built with them.
    item->set_text(download_text);
    item->set_enabled(download_enabled);
    ++cursor;
  }
  if (status_text) {
    // The result is not looked at: unlike the items that carry text, a separator that could not be
    // inserted does not end the pass.
    ensure(menu, cursor, ItemKind::Separator, {}, separator,
           "Failed to insert separator after status/start_agent: {}");
    ++cursor;
  }
  if (log_in_shown) {
    if (!ensure(menu, cursor, ItemKind::Plain, "log_in", plain("log_in", "Log in\u2026", true),
                "Failed to insert log_in item: {}")) {
      return;
    }
    ensure(menu, cursor + 1, ItemKind::Separator, {}, separator,
           "Failed to insert separator after log_in: {}");
    // Counts the log-in item and its separator.
    cursor += 2;
  }
  if (!networks.empty()) {
    if (!ensure(menu, cursor, ItemKind::Plain, "your_networks_header",
                plain("your_networks_header", "Your Networks", false),
                "Failed to insert your_networks_header: {}")) {
      return;
    }
    ++cursor;
    for (const auto& [key, info] : networks) {
      std::string id = "network " + key;
      // Kept submenus stand in key order like `networks`, so a new one pushes the rest down by
      // one. If the menu has only B and the status lists A and B, A goes in at the cursor and B is
      // found at the next.
      if (!stands(menu.at(cursor), ItemKind::Submenu, id)) {
        auto sub = MenuItem::submenu(id, network_display_name(key, *info), true);
        if (auto r = menu.insert(cursor, sub); !r) {
          BASE_LOG_WARN(kLog, "Failed to insert network submenu: {}", r.error());
        }
      }
      // Only this network's own submenu is filled: after a failed insertion the position holds
      // another item, which must not take this network's items.
      if (stands(menu.at(cursor), ItemKind::Submenu, id)) {
        // Runs for kept and new submenus alike. A new one goes into the menu empty and is filled
        // in place, so the observer hears of its items one by one.
        update_network_submenu(*menu.at(cursor), key, *info);
      }
      ++cursor;
    }
    ensure(menu, cursor, ItemKind::Separator, {}, separator,
           "Failed to insert separator after networks: {}");
    ++cursor;
  }
  // The items from here on have fixed distances from `p`. With a status line, one network and a
  // connected, logged-in agent, `p` is 5: Settings 5, About 6, Dashboard 7, log out 8, separator 9
  // and quit 10.
  std::size_t p = cursor;
  MenuItem* settings = ensure(
      menu, p, ItemKind::Submenu, "settings",
      [] { return MenuItem::submenu("settings", "Settings", true); },
      "Failed to insert settings submenu: {}");
  if (!settings) return;
  // `ensure` vouches only for the kind. Had the insertion failed, this could be About, which must
  // not be filled with the settings.
  if (settings->id() == "settings") update_settings_submenu(*settings, shared);
  MenuItem* about = ensure(
      menu, p + 1, ItemKind::Submenu, "about",
      [] { return MenuItem::submenu("about", "About", true); },
      "Failed to insert about submenu: {}");
  if (!about) return;
  if (about->id() == "about") update_about_submenu(*about, last);
  ensure(menu, p + 2, ItemKind::Plain, "dashboard", plain("dashboard", "Dashboard", true),
         "Failed to insert dashboard item: {}");
  // The closing separator moves down by one when the log-out item is shown.
  std::size_t q = p + 3;
  if (log_out_shown) {
    std::string text = log_out_text(*snap);
    MenuItem* item = ensure(menu, p + 3, ItemKind::Plain, "log_out", plain("log_out", text, true),
                            "Failed to insert log_out item: {}");
    if (!item) return;
    // The text contains the login email, which may differ from the one on a kept item.
    item->set_text(text);
    q = p + 4;
  }
  ensure(menu, q, ItemKind::Separator, {}, separator, "Failed to insert separator after About: {}");
  ensure(menu, q + 1, ItemKind::Plain, "quit", plain("quit", "Quit Tavrine UI", true),
         "Failed to insert quit item: {}");
}

// ---- network submenus -------------------------------------------------------------------

void update_network_submenu(MenuItem& sub, const std::string& key, const NetworkInfo& network) {
  auto url = base::Url::parse(key);
  // A key that does not parse counts as manually managed.
  bool controller_managed = url && url->scheme() == "controller";
  sub.set_text(network_display_name(key, network));

  // A failure is only logged, and the remaining items are still tried.
  auto insert_at = [&](std::size_t pos, MenuItemPtr item, std::string_view warning) {
    if (auto r = sub.insert(pos, std::move(item)); !r) {
      BASE_LOG_WARN(kLog, "{}", fmt::format(fmt::runtime(warning), r.error()));
    }
  };
  std::string title_id = "network_title " + key;
  if (!stands(sub.at(0), ItemKind::Plain, title_id)) {
    insert_at(
        0,
        MenuItem::plain(
            title_id,
            controller_managed ? "Controller-managed Network" : "Manually Managed Network", false),
        "Failed to insert network title: {}");
  }
  std::string enabled_id = "network_enabled " + key;
  if (stands(sub.at(1), ItemKind::Check, enabled_id)) {
    sub.at(1)->set_checked(!network.disabled);
  } else {
    insert_at(1, MenuItem::check(enabled_id, "Enabled", true, !network.disabled),
              "Failed to insert network enabled: {}");
  }
  std::string copy_id = "copy_network " + key;
  std::string remove_id = "remove_network " + key;
  std::size_t p = 2;
  if (!controller_managed) {
    if (!stands(sub.at(2), ItemKind::Plain, copy_id)) {
      insert_at(2, MenuItem::plain(copy_id, "Copy network URL", true),
                "Failed to insert copy network: {}");
    }
    if (!stands(sub.at(3), ItemKind::Plain, remove_id)) {
      insert_at(3, MenuItem::plain(remove_id, "Remove\u2026", true),
                "Failed to insert remove network: {}");
    }
    p = 4;
  } else {
    for (const auto& id : {copy_id, remove_id}) {
      // Searched by id over the whole submenu rather than by position. The loop stops after a
      // removal, as the later positions have shifted; the next id starts again from the top.
      for (std::size_t i = 0; i < sub.size(); ++i) {
        if (stands(sub.at(i), ItemKind::Plain, id)) {
          sub.remove(i);
          break;
        }
      }
    }
  }
  if (!stands(sub.at(p), ItemKind::Separator)) {
    insert_at(p, MenuItem::separator(), "Failed to insert separator: {}");
  }
  std::string your_node_id = "network_your_node " + key;
  if (!stands(sub.at(p + 1), ItemKind::Plain, your_node_id)) {
    insert_at(p + 1, MenuItem::plain(your_node_id, "Your Node", false),
              "Failed to insert 'Your Node' title: {}");
  }
  std::string ip_text = network.current_state.ip.applied
                            ? network.current_state.ip.applied->addr.to_string()
                            : std::string("None");
  struct Row {
    std::string id;
    std::string text;
    std::string_view warning;
  };
  Row rows[] = {
      {"network_status " + key, "Status:\t  " + report::network_status_text(network),
       "Failed to insert network status: {}"},
      {"network_ip " + key, "IP:\t  " + ip_text, "Failed to insert network IP: {}"},
      {"network_hostname " + key,
       "Hostname:\t  " + report::own_hostname_in_network(network).value_or("None"),
       "Failed to insert network hostname: {}"},
  };
  for (std::size_t r = 0; r < 3; ++r) {
    std::size_t pos = p + 2 + r;
    // A row in its place only gets its text, and an unchanged text costs nothing; otherwise a new
    // row goes in at this position.
    if (stands(sub.at(pos), ItemKind::Plain, rows[r].id)) {
      sub.at(pos)->set_text(rows[r].text);
    } else {
      insert_at(pos, MenuItem::plain(rows[r].id, rows[r].text, true), rows[r].warning);
    }
  }

  std::string others_title_id = "network_other_nodes_title " + key;
  std::string node_prefix = "network_other_node " + key;
  auto is_node_item = [&](const MenuItem& item) {
    return item.kind() == ItemKind::Plain && starts_with(item.id(), node_prefix) &&
           !starts_with(item.id(), others_title_id);
  };
  auto is_title_item = [&](const MenuItem* item) {
    return item && item->kind() == ItemKind::Plain && starts_with(item->id(), others_title_id);
  };
  auto nodes = other_nodes(network);
  // A domain set by the network replaces the default one in the node names.
  std::string domain = network.domain ? *network.domain : std::string(report::kNodeDomain);
  if (!nodes.empty()) {
    // A separator has no id, so it counts as this section's only when the title follows it.
    if (!(stands(sub.at(p + 5), ItemKind::Separator) && is_title_item(sub.at(p + 6)))) {
      insert_at(p + 5, MenuItem::separator(), "Failed to insert other nodes separator: {}");
    }
    if (!stands(sub.at(p + 6), ItemKind::Plain, others_title_id)) {
      insert_at(p + 6, MenuItem::plain(others_title_id, "Other Nodes", false),
                "Failed to insert 'Other Nodes' title: {}");
    }
    std::vector<std::string> wanted;
    // These ids hold the address but not the hostname, so a renamed node keeps its item and only
    // gets a new text.
    for (const auto& [addr, name] : nodes) wanted.push_back(node_prefix + " " + addr.to_string());
    // Node items that no longer follow the wanted order go; those that do stay where they are,
    // so an unchanged list of nodes costs no menu operation.
    std::vector<std::size_t> stale;
    std::size_t next = 0;
    for (std::size_t i = 0; i < sub.size(); ++i) {
      if (!is_node_item(*sub.at(i))) continue;
      // The search starts behind the last match, so the items that stay form a rising sequence
      // within `wanted`. With items A, C, B and A, B, C wanted, A and C match, then B is no longer
      // found after C and counts as stale; the loop below inserts it again between them.
      auto found = std::find(wanted.begin() + static_cast<std::ptrdiff_t>(next), wanted.end(),
                             sub.at(i)->id());
      if (found == wanted.end()) {
        stale.push_back(i);
      } else {
        next = static_cast<std::size_t>(found - wanted.begin()) + 1;
      }
    }
    for (auto it = stale.rbegin(); it != stale.rend(); ++it) sub.remove(*it);
    // What is left is in the wanted order with gaps, so inserting each missing node at its own
    // position moves the kept ones into place. With A and C standing and A, B, C wanted, B goes in
    // at k = 1 and C is found at k = 2.
    for (std::size_t k = 0; k < nodes.size(); ++k) {
      std::size_t pos = p + 7 + k;
      std::string text =
          fmt::format("{}\t{}.{}", nodes[k].first.to_string(), nodes[k].second, domain);
      if (stands(sub.at(pos), ItemKind::Plain, wanted[k])) {
        sub.at(pos)->set_text(text);
      } else {
        insert_at(pos, MenuItem::plain(wanted[k], text, true), "Failed to insert other node: {}");
      }
    }
  } else {
    std::vector<std::size_t> gone;
    for (std::size_t i = 0; i < sub.size(); ++i) {
      const MenuItem& item = *sub.at(i);
      // The separator above the title belongs to the section and goes with it, while the one above
      // "Your Node" stays. At the last item `at(i + 1)` is null, which `is_title_item` accepts.
      bool section = is_title_item(&item) || is_node_item(item) ||
                     (item.kind() == ItemKind::Separator && is_title_item(sub.at(i + 1)));
      if (section) gone.push_back(i);
    }
    for (auto it = gone.rbegin(); it != gone.rend(); ++it) sub.remove(*it);
  }
}

// ---- Settings and About -----------------------------------------------------------------

void update_settings_submenu(MenuItem& sub, const UiShared& shared) {
  const AgentStatus* snap = snapshot_of(shared.last_status);
  // Tells a failed status from none yet. Before the first status neither `snap` nor `failed`
  // holds, and an existing "add_network" item keeps its flag.
  bool failed = shared.last_status && !snap;
  auto find = [&](ItemKind kind, std::string_view id) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < sub.size(); ++i) {
      if (stands(sub.at(i), kind, id)) return i;
    }
    return std::nullopt;
  };
  bool start_present = find(ItemKind::Check, "start_on_login").has_value();
  if (snap) {
    std::string text = fmt::format("Public key: {}", snap->opts.id.pk.to_string());
    if (auto i = find(ItemKind::Plain, "public_key")) {
      sub.at(*i)->set_text(text);
      sub.at(*i)->set_enabled(true);
    } else if (auto r = sub.insert(0, MenuItem::plain("public_key", text, true)); !r) {
      BASE_LOG_WARN(kLog, "Failed to insert public_key to settings: {}", r.error());
    }
  } else if (auto i = find(ItemKind::Plain, "public_key")) {
    // Without an agent status there is no key to show, so the item goes rather than keep an old
    // one.
    sub.remove(*i);
  }
  if (auto i = find(ItemKind::Plain, "add_network")) {
    if (snap) sub.at(*i)->set_enabled(true);
    if (failed) sub.at(*i)->set_enabled(false);
  } else {
    // Positions follow from what is really there: behind the public key if it stands, else on top.
    std::size_t pos = find(ItemKind::Plain, "public_key") ? 1 : 0;
    auto item =
        MenuItem::plain("add_network", "Add manually managed network\u2026", snap != nullptr);
    if (auto r = sub.insert(pos, item); !r) {
      BASE_LOG_WARN(kLog, "Failed to insert add_network to settings: {}", r.error());
    }
  }
  if (start_present) {
    // Looked up again because the steps above may have inserted or removed items and so shifted
    // it.
    sub.at(*find(ItemKind::Check, "start_on_login"))->set_checked(shared.start_on_login);
  } else {
    // Each item present adds one: 2 with both the key and "add_network", 1 when only the latter
    // stands.
    std::size_t pos = (find(ItemKind::Plain, "public_key") ? 1 : 0) +
                      (find(ItemKind::Plain, "add_network") ? 1 : 0);
    auto item = MenuItem::check("start_on_login", "Start UI on login", true, shared.start_on_login);
    if (auto r = sub.insert(pos, item); !r) {
      BASE_LOG_WARN(kLog, "Failed to insert start_on_login to settings: {}", r.error());
    }
  }
  // Without a status the setting is unknown here, and the box shows as checked.
  bool notifications = snap ? snap->ui_notifications_enabled : true;
  if (auto i = find(ItemKind::Check, "notifications")) {
    sub.at(*i)->set_checked(notifications);
  } else if (auto r = sub.append(
                 MenuItem::check("notifications", "Show notifications", true, notifications));
             !r) {
    BASE_LOG_WARN(kLog, "Failed to append notifications to settings: {}", r.error());
  }
}

void update_about_submenu(MenuItem& sub, const std::optional<StatusUpdate>& last_status) {
  const AgentStatus* snap = snapshot_of(last_status);
  auto find = [&](std::string_view id) -> MenuItem* {
    for (const auto& item : sub.items()) {
      if (item->kind() == ItemKind::Plain && item->id() == id) return item.get();
    }
    return nullptr;
  };
  // Separators have no id; this submenu gets a single one, so finding the kind is enough.
  bool have_separator = std::any_of(sub.items().begin(), sub.items().end(),
                                    [](const auto& i) { return i->kind() == ItemKind::Separator; });
  // These pointers stay valid through the insertions below: the items live on the heap, and only
  // the list of shared pointers to them grows.
  MenuItem* ui = find("version_ui");
  MenuItem* agent = find("version_agent");
  MenuItem* copy = find("copy_agent_status");
  MenuItem* check = find("check_for_updates");
  MenuItem* website = find("website");
  // Callers pass the final positions 0 to 5 and go from top to bottom. An empty submenu therefore
  // fills in order, and a single missing item returns to its own place.
  auto insert = [&](std::size_t pos, MenuItemPtr item, std::string_view what) {
    if (auto r = sub.insert(pos, std::move(item)); !r) {
      BASE_LOG_WARN(kLog, "Failed to insert {} to about: {}", what, r.error());
    }
  };
  std::string ui_text = "UI:\t  " + ui_version_text();
  if (ui) {
    ui->set_text(ui_text);
  } else {
    insert(0, MenuItem::plain("version_ui", ui_text, true), "version_ui");
  }
  // A new item shows the agent's version at once, not only from the next pass on.
  std::string agent_text = snap ? fmt::format("Agent:\t  {} ({})", snap->version_info.version,
                                              snap->version_info.commit_text())
                                : std::string("Agent:");
  if (agent) {
    // When the status is lost the text falls back to a bare "Agent:", so the last known version
    // does not linger.
    agent->set_text(agent_text);
  } else {
    insert(1, MenuItem::plain("version_agent", agent_text, true), "version_agent");
  }
  if (!copy) {
    insert(2, MenuItem::plain("copy_agent_status", "Copy debug information to clipboard", true),
           "copy_agent_status");
  }
  if (!check) {
    insert(3, MenuItem::plain("check_for_updates", "Check for Updates\u2026", true),
           "check_for_updates");
  }
  if (!have_separator) {
    if (auto r = sub.insert(4, MenuItem::separator()); !r) {
      BASE_LOG_WARN(kLog, "Failed to insert separator in about: {}", r.error());
    }
  }
  if (!website) insert(5, MenuItem::plain("website", "Website", true), "website");
}

}  // namespace tavrine_ui
