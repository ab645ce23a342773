/*
 * Keeps a GtkMenu tree in step with the menu model, one widget for each item below the root. Model
 * events arrive through the observer methods, which look widgets up in `entries_`; clicks come
 * back through `on_activate`, which looks the item up in `items_` and passes its id on. Both maps
 * hold plain pointers, so they must gain and lose an item together, and `attached` has to come
 * before the first insertion.
 */
#include "tavrine-ui/gtk_menu.hpp"

namespace tavrine_ui {

GtkMenuMirror::GtkMenuMirror(std::function<void(const std::string&)> activated)
    : activated_(std::move(activated)), root_(gtk_menu_new()) {
  // A new menu has a floating reference; sinking it makes this object an owner, which the unref in
  // the destructor balances.
  g_object_ref_sink(root_);
}

GtkMenuMirror::~GtkMenuMirror() {
  g_object_unref(root_);
}

void GtkMenuMirror::attached(const MenuItem& root) {
  // The root has a submenu but no widget of its own, so `inserted` accepts it as a parent while
  // `changed` passes over it.
  entries_[&root] = Entry{nullptr, root_, 0};
}

void GtkMenuMirror::inserted(const MenuItem& parent, std::size_t position,
                             const MenuItemPtr& item) {
  auto p = entries_.find(&parent);
  if (p == entries_.end() || !p->second.submenu) return;
  Entry e;
  switch (item->kind()) {
    case ItemKind::Separator:
      e.widget = gtk_separator_menu_item_new();
      break;
    case ItemKind::Check:
      e.widget = gtk_check_menu_item_new_with_label(item->text().c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(e.widget), item->checked());
      break;
    case ItemKind::Plain:
      e.widget = gtk_menu_item_new_with_label(item->text().c_str());
      break;
    case ItemKind::Submenu:
      e.widget = gtk_menu_item_new_with_label(item->text().c_str());
      e.submenu = gtk_menu_new();
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(e.widget), e.submenu);
      break;
  }
  if (item->kind() != ItemKind::Separator) {
    // Texts are the agent's and the definitions': shown as they stand, never as mnemonics.
    gtk_menu_item_set_use_underline(GTK_MENU_ITEM(e.widget), FALSE);
    gtk_widget_set_sensitive(e.widget, item->enabled());
    if (item->kind() != ItemKind::Submenu) {
      // Connected only after the initial check mark is set, since setting a mark emits "activate"
      // too.
      e.handler = g_signal_connect(e.widget, "activate", G_CALLBACK(on_activate), this);
    }
  }
  gtk_menu_shell_insert(GTK_MENU_SHELL(p->second.submenu), e.widget, static_cast<gint>(position));
  gtk_widget_show(e.widget);
  entries_[item.get()] = e;
  items_[e.widget] = item.get();
  // The model reports only the top of an inserted subtree. The entry must already be stored, as
  // the recursion looks it up as the parent.
  for (std::size_t i = 0; i < item->size(); ++i) inserted(*item, i, item->items()[i]);
}

void GtkMenuMirror::forget(const MenuItem& item) {
  for (const auto& child : item.items()) forget(*child);
  auto it = entries_.find(&item);
  if (it == entries_.end()) return;
  items_.erase(it->second.widget);
  entries_.erase(it);
}

void GtkMenuMirror::removed(const MenuItem&, std::size_t, const MenuItemPtr& item) {
  auto it = entries_.find(item.get());
  if (it == entries_.end()) return;
  GtkWidget* widget = it->second.widget;
  // `forget` invalidates the iterator, so the widget is read out first and destroyed last.
  forget(*item);
  gtk_widget_destroy(widget);
}

void GtkMenuMirror::changed(const MenuItem& item) {
  auto it = entries_.find(&item);
  if (it == entries_.end() || !it->second.widget) return;
  GtkWidget* w = it->second.widget;
  if (item.kind() == ItemKind::Separator) return;
  gtk_menu_item_set_label(GTK_MENU_ITEM(w), item.text().c_str());
  gtk_widget_set_sensitive(w, item.enabled());
  if (item.kind() == ItemKind::Check) {
    // Changing the mark emits "activate", which would otherwise look like a click by the user.
    g_signal_handler_block(w, it->second.handler);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked());
    g_signal_handler_unblock(w, it->second.handler);
  }
}

void GtkMenuMirror::on_activate(GtkMenuItem* widget, gpointer self) {
  auto* mirror = static_cast<GtkMenuMirror*>(self);
  auto it = mirror->items_.find(GTK_WIDGET(widget));
  if (it == mirror->items_.end()) return;
  const MenuItem* item = it->second;
  if (item->kind() == ItemKind::Check) {
    // The model decides the mark (from the status or the system), not the click.
    auto& e = mirror->entries_[item];
    g_signal_handler_block(widget, e.handler);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item->checked());
    g_signal_handler_unblock(widget, e.handler);
  }
  mirror->activated_(item->id());
}

}  // namespace tavrine_ui
