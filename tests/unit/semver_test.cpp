/*
 * Checks that version texts are parsed strictly and compared by precedence. Each test parses short
 * texts, asserts that a value came back before reading it, and then looks at the order, the
 * equivalence or the separate parts.
 */
#include "framework/semver.hpp"

#include <gtest/gtest.h>

namespace semver_test {

using framework::SemanticVersion;

TEST(SemanticVersion, OrdersByPrecedence) {
  struct Case {
    const char* lower;
    const char* higher;
  };
  // Each pair is in ascending precedence; the chain is the ordering example of the versioning rules.
  const Case cases[] = {
      {"1.0.3", "1.0.4"},
      {"1.0.3", "1.1.0"},
      {"1.9.0", "1.10.0"},
      {"1.0.9", "2.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-alpha.beta", "1.0.0-beta"},
      {"1.0.0-beta", "1.0.0-beta.2"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-beta.11", "1.0.0-rc.1"},
      {"1.0.0-rc.1", "1.0.0"},
      {"1.0.3", "1.0.4-rc.1"},
  };
  // Numeric parts compare as numbers: beta.2 ranks below beta.11, where text order would put 11
  // first.
  for (const auto& c : cases) {
    auto lower = SemanticVersion::parse(c.lower);
    auto higher = SemanticVersion::parse(c.higher);
    ASSERT_TRUE(lower && higher) << c.lower << " / " << c.higher;
    EXPECT_LT(*lower, *higher) << c.lower << " < " << c.higher;
    EXPECT_GT(*higher, *lower) << c.higher << " > " << c.lower;
  }
}

TEST(SemanticVersion, EqualAndBuildMetadataCompareEquivalent) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.0.3", "1.0.3"}, {"1.0.3", "v1.0.3"}, {"1.0.3+build.7", "1.0.3"}, {"2.0.0-rc.1+a", "2.0.0-rc.1+b"}};
  for (const auto& [a, b] : cases) {
    auto left = SemanticVersion::parse(a);
    auto right = SemanticVersion::parse(b);
    ASSERT_TRUE(left && right) << a << " / " << b;
    // Uses <=> and not ==, since rc.1+a and rc.1+b differ in build text and need only rank the
    // same.
    EXPECT_TRUE((*left <=> *right) == 0) << a << " ~ " << b;
  }
}

TEST(SemanticVersion, RefusesWhatIsNotAVersion) {
  // One leading v is accepted elsewhere, two are not. The last entry has twenty digits, too many
  // for 64 bits.
  for (const char* text :
       {"", "1", "1.0", "1.0.3.4", "01.0.3", "1.00.3", "1.0.3-", "1.0.3-alpha..1", "1.0.3-01", "1.0.3+", "1.0.x",
        " 1.0.3", "1.0.3 ", "1.0.3-al pha", "vv1.0.3", "-1.0.3", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(SemanticVersion::parse(text)) << '"' << text << '"';
  }
}

TEST(SemanticVersion, KeepsItsParts) {
  // The pre-release is split at its dots, while the build text stays one string. Printing drops
  // the leading v.
  auto version = SemanticVersion::parse("v1.2.3-rc.1+exp.sha");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->major, 1u);
  EXPECT_EQ(version->minor, 2u);
  EXPECT_EQ(version->patch, 3u);
  EXPECT_EQ(version->pre_release, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(version->build, "exp.sha");
  EXPECT_EQ(version->to_string(), "1.2.3-rc.1+exp.sha");
}

}  // namespace semver_test
