// The dashboard page in the whole application on the linux backend: the application as it
// starts in production (its page loaded in the hidden `dashboard` window at start-up), driven
// through the page's own controls, with what they change read back from the native side: the
// stored settings, the login item on disk, the microphone chosen from the system's list (a
// private sound server). The window is shown and photographed at the end; the picture stays in
// dashboard-shots/. Runs under tests/desktop/rig.sh.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "config/app_config.hpp"
#include "framework/app.hpp"
#include "framework/platform.hpp"
#include "support/app_driver.hpp"
#include "support/app_tests.hpp"
#include "support/page_photo.hpp"
#include "support/page_script.hpp"

namespace {

using namespace std::chrono_literals;
using framework::JsonValue;
using wexlor::desktop::g_app;
using wexlor::desktop::on_main;

using wexlor::desktop::eventually;

JsonValue page_value(const std::string& body) { return wexlor::desktop::page_value(*g_app, "dashboard", body); }

// The stored settings record as the native side answers it.
JsonValue stored_settings() { return page_value("return await window.__WEXLOR__.invoke('get_settings', {});"); }

bool page_shows(const std::string& text) { return wexlor::desktop::page_shows(*g_app, "dashboard", text); }

class AppDashboard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ready_ = eventually([] { return page_shows("Reset Options"); }, 30s);
  }
  void SetUp() override { ASSERT_TRUE(ready_) << "the dashboard page never drew its panel"; }
  static inline bool ready_ = false;
};

TEST_F(AppDashboard, ChoosingPushToTalkIsStoredByTheNativeSide) {
  ASSERT_EQ(stored_settings()["recording_mode"], "toggle");
  ASSERT_EQ(page_value("const b = [...document.querySelectorAll('[role=radio]')].find((e) => e.textContent === 'Push "
                       "to Talk'); if (!b) return false; b.click(); return true;"),
            true);
  EXPECT_TRUE(eventually([] { return stored_settings()["recording_mode"] == "push_to_talk"; }));
  EXPECT_TRUE(eventually([] { return page_shows("Push-to-Talk Key"); }));
  // And back, so the stored record is as the next tests expect it.
  page_value(
      "[...document.querySelectorAll('[role=radio]')].find((e) => e.textContent === 'Toggle').click(); return true;");
  EXPECT_TRUE(eventually([] { return stored_settings()["recording_mode"] == "toggle"; }));
}

TEST_F(AppDashboard, TheLaunchAtStartupSwitchWritesTheLoginItemAndTheSetting) {
  const auto entry = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "autostart" /
                     (std::string(wexlor::config::kIdentifier) + ".desktop");
  ASSERT_FALSE(std::filesystem::exists(entry));
  ASSERT_EQ(page_value("document.querySelector('[role=switch]').click(); return true;"), true);
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(entry); })) << "no login item at " << entry;
  EXPECT_TRUE(eventually([] { return stored_settings()["launch_at_startup"] == true; }));
  // The setting reaches the disk before the page hears back; until then the switch is disabled
  // and takes no click.
  EXPECT_TRUE(eventually([] {
    return page_value(
               "const s = document.querySelector('[role=switch]'); return !s.disabled && "
               "s.getAttribute('aria-checked') === 'true';") == true;
  }));
  ASSERT_EQ(page_value("document.querySelector('[role=switch]').click(); return true;"), true);
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(entry); }));
  EXPECT_TRUE(eventually([] { return stored_settings()["launch_at_startup"] == false; }));
}

TEST_F(AppDashboard, AMicrophoneChosenFromThePickerIsStoredAndShown) {
  const JsonValue devices = page_value("return await window.__WEXLOR__.invoke('get_audio_devices', {});");
  ASSERT_TRUE(devices.is_array() && !devices.empty()) << "the sound server offers no input: " << devices.dump();
  const std::string name = devices[0].get<std::string>();
  ASSERT_EQ(page_value("document.querySelector('[role=combobox][aria-label=Microphone]').click(); return true;"), true);
  ASSERT_TRUE(eventually([] { return page_value("return document.querySelectorAll('[role=option]').length;") != 0; }));
  ASSERT_EQ(page_value("const o = [...document.querySelectorAll('[role=option]')].find((e) => e.textContent === " +
                       JsonValue(name).dump() + "); if (!o) return false; o.click(); return true;"),
            true);
  EXPECT_TRUE(eventually([&] { return stored_settings()["selected_microphone"] == name; }));
  EXPECT_TRUE(eventually([&] {
    return page_value("return document.querySelector('[role=combobox][aria-label=Microphone]').textContent;") == name;
  })) << "the picker does not show the stored device";
  EXPECT_TRUE(eventually([] { return page_shows("Microphone changed to: "); }));
}

// The dashboard is loaded hidden at start; the wizard's shortcut step stores a new shortcut with
// no event for the other pages. Shown afterwards, the dashboard shows the one now registered.
TEST_F(AppDashboard, TheShownDashboardShowsTheShortcutTheWizardSet) {
  const auto wizard = [](const std::string& body) { return wexlor::desktop::page_value(*g_app, "onboarding", body); };
  const std::string caps =
      "return [...document.querySelectorAll('[data-testid=key-caps] kbd')]"
      ".map((k) => k.textContent).join('+');";
  const auto click = [&](const std::string& which) {
    return wizard("const b = " + which + "; if (!b || b.disabled) return false; b.click(); return true;") == true;
  };
  ASSERT_EQ(stored_settings()["hotkey"], "CommandOrControl+Shift+Space");
  const JsonValue before = page_value(caps);
  ASSERT_TRUE(before.is_string() && !before.get<std::string>().empty()) << before.dump();

  ASSERT_TRUE(eventually([&] {
    return click("[...document.querySelectorAll('button')].find((e) => e.textContent.includes('Get Started'))");
  }));
  ASSERT_TRUE(eventually([&] { return click("document.querySelector('[aria-label=\"Change hotkey\"]')"); }));
  ASSERT_TRUE(
      eventually([&] { return wizard("return !!document.querySelector('[aria-label=\"Save hotkey\"]');") == true; }));
  ASSERT_EQ(wizard("const at = {key: 'k', code: 'KeyK', ctrlKey: true, altKey: true, bubbles: true};"
                   "window.dispatchEvent(new KeyboardEvent('keydown', at));"
                   "window.dispatchEvent(new KeyboardEvent('keyup', at)); return true;"),
            true);
  ASSERT_TRUE(eventually([&] { return click("document.querySelector('[aria-label=\"Save hotkey\"]')"); }));
  const JsonValue chosen = wizard(caps);
  ASSERT_TRUE(chosen.is_string() && chosen != before) << chosen.dump();
  ASSERT_TRUE(eventually([&] {
    return click("[...document.querySelectorAll('button')].find((e) => e.textContent.includes('Continue'))");
  }));
  ASSERT_TRUE(eventually([] { return stored_settings()["hotkey"] == "CommandOrControl+Alt+K"; }))
      << stored_settings().dump();

  ASSERT_TRUE(on_main(*g_app, [] { return g_app->get_window("dashboard")->show().ok(); }));
  EXPECT_TRUE(eventually([&] { return page_value(caps) == chosen; }))
      << "the dashboard shows " << page_value(caps).dump() << ", the wizard set " << chosen.dump();
  ASSERT_TRUE(on_main(*g_app, [] { return g_app->get_window("dashboard")->hide().ok(); }));
}

TEST_F(AppDashboard, TheShownWindowIsPhotographed) {
  ASSERT_TRUE(on_main(*g_app, [] { return g_app->get_window("dashboard")->show().ok(); }));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(wexlor::desktop::photograph_page(*g_app, "dashboard",
                                             std::filesystem::path(WEXLOR_DASHBOARD_SHOTS_DIR) / "app-dashboard.png"),
            (std::pair<int, int>{900, 700}));
}

}  // namespace
