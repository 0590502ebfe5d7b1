#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/key_normalizer.hpp"
#include "framework/global_shortcut.hpp"

namespace key_normalizer_test {

using namespace wexlor::commands::key_normalizer;

TEST(KeyNormalizer, NormalisesEachKeyName) {
  struct Case {
    const char* key;
    const char* expected;
  };
  const Case cases[] = {
      {"Ctrl", "CommandOrControl"},
      {"cmd", "CommandOrControl"},
      {"COMMAND", "CommandOrControl"},
      {"Meta", "CommandOrControl"},
      {"super", "CommandOrControl"},
      {"OPTION", "Alt"},
      {"alt", "Alt"},
      {"shift", "Shift"},
      {"Control", "Control"},
      {"space", "Space"},
      {" ", "Space"},
      {"'", "Quote"},
      {",", "Comma"},
      {"-", "Minus"},
      {".", "Period"},
      {"/", "Slash"},
      {";", "Semicolon"},
      {"=", "Equal"},
      {"[", "BracketLeft"},
      {"\\", "Backslash"},
      {"]", "BracketRight"},
      {"`", "Backquote"},
      {"ArrowUp", "Up"},
      {"ArrowDown", "Down"},
      {"ArrowLeft", "Left"},
      {"ArrowRight", "Right"},
      {"Return", "Enter"},
      // Unchanged: other named key values, lower-case spellings that are no alias, letters.
      {"return", "return"},
      {"enter", "enter"},
      {"esc", "esc"},
      {"a", "a"},
      {"K", "K"},
      {"F13", "F13"},
      {"Escape", "Escape"},
      {"Enter", "Enter"},
      {"PageDown", "PageDown"},
      {"arrowup", "arrowup"},
      {"é", "é"},
      {"", ""},
      {"Slash", "Slash"},
      {"5", "5"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_single_key(c.key), c.expected) << '"' << c.key << '"';
}

TEST(KeyNormalizer, NormalisesEveryPieceAndKeepsEmptyOnes) {
  EXPECT_EQ(normalize_shortcut_keys("Cmd+Option+/"), "CommandOrControl+Alt+Slash");
  EXPECT_EQ(normalize_shortcut_keys("ctrl+shift+ "), "CommandOrControl+Shift+Space");
  EXPECT_EQ(normalize_shortcut_keys("Shift++"), "Shift++");
  EXPECT_EQ(normalize_shortcut_keys("Alt+ArrowUp+Return"), "Alt+Up+Enter");
  EXPECT_EQ(normalize_shortcut_keys(""), "");
}

TEST(KeyValidator, AppliesTheRulesInOrder) {
  struct Case {
    const char* shortcut;
    const char* error;  // nullptr: valid
  };
  const Case cases[] = {
      {"CommandOrControl+Shift+Space", nullptr},
      {"Cmd+Option+/", nullptr},
      {"Alt+x", nullptr},
      {"Shift+Alt+Ctrl+Meta+K", nullptr},
      {"Space", "Minimum 2 key(s) required"},
      {"", "Minimum 2 key(s) required"},
      {"Ctrl+Alt+Shift+Meta+Super+K", "Maximum 5 keys allowed in combination"},
      {"cmd+shift+a", "At least one modifier key is required"},
      {"a+b", "At least one modifier key is required"},
      {"a+Shift", "Keyboard shortcuts must start with a modifier key (Cmd/Ctrl, Alt, or Shift)"},
      {"Shift+", "Invalid key: "},
      {"Ctrl++K", "Invalid key: "},
      // Six pieces fail on their number before the empty piece is looked at.
      {"Ctrl+++++", "Maximum 5 keys allowed in combination"},
  };
  for (const auto& c : cases) {
    auto result = validate_key_combination(c.shortcut);
    if (c.error == nullptr) {
      EXPECT_TRUE(result) << c.shortcut << ": " << result.error_text();
    } else {
      ASSERT_FALSE(result) << c.shortcut;
      EXPECT_EQ(result.error_text(), c.error) << c.shortcut;
    }
  }
}

TEST(KeyValidator, TakesItsRulesFromTheCaller) {
  const KeyCombinationRules loose{1, 3, false, false};
  EXPECT_TRUE(validate_key_combination_with_rules("K", loose));
  EXPECT_TRUE(validate_key_combination_with_rules("K+Shift", loose));
  EXPECT_EQ(validate_key_combination_with_rules("A+B+C+D", loose).error_text(),
            "Maximum 3 keys allowed in combination");
  EXPECT_EQ(validate_key_combination_with_rules("A", {2, 4, false, false}).error_text(), "Minimum 2 key(s) required");
}

// The pages check shortcut texts with their own rules before they call the command; the table
// they share with this test says what the native check must answer, so the two cannot drift. An
// accepted text with exactly one key besides its modifiers must also be one the shortcut service
// can register once normalised (a chord of two keys, or none, is refused by its parser).
TEST(KeyValidator, AgreesWithThePagesSharedTable) {
  std::ifstream in(WEXLOR_HOTKEY_CASES);
  ASSERT_TRUE(in) << WEXLOR_HOTKEY_CASES;
  const auto table = nlohmann::json::parse(in);
  ASSERT_FALSE(table.at("cases").empty());
  for (const auto& c : table.at("cases")) {
    const std::string shortcut = c.at("shortcut");
    auto result = validate_key_combination(shortcut);
    if (c.at("native").is_null()) {
      EXPECT_TRUE(result) << shortcut << ": " << result.error_text();
      std::size_t keys = 0;
      std::size_t start = 0;
      for (std::size_t plus = 0; plus != std::string::npos; start = plus + 1) {
        plus = shortcut.find('+', start);
        if (!is_modifier_name(shortcut.substr(start, plus == std::string::npos ? plus : plus - start))) ++keys;
      }
      auto parsed = framework::parse_shortcut(normalize_shortcut_keys(shortcut));
      EXPECT_EQ(parsed.ok(), keys == 1) << shortcut << ": " << (parsed ? "" : parsed.error_text());
    } else {
      ASSERT_FALSE(result) << shortcut;
      EXPECT_EQ(result.error_text(), c.at("native").get<std::string>()) << shortcut;
    }
  }
}

}  // namespace key_normalizer_test
