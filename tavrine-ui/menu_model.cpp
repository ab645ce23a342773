/*
 * Holds the menu tree and tells one observer about each effective change to it. Items are built
 * detached; `insert` links them to a parent and hands them the root's observer and counters, and
 * from then on the setters report through these. The tree is altered before the observer is
 * called, so the observer sees the new state. A setter given the value already held does nothing,
 * which lets callers set values freely on every update.
 */
#include "tavrine-ui/menu_model.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tavrine_ui {

MenuItem::MenuItem(ItemKind kind, std::string id, std::string text, bool enabled, bool checked)
    : kind_(kind),
      id_(std::move(id)),
      text_(std::move(text)),
      enabled_(enabled),
      checked_(checked) {}

MenuItemPtr MenuItem::plain(std::string id, std::string text, bool enabled) {
  return MenuItemPtr(new MenuItem(ItemKind::Plain, std::move(id), std::move(text), enabled, false));
}
MenuItemPtr MenuItem::check(std::string id, std::string text, bool enabled, bool checked) {
  return MenuItemPtr(
      new MenuItem(ItemKind::Check, std::move(id), std::move(text), enabled, checked));
}
MenuItemPtr MenuItem::submenu(std::string id, std::string text, bool enabled) {
  return MenuItemPtr(
      new MenuItem(ItemKind::Submenu, std::move(id), std::move(text), enabled, false));
}
MenuItemPtr MenuItem::separator() {
  return MenuItemPtr(new MenuItem(ItemKind::Separator, {}, {}, true, false));
}
MenuItemPtr MenuItem::root(MenuObserver* observer, MenuCounters* counters) {
  auto r = MenuItemPtr(new MenuItem(ItemKind::Submenu, {}, {}, true, false));
  r->observer_ = observer;
  r->counters_ = counters;
  // Announced while still empty, so the observer knows the root before the first insertion names
  // it as a parent.
  if (observer) observer->attached(*r);
  return r;
}

const MenuItem* MenuItem::at(std::size_t position) const {
  return position < children_.size() ? children_[position].get() : nullptr;
}
MenuItem* MenuItem::at(std::size_t position) {
  return position < children_.size() ? children_[position].get() : nullptr;
}

const MenuItem* MenuItem::root_item() const {
  const MenuItem* r = this;
  while (r->parent_) r = r->parent_;
  return r;
}

// Works down the whole subtree, because a submenu may be filled before it is inserted and its
// children then have no observer or counters yet.
void MenuItem::adopt(MenuItem& child) {
  child.parent_ = this;
  child.observer_ = observer_;
  child.counters_ = counters_;
  for (auto& c : child.children_) child.adopt(*c);
}

std::expected<void, std::string> MenuItem::insert(std::size_t position, MenuItemPtr item) {
  // Past the end appends: a position can lie there only after an earlier insertion of the same
  // pass failed, and the item is better shown out of place than not at all.
  position = std::min(position, children_.size());
  // An item has one parent pointer and so can sit in one menu only; `remove` clears it, after
  // which the item may be inserted again.
  if (item->parent_) return std::unexpected(std::string("the item is already in a menu"));
  // The hook is read from the root, however deep this menu lies, and asked before anything is
  // altered, so a refused insertion leaves the tree and the counters as they were.
  if (const auto& fault = root_item()->insert_fault) {
    if (auto r = fault(*this, *item); !r) return r;
  }
  adopt(*item);
  children_.insert(children_.begin() + static_cast<std::ptrdiff_t>(position), item);
  if (counters_) ++counters_->inserts;
  if (observer_) observer_->inserted(*this, position, item);
  return {};
}

void MenuItem::remove(std::size_t position) {
  if (position >= children_.size()) return;
  // This copy keeps the item alive after the erase, as the observer still needs it to find what it
  // stored for the item.
  auto item = children_[position];
  children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(position));
  item->parent_ = nullptr;
  if (counters_) ++counters_->removes;
  if (observer_) observer_->removed(*this, position, item);
}

void MenuItem::set_text(std::string_view text) {
  // Equal text ends here, so it is neither counted nor reported; the two setters below keep the
  // same rule.
  if (text_ == text) return;
  text_ = std::string(text);
  if (counters_) ++counters_->changes;
  if (observer_) observer_->changed(*this);
}
void MenuItem::set_enabled(bool enabled) {
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  if (counters_) ++counters_->changes;
  if (observer_) observer_->changed(*this);
}
void MenuItem::set_checked(bool checked) {
  if (checked_ == checked) return;
  checked_ = checked;
  if (counters_) ++counters_->changes;
  if (observer_) observer_->changed(*this);
}

namespace {

void describe_into(std::string& out, const MenuItem& menu, int depth) {
  for (const auto& item : menu.items()) {
    // Two blanks a level: an item in a submenu of a submenu of `menu` has depth 2 and starts after
    // four blanks.
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
    switch (item->kind()) {
      case ItemKind::Separator:
        out += "sep";
        break;
      case ItemKind::Plain:
        out += fmt::format("plain {} \"{}\"", item->id(), item->text());
        break;
      case ItemKind::Check:
        out += fmt::format("check {} \"{}\" [{}]", item->id(), item->text(),
                           item->checked() ? "x" : " ");
        break;
      case ItemKind::Submenu:
        out += fmt::format("menu {} \"{}\"", item->id(), item->text());
        break;
    }
    if (item->kind() != ItemKind::Separator && !item->enabled()) out += " (disabled)";
    out += '\n';
    if (item->kind() == ItemKind::Submenu) describe_into(out, *item, depth + 1);
  }
}

}  // namespace

std::string describe(const MenuItem& menu) {
  std::string out;
  describe_into(out, menu, 0);
  return out;
}

bool same_menu(const MenuItem& a, const MenuItem& b) {
  // Compares the contents only, not the kind, id or text of `a` and `b` themselves. Order counts,
  // and the equal sizes checked here let the loop index both lists with one counter.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const MenuItem& x = *a.items()[i];
    const MenuItem& y = *b.items()[i];
    if (x.kind() != y.kind() || x.id() != y.id() || x.text() != y.text() ||
        x.enabled() != y.enabled() || x.checked() != y.checked() || !same_menu(x, y)) {
      return false;
    }
  }
  return true;
}

}  // namespace tavrine_ui
