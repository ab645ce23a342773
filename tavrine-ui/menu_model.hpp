// The tray menu as a tree of items in memory. The menu algorithms work on it alone, so they run
// without a display; the desktop's menu follows it through an observer that hears of every
// insertion, removal and change.
//
// UI thread only.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavrine_ui {

enum class ItemKind { Plain, Check, Submenu, Separator };

class MenuItem;
using MenuItemPtr = std::shared_ptr<MenuItem>;

class MenuObserver {
 public:
  virtual ~MenuObserver() = default;
  // The root the observer follows from now on (MenuItem::root).
  virtual void attached(const MenuItem& root) = 0;
  virtual void inserted(const MenuItem& parent, std::size_t position, const MenuItemPtr& item) = 0;
  virtual void removed(const MenuItem& parent, std::size_t position, const MenuItemPtr& item) = 0;
  // Text, enabled flag or check mark.
  virtual void changed(const MenuItem& item) = 0;
};

// What the menu operations did, for the tests that hold an update to touching nothing.
struct MenuCounters {
  std::size_t inserts = 0;
  std::size_t removes = 0;
  std::size_t changes = 0;  // a set that changed a value
};

// One item. The root menu and the submenus are items of kind Submenu with children.
class MenuItem {
 public:
  static MenuItemPtr plain(std::string id, std::string text, bool enabled);
  static MenuItemPtr check(std::string id, std::string text, bool enabled, bool checked);
  static MenuItemPtr submenu(std::string id, std::string text, bool enabled);
  static MenuItemPtr separator();
  // The root of a tray menu; `observer` and `counters` (either may be null) are shared by every
  // item inserted below it.
  static MenuItemPtr root(MenuObserver* observer = nullptr, MenuCounters* counters = nullptr);

  ItemKind kind() const { return kind_; }
  const std::string& id() const { return id_; }
  const std::string& text() const { return text_; }
  bool enabled() const { return enabled_; }
  bool checked() const { return checked_; }

  const std::vector<MenuItemPtr>& items() const { return children_; }
  std::size_t size() const { return children_.size(); }
  // The item at `position`, or null past the end.
  const MenuItem* at(std::size_t position) const;
  MenuItem* at(std::size_t position);

  // A position past the end appends. Fails when the item already sits in a menu, and where
  // `insert_fault` (tests) says so.
  std::expected<void, std::string> insert(std::size_t position, MenuItemPtr item);
  std::expected<void, std::string> append(MenuItemPtr item) { return insert(size(), item); }
  void remove(std::size_t position);

  void set_text(std::string_view text);
  void set_enabled(bool enabled);
  void set_checked(bool checked);

  // Tests: a hook every insertion below this root asks first; an error fails the insertion.
  std::function<std::expected<void, std::string>(const MenuItem& parent, const MenuItem& item)>
      insert_fault;

 private:
  MenuItem(ItemKind kind, std::string id, std::string text, bool enabled, bool checked);
  void adopt(MenuItem& child);
  const MenuItem* root_item() const;

  ItemKind kind_;
  std::string id_;
  std::string text_;
  bool enabled_;
  bool checked_;
  std::vector<MenuItemPtr> children_;
  MenuItem* parent_ = nullptr;
  MenuObserver* observer_ = nullptr;
  MenuCounters* counters_ = nullptr;
};

// A text picture of a menu, one line per item, submenus indented by two blanks:
// "plain id \"text\"", "check id \"text\" [x]", "sep", with " (disabled)" where it applies.
std::string describe(const MenuItem& menu);

// Two menus equal in every item's kind, id, text, flags and children.
bool same_menu(const MenuItem& a, const MenuItem& b);

}  // namespace tavrine_ui
