// The built dashboard page in the configured `dashboard` window on WebKitGTK, under a headless X
// server: the embedded page behind its policy, the framework's own launch-at-login service on the
// rig's private home, and a native side that answers the page's commands as the application's
// handlers do. The page is driven through its own controls and photographed by the web engine;
// the pictures stay in dashboard-shots/ for a person to look at.
// Runs under tests/desktop/rig.sh.

#include <cairo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "commands/table.hpp"
#include "config/app_config.hpp"
#include "framework/app.hpp"
#include "framework/platform.hpp"

#include "../support/stand_in_commands.hpp"
#include "support/pump.hpp"
#include "support/test_platform.hpp"
#include "support/view_script.hpp"
#include "support/web_snapshot.hpp"

namespace {

using namespace std::chrono_literals;
using framework::App;
using framework::CommandCall;
using framework::JsonValue;
using wexlor::desktop::pump_for;
using wexlor::desktop::pump_until;
using wexlor::desktop::view_of;

// The build has to supply this directory as a macro. SetUpTestSuite creates it before the first
// picture is saved.
const std::filesystem::path kShots = WEXLOR_DASHBOARD_SHOTS_DIR;
// Names both the test platform and the login item file the launch test looks for, so the two must
// stay the same string.
constexpr const char* kIdentifier = "com.wexlor.desktop-test";

// Runs a script in the page and reads its answer as JSON (the script must answer a JSON text).
JsonValue page_answer(WebKitWebView* view, const std::string& script) {
  // The script becomes the body of an arrow function, so it must use `return`. One that returns
  // nothing makes JSON.stringify give undefined, whose text "undefined" does not parse, and the
  // caller gets null.
  const auto value = wexlor::desktop::evaluate_now(view, "JSON.stringify((() => { " + script + " })())", 20s);
  std::string answer;
  if (value) {
    // JavaScriptCore hands over a newly allocated string, so it is copied into `answer` and then
    // freed with g_free.
    char* text = jsc_value_to_string(value.get());
    answer = text != nullptr ? text : "";
    g_free(text);
  }
  // Parsing runs without exceptions and bad or empty text becomes null, so a polling caller can
  // simply try again.
  auto parsed = JsonValue::parse(answer, nullptr, false);
  return parsed.is_discarded() ? JsonValue(nullptr) : parsed;
}

// Boolean() lets an expression be an element or null, as querySelector gives, and not just true or
// false. A page that gave no usable answer yields null, which compares unequal to true and so
// reads as false.
bool page_says(WebKitWebView* view, const std::string& expression) {
  return page_answer(view, "return Boolean(" + expression + ");") == true;
}

// The JSON dump quotes and escapes the text, which makes it a valid JavaScript string literal.
// innerText follows rendering, so text hidden by styles is not found, and the match is
// case-sensitive.
std::string has_text(const std::string& text) {
  return "document.body.innerText.includes(" + JsonValue(text).dump() + ")";
}

// Clicks the button (or switch, or radio) whose visible text or label is this.
bool click(WebKitWebView* view, const std::string& name) {
  // The whole trimmed text or the aria-label must equal the name, and the first match in document
  // order is clicked. False means no such control. The page's reaction may come later, so callers
  // wait for it with pump_until.
  return page_says(view, "(() => { const n = " + JsonValue(name).dump() +
                             "; const b = [...document.querySelectorAll('button, [role=radio], [role=switch]')]"
                             ".find((e) => e.textContent.trim() === n || e.getAttribute('aria-label') === n);"
                             " if (!b) return false; b.click(); return true; })()");
}

// Texts of elements whose own text is cut off or runs past the window's right edge (truncation
// the page chose, with an ellipsis, does not count).
JsonValue cut_off_texts(WebKitWebView* view) {
  // Only an element's direct text nodes are joined, so a container is not blamed for its
  // children's text. Elements of zero width are skipped. The margins absorb rounding: in a 900
  // pixel window a right edge at 900.4 passes and 901 is reported, and a scrollWidth of 121 in a
  // clientWidth of 120 passes while 122 does not.
  return page_answer(
      view,
      "const found = []; for (const e of document.querySelectorAll('body *')) {"
      " const t = [...e.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent).join('').trim();"
      " if (t === '') continue; const s = getComputedStyle(e); if (s.textOverflow === 'ellipsis') continue;"
      " const r = e.getBoundingClientRect(); if (r.width === 0) continue;"
      " if (e.scrollWidth > e.clientWidth + 1 || r.right > window.innerWidth + 0.5) found.push(t); }"
      " return found;");
}

// The engine's picture of the visible part of the page, saved as <name>.png; its size.
std::pair<int, int> snapshot(WebKitWebView* view, const std::string& name) {
  std::string why;
  const auto surface = wexlor::desktop::snapshot_now(view, WEBKIT_SNAPSHOT_OPTIONS_NONE, 20s, why);
  // A missing picture is recorded as a failure without stopping the test, and the 0 by 0 size then
  // fails any size check made on it.
  if (!surface) {
    ADD_FAILURE() << "no snapshot of " << name;
    return {0, 0};
  }
  wexlor::desktop::save_png(surface.get(), kShots / (name + ".png"));
  return {cairo_image_surface_get_width(surface.get()), cairo_image_surface_get_height(surface.get())};
}

// The native side of the dashboard, as the application's handlers answer: the record in
// memory, the account signed out, two microphones, the grants given.
struct Native {
  std::mutex mutex;
  // Shared by the whole suite and not reset between tests: what one test saves is what
  // get_settings answers from then on.
  JsonValue record = {{"hotkey", "CommandOrControl+Shift+Space"},
                      {"theme", "system"},
                      {"transcription_cleanup_days", nullptr},
                      {"pill_position", nullptr},
                      {"launch_at_startup", false},
                      {"onboarding_completed", true},
                      {"check_updates_automatically", false},
                      {"selected_microphone", nullptr},
                      {"recording_mode", "toggle"},
                      {"use_different_ptt_key", false},
                      {"ptt_hotkey", nullptr},
                      {"language", "en"}};
  std::vector<std::string> calls;
  // The complete record from each save_settings call, in order of arrival, so back() is the
  // latest.
  std::vector<JsonValue> saved;
};

// The tests share one application, window and loaded page, and their effects carry over in
// declaration order. The signed-out test comes first because it needs the banner, which its own
// event then removes for the rest of the suite.
class DashboardPageDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::filesystem::create_directories(kShots);
    platform_ = wexlor::desktop::make_test_platform(kIdentifier, "").release();

    auto context = wexlor::config::build_context(wexlor::commands::table::own_command_names());
    ASSERT_FALSE(context.framework_scripts.empty()) << "the page build is needed for these tests";
    // The configured description is copied out before the list is cleared, so the window under
    // test keeps its real settings. If the configuration has no such window, the label check below
    // stops the suite.
    framework::WindowDescription dashboard;
    for (const auto& window : context.config.windows) {
      if (window.label == "dashboard") dashboard = window;
    }
    ASSERT_EQ(dashboard.label, "dashboard");
    context.config.windows.clear();

    framework::AppBuilder builder(*platform_);
    builder.service({"autostart", nullptr});
    builder.commands(wexlor::testing::stand_in_commands(
        {"get_settings", "save_settings", "get_auth_tokens", "get_audio_devices", "check_microphone_permission",
         "check_accessibility_permission"},
        [](App&, CommandCall& call) {
          std::lock_guard lock(native_.mutex);
          native_.calls.push_back(call.command);
          const auto& c = call.command;
          if (c == "get_settings") {
            call.responder->resolve(native_.record);
          } else if (c == "save_settings") {
            // The page's record replaces the old one outright, with no merging, so a field the
            // page left out is gone. The launch test checks the hotkey for this reason.
            native_.record = call.args.at("settings");
            native_.saved.push_back(native_.record);
            call.responder->resolve(nullptr);
          } else if (c == "get_auth_tokens") {
            // Four nulls are the signed-out answer, which makes the page show its banner.
            call.responder->resolve(JsonValue{{"access_token", nullptr},
                                              {"user_id", nullptr},
                                              {"business_domain", nullptr},
                                              {"business_id", nullptr}});
          } else if (c == "get_audio_devices") {
            call.responder->resolve(JsonValue::array({"Built-in Microphone", "USB Headset"}));
          } else if (c == "check_microphone_permission" || c == "check_accessibility_permission") {
            call.responder->resolve(true);
          } else {
            // Tells the framework the call was not handled. A name added to the list above without
            // a branch of its own would end here.
            return false;
          }
          return true;
        }));
    auto built = builder.build(std::move(context));
    ASSERT_TRUE(built.ok()) << built.error_text();
    app_ = new std::shared_ptr<App>(*built);
    dashboard.visible = true;
    auto window = (*app_)->create_window(dashboard);
    ASSERT_TRUE(window.ok()) << window.error_text();
    view_ = view_of(*window);
    ASSERT_NE(view_, nullptr);
    ASSERT_TRUE(pump_until([] { return page_says(view_, has_text("Reset Options")); }, 30s))
        << "the dashboard never drew its panel";
    pump_for(500ms);
  }

  static std::vector<std::string> calls() {
    std::lock_guard lock(native_.mutex);
    return native_.calls;
  }

  static inline framework::Platform* platform_ = nullptr;
  static inline std::shared_ptr<App>* app_ = nullptr;  // left for the process end, like the platform
  static inline WebKitWebView* view_ = nullptr;
  static inline Native native_;
};

TEST_F(DashboardPageDesktop, SignedOutShowsTheBannerAndEveryCardAtTheWindowSizeWithNothingCutOff) {
  EXPECT_STREQ(webkit_web_view_get_title(view_), "Wexlor");
  EXPECT_TRUE(page_says(view_, has_text("Enable WexlorKuv AI in your Wexlor workspace settings")));
  for (const char* text : {"Recording", "Voice Commands", "Launch at Startup", "About", "Reset Options"}) {
    EXPECT_TRUE(page_says(view_, has_text(text))) << text;
  }
  // The version came from the framework's application information.
  EXPECT_TRUE(pump_until([] { return !page_says(view_, has_text("vLoading...")); }, 20s));
  EXPECT_FALSE(page_says(view_, has_text("vUnknown")));
  // Not macOS: no Permissions group.
  EXPECT_FALSE(page_says(view_, has_text("Refresh permission status")));
  const auto [width, height] = snapshot(view_, "dashboard-signed-out");
  EXPECT_EQ(width, 900);
  EXPECT_EQ(height, 700);
  EXPECT_EQ(cut_off_texts(view_), JsonValue::array());
  // Complements the text check: a box without text that is too wide would show up only as sideways
  // scrolling of the document.
  EXPECT_TRUE(page_says(view_, "document.documentElement.scrollWidth <= window.innerWidth"));

  // get_auth_tokens still answers nulls, so the banner has to go on the strength of this event.
  ASSERT_TRUE((*app_)->emit("mcp-credentials-changed", true).ok());
  ASSERT_TRUE(pump_until([] { return !page_says(view_, has_text("Enable WexlorKuv AI")); }, 20s));
  snapshot(view_, "dashboard-signed-in");
}

TEST_F(DashboardPageDesktop, LaunchAtLoginWritesTheLoginItemBeforeTheSettingIsSaved) {
  // With XDG_CONFIG_HOME at /tmp/h this is /tmp/h/autostart/com.wexlor.desktop-test.desktop. The
  // variable must be set, since a path cannot be built from a null pointer.
  const auto entry =
      std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "autostart" / (std::string(kIdentifier) + ".desktop");
  // An entry left from an earlier run would make the later existence check prove nothing.
  ASSERT_FALSE(std::filesystem::exists(entry));
  EXPECT_TRUE(page_says(view_, "document.querySelector('[role=switch]').getAttribute('aria-checked') === 'false'"));
  // click() returns undefined, so the comma expression supplies the true that page_says needs. The
  // first switch in the document is taken to be the launch switch.
  ASSERT_TRUE(page_says(view_, "(document.querySelector('[role=switch]').click(), true)"));
  // Waiting for any save is enough only while none has been made, so this test must stay ahead of
  // the recording mode one.
  ASSERT_TRUE(pump_until(
      [] {
        std::lock_guard lock(native_.mutex);
        return !native_.saved.empty();
      },
      10s));
  // Checked at once, without pumping, because the order is the point: the file must already exist
  // when the save is seen.
  EXPECT_TRUE(std::filesystem::exists(entry)) << "the login item was not written";
  {
    std::lock_guard lock(native_.mutex);
    EXPECT_EQ(native_.saved.back()["launch_at_startup"], true);
    EXPECT_EQ(native_.saved.back()["hotkey"], "CommandOrControl+Shift+Space") << "the save lost a field";
  }
  // The switch stays disabled until the save has answered; a click before that is not taken.
  ASSERT_TRUE(pump_until(
      [] {
        return page_says(view_,
                         "document.querySelector('[role=switch]').getAttribute('aria-checked') === 'true' && "
                         "!document.querySelector('[role=switch]').disabled");
      },
      20s));

  // And off again: the entry goes.
  ASSERT_TRUE(page_says(view_, "(document.querySelector('[role=switch]').click(), true)"));
  ASSERT_TRUE(pump_until([&] { return !std::filesystem::exists(entry); }, 20s));
  // The save that switched it on is already in the list, so the wait looks at the latest record's
  // value and not at whether there is one.
  ASSERT_TRUE(pump_until(
      [] {
        std::lock_guard lock(native_.mutex);
        return !native_.saved.empty() && native_.saved.back()["launch_at_startup"] == false;
      },
      10s));
}

TEST_F(DashboardPageDesktop, RecordingModeIsSavedAndANativeRefusalBecomesAToast) {
  ASSERT_TRUE(click(view_, "Push to Talk"));
  ASSERT_TRUE(pump_until([] { return page_says(view_, has_text("Push-to-Talk Key")); }, 20s));
  {
    std::lock_guard lock(native_.mutex);
    ASSERT_FALSE(native_.saved.empty());
    EXPECT_EQ(native_.saved.back()["recording_mode"], "push_to_talk");
  }
  // No hotkey is really refused; the event alone must bring up the toast.
  ASSERT_TRUE((*app_)->emit("hotkey-registration-failed", nullptr).ok());
  ASSERT_TRUE(
      pump_until([] { return page_says(view_, has_text("The hotkey is in use by another application")); }, 20s));
  pump_for(500ms);
  snapshot(view_, "dashboard-push-to-talk-with-toast");
}

TEST_F(DashboardPageDesktop, TheMicrophonePickerOpensFiltersAndClosesWithEscape) {
  ASSERT_TRUE(page_says(view_, "(document.querySelector('[role=combobox][aria-label=Microphone]').click(), true)"));
  ASSERT_TRUE(pump_until([] { return page_says(view_, "document.querySelector('[role=listbox]')"); }, 20s));
  pump_for(300ms);
  snapshot(view_, "dashboard-microphone-picker");
  EXPECT_EQ(page_answer(view_, "return [...document.querySelectorAll('[role=option]')].map((o) => o.textContent);"),
            JsonValue::array({"Default", "Built-in Microphone", "USB Headset"}));
  EXPECT_TRUE(
      page_says(view_, "document.querySelector('[role=listbox]').getBoundingClientRect().right <= window.innerWidth"));
  // The key goes to the focused element and bubbles, so a handler on an ancestor sees it too. This
  // relies on opening the picker having moved the focus to where its key handling listens.
  ASSERT_TRUE(page_says(
      view_,
      "(document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})), true)"));
  EXPECT_TRUE(pump_until([] { return !page_says(view_, "document.querySelector('[role=listbox]')"); }, 20s));
}

}  // namespace
