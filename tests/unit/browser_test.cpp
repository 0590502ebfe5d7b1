// Which addresses the framework hands to the user's browser: web and mail addresses only.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/browser.hpp"

namespace browser_test {

// Runs addresses through check_browser_address and checks both the verdict and the refusal text.
// Admission needs one of three schemes in any letter case and something after it: a host directly
// after the two slashes for web addresses, a recipient for mailto. Control characters refuse an
// address that would otherwise pass.
TEST(BrowserAddress, OnlyWebAndMailAddressesAreHandedOver) {
  struct Case {
    std::string address;
    bool admitted;
  };
  // The explicit length 22 keeps the zero byte and the x after it; built from a plain literal, the
  // string would end at 20 characters and be a valid address.
  const std::vector<Case> cases = {
      {"https://wexlor.com/changelog", true},
      {"http://example.org", true},
      {"HTTPS://Example.org/Path?q=1#top", true},
      {"https://team.wexlor.com:8443/projects", true},
      {"mailto:support@wexlor.com", true},
      {"mailto:someone@example.org?subject=Hi%20there", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone", false},
      {"ftp://example.org/file", false},
      {"/home/user/notes.txt", false},
      {"example.org", false},
      {"", false},
      {"https:", false},
      {"https://", false},
      {"https:///etc/passwd", false},
      {"http:/example.org", false},
      {"mailto:", false},
      {"https://example.org/\nsecond-line", false},
      {std::string("https://example.org/\0x", 22), false},
      {"https://example.org/\x7f", false},
      {":https://example.org", false},
      {"1http://example.org", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto checked = framework::check_browser_address(c.address);
    EXPECT_EQ(checked.ok(), c.admitted);
    if (!c.admitted) {
      // The message repeats the address unchanged, control characters included.
      EXPECT_EQ(checked.error_text(), "Only http, https and mailto addresses can be opened: " + c.address);
    }
  }
}

}  // namespace browser_test
