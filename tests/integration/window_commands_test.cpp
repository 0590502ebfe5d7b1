// The pages' window commands and the recording-state query, on a fully started sim desktop.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/audio.hpp"
#include "commands/window.hpp"
#include "framework/app.hpp"
#include "framework/clock.hpp"
#include "framework/command_args.hpp"
#include "framework/sim.hpp"
#include "framework/store.hpp"
#include "lib/run.hpp"
#include "state/app_state.hpp"
#include "support/sim_app.hpp"
#include "window_manager.hpp"

namespace window_commands_test {

using framework::JsonValue;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using wexlor::state::AppState;
using wexlor::state_machine::RecordingState;
using wexlor::testing::SimDesktop;
using wexlor::window_manager::WindowManager;

namespace window_commands = wexlor::commands::window;

constexpr char kStateEvent[] = "recording-state-changed";
constexpr char kNoManager[] = "Window manager not initialized";

using Answer = framework::Result<JsonValue>;

// Forwards to a real window; the named request fails `failures` times (every time with -1),
// optionally destroying the window first, as a window that goes away mid-request does.
class FlakyWindow final : public framework::Window {
 public:
  // `failing` is compared with the names passed to request() below, so only show, hide and
  // set_always_on_top can be made to fail; any other name gives a plain forwarder.
  FlakyWindow(std::shared_ptr<framework::Window> inner, std::string failing, int failures, bool vanish = false)
      : inner_(std::move(inner)), failing_(std::move(failing)), failures_(failures), vanish_(vanish) {}

  // The virtual instants at which the failing request was made.
  std::vector<framework::Clock::time_point> requests;

  const std::string& label() const override { return inner_->label(); }
  framework::Result<void> show() override {
    return request("show", [this] { return inner_->show(); });
  }
  framework::Result<void> hide() override {
    return request("hide", [this] { return inner_->hide(); });
  }
  framework::Result<void> center() override { return inner_->center(); }
  framework::Result<void> set_focus() override { return inner_->set_focus(); }
  framework::Result<void> unminimize() override { return inner_->unminimize(); }
  framework::Result<void> set_always_on_top(bool on_top) override {
    return request("set_always_on_top", [this, on_top] { return inner_->set_always_on_top(on_top); });
  }
  framework::Result<void> set_content_protected(bool is_protected) override {
    return inner_->set_content_protected(is_protected);
  }
  framework::Result<void> close() override { return inner_->close(); }
  framework::Result<void> destroy() override { return inner_->destroy(); }
  framework::Result<bool> is_visible() const override { return inner_->is_visible(); }
  framework::Result<framework::LogicalPosition> outer_position() const override { return inner_->outer_position(); }
  framework::Result<framework::LogicalSize> inner_size() const override { return inner_->inner_size(); }
  framework::Result<void> set_position(framework::LogicalPosition at) override { return inner_->set_position(at); }
  framework::Result<void> set_size(framework::LogicalSize size) override { return inner_->set_size(size); }
  framework::Result<std::optional<framework::Monitor>> current_monitor() const override {
    return inner_->current_monitor();
  }
  std::string url() const override { return inner_->url(); }
  framework::Result<void> eval(const std::string& script) override { return inner_->eval(script); }
  framework::Result<void> emit_to_page(const std::string& event, const JsonValue& payload) override {
    return inner_->emit_to_page(event, payload);
  }
  bool is_alive() const override { return inner_->is_alive(); }

 private:
  // Records each matching request, including the one that finally goes through. With failures 2
  // the count goes 2, 1, 0: the first two calls fail, the third reaches the window, and `requests`
  // holds three instants. A negative count is never lowered, so it fails for good.
  framework::Result<void> request(const std::string& call, const std::function<framework::Result<void>()>& real) {
    if (call != failing_) return real();
    requests.push_back(framework::Clock::now());
    if (failures_ == 0) return real();
    if (failures_ > 0) --failures_;
    // Destroys the real window before reporting the failure, so the caller finds it already gone
    // when it decides whether to retry.
    if (vanish_) (void)inner_->destroy();
    return framework::err("the window system refused to " + call);
  }

  std::shared_ptr<framework::Window> inner_;
  std::string failing_;
  int failures_;
  bool vanish_;
};

// A desktop after the whole start: pill, toast and main exist (hidden), the manager holds pill
// and main.
class Started {
 public:
  // Uses EXPECT because gtest's ASSERT macros return from the function, which a constructor does
  // not allow. Settling afterwards lets the work begun by the start finish, so each test begins
  // from a quiet desktop.
  explicit Started(framework::sim::Options options = {}) : desktop_(std::move(options)) {
    auto started = wexlor::lib::start(desktop_.platform());
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error_text());
    if (started.ok()) app_ = *started;
    sim().settle();
  }

  framework::App& app() { return *app_; }
  framework::sim::SimPlatform& sim() { return desktop_.platform(); }
  AppState& state() { return *app_->try_state<AppState>(); }
  // Returns a copy, yet the tests change its slots and see the change through later calls: copies
  // share the same slots.
  WindowManager manager() { return *state().get_window_manager(); }
  std::string log() { return desktop_.log_text(); }

  // Pumps after the command so that events it sent to the pages are in the window records before a
  // test looks at them.
  Answer run(std::string_view command) {
    auto answer = wexlor::testing::call_command(*app_, command, args_);
    sim().pump();
    return answer;
  }

  // An unknown label fails the test but still returns an empty record, so callers can read fields
  // without checking first.
  framework::sim::WindowRecord record(const std::string& label) {
    auto found = sim().window(label);
    EXPECT_TRUE(found) << label;
    return found ? *found : framework::sim::WindowRecord{};
  }

  std::size_t state_events(const std::string& label) {
    const auto events = record(label).events;
    return std::count_if(events.begin(), events.end(), [](const auto& e) { return e.event == kStateEvent; });
  }

  // The ASSERT here leaves only this helper; the calling test goes on with the failure noted.
  void save_pill_position(JsonValue position) {
    auto store = app_->stores().open("settings");
    ASSERT_TRUE(store.ok());
    (*store)->set("pill_position", std::move(position));
    // Lets the debounced write finish, so no store timer is pending when the desktop goes away.
    sim().settle();
  }

  // Moves the state along the table without broadcasting, so only the command's own events show.
  void enter_recording() {
    ASSERT_TRUE(state().recording_state->transition_with_fallback(RecordingState::Starting, std::nullopt).ok());
    ASSERT_TRUE(state().recording_state->transition_with_fallback(RecordingState::Recording, std::nullopt).ok());
  }

 private:
  // Declared before the app, so the app is released first and the desktop it runs on is still
  // there.
  SimDesktop desktop_;
  std::shared_ptr<framework::App> app_;
  JsonValue args_ = JsonValue::object();
};

// The screens differ in size so that a computed position tells which one was used.
framework::sim::Options two_screens() {
  framework::sim::Options options;
  options.monitors = {framework::Monitor{"primary", {0, 0}, {1920, 1080}, 1.0},
                      framework::Monitor{"side", {1920, 0}, {1440, 900}, 2.0}};
  return options;
}

// ---- show ----

TEST(ShowPillWidget, ALivePillIsShownAtTheCentreOfMainsScreenWithoutAStateEvent) {
  // The pill may be held in the manager's slot or exist only as a window under its label; both
  // have to lead to the same window being shown.
  enum class Pill { Cached, OnlyKnownByLabel };
  for (Pill pill : {Pill::Cached, Pill::OnlyKnownByLabel}) {
    SCOPED_TRACE(pill == Pill::Cached ? "cached" : "known by label");
    Started shell(two_screens());
    // `main` sits on the side screen; a stored position must not be used for an existing pill.
    ASSERT_TRUE(shell.manager().get_main_window()->set_position({2000, 100}).ok());
    shell.save_pill_position(JsonValue::array({300, 200}));
    // Empties the slot and leaves the window alive, so the command has to find it by its label and
    // put it back.
    if (pill == Pill::OnlyKnownByLabel) shell.manager().pill_slot()->window.reset();
    // Taken as a baseline because the start may already have sent state events to the pill.
    const auto events_before = shell.state_events("pill");
    // A request the start-up pill's record keeps: a rebuilt pill would start a new record.
    ASSERT_TRUE(shell.app().get_window("pill")->hide().ok());
    const auto calls_before = shell.record("pill").calls;

    auto answer = shell.run("show_pill_widget");

    ASSERT_TRUE(answer.ok()) << answer.error_text();
    EXPECT_TRUE(answer->is_null());
    const auto record = shell.record("pill");
    EXPECT_TRUE(record.visible);
    EXPECT_FALSE(record.focused);
    ASSERT_GT(record.calls.size(), calls_before.size());
    // Compares the old calls with the start of the new list. The ASSERT_GT before it makes sure
    // the new list is the longer one, without which this form of std::equal could read past its
    // end.
    EXPECT_TRUE(std::equal(calls_before.begin(), calls_before.end(), record.calls.begin()))
        << "the start-up pill is reused, not rebuilt";
    // For a pill 120 wide, (1440 - 120) / 2 = 660, and 830 is 900 less the pill's height of 50 and
    // a gap of 20. The saved (300, 200) would show up here if it were used.
    EXPECT_EQ(record.position.x, 660);
    EXPECT_EQ(record.position.y, 830);
    EXPECT_EQ(shell.state_events("pill"), events_before);
    EXPECT_TRUE(shell.manager().get_pill_window()) << "the pill is cached after the show";
    EXPECT_THAT(shell.log(), HasSubstr("Calculated pill position: (660, 830) on 1440x900 screen\n"));
    EXPECT_THAT(shell.log(), HasSubstr("Window shown successfully | operation=show_pill_widget, window_type=pill, "
                                       "result=success\n"));
    EXPECT_THAT(shell.log(),
                HasSubstr("[wexlor_app_lib::commands::window][INFO] Pill widget shown via WindowManager\n"));
    EXPECT_THAT(shell.log(), HasSubstr("WINDOW_LIFECYCLE COMPLETE in "));
  }
}

TEST(ShowPillWidget, AClosedOrStalePillIsRebuiltAsAPanelWithTheCurrentState) {
  struct Case {
    const char* name;
    std::optional<JsonValue> saved;  // pill_position in the settings
    bool destroy_keeping_handle;     // stale handle in the slot instead of a close
    framework::LogicalPosition at;
    const char* position_line;
    const char* shown_line;
  };
  // Without a usable saved position the pill goes to (900, 1010), which is what a 120 by 50 pill
  // gets on a 1920 by 1080 screen: (1920 - 120) / 2 and 1080 - 50 - 20. Numbers given as strings
  // count as no position at all, while fractions such as 10.5 are kept.
  const std::vector<Case> cases{
      {"closed, saved position",
       JsonValue::array({300, 200}),
       false,
       {300, 200},
       "Using saved pill position: (300, 200)\n",
       "Pill window created and shown at (300, 200)\n"},
      {"closed, no saved position",
       std::nullopt,
       false,
       {900, 1010},
       "No saved position, using default center-bottom\n",
       "Pill window created and shown at (900, 1010)\n"},
      {"closed, saved position of the wrong shape",
       JsonValue::array({"300", "200"}),
       false,
       {900, 1010},
       "No saved position, using default center-bottom\n",
       "Pill window created and shown at (900, 1010)\n"},
      {"stale handle",
       JsonValue::array({10.5, 20}),
       true,
       {10.5, 20},
       "Using saved pill position: (10.5, 20)\n",
       "Pill window created and shown at (10.5, 20)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Started shell;
    if (c.saved) shell.save_pill_position(*c.saved);
    if (c.destroy_keeping_handle) {
      // Destroying the window directly goes around the manager, whose slot then keeps a handle to
      // a dead window. The close command used in the other cases empties the slot.
      ASSERT_TRUE(shell.app().get_window("pill")->destroy().ok());
      ASSERT_TRUE(shell.manager().pill_slot()->window) << "the handle stays behind";
    } else {
      ASSERT_TRUE(shell.run("close_pill_widget").ok());
    }
    ASSERT_FALSE(shell.sim().window("pill")->alive);
    // Entered only after the old pill is gone and without a broadcast, so the new pill can learn
    // of the recording only from the show command.
    shell.enter_recording();

    auto answer = shell.run("show_pill_widget");

    ASSERT_TRUE(answer.ok()) << answer.error_text();
    const auto record = shell.record("pill");
    ASSERT_TRUE(record.alive);
    EXPECT_EQ(record.url, "wexlor://localhost/pill") << "the same page as the start-up pill";
    EXPECT_EQ(record.description.title, "Recording");
    EXPECT_EQ(record.size.width, 120);
    EXPECT_EQ(record.size.height, 50);
    EXPECT_EQ(record.position.x, c.at.x);
    EXPECT_EQ(record.position.y, c.at.y);
    EXPECT_TRUE(record.panel);
    EXPECT_TRUE(record.visible);
    EXPECT_FALSE(record.focused);
    const auto& d = record.description;
    EXPECT_FALSE(d.resizable || d.minimizable || d.maximizable || d.decorations || d.shadow || d.focus);
    EXPECT_TRUE(d.transparent && d.always_on_top);
    // Kept out of screen capture; on top asked again after the show, which a stacking hint given
    // only at build time does not survive on every window manager.
    EXPECT_TRUE(record.content_protected);
    EXPECT_TRUE(record.always_on_top);
    // The position of the show splits the list of calls: content protection has to be requested
    // before it, so that the pill is never on screen unprotected, and always-on-top again after
    // it. A search that finds nothing returns its end iterator, which is what both expectations
    // rule out.
    const auto show = std::find(record.calls.begin(), record.calls.end(), "show");
    ASSERT_NE(show, record.calls.end());
    EXPECT_NE(std::find(record.calls.begin(), show, "set_content_protected"), show);
    EXPECT_NE(std::find(show, record.calls.end(), "set_always_on_top"), record.calls.end());
    EXPECT_EQ(d.initialization_scripts,
              std::vector<std::string>{"document.addEventListener('contextmenu', e => e.preventDefault());"});
    std::vector<std::string> state_events;
    for (const auto& e : record.events) {
      if (e.event == kStateEvent) state_events.push_back(e.payload.dump());
    }
    // Exactly one event, since a rebuilt pill starts with an empty record. The comparison is on
    // the dumped text, so it also fixes the order of the keys, with `error` first.
    EXPECT_THAT(state_events, ElementsAre(R"({"error":null,"state":"recording"})"));
    EXPECT_EQ(shell.manager().get_pill_window()->label(), "pill");
    EXPECT_THAT(shell.log(), HasSubstr(c.position_line));
    EXPECT_THAT(shell.log(), HasSubstr("Creating new pill window\n"));
    EXPECT_THAT(shell.log(), HasSubstr("][INFO] Converted pill window to a simulated floating panel\n"));
    EXPECT_THAT(shell.log(), HasSubstr(c.shown_line));
  }
}

// ---- retries of show and hide ----

TEST(PillRetries, AFailedRequestIsRetriedTwiceAtTheCommandsPause) {
  // `failures` is passed to FlakyWindow: 2 lets the third attempt succeed, -1 makes every attempt
  // fail.
  struct Case {
    const char* verb;
    const char* command;
    int failures;
    std::chrono::milliseconds pause;
  };
  const std::vector<Case> cases{
      {"show", "show_pill_widget", 2, std::chrono::milliseconds(100)},
      {"show", "show_pill_widget", -1, std::chrono::milliseconds(100)},
      {"hide", "hide_pill_widget", 2, std::chrono::milliseconds(50)},
      {"hide", "hide_pill_widget", -1, std::chrono::milliseconds(50)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " failing " + std::to_string(c.failures));
    Started shell;
    const std::string verb = c.verb;
    // Wraps the real pill, so the attempt that is let through still changes the sim's record.
    auto flaky = std::make_shared<FlakyWindow>(shell.app().get_window("pill"), verb, c.failures);
    // A visible pill, so a successful hide changes something.
    ASSERT_TRUE(shell.app().get_window("pill")->show().ok());
    // Put in the slot after the setup's show, which goes to the real window and so does not use up
    // one of the failures.
    shell.manager().set_pill_window(flaky);

    auto answer = shell.run(c.command);

    const std::string refused = "the window system refused to " + verb;
    // The first request and two retries, whether or not the last one succeeds.
    ASSERT_EQ(flaky->requests.size(), 3u);
    // The instants come from the framework's virtual clock, so the pauses can be compared exactly
    // and not only within a tolerance.
    EXPECT_EQ(flaky->requests[1] - flaky->requests[0], c.pause);
    EXPECT_EQ(flaky->requests[2] - flaky->requests[1], c.pause);
    for (int n : {1, 2}) {
      EXPECT_THAT(shell.log(),
                  HasSubstr("[wexlor_app_lib::window_manager][WARN] Failed to " + verb + " pill window (attempt " +
                            std::to_string(n) + "): " + refused + ". Retrying...\n"));
    }
    // The last failure is not announced as a retry, because none follows; it goes into the
    // command's error instead.
    EXPECT_THAT(shell.log(), Not(HasSubstr("(attempt 3)")));
    if (c.failures > 0) {
      ASSERT_TRUE(answer.ok()) << answer.error_text();
      EXPECT_EQ(shell.record("pill").visible, verb == "show");
    } else {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error_text(), "Failed to " + verb + " pill window after 3 attempts: " + refused);
      // Giving up does not drop the handle: the window is still alive, and a later command can try
      // again with it.
      EXPECT_TRUE(shell.manager().pill_slot()->window) << "a pill that still exists stays cached";
    }
  }
}

// ---- hide ----

TEST(HidePillWidget, APillThatIsNotThereCountsAsHidden) {
  struct Case {
    const char* name;
    std::function<void(Started&)> arrange;
    const char* line;   // the manager's record for the case ("" for none)
    bool cached_after;  // the slot still holds the pill
  };
  // In the first three cases there is nothing left to hide by the time it matters, and the command
  // still succeeds. The third refuses every hide but destroys the window at the first one, so the
  // command must notice that it is gone and not retry.
  const std::vector<Case> cases{
      {"no pill", [](Started& s) { s.manager().pill_slot()->window.reset(); }, "", false},
      {"stale handle", [](Started& s) { (void)s.app().get_window("pill")->destroy(); }, "", false},
      {"closed during the hide",
       [](Started& s) {
         s.manager().set_pill_window(std::make_shared<FlakyWindow>(s.app().get_window("pill"), "hide", -1, true));
       },
       "", false},
      {"a live pill", [](Started& s) { (void)s.app().get_window("pill")->show(); },
       "[wexlor_app_lib::window_manager][INFO] Pill window hidden\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Started shell;
    c.arrange(shell);

    auto answer = shell.run("hide_pill_widget");

    ASSERT_TRUE(answer.ok()) << answer.error_text();
    EXPECT_TRUE(answer->is_null());
    // Also holds for the empty slot: that pill still exists but has been hidden since the start.
    EXPECT_FALSE(shell.record("pill").visible);
    EXPECT_THAT(shell.log(),
                HasSubstr("[wexlor_app_lib::commands::window][INFO] Pill widget hidden via WindowManager\n"));
    EXPECT_THAT(shell.log(), HasSubstr("Window hidden successfully | operation=hide_pill_widget, window_type=pill, "
                                       "result=success\n"));
    if (*c.line) {
      EXPECT_THAT(shell.log(), HasSubstr(c.line));
    }
    // A handle to a dead window is dropped from the slot, whereas a pill that was merely hidden
    // stays cached for the next show.
    EXPECT_EQ(static_cast<bool>(shell.manager().pill_slot()->window), c.cached_after);
    EXPECT_THAT(shell.log(), Not(HasSubstr("Retrying")));
  }
}

// ---- close ----

TEST(ClosePillWidget, DestroysThePillAndKeepsAHiddenMainHidden) {
  for (bool main_visible : {true, false}) {
    SCOPED_TRACE(main_visible ? "main visible" : "main hidden");
    Started shell;
    if (main_visible) {
      ASSERT_TRUE(shell.app().get_window("main")->show().ok());
    }
    // Counted beforehand because the start may already have hidden main; only the difference
    // belongs to the close.
    const auto main_before = shell.record("main");
    const auto main_hides_before = std::count(main_before.calls.begin(), main_before.calls.end(), "hide");

    auto answer = shell.run("close_pill_widget");

    ASSERT_TRUE(answer.ok()) << answer.error_text();
    EXPECT_TRUE(answer->is_null());
    const auto pill = shell.record("pill");
    EXPECT_FALSE(pill.alive);
    // Other requests are allowed beside these two, and the matcher does not check their order.
    EXPECT_THAT(pill.calls, ::testing::IsSupersetOf({"hide", "close"}));
    EXPECT_FALSE(shell.manager().pill_slot()->window);
    const auto main = shell.record("main");
    EXPECT_EQ(main.visible, main_visible);
    const auto main_hides = std::count(main.calls.begin(), main.calls.end(), "hide");
    // A hidden main gets exactly one more hide request, although it is hidden already; a visible
    // one must get none, or closing the pill would take the main window off the screen.
    EXPECT_EQ(main_hides - main_hides_before, main_visible ? 0 : 1);
    const auto kept_hidden = HasSubstr("Ensured main window stays hidden after pill close\n");
    if (main_visible) {
      EXPECT_THAT(shell.log(), Not(kept_hidden));
    } else {
      EXPECT_THAT(shell.log(), kept_hidden);
    }
    EXPECT_THAT(shell.log(), HasSubstr("[wexlor_app_lib::window_manager][INFO] Pill window closed\n"));
    EXPECT_THAT(shell.log(),
                HasSubstr("[wexlor_app_lib::commands::window][INFO] Pill widget closed via WindowManager\n"));
  }
}

TEST(ClosePillWidget, AStalePillIsRejectedWithTheCloseRequestsError) {
  Started shell;
  // Leaves the dead window's handle in the manager's slot. Unlike the hide, the close passes the
  // window's error on to the page.
  ASSERT_TRUE(shell.app().get_window("pill")->destroy().ok());

  auto answer = shell.run("close_pill_widget");

  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error_text(), "window `pill` no longer exists");
  // The slot is empty even though the command failed, so the dead handle cannot make the next
  // close fail in the same way.
  EXPECT_FALSE(shell.manager().pill_slot()->window) << "the handle is taken out before the close request";
  EXPECT_THAT(shell.log(), Not(HasSubstr("Pill widget closed via WindowManager")));
}

// ---- focus and toast ----

TEST(FocusMainWindow, ShowsMainOnlyWhenHiddenThenFocusesIt) {
  struct Case {
    const char* name;
    bool stored;
    bool visible;
    std::vector<std::string> calls;  // the requests `main` receives
  };
  // A main window missing from the manager's slot is no error: the command answers null and sends
  // it nothing.
  const std::vector<Case> cases{
      {"not stored yet", false, false, {}},
      {"hidden", true, false, {"show", "focus"}},
      {"visible", true, true, {"focus"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Started shell;
    auto main = shell.app().get_window("main");
    if (c.visible) {
      ASSERT_TRUE(main->show().ok());
    }
    // The window itself stays alive, so the empty call list also shows that main, unlike the pill,
    // is not looked up by its label.
    if (!c.stored) shell.manager().main_slot()->window.reset();
    // Everything up to here belongs to the start and the setup, including the show that makes main
    // visible; the slice below keeps only what the command requested.
    const auto calls_before = shell.record("main").calls.size();

    auto answer = shell.run("focus_main_window");

    ASSERT_TRUE(answer.ok()) << answer.error_text();
    EXPECT_TRUE(answer->is_null());
    const auto record = shell.record("main");
    const std::vector<std::string> calls(record.calls.begin() + calls_before, record.calls.end());
    EXPECT_EQ(calls, c.calls);
    // Focus follows `stored` alone: a visible main is focused as well, just without another show.
    EXPECT_EQ(record.focused, c.stored);
  }
}

TEST(HideToastWindow, HidesTheToastAndAnswersNullWithoutOne) {
  Started shell;
  // Shown first, so that the hidden state checked afterwards is the command's doing.
  ASSERT_TRUE(shell.app().get_window("toast")->show().ok());

  auto hidden = shell.run("hide_toast_window");
  ASSERT_TRUE(hidden.ok()) << hidden.error_text();
  EXPECT_TRUE(hidden->is_null());
  EXPECT_FALSE(shell.record("toast").visible);

  ASSERT_TRUE(shell.app().get_window("toast")->destroy().ok());
  auto without = shell.run("hide_toast_window");
  ASSERT_TRUE(without.ok()) << without.error_text();
  EXPECT_TRUE(without->is_null());
}

// ---- without a manager ----

TEST(WindowCommands, EveryManagerCommandRejectsBeforeSetupStoredTheManager) {
  SimDesktop desktop;
  // Builds the app without running the start, which is what stores the manager. The commands are
  // registered, but the manager is absent, as for a page that calls very early.
  auto app = wexlor::testing::build_app(desktop.platform());
  ASSERT_TRUE(app);
  // With the state in place, the rejections below come from the missing manager and not from
  // missing state.
  app->manage(AppState::create());
  const JsonValue no_args = JsonValue::object();
  auto run = [&](std::string_view command) { return wexlor::testing::call_command(*app, command, no_args); };

  // The commands run while the list is being built, in the order written, and the answers are
  // checked afterwards.
  const std::vector<std::pair<const char*, Answer>> answers{
      {"show_pill_widget", run("show_pill_widget")},
      {"hide_pill_widget", run("hide_pill_widget")},
      {"close_pill_widget", run("close_pill_widget")},
      {"focus_main_window", run("focus_main_window")},
  };
  for (const auto& [name, answer] : answers) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error_text(), kNoManager);
  }
  // The toast is found through the framework, not the manager: no toast, nothing to hide.
  auto toast = run("hide_toast_window");
  ASSERT_TRUE(toast.ok()) << toast.error_text();
  EXPECT_TRUE(toast->is_null());
}

// ---- through the dispatcher ----

TEST(WindowCommands, ThePagesReachThemThroughTheBridge) {
  Started shell;
  auto idle = shell.sim().invoke("pill", "", "get_current_recording_state");
  ASSERT_TRUE(idle.ok) << idle.error;
  // The query's answer has `state` first, the other way round from the event payload; as the text
  // is compared, the order of the keys counts here too.
  EXPECT_EQ(idle.value.dump(), R"({"state":"idle","error":null})");

  shell.enter_recording();
  auto recording = shell.sim().invoke("pill", "", "get_current_recording_state");
  ASSERT_TRUE(recording.ok) << recording.error;
  EXPECT_EQ(recording.value.dump(), R"({"state":"recording","error":null})");

  // The close comes last so that the commands before it have a pill to work on. The focus just
  // ahead of it makes main visible, so the close does not hide it and main is still focused at the
  // end.
  for (const char* command :
       {"show_pill_widget", "hide_pill_widget", "hide_toast_window", "focus_main_window", "close_pill_widget"}) {
    SCOPED_TRACE(command);
    // Sent from the dashboard, which shows that a page may act on windows other than its own.
    auto answer = shell.sim().invoke("dashboard", "", command);
    ASSERT_TRUE(answer.answered);
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_TRUE(answer.value.is_null());
  }
  EXPECT_FALSE(shell.record("pill").alive);
  EXPECT_TRUE(shell.record("main").focused);
}

}  // namespace window_commands_test
