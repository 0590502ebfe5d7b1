/*
 * Turns shortcut texts such as "ctrl+/" into the names "CommandOrControl+Slash" and checks such
 * texts against a set of rules. Both paths cut the text with the same split, so they agree on what
 * counts as a piece. The normaliser maps piece by piece through constant tables and cannot refuse
 * a text; the validator stops at the first broken rule and changes nothing. Neither calls the
 * other, so a caller that wants both has to run both.
 */
#include "commands/key_normalizer.hpp"

#include <array>
#include <cctype>
#include <utility>
#include <vector>

namespace wexlor::commands::key_normalizer {

namespace {

// The answer holds at least one piece: an empty text gives one empty piece, and "Alt++" gives
// "Alt" and two empty ones. The pieces are views into the text, which must outlive them.
std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = text.find('+', start);
    if (plus == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, plus - start));
    start = plus + 1;
  }
}

// Compared with the lowercased key, so the left side must be lowercase. Note that "ctrl" and
// "control" have different targets.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kAliases{{
    {"cmd", "CommandOrControl"},
    {"command", "CommandOrControl"},
    {"ctrl", "CommandOrControl"},
    {"meta", "CommandOrControl"},
    {"super", "CommandOrControl"},
    {"alt", "Alt"},
    {"option", "Alt"},
    {"shift", "Shift"},
    {"control", "Control"},
    {"space", "Space"},
}};

constexpr std::array<std::pair<char, std::string_view>, 11> kPunctuation{{
    {'\'', "Quote"},
    {',', "Comma"},
    {'-', "Minus"},
    {'.', "Period"},
    {'/', "Slash"},
    {';', "Semicolon"},
    {'=', "Equal"},
    {'[', "BracketLeft"},
    {'\\', "Backslash"},
    {']', "BracketRight"},
    {'`', "Backquote"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kArrows{{
    {"ArrowDown", "Down"},
    {"ArrowLeft", "Left"},
    {"ArrowRight", "Right"},
    {"ArrowUp", "Up"},
}};

// Holds the modifier targets of kAliases too, so normalised modifiers still pass the validator; a
// raw "ctrl" does not match.
constexpr std::array<std::string_view, 10> kModifiers{"Alt",   "Cmd",    "Ctrl",    "Meta",    "Shift",
                                                      "Super", "Option", "Control", "Command", "CommandOrControl"};

}  // namespace

std::string normalize_single_key(std::string_view key) {
  std::string lowered(key);
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Only this lookup ignores case: "SHIFT" becomes "Shift", while "return" or "arrowup" falls
  // through to the end unchanged.
  for (const auto& [alias, target] : kAliases) {
    if (lowered == alias) return std::string(target);
  }
  if (key.size() == 1) {
    for (const auto& [character, code] : kPunctuation) {
      if (key[0] == character) return std::string(code);
    }
  }
  // Read as a key value of the UI Events standard: a single blank is the space bar; the arrow
  // names lose their prefix; every other character or named value stays as it is.
  if (key == " ") return "Space";
  for (const auto& [name, target] : kArrows) {
    if (key == name) return std::string(target);
  }
  if (key == "Return") return "Enter";
  return std::string(key);
}

std::string normalize_shortcut_keys(std::string_view shortcut) {
  std::string out;
  bool first = true;
  for (auto piece : split(shortcut)) {
    if (!first) out += '+';
    first = false;
    out += normalize_single_key(piece);
  }
  return out;
}

bool is_modifier_name(std::string_view piece) {
  for (auto name : kModifiers) {
    if (piece == name) return true;
  }
  return false;
}

framework::Result<void> validate_key_combination_with_rules(std::string_view shortcut,
                                                            const KeyCombinationRules& rules) {
  const auto pieces = split(shortcut);
  if (pieces.size() < rules.min_keys) {
    return framework::err("Minimum " + std::to_string(rules.min_keys) + " key(s) required");
  }
  if (pieces.size() > rules.max_keys) {
    return framework::err("Maximum " + std::to_string(rules.max_keys) + " keys allowed in combination");
  }
  bool any_modifier = false;
  for (auto piece : pieces) any_modifier = any_modifier || is_modifier_name(piece);
  if (rules.require_modifier && !any_modifier) return framework::err("At least one modifier key is required");
  // front() is valid even with min_keys 0, because split never answers an empty list.
  if (rules.modifier_first && !is_modifier_name(pieces.front())) {
    return framework::err("Keyboard shortcuts must start with a modifier key (Cmd/Ctrl, Alt, or Shift)");
  }
  // Empty pieces have already counted as keys above: "Ctrl++" is three pieces, meets the default
  // rules and is refused only here.
  for (auto piece : pieces) {
    if (piece.empty()) return framework::err("Invalid key: " + std::string(piece));
  }
  return framework::ok();
}

framework::Result<void> validate_key_combination(std::string_view shortcut) {
  return validate_key_combination_with_rules(shortcut, KeyCombinationRules{});
}

}  // namespace wexlor::commands::key_normalizer
