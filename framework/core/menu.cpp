
/*
 * Builds menu trees, checks their structure and looks up items by id. Menu::build runs check_items
 * over the whole tree before it makes a Menu, and the lookups rely on what that established, such
 * as an id on everything but separators. Finding an item and being able to activate it are
 * separate questions, answered by two recursive searches with different rules.
 */
#include "framework/menu.hpp"

namespace framework {

MenuItem MenuItem::item(std::string id, std::string label, bool enabled) {
  MenuItem m;
  m.kind = Kind::Item;
  m.id = std::move(id);
  m.label = std::move(label);
  m.enabled = enabled;
  return m;
}

MenuItem MenuItem::check(std::string id, std::string label, bool checked, bool enabled) {
  MenuItem m = item(std::move(id), std::move(label), enabled);
  m.kind = Kind::Check;
  m.checked = checked;
  return m;
}

MenuItem MenuItem::submenu(std::string id, std::string label, std::vector<MenuItem> children, bool enabled) {
  MenuItem m = item(std::move(id), std::move(label), enabled);
  m.kind = Kind::Submenu;
  m.children = std::move(children);
  return m;
}

MenuItem MenuItem::separator() {
  MenuItem m;
  m.kind = Kind::Separator;
  return m;
}

namespace {

// Stops at the first fault in depth-first order. Ids are not compared with each other, and a
// submenu without children is accepted.
Result<void> check_items(const std::vector<MenuItem>& items) {
  for (const auto& item : items) {
    if (item.kind == MenuItem::Kind::Separator) {
      if (!item.id.empty() || !item.children.empty()) return err("a menu separator has no id and no children");
      continue;
    }
    if (item.id.empty()) return err("menu item \"" + item.label + "\" has no id");
    if (item.kind != MenuItem::Kind::Submenu && !item.children.empty()) {
      return err("menu item \"" + item.id + "\" is not a submenu but has children");
    }
    if (auto nested = check_items(item.children); !nested) return nested;
  }
  return ok();
}

// Depth first, a parent before its children, so the first match wins when an id repeats. Disabled
// items and submenus are found too.
const MenuItem* find_in(const std::vector<MenuItem>& items, const std::string& id) {
  for (const auto& item : items) {
    if (item.kind == MenuItem::Kind::Separator) continue;
    if (item.id == id) return &item;
    if (const MenuItem* found = find_in(item.children, id)) return found;
  }
  return nullptr;
}

// Whether any leaf with this id can be reached through enabled submenus only.
bool activatable_in(const std::vector<MenuItem>& items, const std::string& id) {
  for (const auto& item : items) {
    if (item.kind == MenuItem::Kind::Separator || !item.enabled) continue;
    if (item.kind == MenuItem::Kind::Submenu) {
      // A miss must not end the search, since a later sibling may still hold the id. An enabled
      // "zoom" under a disabled submenu is not reachable, but a second enabled "zoom" at top level
      // is.
      if (activatable_in(item.children, id)) return true;
    } else if (item.id == id) {
      return true;
    }
  }
  return false;
}

}  // namespace

Result<Menu> Menu::build(std::vector<MenuItem> items) {
  if (auto checked = check_items(items); !checked) return checked.error();
  return Menu(std::move(items));
}

// The pointer refers into this menu's own items, so it must not be used after the menu is gone.
const MenuItem* Menu::find(const std::string& id) const {
  if (id.empty()) return nullptr;
  return find_in(items_, id);
}

bool Menu::can_activate(const std::string& id) const {
  if (id.empty()) return false;
  return activatable_in(items_, id);
}

}  // namespace framework
