// Which caller addresses count as the application's own pages.

#include <gtest/gtest.h>

#include "framework/ipc.hpp"

namespace ipc_test {

TEST(CallOrigin, OnlyThePageSchemesOwnOriginIsLocal) {
  const struct {
    const char* url;
    bool local;
  } cases[] = {
      {"wexlor://localhost/index.html", true},
      {"WEXLOR://LocalHost/pill.html?x=1#y", true},
      {"wexlor://localhost", true},
      {"wexlor://localhost:8080/index.html", false},
      {"wexlor://user@localhost/index.html", false},
      {"wexlor://localhost.evil.test/index.html", false},
      {"wexlor:/index.html", false},
      {"http://localhost/index.html", false},
      {"https://team.example.test/", false},
      {"about:srcdoc", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto origin = framework::call_origin_of(c.url, false);
    EXPECT_EQ(origin.local, c.local);
    EXPECT_EQ(origin.url, c.url);
    EXPECT_FALSE(origin.top_frame);
  }
}

// A page's message is read before the access check, so a hostile one must fail as a value.
TEST(CommandMessage, DeepOrMalformedMessagesAreRefusedAndGoodOnesRead) {
  auto call = framework::read_command_message(
      R"({"cmd":"save_settings","args":{"settings":{"hotkey":"F2"}},"url":"wexlor://localhost/index.html","top":true})");
  ASSERT_TRUE(call.ok()) << call.error_text();
  EXPECT_EQ(call->command, "save_settings");
  EXPECT_EQ(call->args.dump(), R"({"settings":{"hotkey":"F2"}})");
  EXPECT_TRUE(call->origin.local);
  EXPECT_TRUE(call->origin.top_frame);

  // 20,000 levels of arguments crashed the development build while the message was read.
  const std::string deep = R"({"cmd":"x","args":{"v":)" + std::string(20000, '[') + std::string(20000, ']') +
                           R"(},"url":"https://a.test/","top":true})";
  auto refused = framework::read_command_message(deep);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error_text(), "JSON nesting is deeper than 64 levels");

  for (const char* text : {"", "[]", R"({"cmd":1,"url":"u","top":true})", R"({"cmd":"x","url":"u"})", "{\"cmd\":"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(framework::read_command_message(text).ok());
  }
}

}  // namespace ipc_test
