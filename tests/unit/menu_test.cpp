// The menu model the tray takes: what build() refuses and what a user can pick.

#include <gtest/gtest.h>

#include "framework/menu.hpp"

namespace menu_test {

using framework::Menu;
using framework::MenuItem;

// Each case breaks one rule in a model of a single item, and the message is compared whole. An
// item without an id can only be named by its label, so that message quotes "Open", while the
// plain item with children is named by its id.
TEST(MenuModel, BuildRefusesModelsTheHandlerCouldNotTellApart) {
  struct Case {
    const char* name;
    std::vector<MenuItem> items;
    std::string error;
  };
  const Case cases[] = {
      {"item without id", {MenuItem::item("", "Open")}, "menu item \"Open\" has no id"},
      {"children on a plain item",
       [] {
         // The plain factory is given only an id and a label, so the wrong shape is made by
         // filling the field afterwards.
         auto item = MenuItem::item("open", "Open");
         item.children.push_back(MenuItem::item("x", "X"));
         return std::vector<MenuItem>{item};
       }(),
       "menu item \"open\" is not a submenu but has children"},
      {"separator with an id",
       [] {
         auto separator = MenuItem::separator();
         separator.id = "line";
         return std::vector<MenuItem>{separator};
       }(),
       "a menu separator has no id and no children"},
  };
  for (const auto& c : cases) {
    auto built = Menu::build(c.items);
    // ASSERT stops here because an error text can only be read from a refused model.
    ASSERT_FALSE(built.ok()) << c.name;
    EXPECT_EQ(built.error_text(), c.error) << c.name;
  }
}

// Device names are not de-duplicated, and a device named "default" shares the id of the
// system-default item; such a menu must build, and either copy of an id can be picked.
TEST(MenuModel, RepeatedIdsAreAcceptedAndPickableWhereverOneIsReachable) {
  auto built = Menu::build({
      MenuItem::submenu(
          "microphones", "Microphone: Default",
          {MenuItem::check("microphone_default", "System Default", true),
           MenuItem::check("microphone_default", "default", false), MenuItem::check("microphone_USB", "USB", false),
           MenuItem::check("microphone_USB", "USB", false)}),
      MenuItem::submenu("off", "Off", {MenuItem::item("quit", "Quit")}, false),
      MenuItem::item("quit", "Quit Wexlor"),
  });
  ASSERT_TRUE(built.ok()) << built.error_text();
  EXPECT_TRUE(built->can_activate("microphone_default"));
  EXPECT_TRUE(built->can_activate("microphone_USB"));
  EXPECT_TRUE(built->can_activate("quit")) << "the copy outside the disabled submenu is reachable";
  // Two items share this id with different labels, so the label shows that find() returns the
  // first one in menu order.
  EXPECT_EQ(built->find("microphone_default")->label, "System Default");
}

// The submenu is disabled on purpose: find() has to reach the items inside it all the same, unlike
// can_activate().
TEST(MenuModel, KeepsOrderAndFindsNestedItems) {
  auto built = Menu::build({
      MenuItem::submenu("microphones", "Microphone: Default",
                        {MenuItem::check("microphone_default", "System Default", true),
                         MenuItem::check("microphone_USB", "USB", false)},
                        false),
      MenuItem::separator(),
      MenuItem::separator(),  // separators carry no id, so several may follow each other
      MenuItem::item("quit", "Quit Wexlor"),
  });
  ASSERT_TRUE(built.ok()) << built.error_text();
  const Menu& menu = *built;
  // Only the top level is counted: the submenu, two separators and the quit item. The two
  // microphones stay inside the submenu.
  ASSERT_EQ(menu.items().size(), 4u);
  EXPECT_EQ(menu.items()[0].children[1].id, "microphone_USB");
  const MenuItem* found = menu.find("microphone_default");
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(found->checked);
  EXPECT_EQ(found->kind, MenuItem::Kind::Check);
  // The separators have an empty id, and a search for the empty id must not return one of them.
  EXPECT_EQ(menu.find(""), nullptr);
  EXPECT_EQ(menu.find("nothing"), nullptr);
}

// A disabled submenu blocks everything below it, not just its direct children. "deep" is enabled
// and so is its parent "deeper", but "mode" above them is disabled, so it cannot be picked.
TEST(MenuModel, OnlyEnabledLeavesUnderEnabledSubmenusCanBePicked) {
  auto built = Menu::build({
      MenuItem::submenu("mode", "Recording Mode",
                        {MenuItem::check("mode_toggle", "Toggle", true),
                         MenuItem::submenu("deeper", "Deeper", {MenuItem::item("deep", "Deep")})},
                        false),
      MenuItem::submenu("open_menu", "Open", {MenuItem::item("open", "Open Wexlor")}),
      MenuItem::item("updates", "Check for Updates", false),
      MenuItem::separator(),
      MenuItem::item("quit", "Quit Wexlor"),
  });
  ASSERT_TRUE(built.ok()) << built.error_text();
  struct Case {
    const char* id;
    bool can;
  };
  // "open_menu" is enabled and still refused, because a submenu only opens; "open" inside it is
  // the leaf a user picks.
  const Case cases[] = {
      {"quit", true},  {"open", true},       {"updates", false}, {"mode_toggle", false}, {"deep", false},
      {"mode", false}, {"open_menu", false}, {"", false},        {"missing", false},
  };
  for (const auto& c : cases) EXPECT_EQ(built->can_activate(c.id), c.can) << c.id;
}

}  // namespace menu_test
