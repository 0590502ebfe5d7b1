/*
 * Parses, prints and orders semantic versions. Parsing strips the text from its tail: the build
 * part goes at the first '+', the pre-release at the first '-' of what remains, and exactly three
 * numbers must be left. Ordering compares those numbers and then the pre-release identifiers, and
 * it relies on parsing having refused leading zeros. The build part is kept for printing but takes
 * no part in the order, so two versions can be equivalent and still print differently.
 */
#include "framework/semver.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace framework {

namespace {

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// A numeric part: digits without a leading zero (zero itself excepted) that fit in 64 bits.
std::optional<std::uint64_t> number(std::string_view text) {
  if (!is_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone do not suffice: 18446744073709551616 is one past the 64-bit range, from_chars
  // reports an error for it, and the text is refused instead of wrapping.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Empty parts are kept, so "1..2" gives "1", "" and "2", and an empty text gives one empty part.
// The callers refuse stray dots through that. The parts are views into the caller's text.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

std::weak_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_numeric = is_digits(a);
  const bool b_numeric = is_digits(b);
  if (a_numeric && b_numeric) {
    // Both are free of leading zeros, so the longer one is the larger.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_numeric != b_numeric) return a_numeric ? std::weak_ordering::less : std::weak_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  SemanticVersion version;
  // The build part must go first, since it may itself hold a '-': "1.0.0+a-b" has no pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    auto build = text.substr(plus + 1);
    for (auto part : split_dots(build)) {
      if (!is_identifier(part)) return std::nullopt;
    }
    version.build = std::string(build);
    text = text.substr(0, plus);
  }
  // Only the first dash separates; later ones belong to the identifiers, so "1.0.0-x-y.2" gives
  // "x-y" and "2".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto part : split_dots(text.substr(dash + 1))) {
      if (!is_identifier(part) || (is_digits(part) && !number(part))) return std::nullopt;
      version.pre_release.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  auto major = number(core[0]);
  auto minor = number(core[1]);
  auto patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::string SemanticVersion::to_string() const {
  std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre_release.size(); ++i) text += (i == 0 ? "-" : ".") + pre_release[i];
  if (!build.empty()) text += "+" + build;
  return text;
}

std::weak_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto c = a.major <=> b.major; std::is_neq(c)) return c;
  if (auto c = a.minor <=> b.minor; std::is_neq(c)) return c;
  if (auto c = a.patch <=> b.patch; std::is_neq(c)) return c;
  if (a.pre_release.empty() && b.pre_release.empty()) return std::weak_ordering::equivalent;
  // A release outranks every pre-release of the same numbers.
  if (a.pre_release.empty()) return std::weak_ordering::greater;
  if (b.pre_release.empty()) return std::weak_ordering::less;
  const std::size_t shared = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < shared; ++i) {
    if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); std::is_neq(c)) return c;
  }
  // With all shared identifiers equal, the longer list ranks higher: 1.0.0-alpha comes before
  // 1.0.0-alpha.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace framework
