#pragma once
// Menus as plain data: the tray hands a model like this to the desktop, which builds its own
// widgets from it. A menu is replaced whole; items are never changed in place.
//
// Thread affinity: plain values, any thread.

#include <string>
#include <vector>

#include "framework/result.hpp"

namespace framework {

struct MenuItem {
  enum class Kind { Item, Check, Submenu, Separator };

  Kind kind = Kind::Item;
  // What the menu handler receives; empty for separators. Items may share an id (two devices of
  // one name): the handler cannot tell them apart and treats them alike.
  std::string id;
  std::string label;  // shown as is: no mnemonics, no accelerators
  bool enabled = true;
  bool checked = false;            // Check only
  std::vector<MenuItem> children;  // Submenu only

  static MenuItem item(std::string id, std::string label, bool enabled = true);
  static MenuItem check(std::string id, std::string label, bool checked, bool enabled = true);
  static MenuItem submenu(std::string id, std::string label, std::vector<MenuItem> children, bool enabled = true);
  static MenuItem separator();
};

class Menu {
 public:
  Menu() = default;

  // Checks the model: every item but a separator has a non-empty id, only submenus have children.
  static Result<Menu> build(std::vector<MenuItem> items);

  const std::vector<MenuItem>& items() const { return items_; }
  bool empty() const { return items_.empty(); }

  // The first item with this id anywhere in the tree (depth first), or null.
  const MenuItem* find(const std::string& id) const;
  // Whether a user could pick an item with this id now: one that is not a separator or submenu
  // and that, with every submenu above it, is enabled.
  bool can_activate(const std::string& id) const;

 private:
  explicit Menu(std::vector<MenuItem> items) : items_(std::move(items)) {}
  std::vector<MenuItem> items_;
};

}  // namespace framework
