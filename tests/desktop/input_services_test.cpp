// The linux backend's global shortcuts, clipboard, key synthesis and notifications on a real
// (headless) X server and session bus, against other X clients. Runs under tests/desktop/rig.sh.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "framework/platform.hpp"

#include "framework/clipboard.hpp"
#include "framework/global_shortcut.hpp"
#include "framework/keyboard.hpp"
#include "framework/notifications.hpp"
#include "support/pump.hpp"
#include "support/test_platform.hpp"

// Last: Xlib's macros (None among them) would break names above.
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace {

using wexlor::desktop::pump_for;
using wexlor::desktop::pump_once;
using wexlor::desktop::pump_until;

using namespace std::chrono_literals;
using framework::KeyAction;
using framework::KeyEvent;
using framework::Platform;
using framework::ShortcutEvent;
using framework::ShortcutState;
using wexlor::desktop::ChildProcess;

std::unique_ptr<Platform> make_platform() {
  return wexlor::desktop::make_test_platform("com.wexlor.desktop-input-test", "Wexlor input test");
}

// xdotool talks to the X server directly; our loop is turned afterwards to receive the events.
void xdotool(const std::string& args) { ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0) << args; }

class DesktopInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { platform_ = make_platform().release(); }
  static Platform& platform() { return *platform_; }
  static Platform* platform_;

  // Starts a text entry in another process and waits until it has the keyboard.
  static std::unique_ptr<ChildProcess> start_entry() {
    auto child = std::make_unique<ChildProcess>(std::vector<std::string>{WEXLOR_X_CLIENT, "entry"});
    EXPECT_TRUE(child->wait_line([](const std::string& l) { return l == "ready"; }, 15s, pump_once))
        << "the entry never got the focus";
    return child;
  }

  static bool paste_chord() {
    const auto chord = platform().keyboard().paste_chord();
    for (const KeyEvent& event :
         {KeyEvent{chord.modifier, KeyAction::Press}, KeyEvent{chord.key, KeyAction::Press},
          KeyEvent{chord.key, KeyAction::Release}, KeyEvent{chord.modifier, KeyAction::Release}}) {
      auto sent = platform().keyboard().send(event);
      EXPECT_TRUE(sent) << sent.error_text();
      if (!sent) return false;
    }
    return true;
  }
};

Platform* DesktopInput::platform_ = nullptr;

TEST_F(DesktopInput, AGlobalShortcutDeliversOnePressAndOneReleaseWhateverTheLocks) {
  auto& shortcuts = platform().global_shortcuts();
  std::vector<ShortcutEvent> events;
  shortcuts.set_handler([&](const ShortcutEvent& e) { events.push_back(e); });
  auto shortcut = shortcuts.parse("CommandOrControl+Shift+K");
  ASSERT_TRUE(shortcut);
  ASSERT_TRUE(shortcuts.register_shortcut(*shortcut));
  EXPECT_TRUE(shortcuts.is_registered(*shortcut));

  const auto expect_press_and_release = [&](const std::string& how) {
    ASSERT_TRUE(pump_until([&] { return events.size() >= 2; }, 5s)) << how << ": " << events.size() << " events";
    pump_for(200ms);
    ASSERT_EQ(events.size(), 2U) << how;
    EXPECT_EQ(events[0].state, ShortcutState::Pressed) << how;
    EXPECT_EQ(events[1].state, ShortcutState::Released) << how;
    EXPECT_EQ(events[0].shortcut, *shortcut) << how;
    events.clear();
  };

  xdotool("key ctrl+shift+k");
  expect_press_and_release("a plain stroke");

  // A key held down repeats its press; the handler still hears one press. The modifiers are let
  // go first, and the release still arrives.
  xdotool("keydown ctrl+shift+k");
  xdotool("keydown k");
  xdotool("keydown k");
  xdotool("keyup ctrl+shift");
  xdotool("keyup k");
  expect_press_and_release("a held key");

  xdotool("key Caps_Lock");
  xdotool("key ctrl+shift+k");
  xdotool("key Caps_Lock");
  expect_press_and_release("with Caps Lock on");

  xdotool("key Num_Lock");
  xdotool("key ctrl+shift+k");
  xdotool("key Num_Lock");
  expect_press_and_release("with Num Lock on");

  // Another chord on the same key is not this shortcut.
  xdotool("key ctrl+k");
  pump_for(300ms);
  EXPECT_TRUE(events.empty());

  EXPECT_FALSE(shortcuts.register_shortcut(*shortcut)) << "registered twice";
  ASSERT_TRUE(shortcuts.unregister_shortcut(*shortcut));
  EXPECT_FALSE(shortcuts.unregister_shortcut(*shortcut));
  xdotool("key ctrl+shift+k");
  pump_for(300ms);
  EXPECT_TRUE(events.empty()) << "a released shortcut still delivered";
  shortcuts.set_handler(nullptr);
}

TEST_F(DesktopInput, AGrabHeldByAnotherClientIsReportedAsAlreadyRegistered) {
  ChildProcess holder({WEXLOR_X_CLIENT, "grab", "j"});
  ASSERT_TRUE(holder.wait_line([](const std::string& l) { return l == "ready"; }, 10s));
  auto& shortcuts = platform().global_shortcuts();
  auto taken = shortcuts.parse("Control+Shift+J");
  ASSERT_TRUE(taken);
  auto refused = shortcuts.register_shortcut(*taken);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error_text().find("already registered"), std::string::npos) << refused.error_text();
  EXPECT_FALSE(shortcuts.is_registered(*taken));

  // The refusal left the process and its other grabs working.
  auto free_one = shortcuts.parse("Control+Shift+L");
  ASSERT_TRUE(shortcuts.register_shortcut(*free_one));
  ASSERT_TRUE(shortcuts.unregister_shortcut(*free_one));

  holder.stop();
  auto now_free = shortcuts.register_shortcut(*taken);
  EXPECT_TRUE(now_free) << now_free.error_text();
  if (now_free) {
    EXPECT_TRUE(shortcuts.unregister_shortcut(*taken));
  }
}

TEST_F(DesktopInput, ClipboardTextPastesIntoAnotherClientsEntry) {
  auto entry = start_entry();
  std::string expected;
  for (const std::string text : {"plain words", " Grüße — 日本語 ✓"}) {
    ASSERT_TRUE(platform().clipboard().set_text(text));
    auto read = platform().clipboard().text();
    ASSERT_TRUE(read) << read.error_text();
    EXPECT_EQ(*read, text);
    const std::size_t before = entry->line_count();
    expected += text;
    ASSERT_TRUE(paste_chord());
    EXPECT_TRUE(entry->wait_line([&](const std::string& l) { return l == "text:" + expected; }, 10s, pump_once, before))
        << "the entry never held: " << expected;
  }
}

// The process can be held up between the chord's press and release (a loaded machine): the X
// server must not repeat the held Insert, which would paste the text again and again.
TEST_F(DesktopInput, AChordKeyHeldPastTheRepeatDelayPastesOnce) {
  auto entry = start_entry();
  auto set = std::async(std::launch::async, [] { return platform().clipboard().set_text("once"); });
  ASSERT_TRUE(pump_until([&] { return set.wait_for(0s) == std::future_status::ready; }));
  ASSERT_TRUE(set.get());
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const KeyCode insert = XKeysymToKeycode(xdisplay, XK_Insert);
  const auto repeats = [&] {
    XKeyboardState state{};
    XGetKeyboardControl(xdisplay, &state);
    return state.global_auto_repeat == AutoRepeatModeOn &&
           (static_cast<unsigned char>(state.auto_repeats[insert / 8]) & (1U << (insert % 8))) != 0;
  };
  ASSERT_TRUE(repeats()) << "the server does not repeat Insert: nothing to show";

  auto& keyboard = platform().keyboard();
  const auto chord = keyboard.paste_chord();
  ASSERT_TRUE(keyboard.send({chord.modifier, KeyAction::Press}));
  ASSERT_TRUE(keyboard.send({chord.key, KeyAction::Press}));
  pump_for(1500ms);  // well past the server's repeat delay, while the entry keeps reading
  ASSERT_TRUE(keyboard.send({chord.key, KeyAction::Release}));
  ASSERT_TRUE(keyboard.send({chord.modifier, KeyAction::Release}));
  EXPECT_TRUE(entry->wait_line([](const std::string& l) { return l == "text:once"; }, 10s, pump_once));
  pump_for(500ms);
  std::string last;
  (void)entry->wait_line(
      [&](const std::string& l) {
        if (l.starts_with("text:")) last = l.substr(5);
        return false;
      },
      0ms);
  EXPECT_EQ(last, "once") << "the held key repeated";
  EXPECT_TRUE(repeats()) << "the user's Insert no longer repeats";
}

TEST_F(DesktopInput, APasteWithShiftHeldStillArrivesAsThePlainText) {
  auto entry = start_entry();
  // Set from the blocking pool's side: the work hops to this (main) thread, which keeps turning.
  auto set = std::async(std::launch::async, [] { return platform().clipboard().set_text("shifted? no"); });
  ASSERT_TRUE(pump_until([&] { return set.wait_for(0s) == std::future_status::ready; }));
  ASSERT_TRUE(set.get());
  xdotool("keydown shift");
  ASSERT_TRUE(paste_chord());
  EXPECT_TRUE(entry->wait_line([](const std::string& l) { return l == "text:shifted? no"; }, 10s, pump_once));
  xdotool("keyup shift");
}

// The paste waits on this before its chord: the X server's key map, not an event stream of ours.
TEST_F(DesktopInput, TheKeyMapTellsWhetherTheUserHoldsAKey) {
  auto& keyboard = platform().keyboard();
  auto idle = keyboard.any_key_held({});
  ASSERT_TRUE(idle) << idle.error_text();
  EXPECT_FALSE(*idle);
  xdotool("keydown ctrl+shift+space");
  EXPECT_TRUE(keyboard.any_key_held({}).value_or(false)) << "the held shortcut is not seen";
  xdotool("keyup space");
  EXPECT_TRUE(keyboard.any_key_held({}).value_or(false)) << "the held modifiers are not seen";
  xdotool("keyup ctrl");
  EXPECT_FALSE(keyboard.any_key_held({"ShiftLeft"}).value_or(true)) << "a key named as the chord's own counted";
  xdotool("keyup ctrl+shift");
  EXPECT_FALSE(keyboard.any_key_held({}).value_or(true));
}

// Where a paste would go is the window with the X keyboard focus: another client's window, or a
// window of this process, also one inside it that the toolkit does not know; no focus, a focus
// that follows the pointer and the root window name no window.
TEST_F(DesktopInput, ThePasteTargetIsTheWindowWithTheKeyboardFocus) {
  using framework::PasteTarget;
  auto entry = start_entry();
  auto named = entry->wait_line([](const std::string& l) { return l.starts_with("window:"); }, 0s);
  ASSERT_TRUE(named) << "the entry did not name its window";
  const unsigned long other = std::stoul(named->substr(7));

  GtkWidget* own = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show_all(own);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(own); }, 5s));
  GdkDisplay* display = gdk_display_get_default();
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  const ::Window own_window = GDK_WINDOW_XID(gtk_widget_get_window(own));
  XSetWindowAttributes attributes{};
  const ::Window inner =
      XCreateWindow(xdisplay, own_window, 0, 0, 10, 10, 0, CopyFromParent, InputOutput, CopyFromParent, 0, &attributes);
  XMapWindow(xdisplay, inner);
  XSync(xdisplay, False);

  // From the blocking pool's side, as the paste asks: this (main) thread answers.
  const auto target_with_focus_on = [&](unsigned long focus) -> framework::Result<PasteTarget> {
    gdk_x11_display_error_trap_push(display);
    XSetInputFocus(xdisplay, focus, RevertToParent, CurrentTime);
    if (gdk_x11_display_error_trap_pop(display) != 0) return framework::err("the focus could not be set");
    auto asked = std::async(std::launch::async, [] { return platform().keyboard().paste_target(); });
    EXPECT_TRUE(pump_until([&] { return asked.wait_for(0s) == std::future_status::ready; }, 5s));
    return asked.get();
  };
  struct Case {
    const char* name;
    unsigned long focus;
    PasteTarget expected;
  };
  const Case cases[] = {
      {"another client's window", other, PasteTarget::OtherApplication},
      {"no window", None, PasteTarget::NoWindow},
      {"following the pointer", PointerRoot, PasteTarget::NoWindow},
      {"the root window", DefaultRootWindow(xdisplay), PasteTarget::NoWindow},
      {"an own window", own_window, PasteTarget::OwnWindow},
      {"a window inside an own one", inner, PasteTarget::OwnWindow},
  };
  for (const Case& c : cases) {
    auto target = target_with_focus_on(c.focus);
    ASSERT_TRUE(target) << c.name << ": " << target.error_text();
    EXPECT_EQ(*target, c.expected) << c.name;
  }
  XDestroyWindow(xdisplay, inner);
  gtk_widget_destroy(own);
  (void)target_with_focus_on(other);
}

// While the user holds a shortcut of this application its grab takes every key, the synthesised
// chord too: the paste must learn that its keys never reached the focused window, and that they
// did once the shortcut is let go.
TEST_F(DesktopInput, TheGrabWatchTellsWhichSynthesisedPressesTheShortcutsGrabTook) {
  auto entry = start_entry();
  auto& shortcuts = platform().global_shortcuts();
  std::vector<ShortcutEvent> events;
  shortcuts.set_handler([&](const ShortcutEvent& e) { events.push_back(e); });
  auto shortcut = shortcuts.parse("CommandOrControl+Shift+L");
  ASSERT_TRUE(shortcut);
  ASSERT_TRUE(shortcuts.register_shortcut(*shortcut));
  auto set = std::async(std::launch::async, [] { return platform().clipboard().set_text("under the grab"); });
  ASSERT_TRUE(pump_until([&] { return set.wait_for(0s) == std::future_status::ready; }));
  ASSERT_TRUE(set.get());

  // The chord from a thread of its own, as the paste sends it; this (main) thread answers the watch.
  const auto watched_chord = [] {
    auto chord = std::async(std::launch::async, []() -> framework::Result<std::vector<std::string>> {
      auto& keyboard = platform().keyboard();
      if (auto began = keyboard.begin_grab_watch(); !began) return began.error();
      const auto keys = keyboard.paste_chord();
      for (const KeyEvent& event :
           {KeyEvent{keys.modifier, KeyAction::Press}, KeyEvent{keys.key, KeyAction::Press},
            KeyEvent{keys.key, KeyAction::Release}, KeyEvent{keys.modifier, KeyAction::Release}}) {
        if (auto sent = keyboard.send(event); !sent) return sent.error();
      }
      return keyboard.end_grab_watch();
    });
    EXPECT_TRUE(pump_until([&] { return chord.wait_for(0s) == std::future_status::ready; }, 10s));
    return chord.get();
  };

  xdotool("keydown ctrl+shift+l");
  ASSERT_TRUE(pump_until([&] { return events.size() == 1; }, 5s)) << "the shortcut's press never came";
  auto taken = watched_chord();
  ASSERT_TRUE(taken) << taken.error_text();
  // The user's own Shift is down already, so the chord's Shift press may not count as one.
  EXPECT_NE(std::find(taken->begin(), taken->end(), "Insert"), taken->end()) << "the grab took no Insert press";
  xdotool("keyup ctrl+shift+l");
  ASSERT_TRUE(pump_until([&] { return events.size() == 2; }, 5s)) << "the shortcut's release never came";
  EXPECT_FALSE(entry->wait_line([](const std::string& l) { return l == "text:under the grab"; }, 300ms, pump_once))
      << "the entry got the chord the grab took";

  auto reached = watched_chord();
  ASSERT_TRUE(reached) << reached.error_text();
  EXPECT_TRUE(reached->empty()) << "a press reported taken with no shortcut held";
  EXPECT_TRUE(entry->wait_line([](const std::string& l) { return l == "text:under the grab"; }, 10s, pump_once));
  ASSERT_TRUE(shortcuts.unregister_shortcut(*shortcut));
  shortcuts.set_handler(nullptr);
}

// Control+V is a terminal's literal-next key; the chord is Shift+Insert, which pastes the primary
// selection there.
TEST_F(DesktopInput, ThePasteChordPastesThePrimarySelectionIntoAnXterm) {
  const std::string out = testing::TempDir() + "xterm-paste.txt";
  std::remove(out.c_str());
  ChildProcess term(
      {"xterm", "-geometry", "80x10+0+0", "-e", "sh", "-c", "stty -icanon -echo; echo ready; exec cat >" + out});
  std::string id;
  ASSERT_TRUE(pump_until(
      [&] {
        FILE* pipe = popen("xdotool search --onlyvisible --class XTerm 2>/dev/null", "r");
        char line[64] = {};
        if (pipe && fgets(line, sizeof line, pipe)) id = line;
        if (pipe) pclose(pipe);
        return !id.empty();
      },
      15s))
      << "the xterm never mapped";
  id.erase(id.find_last_not_of("\n") + 1);
  xdotool("windowfocus --sync " + id);
  auto set = std::async(std::launch::async, [] {
    auto clip = platform().clipboard().set_text("in the terminal");
    return clip ? platform().clipboard().set_primary_text("in the terminal") : clip;
  });
  ASSERT_TRUE(pump_until([&] { return set.wait_for(0s) == std::future_status::ready; }));
  ASSERT_TRUE(set.get());
  ASSERT_TRUE(paste_chord());
  std::string got;
  EXPECT_TRUE(pump_until(
      [&] {
        FILE* file = std::fopen(out.c_str(), "r");
        if (!file) return false;
        char buffer[256] = {};
        got.assign(buffer, std::fread(buffer, 1, sizeof buffer - 1, file));
        std::fclose(file);
        return got == "in the terminal";
      },
      10s))
      << "the xterm received \"" << got << "\"";
}

TEST_F(DesktopInput, TheXdotoolFallbackPastesToo) {
  auto entry = start_entry();
  ASSERT_TRUE(platform().clipboard().set_text("by the fallback"));
  EXPECT_EQ(platform().keyboard().paste_fallback_name(), "xdotool");
  // The child asks us for the clipboard while it runs: keep our loop turning meanwhile.
  auto run = std::async(std::launch::async, [] { return platform().keyboard().run_paste_fallback(); });
  ASSERT_TRUE(pump_until([&] { return run.wait_for(0s) == std::future_status::ready; }));
  auto result = run.get();
  EXPECT_EQ(result.outcome, framework::PasteFallbackResult::Outcome::Succeeded) << result.text;
  EXPECT_TRUE(entry->wait_line([](const std::string& l) { return l == "text:by the fallback"; }, 10s, pump_once));
}

TEST_F(DesktopInput, NotificationsReachTheDaemonAndFailCleanlyWithoutOne) {
  auto missing = platform().notifications().show("Nobody", "listens");
  EXPECT_FALSE(missing) << "shown without a notification daemon";

  ChildProcess daemon({WEXLOR_FAKE_NOTIFICATIONS});
  ASSERT_TRUE(daemon.wait_line([](const std::string& l) { return l == "ready"; }, 10s));
  auto shown = platform().notifications().show("Invalid Credentials", "Invalid Credentials to use voice features");
  ASSERT_TRUE(shown) << shown.error_text();
  auto line = daemon.wait_line([](const std::string& l) { return l.starts_with("{"); }, 5s);
  ASSERT_TRUE(line);
  auto json = nlohmann::json::parse(*line);
  EXPECT_EQ(json["title"], "Invalid Credentials");
  EXPECT_EQ(json["body"], "Invalid Credentials to use voice features");
  EXPECT_EQ(json["app"], "Wexlor input test");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
