// Text insertion on the sim desktop: single flight, the accessibility gate, the keystroke with its
// retry, the fallback and the clipboard's failures, through the commands and the operation the
// delivery task calls.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/text.hpp"
#include "framework/clock.hpp"
#include "framework/sim.hpp"
#include "support/sim_app.hpp"

namespace text_test {

using framework::JsonValue;
using framework::KeyAction;
using framework::KeyEvent;
using framework::PasteFallbackResult;
using framework::Result;
using framework::sim::SimPermissions;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using wexlor::testing::SimDesktop;
using wexlor::testing::start_app;
namespace text = wexlor::commands::text;
using namespace std::chrono_literals;

// Shift+Insert: text fields paste the clipboard with it, terminals the primary selection.
const std::vector<KeyEvent> kChord{{"ShiftLeft", KeyAction::Press},
                                   {"Insert", KeyAction::Press},
                                   {"Insert", KeyAction::Release},
                                   {"ShiftLeft", KeyAction::Release}};

class TextInsertion : public ::testing::Test {
 protected:
  void SetUp() override {
    app = start_app(desktop);
    ASSERT_TRUE(app);
    set_trusted(true);
  }
  void set_trusted(bool trusted) {
    desktop.platform().permissions().set_granted(SimPermissions::Grant::Accessibility, trusted);
  }
  framework::sim::SimClipboard& clipboard() { return desktop.platform().clipboard(); }
  framework::sim::SimKeyboard& keyboard() { return desktop.platform().keyboard(); }

  // Starts insert_text as a task whose result lands in `out`.
  framework::TaskHandle start_insert(std::string inserted, std::optional<Result<void>>& out) {
    auto body = [](framework::App& a, std::string t, std::optional<Result<void>>* o) -> framework::Task<void> {
      o->emplace(co_await text::insert_text(a, std::move(t)));
    };
    return app->runtime().spawn(body(*app, std::move(inserted), &out));
  }

  Result<void> insert(const std::string& inserted) {
    std::optional<Result<void>> out;
    start_insert(inserted, out);
    desktop.platform().settle();
    EXPECT_TRUE(out.has_value()) << "the insertion never ended";
    return out.value_or(framework::err("never ended"));
  }

  std::vector<JsonValue> paste_errors(const std::string& label) {
    std::vector<JsonValue> payloads;
    const auto record = desktop.platform().window(label);
    for (const auto& e : record->events) {
      if (e.event == "paste-error") payloads.push_back(e.payload);
    }
    return payloads;
  }

  SimDesktop desktop;
  std::shared_ptr<framework::App> app;
};

TEST_F(TextInsertion, PastesThroughTheClipboardAndRefusesASecondInsertionMeanwhile) {
  clipboard().put("what the user had copied");
  std::optional<Result<void>> first;
  std::optional<Result<void>> second;
  start_insert("Hello world", first);
  start_insert("Second request", second);
  desktop.platform().settle();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(*first) << first->error_text();
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error_text(), "Text insertion already in progress");
  EXPECT_EQ(clipboard().content(), "Hello world") << "the refused request touched the clipboard";
  EXPECT_EQ(clipboard().primary(), "Hello world") << "a terminal pastes the primary selection";
  EXPECT_EQ(keyboard().events(), kChord);
  EXPECT_FALSE(text::is_inserting());

  EXPECT_TRUE(insert("Third, after the first ended"));
  EXPECT_EQ(clipboard().content(), "Third, after the first ended");
  EXPECT_TRUE(paste_errors("main").empty());
}

TEST_F(TextInsertion, WithoutTrustTheTextWaitsOnTheClipboardAndNoKeyIsSent) {
  set_trusted(false);
  const auto before = framework::Clock::now();
  auto result = insert("dictated words");
  const auto took = framework::Clock::now() - before;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error_text(),
            "No accessibility permission - text copied to clipboard. Please paste manually or grant accessibility "
            "permission.");
  // 50 ms, three trust queries 200 ms apart, and the 50 ms pause after setting the clipboard.
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 600ms);
  EXPECT_EQ(desktop.platform().permissions().queries(SimPermissions::Grant::Accessibility).size(), 3U);
  EXPECT_TRUE(keyboard().events().empty());
  EXPECT_EQ(keyboard().send_attempts(), 0U);
  EXPECT_EQ(clipboard().content(), "dictated words");
}

// The attempt that failed after its Shift press lets Shift go before the retry: a Shift left down
// would turn the user's next keys into Shift+key.
TEST_F(TextInsertion, AFailedFirstKeystrokeReleasesItsShiftAndIsRetriedOnce) {
  keyboard().fail_event(1, "the key could not be sent");  // the Insert of the first attempt
  EXPECT_TRUE(insert("retried"));
  std::vector<KeyEvent> expected{{"ShiftLeft", KeyAction::Press}, {"ShiftLeft", KeyAction::Release}};
  expected.insert(expected.end(), kChord.begin(), kChord.end());
  EXPECT_EQ(keyboard().events(), expected);
  EXPECT_EQ(keyboard().fallback_runs(), 0U);
}

// While the user holds a key (the dictation's own shortcut, held for the next sentence) the
// chord would reach this application's grab or join the held modifier: the paste waits for the
// release, and keys held for 10 s fail the insertion with the text on the clipboard.
TEST_F(TextInsertion, TheChordWaitsForHeldKeysAndFailsWhenTheyStayHeld) {
  const auto before = framework::Clock::now();
  keyboard().hold_keys(before + 1500ms);
  EXPECT_TRUE(insert("after the release"));
  EXPECT_GE(framework::Clock::now() - before, 1500ms);
  EXPECT_EQ(keyboard().events(), kChord);
  EXPECT_TRUE(paste_errors("main").empty());

  keyboard().hold_keys();  // never let go
  const auto again = framework::Clock::now();
  auto held = insert("held throughout");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error_text(), "Paste failed - text remains in clipboard");
  EXPECT_GE(framework::Clock::now() - again, 10000ms);
  EXPECT_LT(framework::Clock::now() - again, 11000ms);
  EXPECT_EQ(keyboard().events(), kChord) << "no key was sent while keys were held";
  EXPECT_EQ(keyboard().fallback_runs(), 0U);
  EXPECT_EQ(clipboard().content(), "held throughout");
  EXPECT_EQ(clipboard().primary(), "held throughout");
  EXPECT_THAT(paste_errors("main"), ElementsAre(JsonValue("Paste failed - copied to clipboard")));
}

// Both methods failing is a failed insertion: the caller hears it (so its toast tells the truth)
// and the pages get `paste-error`; the text stays on the clipboard either way.
TEST_F(TextInsertion, WhenKeystrokesAndTheFallbackFailTheInsertionFails) {
  struct Case {
    const char* name;
    std::optional<PasteFallbackResult> fallback;
    std::optional<std::string> fault;
    const char* logged;
  };
  const Case cases[] = {
      {"cannot start", PasteFallbackResult{PasteFallbackResult::Outcome::NotStarted, "no such program"}, std::nullopt,
       "Failed to run sim-paste: no such program"},
      {"exits non-zero", PasteFallbackResult{PasteFallbackResult::Outcome::Failed, "cannot reach the display"},
       std::nullopt, "sim-paste paste failed: sim-paste failed: cannot reach the display, text remains in clipboard"},
      {"faults", std::nullopt, std::string("unexpected fault"),
       "PANIC during paste: unexpected fault, text remains in clipboard"},
  };
  keyboard().fail_events("XTest is gone");
  std::size_t runs = 0;
  for (const auto& c : cases) {
    if (c.fallback) keyboard().set_fallback_result(*c.fallback);
    keyboard().fallback_throws(c.fault);
    const auto errors_before = paste_errors("main").size();
    auto result = insert(std::string("text for ") + c.name);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error_text(), "Paste failed - text remains in clipboard") << c.name;
    EXPECT_THAT(result.error_text(), ::testing::Not(HasSubstr("accessibility"))) << c.name;
    EXPECT_THAT(result.error_text(), ::testing::Not(HasSubstr("permission"))) << c.name;
    EXPECT_EQ(clipboard().content(), std::string("text for ") + c.name);
    EXPECT_EQ(keyboard().fallback_runs(), ++runs) << c.name;
    const auto errors = paste_errors("main");
    ASSERT_EQ(errors.size(), errors_before + 1) << c.name;
    EXPECT_EQ(errors.back(), JsonValue("Paste failed - copied to clipboard"));
    EXPECT_THAT(desktop.log_text(), HasSubstr(c.logged)) << c.name;
  }
  EXPECT_EQ(keyboard().send_attempts(), 2U * std::size(cases)) << "two attempts per insertion";
  EXPECT_TRUE(keyboard().events().empty());
  EXPECT_THAT(desktop.log_text(), HasSubstr("sim paste failed after 2 attempts: XTest is gone"));

  keyboard().set_fallback_result({PasteFallbackResult::Outcome::Succeeded, {}});
  keyboard().fallback_throws(std::nullopt);
  EXPECT_TRUE(insert("the fallback pasted"));
  EXPECT_THAT(desktop.log_text(), HasSubstr("Successfully pasted with sim-paste"));
}

// The keyboard focus decides whether a paste can reach another application's text field: with no
// window focused, or one of this application's own, no key is sent, the text waits on the
// clipboard and the insertion fails as a failed paste; a focus the window system cannot name does
// not hold the paste back.
TEST_F(TextInsertion, APasteGoesOnlyToAWindowOfAnotherApplication) {
  using framework::PasteTarget;
  struct Case {
    const char* name;
    std::optional<PasteTarget> target;  // nullopt: the query fails
    bool pasted;
    const char* logged;
  };
  const Case cases[] = {
      {"no window", PasteTarget::NoWindow, false, "ms: no window has the keyboard focus ==="},
      {"own window", PasteTarget::OwnWindow, false, "ms: the keyboard focus is in a window of this application ==="},
      {"another application", PasteTarget::OtherApplication, true, "=== PASTE SUCCESS in "},
      {"cannot tell", std::nullopt, true,
       "Cannot tell which window has the keyboard focus: no display, pasting anyway"},
  };
  for (const auto& c : cases) {
    SimDesktop fresh;
    auto started = start_app(fresh);
    ASSERT_TRUE(started) << c.name;
    auto& platform = fresh.platform();
    platform.permissions().set_granted(SimPermissions::Grant::Accessibility, true);
    if (c.target) {
      platform.keyboard().set_paste_target(*c.target);
    } else {
      platform.keyboard().fail_paste_target("no display");
    }
    std::optional<Result<void>> out;
    auto body = [](framework::App& a, std::optional<Result<void>>* o) -> framework::Task<void> {
      o->emplace(co_await text::insert_text(a, "words for nobody"));
    };
    started->runtime().spawn(body(*started, &out));
    platform.settle();
    ASSERT_TRUE(out.has_value()) << c.name;
    std::size_t errors = 0;
    const auto main_window = platform.window("main");
    ASSERT_TRUE(main_window) << c.name;
    for (const auto& e : main_window->events) {
      if (e.event == "paste-error") {
        ++errors;
        EXPECT_EQ(e.payload, JsonValue("Paste failed - copied to clipboard")) << c.name;
      }
    }
    EXPECT_EQ(platform.clipboard().content(), "words for nobody") << c.name;
    EXPECT_THAT(fresh.log_text(), HasSubstr(c.logged)) << c.name;
    if (c.pasted) {
      EXPECT_TRUE(*out) << c.name << ": " << out->error_text();
      EXPECT_EQ(platform.keyboard().events(), kChord) << c.name;
      EXPECT_EQ(errors, 0U) << c.name;
    } else {
      ASSERT_FALSE(*out) << c.name;
      EXPECT_EQ(out->error_text(), "Paste failed - text remains in clipboard") << c.name;
      EXPECT_EQ(platform.keyboard().send_attempts(), 0U) << c.name << ": a key was sent";
      EXPECT_EQ(platform.keyboard().fallback_runs(), 0U) << c.name << ": the fallback pasted";
      EXPECT_EQ(errors, 1U) << c.name;
    }
  }
}

// The user presses a key just as the chord starts (the next push-to-talk press): the chord lets
// its Shift go before its own key, waits for the user's release, and pastes whole then; the
// interrupted chord is no failed attempt.
TEST_F(TextInsertion, AKeyPressedAsTheChordStartsIsWaitedFor) {
  keyboard().hold_keys_at_send(0, framework::Clock::now() + 2s);  // with the chord's Shift press
  EXPECT_TRUE(insert("after the interruption"));
  std::vector<KeyEvent> expected{{"ShiftLeft", KeyAction::Press}, {"ShiftLeft", KeyAction::Release}};
  expected.insert(expected.end(), kChord.begin(), kChord.end());
  EXPECT_EQ(keyboard().events(), expected);
  EXPECT_EQ(keyboard().fallback_runs(), 0U);
  EXPECT_TRUE(paste_errors("main").empty());
}

// The user presses the dictation's shortcut after the chord's last key check and before its
// Insert: the shortcut's grab takes Insert, so the focused window got nothing. The insertion
// notices, waits for the release and sends the chord again; it never reports a paste that did
// not arrive.
TEST_F(TextInsertion, AShortcutPressThatTakesTheChordsKeyIsPastedAgainAfterItsRelease) {
  const auto before = framework::Clock::now();
  keyboard().press_shortcut_at_send(1, before + 3s);  // the first chord's Insert press
  EXPECT_TRUE(insert("taken by the grab"));
  EXPECT_GE(framework::Clock::now() - before, 3s) << "pasted again before the shortcut was released";
  std::vector<KeyEvent> reached{{"ShiftLeft", KeyAction::Press}};
  reached.insert(reached.end(), kChord.begin(), kChord.end());
  EXPECT_EQ(keyboard().events(), reached);
  EXPECT_EQ(keyboard().taken(), std::vector<KeyEvent>(kChord.begin() + 1, kChord.end()));
  EXPECT_EQ(keyboard().fallback_runs(), 0U);
  EXPECT_TRUE(paste_errors("main").empty());
}

// A push-to-talk user speaks sentence after sentence: each hold of the shortcut is shorter than
// the 10 s bound, but the paste waits through several of them. Each release lets the paste
// through; only interruptions without end fail it, with the text on the clipboard.
// A fresh desktop per case: the key schedule counts the sends from the start.
TEST(TextInsertionHolds, AreBoundedOneByOneAndTheReleasesBetweenThemLetThePasteThrough) {
  struct Case {
    const char* name;
    std::function<void(framework::sim::SimKeyboard&, framework::Clock::time_point)> user;
    bool pasted;
    std::vector<KeyEvent> reached;  // by the focused window
    framework::Clock::duration at_least;
  };
  std::vector<KeyEvent> interrupted{{"ShiftLeft", KeyAction::Press}, {"ShiftLeft", KeyAction::Release}};
  interrupted.insert(interrupted.end(), kChord.begin(), kChord.end());
  std::vector<KeyEvent> after_grab{{"ShiftLeft", KeyAction::Press}};
  after_grab.insert(after_grab.end(), kChord.begin(), kChord.end());
  std::vector<KeyEvent> never;
  for (int i = 0; i < 11; ++i) never.insert(never.end(), interrupted.begin(), interrupted.begin() + 2);
  const Case cases[] = {
      {"two holds of 6 s, the second pressed as the chord starts",
       [](auto& k, auto t0) {
         k.hold_keys(t0 + 6s);
         k.hold_keys_at_send(0, t0 + 12s);
       },
       true, interrupted, 12s},
      {"two holds of 6 s, the second taken by the grab",
       [](auto& k, auto t0) {
         k.hold_keys(t0 + 6s);
         k.press_shortcut_at_send(1, t0 + 12s);
       },
       true, after_grab, 12s},
      {"a press at every chord, eleven times",
       [](auto& k, auto t0) {
         for (std::size_t i = 0; i < 11; ++i) k.hold_keys_at_send(2 * i, t0 + std::chrono::seconds(i + 1));
       },
       false, never, 10s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimDesktop fresh;
    auto running = start_app(fresh);
    ASSERT_TRUE(running) << c.name;
    fresh.platform().permissions().set_granted(SimPermissions::Grant::Accessibility, true);
    auto& keys = fresh.platform().keyboard();
    const auto before = framework::Clock::now();
    c.user(keys, before);
    std::optional<Result<void>> out;
    auto body = [](framework::App& a, std::optional<Result<void>>* o) -> framework::Task<void> {
      o->emplace(co_await text::insert_text(a, "sentence after sentence"));
    };
    running->runtime().spawn(body(*running, &out));
    fresh.platform().settle();
    ASSERT_TRUE(out.has_value()) << c.name;
    EXPECT_EQ(static_cast<bool>(*out), c.pasted) << c.name << ": " << (*out ? "" : out->error_text());
    if (!c.pasted) {
      EXPECT_EQ(out->error_text(), "Paste failed - text remains in clipboard") << c.name;
    }
    EXPECT_EQ(keys.events(), c.reached) << c.name;
    EXPECT_GE(framework::Clock::now() - before, c.at_least) << c.name;
    EXPECT_EQ(fresh.platform().clipboard().content(), "sentence after sentence") << c.name;
    std::size_t errors = 0;
    const auto main_window = fresh.platform().window("main");
    ASSERT_TRUE(main_window);
    for (const auto& e : main_window->events) errors += e.event == "paste-error" ? 1 : 0;
    EXPECT_EQ(errors, c.pasted ? 0U : 1U) << c.name;
  }
}

// A caller's cancel that comes while the paste waits for held keys: no key is sent, no paste-error.
TEST_F(TextInsertion, ACancelDuringTheWaitForHeldKeysSendsNoKey) {
  keyboard().hold_keys();
  int asked = 0;
  std::optional<Result<void>> out;
  auto body = [](framework::App& a, std::optional<Result<void>>* o, int* n) -> framework::Task<void> {
    o->emplace(co_await text::insert_text_unless(a, "cancelled words", [n] { return ++*n > 10; }));
  };
  app->runtime().spawn(body(*app, &out, &asked));
  desktop.platform().settle();
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error_text(), "Text insertion cancelled");
  EXPECT_TRUE(keyboard().events().empty());
  EXPECT_TRUE(paste_errors("main").empty());
  EXPECT_FALSE(text::is_inserting());
}

TEST_F(TextInsertion, AbortingTheWaitingTaskClearsTheFlagAtOnce) {
  set_trusted(false);  // the trust re-queries keep it waiting
  std::optional<Result<void>> out;
  auto handle = start_insert("abandoned", out);
  desktop.platform().advance(100ms);
  ASSERT_TRUE(text::is_inserting());
  handle.abort();
  desktop.platform().pump();
  EXPECT_FALSE(text::is_inserting());
  EXPECT_FALSE(out.has_value());
  set_trusted(true);
  EXPECT_TRUE(insert("the next one runs"));
}

TEST_F(TextInsertion, AClipboardThatFailsStopsBeforeAnyKey) {
  struct Case {
    void (framework::sim::SimClipboard::*fail)(std::optional<std::string>);
    const char* expected;
  };
  for (const auto& c : {Case{&framework::sim::SimClipboard::fail_open, "Failed to initialize clipboard: no owner"},
                        Case{&framework::sim::SimClipboard::fail_set, "Failed to set clipboard: no owner"}}) {
    (clipboard().*c.fail)("no owner");
    auto inserted = insert("never pasted");
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error_text(), c.expected);
    auto copied = desktop.platform().invoke("main", "", "copy_text_to_clipboard", {{"text", "never copied"}});
    ASSERT_TRUE(copied.answered);
    EXPECT_FALSE(copied.ok);
    EXPECT_EQ(copied.error, c.expected);
    (clipboard().*c.fail)(std::nullopt);
  }
  EXPECT_TRUE(keyboard().events().empty());
  EXPECT_FALSE(clipboard().content().has_value());
}

TEST_F(TextInsertion, TheCommandsAnswerThePage) {
  auto copied = desktop.platform().invoke("main", "", "copy_text_to_clipboard", {{"text", "copied ✓"}});
  ASSERT_TRUE(copied.ok) << copied.error;
  EXPECT_TRUE(copied.value.is_null());
  EXPECT_EQ(clipboard().content(), "copied ✓");
  EXPECT_TRUE(keyboard().events().empty()) << "copying pastes nothing";

  auto inserted = desktop.platform().invoke("main", "", "insert_text", {{"text", "inserted"}});
  ASSERT_TRUE(inserted.ok) << inserted.error;
  EXPECT_TRUE(inserted.value.is_null());
  EXPECT_EQ(keyboard().events(), kChord);

  auto missing = desktop.platform().invoke("main", "", "insert_text", JsonValue::object());
  ASSERT_FALSE(missing.ok);
  EXPECT_THAT(missing.error, HasSubstr("text"));
}

}  // namespace text_test
