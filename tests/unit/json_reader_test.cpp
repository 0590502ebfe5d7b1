/*
 * Checks reading JSON text under bounds on nesting depth and size, with duplicate keys refused on
 * request. Refusals come back as error values with short texts, and accepted input is compared
 * with what nlohmann's own parser makes of it.
 */
#include "framework/json_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace json_reader_test {

using framework::JsonBounds;
using framework::read_json;
using framework::read_ordered_json;

// Nests exactly depth levels: arrays(3) is "[[[]]]".
std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReader, DepthBoundCountsObjectsAndArraysAndRefusesTheFirstLevelPast) {
  const JsonBounds bounds{4, 1024};
  struct Case {
    std::string text;
    bool readable;
  };
  // Depth is what is open at once, not the number of brackets. The last text opens eight
  // containers but never more than four together, so it passes; putting [] in place of the 1 under
  // "c" opens a fifth level and fails.
  for (const Case& c : {Case{"1", true}, Case{"{}", true}, Case{arrays(4), true}, Case{arrays(5), false},
                        Case{R"({"a":{"b":[{"c":1}]}})", true}, Case{R"({"a":{"b":[{"c":[]}]}})", false},
                        Case{R"([[[1]],[[2]],[[{"x":3}]]])", true}}) {
    SCOPED_TRACE(c.text);
    auto value = read_json(c.text, bounds);
    EXPECT_EQ(value.ok(), c.readable);
    if (value.ok()) {
      EXPECT_EQ(*value, nlohmann::json::parse(c.text));
    } else {
      EXPECT_EQ(value.error_text(), "JSON nesting is deeper than 4 levels");
    }
  }
}

// 20,000 levels crashed the bridge's parse in the development build; deeper still must cost nothing.
TEST(JsonReader, VeryDeepInputIsRefusedWithoutRecursion) {
  for (std::size_t depth : {20000u, 1000000u}) {
    const std::string text = "{\"args\":" + arrays(depth) + "}";
    // The size bound is raised to 4,194,304 bytes so that the larger text, 2,000,009 bytes, is
    // refused for its depth and not its size.
    auto value = read_json(text, JsonBounds{64, 4 * 1024 * 1024});
    ASSERT_FALSE(value.ok());
    EXPECT_EQ(value.error_text(), "JSON nesting is deeper than 64 levels");
  }
}

TEST(JsonReader, SizeSyntaxAndDuplicateKeysAreRefusedWithShortTexts) {
  // The text is 7 bytes long: a bound of 6 refuses it and a bound of 7 still lets it in.
  EXPECT_EQ(read_json("[1,2,3]", JsonBounds{8, 6}).error_text(), "JSON text is larger than 6 bytes");
  EXPECT_TRUE(read_json("[1,2,3]", JsonBounds{8, 7}).ok());

  auto broken = read_json("{\"a\":", JsonBounds{});
  ASSERT_FALSE(broken.ok());
  EXPECT_THAT(broken.error_text(), testing::HasSubstr("parse error"));
  // 1e400 is valid syntax but too large for a double, and is refused.
  EXPECT_FALSE(read_json("[1e400]", JsonBounds{}).ok());

  const std::string twice = R"({"a":1,"b":{"c":2,"c":3}})";
  // By default a repeated key is accepted and the later value wins, so c is 3.
  EXPECT_EQ(*read_json(twice, JsonBounds{}), nlohmann::json::parse(twice));
  JsonBounds strict;
  strict.refuse_duplicate_keys = true;
  EXPECT_EQ(read_json(twice, strict).error_text(), "JSON object has the key \"c\" twice");
  // The same key in sibling objects is no duplicate.
  EXPECT_TRUE(read_json(R"([{"c":1},{"c":2}])", strict).ok());
}

// The plain nlohmann::json type sorts its keys and would put "a" first. The depth bound holds for
// this form too.
TEST(JsonReader, OrderedFormKeepsTheKeyOrder) {
  auto value = read_ordered_json(R"({"z":1,"a":2})", JsonBounds{});
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value->dump(), R"({"z":1,"a":2})");
  EXPECT_FALSE(read_ordered_json(arrays(65), JsonBounds{}).ok());
}

}  // namespace json_reader_test
