/*
 * Looks up one service's command-line options by scanning the list in the order given; a refused
 * key or value surfaces as an OptionError.
 */
#include "service.hpp"

#include <algorithm>
#include <charconv>

namespace wexlor::dev_services {

std::string ServiceOptions::get(std::string_view key, std::string fallback) const {
  // Searched backwards, so the last of several values wins.
  for (auto it = values_.rbegin(); it != values_.rend(); ++it) {
    if (it->first == key) return it->second;
  }
  return fallback;
}

std::vector<std::string> ServiceOptions::all(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : values_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

long ServiceOptions::get_number(std::string_view key, long fallback) const {
  const std::string text = get(key);
  // An option given with an empty value counts as not given.
  if (text.empty()) return fallback;
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text, as in "12ms"; ec also catches numbers too large for long.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) {
    throw OptionError("option " + std::string(key) + " needs a whole number, not \"" + text + "\"");
  }
  return value;
}

void ServiceOptions::check_known(const std::vector<std::string_view>& known) const {
  for (const auto& [key, value] : values_) {
    if (std::find(known.begin(), known.end(), key) == known.end()) throw OptionError("unknown option " + key);
  }
}

}  // namespace wexlor::dev_services
