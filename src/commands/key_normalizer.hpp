#pragma once
// Shortcut texts: the normaliser that turns the user's key names into those of the global-shortcut
// service, and the validator that checks a text the user chose before it is registered.
//
// A shortcut text is split at every "+" exactly: nothing is trimmed and empty pieces stay.
//
// Thread affinity: pure functions, any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "framework/result.hpp"

namespace wexlor::commands::key_normalizer {

struct KeyCombinationRules {
  std::size_t min_keys = 2;
  std::size_t max_keys = 5;
  bool require_modifier = true;
  bool modifier_first = true;
};

// One key name in the service's naming: aliases of the modifiers ("cmd", "ctrl", "meta", "super"
// -> "CommandOrControl", "option" -> "Alt", ...), punctuation characters by their physical key
// ("/" -> "Slash"), the arrow keys without "Arrow", a blank as "Space", "Return" as "Enter";
// anything else unchanged.
std::string normalize_single_key(std::string_view key);
// Every piece normalised, joined with "+" again.
std::string normalize_shortcut_keys(std::string_view shortcut);

// The modifier names the validator accepts, matched exactly.
bool is_modifier_name(std::string_view piece);

// The first rule the text breaks gives the error: "Minimum N key(s) required", "Maximum N keys
// allowed in combination", "At least one modifier key is required", "Keyboard shortcuts must start
// with a modifier key (Cmd/Ctrl, Alt, or Shift)", "Invalid key: " + the empty piece.
framework::Result<void> validate_key_combination_with_rules(std::string_view shortcut,
                                                            const KeyCombinationRules& rules);
// With the rules 2, 5, modifier required, modifier first.
framework::Result<void> validate_key_combination(std::string_view shortcut);

}  // namespace wexlor::commands::key_normalizer
