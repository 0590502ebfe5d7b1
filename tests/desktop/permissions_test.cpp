// The linux backend's grants on a real (headless) desktop: the rig's X server offers XTest, its
// PulseAudio (RIG_PULSEAUDIO=1) a default input, and the probe program reaches the X server.
// Without the sound server the microphone is refused, and the probe's verdict follows xdotool.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "child_process.hpp"
#include "framework/permissions.hpp"
#include "framework/platform.hpp"

namespace {

using namespace std::chrono_literals;

std::unique_ptr<framework::Platform> make_platform() {
  auto made = framework::make_linux_platform({"com.wexlor.desktop-permissions-test", "Wexlor permissions test"});
  if (!made) {
    std::fprintf(stderr, "cannot start the linux backend: %s\n", made.error_text().c_str());
    std::exit(2);
  }
  return std::move(made).value();
}

TEST(LinuxPermissions, GrantsFollowWhatTheDesktopOffers) {
  auto platform = make_platform();
  auto& grants = platform->permissions();
  // Xvfb carries XTest; the query opens a connection of its own, so it works off the main thread.
  EXPECT_TRUE(grants.accessibility_trusted());
  EXPECT_TRUE(grants.microphone_granted());
  EXPECT_TRUE(grants.request_microphone().ok());
  auto notifications = grants.request_notifications();
  ASSERT_TRUE(notifications.ok());
  EXPECT_TRUE(*notifications);
  // The rig's session bus has no notification daemon until one is started.
  EXPECT_FALSE(grants.notifications_granted());
  wexlor::desktop::ChildProcess daemon({WEXLOR_FAKE_NOTIFICATIONS});
  ASSERT_TRUE(daemon.wait_line([](const std::string& l) { return l == "ready"; }, 10s));
  EXPECT_TRUE(grants.notifications_granted());
}

TEST(LinuxPermissions, ProbeReportsTheFocusedWindowAndTypesNothing) {
  auto platform = make_platform();
  auto exit = platform->permissions().probe_automation();
  ASSERT_TRUE(exit.ok()) << exit.error_text();
  EXPECT_EQ(exit->exit_status, 0) << exit->stderr_text;
  // The window id of the focus, in decimal.
  EXPECT_FALSE(exit->stdout_text.empty());
  EXPECT_EQ(exit->stdout_text.find_first_not_of("0123456789\n"), std::string::npos) << exit->stdout_text;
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
