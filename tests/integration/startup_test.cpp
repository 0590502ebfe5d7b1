// The whole start-up on the sim backend: .env search, services, configuration thread, build,
// configured windows, setup step and its records.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/deployment.hpp"
#include "framework/logging.hpp"
#include "lib/run.hpp"
#include "support/sim_app.hpp"

namespace startup_test {

using ::testing::HasSubstr;
using ::testing::Not;
using wexlor::testing::SimDesktop;
using wexlor::testing::start_app;
using wexlor::testing::write_file;

// The tests here prepare a simulated desktop with files, environment values or failures, start the
// application on it, and then read the outcome from its windows, output streams, day log and
// system services. Everything a test prepares has to be in place before the start, since the start
// reads it. This first test prepares nothing, so it shows the defaults: no .env file, no stored
// settings and onboarding on screen.
TEST(Startup, FirstStartShowsOnboardingAndWritesTheSetupRecords) {
  SimDesktop desktop;
  auto app = start_app(desktop);
  ASSERT_TRUE(app);
  auto& sim = desktop.platform();

  // Cuts out the first line with its newline, so the message has to come before all other output.
  // Without any newline, npos + 1 wraps to 0 and the comparison fails on an empty string.
  EXPECT_EQ(sim.stdout_text().substr(0, sim.stdout_text().find('\n') + 1),
            "No .env file found or error loading it: path not found\n");
  // The thirteen services in their order: operating-system information, logging, key-value
  // stores, shell, message dialogs, single instance, launch at login, updater, process control,
  // desktop notifications, floating panels, permission queries, global shortcuts.
  EXPECT_EQ(app->services(), (std::vector<std::string>{"os-info", "log", "store", "shell", "dialog", "single-instance",
                                                       "autostart", "updater", "process", "notification", "panels",
                                                       "permissions", "global-shortcut"}));

  for (const char* label : {"dashboard", "onboarding"}) {
    auto window = sim.window(label);
    ASSERT_TRUE(window) << label;
    EXPECT_EQ(window->size.width, 900);
    EXPECT_EQ(window->size.height, 700);
    EXPECT_FALSE(window->description.resizable);
    // The description holds what was asked for at creation; the visible field checked further down
    // holds the current state.
    EXPECT_FALSE(window->description.visible) << "configured windows are created hidden";
  }
  EXPECT_EQ(sim.window("dashboard")->url, "wexlor://localhost/index.html");
  EXPECT_EQ(sim.window("onboarding")->url, "wexlor://localhost/onboarding.html");
  EXPECT_EQ(sim.window("dashboard")->description.title, "Wexlor");
  EXPECT_EQ(sim.window("onboarding")->description.title, "Wexlor Setup");

  // No settings yet: onboarding is shown, centred and focused; the dashboard stays hidden.
  EXPECT_TRUE(sim.window("onboarding")->visible);
  EXPECT_TRUE(sim.window("onboarding")->focused);
  // The full call list is compared, so an extra call or another order fails too.
  EXPECT_EQ(sim.window("onboarding")->calls, (std::vector<std::string>{"show", "center", "focus"}));
  EXPECT_FALSE(sim.window("dashboard")->visible);

  const auto log = desktop.log_text();
  // The leading bracket and the level after the target pin the record to exactly this target; the
  // same text logged under wexlor_app_lib::utils::logger would not match.
  EXPECT_THAT(log, HasSubstr("][wexlor_app_lib][INFO] 🚀 App setup START - version: 1.0.3\n"));
  EXPECT_THAT(log, HasSubstr("][wexlor_app_lib::utils::logger][INFO] 🚀 PANIC_HANDLER_SETUP STARTING\n"));
  EXPECT_THAT(log, HasSubstr("][wexlor_app_lib][INFO] ✅ Panic handler configured\n"));
  EXPECT_THAT(log, HasSubstr("][wexlor_app_lib][INFO] 👋 First launch - showing onboarding window\n"));
  EXPECT_THAT(log, HasSubstr("][wexlor_app_lib][INFO] Onboarding window shown\n"));
  // Virtual time does not move during the step, so the figures are exact.
  EXPECT_THAT(log, HasSubstr("][wexlor_app_lib::utils::logger][INFO] ⚡ PERF: APP_SETUP_COMPLETE took 0ms \n"));
  EXPECT_THAT(log, HasSubstr("][wexlor_app_lib][INFO] 🎉 App setup COMPLETED - Total time: 0ms\n"));
  EXPECT_THAT(log, HasSubstr("][wexlor_app_lib::utils::logger][INFO] ✅ STARTUP_CHECKS COMPLETE in 0ms\n"));
  EXPECT_THAT(log, HasSubstr("][wexlor_app_lib][INFO] ✅ Startup checks COMPLETED in 0ms\n"));
  // Debug records reach no output.
  EXPECT_THAT(log, Not(HasSubstr("Setting up panic handler")));
  // Not the console line checked at the top, which reads "error loading it:". This wording belongs
  // to a debug record.
  EXPECT_THAT(log, Not(HasSubstr("No .env file found or error loading:")));
  // Standard output carries the same records.
  EXPECT_THAT(sim.stdout_text(), HasSubstr("🎉 App setup COMPLETED - Total time: 0ms\n"));
}

TEST(Startup, DotenvInAParentFolderIsLoadedWithoutOverridingTheEnvironment) {
  framework::sim::Options options;
  // The same key is also in the file with another value, which shows which of the two wins.
  options.env = {{"KEEP_ME", "from-environment"}};
  // Two levels below home, so the search has to climb past work before it finds the file.
  options.cwd = "work/deeper";  // below the home folder, where the file is
  SimDesktop desktop(std::move(options));
  // Covers a comment line, a key that is already set, an export prefix with a quoted value, an
  // empty line and a trailing note. The quotes keep the space in "a b", and the note is cut off so
  // that PLAIN becomes "x".
  write_file(desktop.home() / ".env", "# settings\nKEEP_ME=from-file\nexport NEW_ONE=\"a b\"\n\nPLAIN=x # note\n");
  auto app = start_app(desktop);
  ASSERT_TRUE(app);

  const auto out = desktop.platform().stdout_text();
  EXPECT_EQ(out.substr(0, out.find('\n') + 1),
            "Loaded .env file from: \"" + (desktop.home() / ".env").string() + "\"\n");
  auto env = desktop.platform().environment();
  // A value already in the environment wins over the one from the file.
  EXPECT_EQ(env["KEEP_ME"], "from-environment");
  EXPECT_EQ(env["NEW_ONE"], "a b");
  EXPECT_EQ(env["PLAIN"], "x");
  // The setup step loads the same file again and reports it.
  EXPECT_THAT(out, HasSubstr("][wexlor_app_lib][INFO] 📝 Loaded .env configuration file\n"));
}

TEST(Startup, OnlyADevelopmentBuildTakesTheUpdateEndpointFromTheEnvironment) {
  struct Case {
    // Unset and empty are separate cases, and both must lead to the built-in address.
    std::optional<std::string> env;
    std::string endpoint;  // the address the updater is configured with
  };
  const std::string built_in(wexlor::config::kUpdateEndpoint);
  const std::string own = "http://127.0.0.1:45021/latest.json";
  // Only the last case depends on the build: a development build takes the given address, any
  // other keeps the built-in one.
  const std::vector<Case> cases = {
      {std::nullopt, built_in},
      {"", built_in},
      {own, wexlor::config::kDevBuild ? own : built_in},
  };
  for (const auto& c : cases) {
    framework::sim::Options options;
    // Left out of the environment altogether when there is no value, so that the unset case is
    // really unset.
    if (c.env) options.env["WEXLOR_UPDATE_ENDPOINT"] = *c.env;
    SimDesktop desktop(std::move(options));
    auto app = start_app(desktop);
    ASSERT_TRUE(app);
    // The configured list must hold this one address and nothing else, so an override replaces the
    // built-in address and is not added to it.
    EXPECT_EQ(app->context().config.plugins.at("updater").at("endpoints"), framework::JsonValue::array({c.endpoint}))
        << c.env.value_or("(unset)");
    // Compares two truth values: the message must be present exactly when the address differs from
    // the built-in one. With the variable set in a release build both sides are false, so an
    // ignored override must not be announced.
    EXPECT_EQ(desktop.platform().stdout_text().find("Update endpoint from WEXLOR_UPDATE_ENDPOINT: " + c.endpoint) !=
                  std::string::npos,
              c.endpoint != built_in)
        << c.env.value_or("(unset)");
  }
}

TEST(Startup, OnlyAStoredJsonTrueCountsAsCompletedOnboarding) {
  struct Case {
    // Raw JSON text that is pasted into the settings file, so quotes inside it make the value a
    // string.
    const char* stored;
    bool onboarding_shown;
  };
  // The string "true" and the number 1 both still lead to onboarding; there is no conversion to a
  // boolean.
  for (const Case& c : {Case{"true", false}, Case{"\"true\"", true}, Case{"false", true}, Case{"1", true}}) {
    SimDesktop desktop;
    // For the second case this writes {"onboarding_completed": "true"}. The file must exist before
    // the start, and each case gets a new desktop so that no settings carry over.
    write_file(desktop.data_dir() / "settings", std::string("{\"onboarding_completed\": ") + c.stored + "}");
    auto app = start_app(desktop);
    ASSERT_TRUE(app);
    EXPECT_EQ(desktop.platform().window("onboarding")->visible, c.onboarding_shown) << c.stored;
    EXPECT_THAT(desktop.log_text(),
                HasSubstr(c.onboarding_shown ? "👋 First launch - showing onboarding window"
                                             : "✅ Onboarding complete - showing main Wexlor webview"))
        << c.stored;
  }
}

TEST(Startup, AConfiguredWindowThatCannotBeCreatedEndsTheProcessBeforeSetup) {
  framework::sim::Options options;
  // Only this window fails. The dashboard is created before it, which is why it still exists at
  // the end.
  options.fail_window = "onboarding";
  SimDesktop desktop(std::move(options));
  auto app = wexlor::lib::start(desktop.platform());
  // The start itself still returns an application; the failure shows only in the exit status.
  ASSERT_TRUE(app.ok());
  auto& sim = desktop.platform();
  EXPECT_EQ(sim.exit_status(), 101);
  // The setup step begins with this record, so its absence proves that the step never ran.
  EXPECT_THAT(desktop.log_text(), Not(HasSubstr("App setup START")));
  EXPECT_TRUE(sim.window("dashboard").has_value());
}

TEST(Startup, ABuildFailureIsReportedOnStandardErrorAndReturned) {
  framework::sim::Options options;
  // The injected text comes back at the end of each message: the build puts the failed step in
  // front of it, and standard error adds one more prefix.
  options.fail_paths = "no home folder";
  SimDesktop desktop(std::move(options));
  auto app = wexlor::lib::start(desktop.platform());
  ASSERT_FALSE(app.ok());
  EXPECT_EQ(app.error_text(), "Failed to resolve the log folder: no home folder");
  EXPECT_EQ(desktop.platform().stderr_text(),
            "Wexlor failed to build: Failed to resolve the log folder: no home folder\n");
  // Configured windows come after a successful build, so none may exist here.
  EXPECT_FALSE(desktop.platform().window("dashboard").has_value());
}

// The records of the main-thread step, in the order they must appear in the day log. Records of
// the start-up tasks interleave with them and are not part of the order.
std::vector<std::string> records_out_of_order(const std::string& log, const std::vector<std::string>& ordered) {
  std::vector<std::string> problems;
  // Position in the log from which the next record is searched.
  std::size_t at = 0;
  for (const auto& record : ordered) {
    // With the log "A C B" and the order A, B, C, the search finds A, then B behind it, and then
    // no C after B. C is in the log, so the result is "out of order: C".
    const auto found = log.find(record, at);
    if (found == std::string::npos) {
      // The second search starts at the beginning of the log and only tells a record that is
      // absent from one that came too early.
      problems.push_back(log.find(record) == std::string::npos ? "missing: " + record : "out of order: " + record);
      // The position stays where it was, so one bad record does not make the following ones fail
      // as well.
      continue;
    }
    // Continues behind the match, so a record listed twice would need two occurrences.
    at = found + record.size();
  }
  return problems;
}

TEST(Startup, TheSetupStagesRunInTheirOrder) {
  SimDesktop desktop;
  // The address given here must turn up again in the record of the main webview, which shows that
  // the file was loaded before that window was created.
  write_file(desktop.home() / ".env", "WEXLOR_URL=https://workspace.example.test\n");
  // Completed onboarding leads to the main window in stage 19, and the wish to launch at startup
  // gives stage 18 something to do.
  write_file(desktop.data_dir() / "settings", R"({"onboarding_completed": true, "launch_at_startup": true})");
  // Set to the opposite of the stored setting. If both agreed, stage 18 would write no record and
  // the list below could not match.
  desktop.platform().autostart().set_enabled(false);
  auto app = start_app(desktop);
  ASSERT_TRUE(app);

  const auto log = desktop.log_text();
  // Stage 5 (the application type) has no counterpart on this platform and writes nothing.
  const std::vector<std::string> ordered = {
      "][wexlor_app_lib][INFO] 🚀 App setup START - version: 1.0.3\n",                   // 1
      "][wexlor_app_lib][INFO] 📝 Loaded .env configuration file\n",                     // 2
      "][wexlor_app_lib::utils::logger][INFO] 🚀 PANIC_HANDLER_SETUP STARTING\n",        // 3
      "][wexlor_app_lib][INFO] ✅ Panic handler configured\n",                           // 3
      "][wexlor_app_lib::utils::logger][INFO] 🚀 LOG_CLEANUP STARTING\n",                // 4
      "][wexlor_app_lib::utils::logger][INFO] 🚀 HOTKEY_SETUP STARTING\n",               // 16
      "🎯 Loading hotkey: CommandOrControl+Shift+Space\n",                               // 16
      "Recording mode set to: Toggle\n",                                                // 16
      "✅ Successfully registered global hotkey: CommandOrControl+Shift+Space\n",        // 16
      "Created pill window and stored in WindowManager\n",                              // 17 pill
      "Created pill and toast windows\n",                                               // 17 toast
      "Creating main Wexlor webview with URL: https://workspace.example.test\n",        // 17 main
      "Created main Wexlor webview window\n",                                           // 17 main
      "][wexlor_app_lib][INFO] Syncing autostart state: saved=true, actual=false\n",    // 18
      "][wexlor_app_lib][INFO] ✅ Onboarding complete - showing main Wexlor webview\n",  // 19
      "][wexlor_app_lib::utils::logger][INFO] ⚡ PERF: APP_SETUP_COMPLETE took 0ms \n",  // 20
      "][wexlor_app_lib][INFO] 🎉 App setup COMPLETED - Total time: 0ms\n",              // 20
  };
  // The helper returns its findings instead of failing at the first one, so a single run names
  // every missing or misplaced record.
  EXPECT_THAT(records_out_of_order(log, ordered), ::testing::IsEmpty()) << log;

  auto& sim = desktop.platform();
  // Stage 14 and 15 leave no record of their own: the tray item carries the signed-out menu of
  // stage 14, and it exists before the windows of stage 17 (the pill is created after it).
  EXPECT_NE(sim.tray().find("main"), nullptr);
  // Stage 18 did what its record says, stage 19 showed main.
  EXPECT_TRUE(sim.autostart().enabled());
  // This is the window made in stage 17, not one of the configured windows.
  EXPECT_TRUE(sim.window("main")->visible);
}

TEST(Startup, LaunchAtLoginIsBroughtInLineWithTheSetting) {
  struct Case {
    const char* name;
    const char* stored;  // launch_at_startup as stored; nullptr: no key
    bool agent_enabled;
    // An empty value lets the call succeed; a text makes it fail with that text, which then ends
    // the warning record.
    std::optional<std::string> fail_is_enabled, fail_enable, fail_disable;
    // The exact sequence of calls: the state is asked for first, and at most one change follows.
    std::vector<std::string> calls;
    std::string record;  // "" when no stage-18 record is written
    // The state after the start. When a change fails it equals agent_enabled, since the attempt
    // had no effect.
    bool agent_after;
  };
  // The cases cover both directions of a mismatch, an absent key, a value of the wrong type,
  // agreement, and a failure of each of the three calls.
  const std::vector<Case> cases = {
      {"on, agent missing",
       "true",
       false,
       {},
       {},
       {},
       {"is_enabled", "enable"},
       "[INFO] Syncing autostart state: saved=true, actual=false\n",
       true},
      {"off, agent present",
       "false",
       true,
       {},
       {},
       {},
       {"is_enabled", "disable"},
       "[INFO] Syncing autostart state: saved=false, actual=true\n",
       false},
      {"absent counts as off",
       nullptr,
       true,
       {},
       {},
       {},
       {"is_enabled", "disable"},
       "[INFO] Syncing autostart state: saved=false, actual=true\n",
       false},
      {"the text \"true\" counts as off", "\"true\"", false, {}, {}, {}, {"is_enabled"}, "", false},
      {"in line", "true", true, {}, {}, {}, {"is_enabled"}, "", true},
      {"the question fails",
       "true",
       false,
       "no session bus",
       {},
       {},
       {"is_enabled"},
       "[WARN] Failed to check autostart state: no session bus\n",
       false},
      {"enabling fails",
       "true",
       false,
       {},
       "read-only folder",
       {},
       {"is_enabled", "enable"},
       "[WARN] Failed to enable autostart: read-only folder\n",
       false},
      {"disabling fails",
       "false",
       true,
       {},
       {},
       "busy",
       {"is_enabled", "disable"},
       "[WARN] Failed to disable autostart: busy\n",
       true},
  };
  for (const auto& c : cases) {
    SimDesktop desktop;
    std::string settings = R"({"onboarding_completed": true)";
    // A null pointer leaves the key out entirely. The closing brace is added when the file is
    // written, so both forms end as valid JSON.
    if (c.stored) settings += std::string(R"(, "launch_at_startup": )") + c.stored;
    write_file(desktop.data_dir() / "settings", settings + "}");
    auto& autostart = desktop.platform().autostart();
    // Sets the starting state without adding to the recorded calls; the lists compared below begin
    // with is_enabled.
    autostart.set_enabled(c.agent_enabled);
    // The three failures are set in every case, mostly to an empty value, and before the start
    // because the setup step makes the calls.
    autostart.fail_is_enabled(c.fail_is_enabled);
    autostart.fail_enable(c.fail_enable);
    autostart.fail_disable(c.fail_disable);
    auto app = start_app(desktop);
    ASSERT_TRUE(app) << c.name;
    // If the question fails, only is_enabled may appear: without a known state nothing is changed.
    EXPECT_EQ(autostart.calls(), c.calls) << c.name;
    EXPECT_EQ(autostart.enabled(), c.agent_after) << c.name;
    const auto log = desktop.log_text();
    if (!c.record.empty()) {
      // The case text begins with the level, so joined to the target it forms one unbroken piece
      // such as "][wexlor_app_lib][WARN] Failed to enable autostart: read-only folder".
      EXPECT_THAT(log, HasSubstr("][wexlor_app_lib]" + c.record)) << c.name;
      // A failed change leaves two records, the intention first expected in every mismatch and the
      // warning. A failed question is left out here because no change was begun.
      if (c.fail_enable || c.fail_disable) {
        EXPECT_THAT(log, HasSubstr("Syncing autostart state")) << c.name;
      }
    } else {
      // Applies to the two cases where setting and state already agree. The word must appear
      // nowhere in the log, so any new record that mentions autostart would fail them.
      EXPECT_THAT(log, Not(HasSubstr("autostart"))) << c.name;
    }
  }
}

}  // namespace startup_test
