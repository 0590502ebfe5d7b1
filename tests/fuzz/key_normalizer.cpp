// The shortcut normaliser and validator. Properties: the normaliser keeps the "+" pieces (same
// count, empty ones stay empty, none gains a "+"), is idempotent, and never turns an accepted
// shortcut into a refused one; the validator accepts exactly the texts of two to five pieces,
// none empty, with a modifier first, and otherwise answers with the text of the first rule broken.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "commands/key_normalizer.hpp"

namespace keys = wexlor::commands::key_normalizer;

namespace {

std::vector<std::string> pieces_of(std::string_view text) {
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : text) {
    if (c == '+') {
      pieces.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  pieces.push_back(piece);
  return pieces;
}

bool is_modifier(const std::string& piece) {
  for (std::string_view name :
       {"Alt", "Cmd", "Ctrl", "Meta", "Shift", "Super", "Option", "Control", "Command", "CommandOrControl"}) {
    if (piece == name) return true;
  }
  return false;
}

// The documented rules in their order, for the default rules (2 to 5 keys, a modifier, first).
std::string expected_verdict(const std::vector<std::string>& pieces) {
  if (pieces.size() < 2) return "Minimum 2 key(s) required";
  if (pieces.size() > 5) return "Maximum 5 keys allowed in combination";
  bool any = false;
  for (const auto& piece : pieces) any = any || is_modifier(piece);
  if (!any) return "At least one modifier key is required";
  if (!is_modifier(pieces.front()))
    return "Keyboard shortcuts must start with a modifier key (Cmd/Ctrl, Alt, or Shift)";
  for (const auto& piece : pieces) {
    if (piece.empty()) return "Invalid key: ";
  }
  return "";
}

std::string verdict(std::string_view text) {
  auto checked = keys::validate_key_combination(text);
  return checked ? std::string() : checked.error_text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto before = pieces_of(text);

  const std::string normalised = keys::normalize_shortcut_keys(text);
  const auto after = pieces_of(normalised);
  if (after.size() != before.size()) std::abort();
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i].empty() != after[i].empty()) std::abort();
    if (keys::normalize_single_key(before[i]) != after[i]) std::abort();
  }
  if (keys::normalize_shortcut_keys(normalised) != normalised) std::abort();

  if (verdict(text) != expected_verdict(before)) std::abort();
  if (verdict(normalised) != expected_verdict(after)) std::abort();
  if (verdict(text).empty() && !verdict(normalised).empty()) std::abort();
  return 0;
}
