/*
 * Turns shortcut text such as "Ctrl+Shift+K" into modifier bits plus one key code, and back into a
 * fixed spelling. The parser splits at each plus sign, tries every piece as a modifier first and
 * then as a key name. Key names resolve through patterns for letters, digits and function keys,
 * then through a table of aliases. Two coroutines pass a shortcut to the registry on the main loop
 * and return its result.
 */
#include "framework/global_shortcut.hpp"

#include <array>
#include <cctype>
#include <utility>

namespace framework {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Expects lower-cased text. The "command or control" spellings give whichever modifier the caller
// passes as primary.
std::uint8_t modifier_of(const std::string& lowered, ShortcutModifier primary) {
  if (lowered == "control" || lowered == "ctrl") return kModifierControl;
  if (lowered == "shift") return kModifierShift;
  if (lowered == "alt" || lowered == "option") return kModifierAlt;
  if (lowered == "super" || lowered == "meta" || lowered == "cmd" || lowered == "command") return kModifierSuper;
  if (lowered == "commandorcontrol" || lowered == "cmdorctrl" || lowered == "commandorctrl" ||
      lowered == "cmdorcontrol") {
    return primary;
  }
  // None means "not a modifier", which makes the parser try the piece as a key.
  return kModifierNone;
}

// Lower-cased names (other than letters, digits and function keys) and the code each stands for.
constexpr std::array<std::pair<std::string_view, std::string_view>, 54> kNamedKeys{{
    {"space", "Space"},
    {" ", "Space"},
    {"enter", "Enter"},
    {"return", "Enter"},
    {"tab", "Tab"},
    {"escape", "Escape"},
    {"esc", "Escape"},
    {"backspace", "Backspace"},
    {"delete", "Delete"},
    {"del", "Delete"},
    {"insert", "Insert"},
    {"home", "Home"},
    {"end", "End"},
    {"pageup", "PageUp"},
    {"pagedown", "PageDown"},
    {"up", "ArrowUp"},
    {"arrowup", "ArrowUp"},
    {"down", "ArrowDown"},
    {"arrowdown", "ArrowDown"},
    {"left", "ArrowLeft"},
    {"arrowleft", "ArrowLeft"},
    {"right", "ArrowRight"},
    {"arrowright", "ArrowRight"},
    {"comma", "Comma"},
    {",", "Comma"},
    {"minus", "Minus"},
    {"-", "Minus"},
    {"period", "Period"},
    {".", "Period"},
    {"slash", "Slash"},
    {"/", "Slash"},
    {"semicolon", "Semicolon"},
    {";", "Semicolon"},
    {"quote", "Quote"},
    {"'", "Quote"},
    {"equal", "Equal"},
    {"=", "Equal"},
    {"bracketleft", "BracketLeft"},
    {"[", "BracketLeft"},
    {"bracketright", "BracketRight"},
    {"]", "BracketRight"},
    {"backslash", "Backslash"},
    {"\\", "Backslash"},
    {"backquote", "Backquote"},
    {"`", "Backquote"},
    {"printscreen", "PrintScreen"},
    {"pause", "Pause"},
    {"scrolllock", "ScrollLock"},
    {"numpadadd", "NumpadAdd"},
    {"numpadsubtract", "NumpadSubtract"},
    {"numpadmultiply", "NumpadMultiply"},
    {"numpaddivide", "NumpadDivide"},
    {"numpaddecimal", "NumpadDecimal"},
    {"numpadenter", "NumpadEnter"},
}};

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Returns an empty string for an unknown name. Codes are accepted as names too, in any case: "k",
// "KeyK" and "keyk" all give "KeyK".
std::string shortcut_key_code(std::string_view name) {
  // Single characters come first, so "f" is the letter and never reaches the function key test.
  // Punctuation falls through to the table.
  if (name.size() == 1) {
    const auto c = static_cast<unsigned char>(name[0]);
    if (std::isalpha(c)) return std::string("Key") + static_cast<char>(std::toupper(c));
    if (std::isdigit(c)) return std::string("Digit") + static_cast<char>(c);
  }
  const std::string lowered = lower(name);
  if (lowered.size() == 4 && lowered.starts_with("key") && std::isalpha(static_cast<unsigned char>(lowered[3]))) {
    return std::string("Key") + static_cast<char>(std::toupper(static_cast<unsigned char>(lowered[3])));
  }
  if (lowered.size() == 6 && lowered.starts_with("digit") && std::isdigit(static_cast<unsigned char>(lowered[5]))) {
    return std::string("Digit") + lowered[5];
  }
  // Only a keypad digit has this length; names such as "numpadadd" are found in the table.
  if (lowered.size() == 7 && lowered.starts_with("numpad") && std::isdigit(static_cast<unsigned char>(lowered[6]))) {
    return std::string("Numpad") + lowered[6];
  }
  if (lowered.size() >= 2 && lowered[0] == 'f' && all_digits(std::string_view(lowered).substr(1))) {
    const int number = std::stoi(lowered.substr(1));
    // F1 to F24 pass. The test for a leading zero refuses "f05", which would otherwise be read as
    // 5.
    if (number >= 1 && number <= 24 && lowered[1] != '0') return "F" + std::to_string(number);
    return {};
  }
  for (const auto& [alias, code] : kNamedKeys) {
    if (lowered == alias) return std::string(code);
  }
  return {};
}

// The modifier order is fixed, so equal shortcuts give equal text however they were typed:
// "shift+ctrl+k" parses to one that prints as "Control+Shift+KeyK".
std::string Shortcut::to_string() const {
  std::string out;
  if ((modifiers & kModifierControl) != 0) out += "Control+";
  if ((modifiers & kModifierAlt) != 0) out += "Alt+";
  if ((modifiers & kModifierShift) != 0) out += "Shift+";
  if ((modifiers & kModifierSuper) != 0) out += "Super+";
  return out + key;
}

// Accepts any number of modifiers followed by exactly one key, and stops at the first piece that
// breaks this.
Result<Shortcut> parse_shortcut(std::string_view text, ShortcutModifier primary) {
  const auto fail = [&](const std::string& why) {
    return err("Couldn't parse shortcut `" + std::string(text) + "`: " + why);
  };
  if (text.empty()) return fail("the shortcut is empty");
  Shortcut shortcut;
  bool have_key = false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = text.find('+', start);
    // For "Ctrl+K" the first plus is at 4, giving "Ctrl"; start becomes 5, no further plus is
    // found, and the rest, "K", is the last piece.
    const std::string_view piece =
        text.substr(start, plus == std::string_view::npos ? text.size() - start : plus - start);
    // Catches a leading, trailing or doubled plus. Since plus always separates, "Ctrl++" fails
    // here too.
    if (piece.empty()) return fail("an empty key name");
    const auto modifier = modifier_of(lower(piece), primary);
    if (modifier != kModifierNone) {
      if (have_key) return fail("modifier `" + std::string(piece) + "` after the key");
      // Bits are combined with OR, so naming the same modifier twice changes nothing.
      shortcut.modifiers = static_cast<std::uint8_t>(shortcut.modifiers | modifier);
    } else {
      // The first key is shown as its code and the second as typed: "a+b" reports `KeyA` and `b`.
      if (have_key) return fail("more than one key (`" + shortcut.key + "` and `" + std::string(piece) + "`)");
      shortcut.key = shortcut_key_code(piece);
      if (shortcut.key.empty()) return fail("unknown key `" + std::string(piece) + "`");
      have_key = true;
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Reached when every piece was a modifier, as in "Ctrl+Shift".
  if (!have_key) return fail("no key besides the modifiers");
  return shortcut;
}

Task<Result<void>> register_on_main(EventLoop& loop, GlobalShortcuts& shortcuts, Shortcut shortcut) {
  // The shortcut is copied into the job, but the registry is held by reference and must live until
  // the job has run on the main loop.
  auto job = [&shortcuts, shortcut] { return shortcuts.register_shortcut(shortcut); };
  co_return co_await await_on_main(loop, std::move(job));
}

Task<Result<void>> unregister_on_main(EventLoop& loop, GlobalShortcuts& shortcuts, Shortcut shortcut) {
  // Same lifetimes as for registering: a copied shortcut, a referenced registry.
  auto job = [&shortcuts, shortcut] { return shortcuts.unregister_shortcut(shortcut); };
  co_return co_await await_on_main(loop, std::move(job));
}

}  // namespace framework
