// Commands of the whole application on the linux backend: the application as it starts in
// production, its dashboard page calling the commands through the page interface. Text insertion
// ends in a text entry of another X client (x_client entry) that has the keyboard focus, the
// clipboard is read back by a third client; the recording shortcut meets a grab another client
// holds (x_client grab) and presses through XTest. Runs under tests/desktop/rig.sh.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "child_process.hpp"
#include "commands/audio.hpp"
#include "commands/delivery.hpp"
#include "config/app_config.hpp"
#include "framework/app.hpp"
#include "framework/paths.hpp"
#include "framework/platform.hpp"
#include "services/wake_word.hpp"
#include "support/app_driver.hpp"
#include "support/app_tests.hpp"
#include "support/page_script.hpp"
#include "web_window.hpp"

// Last: Xlib's macros (None among them) would break the application's own names above.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace {

using namespace std::chrono_literals;
using framework::JsonValue;
using ::testing::HasSubstr;
using ::testing::Not;
using wexlor::desktop::ChildProcess;
using wexlor::desktop::g_app;
using wexlor::desktop::on_main;

std::string run_in_page(const std::string& label, const std::string& body, std::chrono::seconds timeout = 20s) {
  return wexlor::desktop::run_in_page(*g_app, label, body, timeout);
}

// Each call's outcome as the page sees it: {"ok": value} or {"err": text}.
JsonValue invoke_all(const JsonValue& calls) {
  const std::string body = "const calls = " + calls.dump() + R"JS(;
return JSON.stringify(await Promise.all(calls.map(([cmd, args]) => window.__WEXLOR__.invoke(cmd, args).then(
    (v) => ({ ok: v === undefined ? null : v }), (e) => ({ err: String(e) })))));)JS";
  const std::string answer = run_in_page("dashboard", body);
  auto text = JsonValue::parse(answer, nullptr, false);
  if (!text.is_string()) return JsonValue{{"script", answer}};
  return JsonValue::parse(text.get<std::string>(), nullptr, false);
}

JsonValue invoke(const std::string& command, const JsonValue& args) {
  const JsonValue outcomes = invoke_all(JsonValue::array({JsonValue::array({command, args})}));
  return outcomes.is_array() && outcomes.size() == 1 ? outcomes[0] : outcomes;
}

const JsonValue kDone = JsonValue{{"ok", nullptr}};

std::string app_log() {
  auto folder = g_app->platform().paths().app_log_dir();
  if (!folder) return {};
  std::string text;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(*folder, ec)) {
    std::ifstream in(entry.path());
    std::stringstream content;
    content << in.rdbuf();
    text += content.str();
  }
  return text;
}

// What another X client gets when it asks for the CLIPBOARD selection.
std::string clipboard_seen_elsewhere() {
  ChildProcess reader({WEXLOR_X_CLIENT, "clipboard"});
  auto line = reader.wait_line([](const std::string& l) { return l == "none" || l.starts_with("clipboard:"); }, 10s);
  if (!line) return "(no answer)";
  return *line == "none" ? "(none)" : line->substr(10);
}

class AppTextInsertion : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The dashboard's page is loaded once its page interface answers.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (run_in_page("dashboard", "return typeof window.__WEXLOR__;", 5s) != "\"object\"" &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
    }
    // The first start shows the setup window, which takes the focus; the entry takes it after.
    std::this_thread::sleep_for(1s);
    entry_ = new ChildProcess({WEXLOR_X_CLIENT, "entry"});
    ready_ = entry_->wait_line([](const std::string& l) { return l == "ready"; }, 15s).has_value();
    if (auto window = entry_->wait_line([](const std::string& l) { return l.starts_with("window:"); }, 0s)) {
      entry_window_ = std::stoul(window->substr(7));
    }
  }
  static void TearDownTestSuite() {
    delete entry_;
    entry_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(ready_) << "the text entry did not get the focus";
    ASSERT_EQ(run_in_page("dashboard", "return typeof window.__WEXLOR__;"), "\"object\"");
  }

  // The entry's content once it holds `expected`, else its last content.
  static std::string entry_text_once(const std::string& expected, std::chrono::milliseconds timeout = 10s) {
    std::string last;
    auto line = entry_->wait_line(
        [&](const std::string& l) {
          if (!l.starts_with("text:")) return false;
          last = l.substr(5);
          return last == expected;
        },
        timeout);
    return line ? expected : last;
  }
  static std::string entry_text() { return entry_text_once("\x01 never typed", 0ms); }

  static inline ChildProcess* entry_ = nullptr;
  static inline bool ready_ = false;
  static inline unsigned long entry_window_ = 0;
};

// Moves the X keyboard focus as a window manager would: to `window`, or to no window at all for 0.
// When the focused window goes away the focus falls back to the root, where the shortcut grabs are.
bool focus_x_window(unsigned long window) {
  return on_main(*g_app, [window] {
    GdkDisplay* display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(display);
    XSetInputFocus(GDK_DISPLAY_XDISPLAY(display), window == 0 ? None : window, RevertToParent, CurrentTime);
    return gdk_x11_display_error_trap_pop(display) == 0;  // syncs with the server
  });
}

// The X window of a window of the application that is on screen (0 when none is).
unsigned long own_window_on_screen() {
  return on_main(*g_app, []() -> unsigned long {
    for (const auto& window : g_app->platform().windows().all()) {
      auto* web = dynamic_cast<framework::linux_backend::GtkWebWindow*>(window.get());
      if (web == nullptr || web->label() == "pill" || web->label() == "toast") continue;
      GtkWidget* widget = GTK_WIDGET(web->gtk_window());
      if (gtk_widget_get_mapped(widget)) return GDK_WINDOW_XID(gtk_widget_get_window(widget));
    }
    return 0;
  });
}

// A dictation's transcript delivered the way a finished transcription delivers it.
void deliver_dictation(const std::string& transcript) {
  auto task = wexlor::commands::delivery::deliver_transcript(g_app, transcript,
                                                             wexlor::services::wake_word::detect_hey_kuv(transcript),
                                                             wexlor::commands::audio::delivery_options());
  (void)g_app->runtime().spawn(std::move(task)).wait();
}

bool toast_on_screen() {
  return on_main(*g_app, [] {
    auto toast = g_app->platform().windows().find("toast");
    auto visible = toast ? toast->is_visible() : framework::Result<bool>(false);
    return visible && *visible;
  });
}

TEST_F(AppTextInsertion, TheEntryOfAnotherApplicationGetsTheTextExactly) {
  EXPECT_EQ(invoke("check_accessibility_permission", JsonValue::object()), (JsonValue{{"ok", true}}))
      << "XTest is on the display";
  const std::string texts[] = {
      "Hello from Wexlor",
      " Grüße — 日本語 ✓",
      " 100% \"quoted\" & <tagged> $HOME `ticks` \\ back",
  };
  std::string typed = entry_text();
  for (const auto& text : texts) {
    EXPECT_EQ(invoke("insert_text", {{"text", text}}), kDone) << text;
    typed += text;
    EXPECT_EQ(entry_text_once(typed), typed);
    EXPECT_EQ(clipboard_seen_elsewhere(), text) << "the clipboard keeps the inserted text";
  }
  const std::string log = app_log();
  EXPECT_THAT(log, HasSubstr("=== PASTE SUCCESS in "));
  EXPECT_THAT(log, Not(HasSubstr("Simulated keystroke failed"))) << "the synthesised chord pasted, not the fallback";
}

TEST_F(AppTextInsertion, TheChordWaitsForAShiftTheUserReleasesAndFailsWhileItStaysHeld) {
  const std::string before = entry_text();
  // Released within the wait: the paste arrives once the key is up, unshifted.
  ASSERT_EQ(std::system("xdotool keydown shift"), 0);
  std::thread release([] {
    std::this_thread::sleep_for(1s);
    (void)std::system("xdotool keyup shift");
  });
  const JsonValue outcome = invoke("insert_text", {{"text", " plain text"}});
  release.join();
  EXPECT_EQ(outcome, kDone);
  EXPECT_EQ(entry_text_once(before + " plain text"), before + " plain text");

  // Held past the wait: no chord is pressed, the paste fails and says the text is on the clipboard.
  ASSERT_EQ(std::system("xdotool keydown shift"), 0);
  const JsonValue held = invoke("insert_text", {{"text", " held"}});
  ASSERT_EQ(std::system("xdotool keyup shift"), 0);
  EXPECT_EQ(held, (JsonValue{{"err", "Paste failed - text remains in clipboard"}}));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(entry_text(), before + " plain text") << "a chord was pressed while Shift was held";
}

TEST_F(AppTextInsertion, OfTwoInsertionsStartedTogetherOneArrivesAndTheOtherIsRefused) {
  const std::string before = entry_text();
  const JsonValue outcomes = invoke_all(JsonValue::array({JsonValue::array({"insert_text", {{"text", " first"}}}),
                                                          JsonValue::array({"insert_text", {{"text", " second"}}})}));
  ASSERT_TRUE(outcomes.is_array() && outcomes.size() == 2) << outcomes.dump();
  const JsonValue refused = JsonValue{{"err", "Text insertion already in progress"}};
  const bool first_won = outcomes[0] == kDone;
  EXPECT_EQ(outcomes[first_won ? 0 : 1], kDone) << outcomes.dump();
  EXPECT_EQ(outcomes[first_won ? 1 : 0], refused) << outcomes.dump();
  const std::string expected = before + (first_won ? " first" : " second");
  EXPECT_EQ(entry_text_once(expected), expected);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(entry_text(), expected) << "the refused text arrived too";

  // The flag is free again once the first has ended.
  EXPECT_EQ(invoke("insert_text", {{"text", " third"}}), kDone);
  EXPECT_EQ(entry_text_once(expected + " third"), expected + " third");
}

TEST_F(AppTextInsertion, CopyingToTheClipboardTypesNothing) {
  const std::string before = entry_text();
  const std::size_t lines = entry_->line_count();
  EXPECT_EQ(invoke("copy_text_to_clipboard", {{"text", "only copied ✓"}}), kDone);
  EXPECT_EQ(clipboard_seen_elsewhere(), "only copied ✓");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(entry_->line_count(), lines) << "the entry changed to \"" << entry_text() << "\" from \"" << before << "\"";
}

// The focus went to no window, or to one of this application's own, while the words were
// transcribed: no key is sent, the text waits on the clipboard and the paste-failed toast says so.
// With the focus back in the other client's entry the paste arrives as before.
TEST_F(AppTextInsertion, APasteThatCanReachNoOtherApplicationLeavesTheTextOnTheClipboardWithItsToast) {
  ASSERT_NE(entry_window_, 0U) << "the entry did not name its window";
  const unsigned long own = own_window_on_screen();
  ASSERT_NE(own, 0U) << "no window of the application is on screen";
  const std::string before = entry_text();
  struct Case {
    const char* name;
    unsigned long focus;
  };
  for (const Case& c : {Case{"no window", 0}, Case{"own window", own}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(focus_x_window(c.focus));
    const std::string typed = std::string(" for ") + c.name;
    EXPECT_EQ(invoke("insert_text", {{"text", typed}}),
              (JsonValue{{"err", "Paste failed - text remains in clipboard"}}));
    EXPECT_EQ(clipboard_seen_elsewhere(), typed);

    const std::string dictated = std::string("dictated for ") + c.name;
    deliver_dictation(dictated);
    EXPECT_EQ(clipboard_seen_elsewhere(), dictated);
    EXPECT_TRUE(wexlor::desktop::eventually(toast_on_screen, 5s)) << "no toast";
    std::string shown;
    EXPECT_TRUE(wexlor::desktop::eventually(
        [&] {
          shown = run_in_page("toast", "return document.body.innerText;", 5s);
          return shown.find("Paste failed - text in clipboard") != std::string::npos;
        },
        5s))
        << "the toast shows " << shown;
  }
  ASSERT_TRUE(focus_x_window(entry_window_));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(entry_text(), before) << "a paste reached the entry while it had no focus";
  EXPECT_EQ(invoke("insert_text", {{"text", " back in the entry"}}), kDone);
  EXPECT_EQ(entry_text_once(before + " back in the entry"), before + " back in the entry");
}

// How often the shortcut handler has taken a press of the recording shortcut so far.
std::size_t handled_presses() {
  const std::string log = app_log();
  std::size_t count = 0;
  for (std::size_t at = log.find("via hotkey"); at != std::string::npos; at = log.find("via hotkey", at + 1)) ++count;
  return count;
}

bool press_reaches_handler(const std::string& keys) {
  const std::size_t before = handled_presses();
  if (std::system(("xdotool key --delay 50 " + keys).c_str()) != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (handled_presses() > before) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// After the text tests: a press that starts a recording without a signed-in user brings the
// dashboard forward, which takes the focus from the entry.
TEST(AppShortcutSetting, AShortcutAnotherClientHoldsIsRefusedAndTheHeldOneKeepsWorking) {
  ASSERT_EQ(run_in_page("dashboard", "return typeof window.__WEXLOR__;"), "\"object\"");
  ASSERT_TRUE(press_reaches_handler("ctrl+shift+space")) << "the default shortcut is not registered";

  ChildProcess holder({WEXLOR_X_CLIENT, "grab", "k"});
  ASSERT_TRUE(holder.wait_line([](const std::string& l) { return l == "ready"; }, 10s));
  EXPECT_EQ(
      invoke("set_global_shortcut", {{"shortcut", "CommandOrControl+Shift+K"}}),
      (JsonValue{{"err", "Hotkey is already in use by another application. Please choose a different combination."}}));
  EXPECT_EQ(invoke("get_settings", JsonValue::object())["ok"]["hotkey"], "CommandOrControl+Shift+Space");
  EXPECT_TRUE(press_reaches_handler("ctrl+shift+space")) << "the refusal left the user without a shortcut";
}

TEST(AppShortcutSetting, AFreeShortcutReplacesTheHeldOneForReal) {
  EXPECT_EQ(invoke("set_global_shortcut", {{"shortcut", "Alt+Shift+J"}}), kDone);
  EXPECT_EQ(invoke("get_settings", JsonValue::object())["ok"]["hotkey"], "Alt+Shift+J");
  EXPECT_TRUE(press_reaches_handler("alt+shift+j"));
  EXPECT_FALSE(press_reaches_handler("ctrl+shift+space")) << "the old shortcut is still grabbed";
}

}  // namespace
