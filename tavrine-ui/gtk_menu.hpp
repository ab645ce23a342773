// The desktop's copy of the tray menu: a GtkMenu that follows the menu model item by item, so
// that the indicator library exports it over D-Bus. Activations go back as menu ids.
//
// UI thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <unordered_map>

#include "tavrine-ui/menu_model.hpp"

namespace tavrine_ui {

class GtkMenuMirror final : public MenuObserver {
 public:
  // `activated` gets the id of every item the user activates.
  explicit GtkMenuMirror(std::function<void(const std::string&)> activated);
  ~GtkMenuMirror() override;

  // The root GtkMenu that mirrors the model's root item.
  GtkWidget* root() const { return root_; }

  void attached(const MenuItem& root) override;
  void inserted(const MenuItem& parent, std::size_t position, const MenuItemPtr& item) override;
  void removed(const MenuItem& parent, std::size_t position, const MenuItemPtr& item) override;
  void changed(const MenuItem& item) override;

 private:
  struct Entry {
    GtkWidget* widget = nullptr;   // the menu item
    GtkWidget* submenu = nullptr;  // its GtkMenu, for a submenu
    gulong handler = 0;
  };
  static void on_activate(GtkMenuItem* widget, gpointer self);
  void forget(const MenuItem& item);

  std::function<void(const std::string&)> activated_;
  GtkWidget* root_;
  std::unordered_map<const MenuItem*, Entry> entries_;
  std::unordered_map<GtkWidget*, const MenuItem*> items_;
};

}  // namespace tavrine_ui
