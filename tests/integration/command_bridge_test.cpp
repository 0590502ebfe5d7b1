// The command bridge and event delivery on the sim backend, with the application's real access
// check in front of a test's stand-in commands.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commands/table.hpp"
#include "config/app_config.hpp"
#include "config/deployment.hpp"
#include "framework/app.hpp"
#include "framework/command.hpp"
#include "framework/panic.hpp"
#include "support/sim_app.hpp"
#include "support/stand_in_commands.hpp"

namespace command_bridge_test {

using framework::App;
using framework::CommandCall;
using framework::JsonValue;
using framework::sim::InvokeAnswer;
using wexlor::testing::SimDesktop;

// A page on a subdomain of the first workspace domain. The subdomain label matters: the call
// table's last row uses the same domain bare, and that page is refused even the framework's event
// commands.
const std::string kProduction = "https://team." + std::string(wexlor::config::kWorkspaceDomains[0]) + "/app";

// Plays a handler that answers late and then answers again. The responder is taken by value, so
// the coroutine frame keeps it alive after the handler that spawned the task has returned.
framework::Task<void> answer_twice(std::shared_ptr<framework::Responder> responder) {
  responder->resolve("saved");
  responder->reject("a second answer");
  co_return;
}

// Runs a real App on the sim platform with this fixture's handle() behind a fixed list of command
// names. A call passes the access check first and reaches handle() only if it is let through, and
// handle() notes each name it sees in handled_. That record lets a test tell a refusal by the
// access check from a failure reported after the handler ran.
class CommandBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list also holds names that handle() declines, get_transcription_history and shell.spawn.
    // They have a row and pass the access check, so they exercise the "not found" answer, which
    // differs from the "not allowed by ACL" one.
    const auto stand_in =
        wexlor::testing::stand_in_commands({"get_settings", "set_mcp_credentials", "show_notification", "save_settings",
                                            "reset_app_data", "get_transcription_history", "shell.spawn"},
                                           [this](App& app, CommandCall& call) { return handle(app, call); });
    // The builder callback captures stand_in by reference, and stand_in is a local of SetUp, so
    // the callback must run before SetUp returns.
    app_ = wexlor::testing::run_app(desktop_.platform(), wexlor::testing::product_context(),
                                    [&stand_in](framework::AppBuilder& builder) {
                                      builder.commands(stand_in);
                                      builder.setup([](App& app) -> framework::Result<void> {
                                        framework::WindowDescription main;
                                        main.label = "main";
                                        // The window's URL does not fix the caller's origin in
                                        // these tests. Each simulated call names its origin, and
                                        // an empty one means the window's embedded page, so main
                                        // is tested both as a hosted page and as an own page.
                                        main.url = framework::WebviewUrl::external(kProduction);
                                        main.visible = false;
                                        if (auto made = app.create_window(main); !made) return made.error();
                                        framework::WindowDescription pill;
                                        pill.label = "pill";
                                        pill.url = framework::WebviewUrl::app("pill.html");
                                        if (auto made = app.create_window(pill); !made) return made.error();
                                        return framework::ok();
                                      });
                                    });
    // A fatal failure in SetUp makes googletest skip the test body, so the tests may use app_
    // without checking it again.
    ASSERT_TRUE(app_);
    sim().settle();
  }

  // The stand-in dispatcher: a few names with fixed behaviour; anything else is not handled.
  bool handle(App& app, CommandCall& call) {
    // Recorded before any branch, so a command that throws below or is declined with false still
    // counts as having reached the handler.
    handled_.push_back(call.command);
    if (call.command == "get_settings") {
      // Echoes the calling window's label, which lets the call table check that a call from pill
      // is seen as coming from pill and not from dashboard.
      call.responder->resolve(JsonValue{{"window", call.window}});
      return true;
    }
    if (call.command == "set_mcp_credentials" || call.command == "show_notification") {
      call.responder->resolve(nullptr);
      return true;
    }
    if (call.command == "save_settings") {
      // Answered later by a task, the way the dispatcher runs most commands.
      app.runtime().spawn(answer_twice(call.responder));
      // True means the command was taken on, not that it has been answered: the answer comes from
      // the spawned task.
      return true;
    }
    // Thrown before the responder is used, so the rejection the caller gets has to come from the
    // framework.
    if (call.command == "reset_app_data") throw std::runtime_error("handler bug");
    // False makes the framework reject the call itself, with "Command <name> not found".
    return false;
  }

  framework::sim::SimPlatform& sim() { return desktop_.platform(); }

  // Declared before app_, so that on destruction the fixture lets go of its App reference before
  // the desktop the App runs on is destroyed.
  SimDesktop desktop_;
  std::shared_ptr<App> app_;
  std::vector<std::string> handled_;
};

// One simulated call and its expected outcome. ok and reaches_handler vary independently: a
// granted command without a handler fails yet reaches handle(), while event.listen succeeds
// without reaching it.
struct CallCase {
  const char* name;
  std::string window;
  std::string origin;  // empty: the window's own embedded page
  std::string command;
  JsonValue args;
  bool top_frame;
  bool ok;
  JsonValue value;    // when ok
  std::string error;  // otherwise
  bool reaches_handler;
};

TEST_F(CommandBridge, AnswersEachCallerAndCommandAsTheAccessCheckAndHandlerSay) {
  const JsonValue none = JsonValue::object();
  // Works out which answer this build should give for the development host over https. A domain
  // counts only as a parent: "wexlor.localhost" matches because the host ends with
  // ".wexlor.localhost", while a domain equal to the whole host would not, since the dot is put in
  // front.
  const bool dev_host_is_workspace = std::any_of(
      wexlor::config::kWorkspaceDomains.begin(), wexlor::config::kWorkspaceDomains.end(),
      [](std::string_view domain) { return std::string("app.wexlor.localhost").ends_with("." + std::string(domain)); });
  // The rows share one App, so their order matters for the listener ids: the first successful
  // event.listen expects id 1, and a successful listen placed above it would shift that. Access
  // depends on window and origin together: set_mcp_credentials from the hosted page passes in main
  // and is refused in dashboard.
  const std::vector<CallCase> cases = {
      {"own page, handled", "dashboard", "", "get_settings", none, true, true, JsonValue{{"window", "dashboard"}}, "",
       true},
      {"own page, granted but no handler", "dashboard", "", "get_transcription_history", none, true, false, nullptr,
       "Command get_transcription_history not found", true},
      {"own page, misspelt name", "dashboard", "", "get_setings", none, true, false, nullptr,
       "Command get_setings not allowed by ACL", false},
      {"dashboard may not notify", "dashboard", "", "show_notification", none, true, false, nullptr,
       "Command show_notification not allowed by ACL", false},
      {"own page in main may notify", "main", "", "show_notification", none, true, true, nullptr, "", true},
      {"pill reads settings", "pill", "", "get_settings", none, true, true, JsonValue{{"window", "pill"}}, "", true},
      {"hosted app sets credentials", "main", kProduction, "set_mcp_credentials", none, true, true, nullptr, "", true},
      {"hosted app may not read settings", "main", kProduction, "get_settings", none, true, false, nullptr,
       "Command get_settings not allowed by ACL", false},
      {"development host on any port", "main", "http://app.wexlor.localhost:8790/", "set_mcp_credentials", none, true,
       true, nullptr, "", true},
      // Over https the development host is a workspace page only when the build's workspace
      // domains include it, as the development preset's do.
      {"development host over https", "main", "https://app.wexlor.localhost/", "set_mcp_credentials", none, true,
       dev_host_is_workspace, nullptr, dev_host_is_workspace ? "" : "Command set_mcp_credentials not allowed by ACL",
       dev_host_is_workspace},
      {"hosted page in another window", "dashboard", kProduction, "set_mcp_credentials", none, true, false, nullptr,
       "Command set_mcp_credentials not allowed by ACL", false},
      {"a frame is not its page", "dashboard", "", "get_settings", none, false, false, nullptr,
       "Command get_settings not allowed by ACL", false},
      {"spawn has no service", "dashboard", "", "shell.spawn", JsonValue{{"program", "ffmpeg"}}, true, false, nullptr,
       "Command shell.spawn not found", true},
      {"listen is answered by the framework", "main", kProduction, "event.listen",
       JsonValue{{"event", "auth-changed"}, {"target", {{"kind", "Any"}}}, {"handler", 3}}, true, true, 1, "", false},
      {"listen without a handler id", "dashboard", "", "event.listen", JsonValue{{"event", "x"}}, true, false, nullptr,
       "invalid args `handler` for command `event.listen`: command event.listen missing required key handler", false},
      {"unlisten", "dashboard", "", "event.unlisten", JsonValue{{"event", "x"}, {"eventId", 1}}, true, true, nullptr,
       "", false},
      {"a page outside every pattern", "main", "https://" + std::string(wexlor::config::kWorkspaceDomains[0]) + "/",
       "event.listen", JsonValue{{"event", "x"}, {"handler", 1}}, true, false, nullptr,
       "Command event.listen not allowed by ACL", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a name left by an earlier row would make a refused call look as if it had
    // reached the handler.
    handled_.clear();
    InvokeAnswer answer = sim().invoke(c.window, c.origin, c.command, c.args, c.top_frame);
    ASSERT_TRUE(answer.answered);
    EXPECT_EQ(answer.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(answer.value, c.value);
    } else {
      EXPECT_EQ(answer.error, c.error);
    }
    EXPECT_EQ(!handled_.empty(), c.reaches_handler);
  }
}

// The task resolves with "saved" and then rejects, so the first answer must stand and the later
// rejection must change neither ok nor the value.
TEST_F(CommandBridge, AnswersOnceEvenWhenTheHandlerAnswersAgainFromATask) {
  InvokeAnswer answer = sim().invoke("dashboard", "", "save_settings", {{"settings", JsonValue::object()}});
  ASSERT_TRUE(answer.answered);
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, "saved");
}

TEST_F(CommandBridge, AHandlerThatThrowsIsReportedAsAPanicAndTheCallRejected) {
  std::vector<framework::PanicInfo> panics;
  // The hook is process-wide and captures a local vector by reference, so it must not stay
  // installed past this test.
  framework::set_panic_hook([&](const framework::PanicInfo& info) { panics.push_back(info); });
  InvokeAnswer answer = sim().invoke("dashboard", "", "reset_app_data");
  // Cleared before the first assertion, because a failing ASSERT returns at once and would leave
  // the hook pointing at a dead vector.
  framework::set_panic_hook({});

  ASSERT_TRUE(answer.answered);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error, "Command reset_app_data panicked");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].message, "handler bug");
  // The loop goes on: the next call is answered as usual.
  EXPECT_TRUE(sim().invoke("dashboard", "", "get_settings").ok);
  // No exit status means the application is still running after the handler's exception.
  EXPECT_FALSE(sim().exit_status().has_value());
}

// Sending through pill does not narrow the audience: all four windows get both events, in the
// order they were sent. The exact count of two also shows that nothing else was delivered to them.
TEST_F(CommandBridge, EventsReachEveryWindowWhetherSentAppWideOrThroughAWindow) {
  ASSERT_TRUE(app_->emit("settings-changed", JsonValue{{"theme", "dark"}}).ok());
  ASSERT_TRUE(app_->emit_via("pill", "recording-state-changed", JsonValue{{"state", "recording"}}).ok());

  for (const char* label : {"dashboard", "onboarding", "main", "pill"}) {
    SCOPED_TRACE(label);
    auto record = sim().window(label);
    ASSERT_TRUE(record);
    ASSERT_EQ(record->events.size(), 2u);
    EXPECT_EQ(record->events[0].event, "settings-changed");
    // The extra parentheses are needed because the preprocessor does not treat braces as grouping
    // and would split the macro argument at the comma.
    EXPECT_EQ(record->events[0].payload, (JsonValue{{"theme", "dark"}}));
    EXPECT_EQ(record->events[1].event, "recording-state-changed");
    EXPECT_EQ(record->events[1].payload, (JsonValue{{"state", "recording"}}));
  }
}

TEST_F(CommandBridge, EmitViaAWindowThatIsGoneFailsAndSendsNothing) {
  sim().user_close("pill");
  // Lets the main loop process the close; the next assertion confirms the window is gone before
  // anything is sent through it.
  sim().pump();
  ASSERT_FALSE(app_->get_window("pill"));

  // A window that was closed and one this fixture never created must fail with the same text.
  for (const char* label : {"pill", "toast"}) {
    auto sent = app_->emit_via(label, "recording-state-changed", JsonValue::object());
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error_text(), std::string("window \"") + label + "\" not found");
  }
  // The failed sends must not fall back to an app-wide event, which dashboard would have received.
  EXPECT_TRUE(sim().window("dashboard")->events.empty());
}

TEST_F(CommandBridge, EventsFromAnotherThreadArriveOnTheMainThreadInOrder) {
  std::vector<framework::Result<void>> results;
  std::atomic<bool> done{false};
  // Only the worker touches results until it has been joined, so the vector needs no lock; the
  // atomic flag is the one thing both threads use while it runs.
  std::thread worker([&] {
    results.push_back(app_->emit("first", 1));
    results.push_back(app_->emit_via("main", "second", 2));
    results.push_back(app_->emit_via("toast", "third", 3));
    // Blocks the worker until the main thread has run the closure. Joining the worker without
    // pumping first would leave each thread waiting for the other.
    results.push_back(app_->dispatch_and_wait([&] {
      return app_->on_main_thread() ? framework::ok() : framework::Result<void>(framework::err("off the main thread"));
    }));
    done = true;
  });
  // dispatch_and_wait waits for the main thread: turn it until the worker is done.
  while (!done) sim().pump();
  worker.join();

  EXPECT_TRUE(results[0].ok());
  EXPECT_TRUE(results[1].ok());
  EXPECT_FALSE(results[2].ok());
  EXPECT_TRUE(results[3].ok()) << results[3].error_text();
  // Onboarding got "second" although it was sent through main, and "third" reached nobody because
  // its window does not exist.
  auto events = sim().window("onboarding")->events;
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "first");
  EXPECT_EQ(events[1].event, "second");
}

// The application as it starts: the framework's page services, the application's commands and
// the updater's are rows of the App's one registry; a name the permissions grant but nothing
// handles has no row.
TEST(CommandRegistry, HoldsThePageServicesTheApplicationsCommandsAndTheUpdatersRows) {
  SimDesktop desktop;
  auto app = wexlor::testing::start_app(desktop);
  ASSERT_TRUE(app);
  const struct {
    const char* name;
    const char* module;  // "" for a framework row
  } rows[] = {
      {"event.listen", ""},
      {"app.version", ""},
      {"os.platform", ""},
      {"updater.check", ""},
      {"clear_auth", "commands::auth"},
      {"get_current_recording_state", "commands::audio"},
      {"get_settings", "commands::settings"},
  };
  for (const auto& row : rows) {
    const auto* found = app->find_command(row.name);
    // Fatal, because the following lines dereference the row.
    ASSERT_NE(found, nullptr) << row.name;
    EXPECT_EQ(found->name, row.name);
    EXPECT_EQ(found->module, row.module) << row.name;
  }
  EXPECT_EQ(app->find_command("get_transcription_history"), nullptr);
  // Lookup is case-sensitive: clear_auth has a row and Clear_auth does not.
  EXPECT_EQ(app->find_command("Clear_auth"), nullptr);
}

// Names must be unique across the framework's rows and the application's together, and a clash is
// a build error that names the command.
TEST(CommandRegistry, ANameRegisteredTwiceFailsTheBuild) {
  const auto answer_null = [](App&, CommandCall& call) { call.responder->resolve(nullptr); };
  const std::vector<std::vector<framework::command::Command>> cases = {
      // The framework's own name taken by an application row.
      {framework::command::answering_itself("event.listen", answer_null, {}, "")},
      // Two application rows of one name.
      {framework::command::answering_itself("get_settings", answer_null, {}, ""),
       framework::command::answering_itself("get_settings", answer_null, {}, "")},
  };
  // Parallel to cases: entry i is the text expected from building case i.
  const char* errors[] = {"command event.listen is registered twice", "command get_settings is registered twice"};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SimDesktop desktop;
    framework::AppBuilder builder(desktop.platform());
    builder.commands(cases[i]);
    auto built = builder.build(wexlor::testing::product_context());
    ASSERT_FALSE(built.ok()) << errors[i];
    EXPECT_EQ(built.error_text(), errors[i]);
  }
}

}  // namespace command_bridge_test
