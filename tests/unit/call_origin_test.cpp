// Which caller addresses count as the application's own pages.

#include <gtest/gtest.h>

#include "framework/ipc.hpp"

namespace {

// Gives caller addresses to call_origin_of and checks that the page scheme counts as local with
// the bare host localhost: letter case, path and query make no difference, while a port, a user
// name, a longer host or no host does.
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
    // The address is kept as given, even where matching ignores its letter case.
    EXPECT_EQ(origin.url, c.url);
    EXPECT_FALSE(origin.top_frame);
  }
}

}  // namespace
