// The linux backend's grants on a real (headless) desktop: the rig's X server offers XTest, its
// PulseAudio (RIG_PULSEAUDIO=1) a default input, and the probe program reaches the X server.
// Without the sound server the microphone is refused, and the probe's verdict follows xdotool.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "child_process.hpp"
#include "framework/permissions.hpp"
#include "framework/platform.hpp"
#include "support/test_platform.hpp"

namespace {

using namespace std::chrono_literals;

std::unique_ptr<framework::Platform> make_platform() {
  return wexlor::desktop::make_test_platform("com.wexlor.desktop-permissions-test", "Wexlor permissions test");
}

// An X server of the test's own without the XTest extension; its display number is what Xvfb
// writes to the descriptor it is given once it accepts connections.
class XServerWithoutXTest {
 public:
  XServerWithoutXTest() : server_({"Xvfb", "-displayfd", "1", "-extension", "XTEST", "-nolisten", "tcp"}) {
    auto number = server_.wait_line([](const std::string& l) { return !l.empty(); }, 20s);
    if (number) display_ = ":" + *number;
  }
  const std::string& display() const { return display_; }

 private:
  wexlor::desktop::ChildProcess server_;
  std::string display_;
};

// What this program's grants say on the display in $DISPLAY, asked in a process of its own: the
// backend asks the X server the toolkit opened, and a process opens only one.
std::optional<std::string> accessibility_on(const std::string& display) {
  const char* own = std::getenv("DISPLAY");  // NOLINT(concurrency-mt-unsafe): single-threaded test
  const std::string saved = own != nullptr ? own : "";
  setenv("DISPLAY", display.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  wexlor::desktop::ChildProcess child({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                       "--gtest_filter=LinuxPermissionsOnTheGivenDisplay.DISABLED_SayWhetherTrusted"});
  setenv("DISPLAY", saved.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  return child.wait_line([](const std::string& l) { return l.starts_with("accessibility_trusted="); }, 30s);
}

// Run only by accessibility_on(), in a child process.
TEST(LinuxPermissionsOnTheGivenDisplay, DISABLED_SayWhetherTrusted) {
  auto platform = make_platform();
  std::printf("accessibility_trusted=%s\n", platform->permissions().accessibility_trusted() ? "true" : "false");
  std::fflush(stdout);
}

TEST(LinuxPermissions, GrantsFollowWhatTheDesktopOffers) {
  auto platform = make_platform();
  auto& grants = platform->permissions();
  // The rig's Xvfb carries XTest; the query opens a connection of its own, so it works off the
  // main thread. A server without the extension is not trusted.
  EXPECT_TRUE(grants.accessibility_trusted());
  XServerWithoutXTest bare;
  ASSERT_FALSE(bare.display().empty()) << "the second X server did not start";
  EXPECT_EQ(accessibility_on(bare.display()), std::optional<std::string>("accessibility_trusted=false"));
  const char* rig_display = std::getenv("DISPLAY");  // NOLINT(concurrency-mt-unsafe)
  ASSERT_NE(rig_display, nullptr);
  EXPECT_EQ(accessibility_on(rig_display), std::optional<std::string>("accessibility_trusted=true"));

  // The rig's sound server has a default input (without one: NoSoundServerMeansNoMicrophone);
  // there is no prompt, and the grant after a request is still what the server offers.
  EXPECT_TRUE(grants.microphone_granted());
  EXPECT_TRUE(grants.request_microphone().ok());
  EXPECT_TRUE(grants.microphone_granted());

  // The rig's session bus has no notification daemon until one is started; the request asks
  // nothing and answers true either way.
  EXPECT_FALSE(grants.notifications_granted());
  EXPECT_EQ(grants.request_notifications().value_or(false), true);
  wexlor::desktop::ChildProcess daemon({WEXLOR_FAKE_NOTIFICATIONS});
  ASSERT_TRUE(daemon.wait_line([](const std::string& l) { return l == "ready"; }, 10s));
  EXPECT_TRUE(grants.notifications_granted());
  EXPECT_EQ(grants.request_notifications().value_or(false), true);
}

// The probe asks the X server which window has the focus, as the paste fallback would reach it,
// and must press nothing: a key typed after it is the first text the focused entry receives.
TEST(LinuxPermissions, ProbeReportsTheFocusedWindowAndTypesNothing) {
  auto platform = make_platform();
  wexlor::desktop::ChildProcess entry({WEXLOR_X_CLIENT, "entry"});
  const auto window = entry.wait_line([](const std::string& l) { return l.starts_with("window:"); }, 15s);
  ASSERT_TRUE(window);
  ASSERT_TRUE(entry.wait_line([](const std::string& l) { return l == "ready"; }, 15s)) << "the entry has no focus";

  auto exit = platform->permissions().probe_automation();
  ASSERT_TRUE(exit.ok()) << exit.error_text();
  EXPECT_EQ(exit->exit_status, 0) << exit->stderr_text;
  EXPECT_EQ(exit->stdout_text, window->substr(std::string("window:").size()) + "\n");

  // The X server handles requests in the order they arrive: a key the probe pressed before it
  // ended would reach the entry before this one.
  wexlor::desktop::ChildProcess marker({"xdotool", "type", "--delay", "0", "q"});
  const auto first = entry.wait_line([](const std::string& l) { return l.starts_with("text:"); }, 15s);
  EXPECT_EQ(first, std::optional<std::string>("text:q"));
}

TEST(LinuxPermissions, ProbeThatCannotStartReportsTheSystemsText) {
  auto platform = make_platform();
  const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): single-threaded test
  const std::string saved = path != nullptr ? path : "";
  setenv("PATH", "/nonexistent", 1);  // NOLINT(concurrency-mt-unsafe)
  auto exit = platform->permissions().probe_automation();
  setenv("PATH", saved.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  ASSERT_FALSE(exit.ok());
  EXPECT_NE(exit.error_text().find("xdotool"), std::string::npos) << exit.error_text();
}

TEST(LinuxPermissions, NoSoundServerMeansNoMicrophone) {
  // PulseAudio is reached through its runtime path; point it at nothing.
  const char* runtime = std::getenv("PULSE_RUNTIME_PATH");  // NOLINT(concurrency-mt-unsafe)
  const std::string saved = runtime != nullptr ? runtime : "";
  setenv("PULSE_RUNTIME_PATH", "/nonexistent", 1);        // NOLINT(concurrency-mt-unsafe)
  setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);  // NOLINT(concurrency-mt-unsafe)
  auto platform = make_platform();
  EXPECT_FALSE(platform->permissions().microphone_granted());
  unsetenv("PULSE_SERVER");                        // NOLINT(concurrency-mt-unsafe)
  setenv("PULSE_RUNTIME_PATH", saved.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
}

}  // namespace
