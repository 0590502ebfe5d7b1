#pragma once
// Semantic versions with pre-release and build parts, ordered by semantic-version precedence:
// major, minor and patch numerically; a pre-release version sorts before its release; pre-release
// identifiers compare one by one (numbers numerically, below any text; texts by their bytes) and a
// shorter list that matches so far sorts first; build metadata plays no part in the order.
//
// Thread affinity: plain values.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace framework {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // the dot-separated identifiers after "-"
  std::string build;                     // the text after "+", without it

  // Accepts one leading "v" ("v1.2.3"), as release manifests often write it. None for anything
  // that is not a version: missing parts, leading zeros in numbers, empty identifiers, stray
  // characters.
  static std::optional<SemanticVersion> parse(std::string_view text);
  std::string to_string() const;

  // Precedence (see the file comment); equal versions that differ only in build metadata compare
  // equivalent, so this is not the same as ==.
  friend std::weak_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b);
  friend bool operator==(const SemanticVersion& a, const SemanticVersion& b) = default;
};

}  // namespace framework
