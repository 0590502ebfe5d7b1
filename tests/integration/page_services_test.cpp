// The framework's own services as pages call them, through the application's real access
// check: events sent from a page, application information, the calling window's operations,
// process exit and relaunch, the system's description, and services not built yet.

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "commands/table.hpp"
#include "config/app_config.hpp"
#include "config/deployment.hpp"
#include "config/permissions.hpp"
#include "framework/app.hpp"
#include "framework/page_services.hpp"
#include "support/sim_app.hpp"

namespace page_services_test {

using framework::App;
using framework::JsonValue;
using framework::sim::InvokeAnswer;
using wexlor::testing::SimDesktop;

// Serves both as the address loaded into `main` and as the origin passed with its calls, so those
// calls are checked as coming from the hosted web app.
const std::string kProduction = "https://team." + std::string(wexlor::config::kWorkspaceDomains[0]) + "/app";

// Each test runs the application afresh on a simulated desktop. Windows called with an empty
// origin count as local pages, while `main` called with kProduction counts as remote content. The
// tests also call from `dashboard`, which is not among the windows made in SetUp.
class PageServices : public ::testing::Test {
 protected:
  void SetUp() override {
    // The windows are made inside the application's own setup step, so they exist before any test
    // sends a call from them.
    app_ = wexlor::testing::run_app(
        desktop_.platform(), wexlor::testing::product_context(), [](framework::AppBuilder& builder) {
          builder.setup([](App& app) -> framework::Result<void> {
            for (const char* label : {"main", "pill", "toast"}) {
              framework::WindowDescription d;
              d.label = label;
              // Only `main` loads an external address; the others load local pages named after
              // their label, so `pill` becomes pill.html.
              d.url = std::string(label) == "main" ? framework::WebviewUrl::external(kProduction)
                                                   : framework::WebviewUrl::app(std::string(label) + ".html");
              // Windows start hidden so that a test can tell a window that was shown from one left
              // alone.
              d.visible = false;
              // Returning the error makes setup itself fail, instead of leaving a test to run with
              // a window absent.
              if (auto made = app.create_window(d); !made) return made.error();
            }
            return framework::ok();
          });
        });
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on with a null
    // app_.
    ASSERT_TRUE(app_);
    sim().settle();
  }

  framework::sim::SimPlatform& sim() { return desktop_.platform(); }

  // For commands that answer straight away. An unanswered call is recorded as a failure without
  // stopping the test, so commands that may never answer, or that wait for the user, go through
  // sim().invoke or invoke_held instead. The default empty origin stands for a local page; calls
  // from `main` pass kProduction.
  InvokeAnswer call(const std::string& window, const std::string& command, JsonValue args = JsonValue::object(),
                    const std::string& origin = "") {
    auto answer = sim().invoke(window, origin, command, args);
    EXPECT_TRUE(answer.answered) << command;
    return answer;
  }

  // Renders what a window has received, in order, as name=payload, for example pill-only=2; an
  // event sent without a payload reads as any=null. The record is dereferenced unchecked, so the
  // label must name an existing window.
  std::vector<std::string> events_of(const std::string& label) {
    std::vector<std::string> names;
    const auto record = sim().window(label);
    for (const auto& e : record->events) names.push_back(e.event + "=" + e.payload.dump());
    return names;
  }

  // Declared before app_ because members are destroyed in reverse order: the fixture lets go of
  // the application before the desktop it runs on goes away.
  SimDesktop desktop_;
  std::shared_ptr<App> app_;
};

// Covers the local windows and the hosted page alike, since the app queries are granted to both;
// each row sends the origin that belongs to its window.
TEST_F(PageServices, AppInformationComesFromThePackageInformation) {
  struct Case {
    std::string window, origin, command;
    JsonValue value;
  };
  for (const auto& c : std::vector<Case>{{"dashboard", "", "app.version", "1.0.3"},
                                         {"pill", "", "app.name", "Wexlor"},
                                         {"toast", "", "app.identifier", "com.wexlor.desktop"},
                                         {"dashboard", "", "app.framework_version", "1.0.0"},
                                         {"main", kProduction, "app.version", "1.0.3"}}) {
    SCOPED_TRACE(c.window + " " + c.command);
    auto answer = call(c.window, c.command, JsonValue::object(), c.origin);
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.value, c.value);
  }
}

TEST_F(PageServices, PagesSendEventsToEveryWindowOrToOne) {
  // An emit without a target reaches every window, so hello has to show up in all three lists
  // below.
  auto all = call("dashboard", "event.emit", {{"event", "hello"}, {"payload", {{"n", 1}}}});
  ASSERT_TRUE(all.ok) << all.error;
  // A target can be written as an object with a kind and a label, or as a bare label string as in
  // the next call; both forms must reach that one window and no other.
  auto one =
      call("dashboard", "event.emit_to", {{"target", {{"kind", "Window"}, {"label", "toast"}}}, {"event", "only"}});
  ASSERT_TRUE(one.ok) << one.error;
  auto by_label = call("dashboard", "event.emit_to", {{"target", "pill"}, {"event", "pill-only"}, {"payload", 2}});
  ASSERT_TRUE(by_label.ok) << by_label.error;
  // The kind Any needs no label and behaves like a plain emit.
  auto any = call("dashboard", "event.emit_to", {{"target", {{"kind", "Any"}}}, {"event", "any"}});
  ASSERT_TRUE(any.ok) << any.error;
  // The received events are read only after the event loop has been pumped.
  sim().pump();

  // Comparing whole lists proves absence as well as arrival: `main` gets the two broadcasts and
  // neither of the events aimed at `toast` and `pill`. The order is the order of sending.
  EXPECT_EQ(events_of("main"), (std::vector<std::string>{"hello={\"n\":1}", "any=null"}));
  EXPECT_EQ(events_of("toast"), (std::vector<std::string>{"hello={\"n\":1}", "only=null", "any=null"}));
  EXPECT_EQ(events_of("pill"), (std::vector<std::string>{"hello={\"n\":1}", "pill-only=2", "any=null"}));

  // An unknown label is reported to the sender rather than silently dropped.
  auto missing = call("dashboard", "event.emit_to", {{"target", "nowhere"}, {"event", "x"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error, "window \"nowhere\" not found");
  // The event name is required, and the error names both the missing key and the command.
  auto nameless = call("dashboard", "event.emit", {{"payload", 1}});
  EXPECT_FALSE(nameless.ok);
  EXPECT_EQ(nameless.error,
            "invalid args `event` for command `event.emit`: command event.emit missing required key event");
}

// The local pages act on events such as a changed sign-in or an update check; the hosted web app
// in `main`, though granted the event commands, must not be able to forge them.
TEST_F(PageServices, EventsARemotePageSendsStayInItsOwnWindow) {
  // Has the shape of an event that local pages act on, so delivery outside `main` would look to
  // them like a real sign-in change.
  const JsonValue forged = {{"event", "mcp-credentials-changed"}, {"payload", {{"signedIn", true}}}};
  // A broadcast from the hosted page succeeds but is narrowed to its own window. The ok answer
  // alone therefore proves nothing; the received lists at the end do.
  auto all = call("main", "event.emit", forged, kProduction);
  ASSERT_TRUE(all.ok) << all.error;
  auto any =
      call("main", "event.emit_to", {{"target", {{"kind", "Any"}}}, {"event", "tray-check-updates"}}, kProduction);
  ASSERT_TRUE(any.ok) << any.error;
  auto own = call("main", "event.emit_to", {{"target", "main"}, {"event", "own"}}, kProduction);
  ASSERT_TRUE(own.ok) << own.error;
  // Naming another window outright is refused with an error, unlike the broadcasts above, which
  // succeed with a smaller reach.
  for (const char* label : {"dashboard", "toast"}) {
    auto other = call("main", "event.emit_to", {{"target", label}, {"event", "tray-check-updates"}}, kProduction);
    EXPECT_FALSE(other.ok);
    EXPECT_EQ(other.error, "window \"" + std::string(label) + "\" is not the calling window");
  }
  sim().pump();

  // All three permitted sends arrive in `main`, in order, including the two that were addressed to
  // everyone.
  EXPECT_EQ(events_of("main"), (std::vector<std::string>{"mcp-credentials-changed={\"signedIn\":true}",
                                                         "tray-check-updates=null", "own=null"}));
  for (const char* label : {"dashboard", "onboarding", "pill", "toast"}) {
    SCOPED_TRACE(label);
    // Not every label listed need have a window in this run, and events_of may only be asked about
    // one that exists.
    if (sim().window(label)) {
      EXPECT_TRUE(events_of(label).empty());
    }
  }
}

TEST_F(PageServices, WindowOperationsActOnTheCallingWindowOnly) {
  // No label is passed: the window acted on is taken from the caller, so `toast` appears while
  // `pill` stays hidden.
  auto shown = call("toast", "window.show");
  ASSERT_TRUE(shown.ok) << shown.error;
  sim().pump();
  EXPECT_TRUE(sim().window("toast")->visible);
  EXPECT_FALSE(sim().window("pill")->visible);
  EXPECT_EQ(call("toast", "window.is_visible").value, true);

  // The expected size is read from the simulated window, so the test does not depend on a
  // particular default size.
  const auto size = sim().window("toast")->size;
  EXPECT_EQ(call("toast", "window.inner_size").value, (JsonValue{{"width", size.width}, {"height", size.height}}));
  auto centred = call("toast", "window.center");
  ASSERT_TRUE(centred.ok) << centred.error;
  // Centring is checked through the window's log of operations, where it must be the latest entry.
  EXPECT_EQ(sim().window("toast")->calls.back(), "center");

  // Passing a label is accepted as long as it is the caller's own.
  auto hidden = call("toast", "window.hide", {{"label", "toast"}});
  ASSERT_TRUE(hidden.ok) << hidden.error;
  EXPECT_FALSE(sim().window("toast")->visible);

  auto other = call("pill", "window.hide", {{"label", "dashboard"}});
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.error, "window \"dashboard\" is not the calling window");
  // The refusal has to come before the window is touched, so the log of `dashboard` must still be
  // empty.
  EXPECT_TRUE(sim().window("dashboard")->calls.empty());

  // Remote content is granted only the read-only window queries.
  auto remote = call("main", "window.hide", JsonValue::object(), kProduction);
  EXPECT_FALSE(remote.ok);
  // This text comes from the access check, whereas the "not the calling window" error above comes
  // from a call that was let through and then refused for its label.
  EXPECT_EQ(remote.error, "Command window.hide not allowed by ACL");
}

TEST_F(PageServices, ProcessExitEndsTheLoopWithTheCode) {
  // The refused call must leave the quit status unset; otherwise the status 3 found later could
  // have come from the hosted page.
  auto refused = call("main", "process.exit", {{"code", 3}}, kProduction);
  EXPECT_EQ(refused.error, "Command process.exit not allowed by ACL");
  EXPECT_FALSE(sim().quit_status().has_value());

  auto exited = call("dashboard", "process.exit", {{"code", 3}});
  ASSERT_TRUE(exited.ok) << exited.error;
  // The exit is answered first, and the loop then has to run on before the status is read.
  sim().settle();
  EXPECT_EQ(sim().quit_status(), 3);
  // A plain exit must not start the program again, which is what separates it from
  // process.restart.
  EXPECT_EQ(sim().relaunches(), 0);
}

TEST_F(PageServices, RestartStartsTheProgramAfreshAndEndsThisRunOrReturnsWhenItCannot) {
  // Going ahead, the restart ends this run with status 0 and the page with it: no answer.
  auto restarted = sim().invoke("dashboard", "", "process.restart");
  // Invoked directly on the simulator because call() would report the expected lack of an answer
  // as a failure.
  sim().settle();
  EXPECT_FALSE(restarted.answered);
  EXPECT_EQ(sim().relaunches(), 1);
  EXPECT_EQ(sim().quit_status(), 0);
}

TEST_F(PageServices, ARestartThatCannotStartTheProgramReturnsAndTheAppRunsOn) {
  // Makes the next attempt to start the program fail, so the restart has to give up instead of
  // ending the run.
  sim().fail_relaunch("cannot start /opt/wexlor/bin/wexlor-app again: No such file or directory");
  auto restarted = call("dashboard", "process.restart");
  sim().settle();
  EXPECT_TRUE(restarted.ok) << restarted.error;
  // The page gets a successful answer with a null value, not an error, although no new program was
  // started.
  EXPECT_TRUE(restarted.value.is_null());
  // The count is of attempts, so the failed one is included; the unset quit status below shows
  // that this run goes on.
  EXPECT_EQ(sim().relaunches(), 1);
  EXPECT_FALSE(sim().quit_status().has_value());
  // Still answering calls.
  EXPECT_TRUE(call("dashboard", "window.is_visible").ok);
}

TEST_F(PageServices, TheSystemDescriptionFollowsThePlatform) {
  // The simulated type is changed while the application runs, so the answers must follow the
  // platform's current value. The family is a coarser grouping: linux answers unix.
  sim().set_os_type("linux");
  EXPECT_EQ(call("dashboard", "os.os_type").value, "linux");
  EXPECT_EQ(call("dashboard", "os.family").value, "unix");
  sim().set_os_type("macos");
  EXPECT_EQ(call("dashboard", "os.os_type").value, "macos");
  // The script carries the type as JSON text, so the test looks for the exact key and value pair
  // in it.
  EXPECT_NE(framework::page_services::os_internals_script("macos").find("\"os_type\":\"macos\""), std::string::npos);
}

// What each service script adds to the page's global object, read back from the script itself:
// the property, and for each of its methods the service command it invokes.
std::map<std::string, std::vector<std::string>> interfaces_the_scripts_define() {
  // The raw string needs its own delimiter because the pattern itself contains a closing bracket
  // followed by a quote, which would end a plain raw string early.
  const std::regex property(R"re(Object\.defineProperty\(w,"([A-Za-z]+)")re");
  // Captures the command prefix, which can differ from the property name: globalShortcut invokes
  // commands starting with global-shortcut.
  const std::regex prefix(R"re(w\.invoke\("([a-z-]+)\.")re");
  // Captures the array of method and command pairs that the script loops over. The match is lazy
  // and ends at the first closing brackets followed by .forEach; a dot does not match a line
  // break, so the array must stand on one line.
  const std::regex table(R"re((\[\[.*?\]\])\.forEach)re");
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& script : framework::page_services::service_scripts()) {
    std::smatch name, service, methods;
    // A script of another form is reported as a failure and passed over, so one mismatch does not
    // hide the remaining scripts.
    if (!std::regex_search(script, name, property) || !std::regex_search(script, service, prefix) ||
        !std::regex_search(script, methods, table)) {
      ADD_FAILURE() << "not a service script: " << script;
      continue;
    }
    auto& entries = out[name[1]];
    // The captured array is parsed as JSON. For the process service, the pair relaunch and restart
    // becomes "relaunch -> process.restart".
    for (const auto& pair : JsonValue::parse(methods[1].str())) {
      entries.push_back(pair[0].get<std::string>() + " -> " + service[1].str() + "." + pair[1].get<std::string>());
    }
  }
  return out;
}

TEST(PageServiceScripts, GiveEveryPageTheFrameworksServicesUnderTheirNames) {
  // Services are compared by name and their methods in order, so adding, dropping, renaming or
  // reordering a method in a script requires a change here. Some names differ on purpose from
  // their command: type invokes os.os_type.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"autostart",
       {"enable -> autostart.enable", "disable -> autostart.disable", "isEnabled -> autostart.is_enabled"}},
      {"dialog",
       {"ask -> dialog.ask", "confirm -> dialog.confirm", "message -> dialog.message", "save -> dialog.save",
        "open -> dialog.open"}},
      {"globalShortcut",
       {"register -> global-shortcut.register", "registerAll -> global-shortcut.register_all",
        "unregister -> global-shortcut.unregister", "unregisterAll -> global-shortcut.unregister_all",
        "isRegistered -> global-shortcut.is_registered"}},
      {"log", {"log -> log.log"}},
      {"notification",
       {"isPermissionGranted -> notification.is_permission_granted",
        "requestPermission -> notification.request_permission", "notify -> notification.notify"}},
      {"os",
       {"platform -> os.platform", "family -> os.family", "type -> os.os_type", "arch -> os.arch",
        "version -> os.version", "locale -> os.locale", "exeExtension -> os.exe_extension"}},
      {"process", {"exit -> process.exit", "relaunch -> process.restart"}},
      {"shell", {"open -> shell.open"}},
      {"store",
       {"load -> store.load", "get -> store.get", "set -> store.set", "has -> store.has", "delete -> store.delete",
        "clear -> store.clear", "reset -> store.reset", "keys -> store.keys", "values -> store.values",
        "entries -> store.entries", "length -> store.length", "reload -> store.reload", "save -> store.save"}},
      {"updater",
       {"check -> updater.check", "download -> updater.download", "install -> updater.install",
        "downloadAndInstall -> updater.download_and_install"}},
  };
  EXPECT_EQ(interfaces_the_scripts_define(), expected);
}

TEST_F(PageServices, ServicesNotBuiltAnswerNotFound) {
  // A missing service answers "not found", distinct from the access check's "not allowed by ACL".
  // Pages can still have a method for such a command: dialog.message is in the script table above.
  // The same goes for updater.check, which the table test below lists with a handler, so a handler
  // in the table does not by itself mean this application answers.
  for (const char* command : {"updater.check", "dialog.message", "dialog.confirm", "window.scale_factor"}) {
    SCOPED_TRACE(command);
    auto answer = call("dashboard", command);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, std::string("Command ") + command + " not found");
  }
}

// The one table of the framework's service commands: each name once, the handlers the services
// answer with, and the permission manifests made from it.
TEST(PageServiceTable, NamesEachServiceCommandOnceWithTheHandlersAndPermissionsOfItsServices) {
  std::set<std::string> names;
  std::set<std::string> handled;
  for (const auto& entry : framework::page_services::service_table()) {
    // insert reports false for a name already present, so a duplicate row fails here and is named
    // in the message.
    EXPECT_TRUE(names.insert(std::string(entry.row.name)).second) << entry.row.name;
    if (entry.row.has_handler()) handled.insert(std::string(entry.row.name));
  }
  // Counts all rows, with or without a handler; 35 of the 230 have one. A new row changes this
  // number, and a new handler changes the set below.
  EXPECT_EQ(names.size(), 230U);
  EXPECT_EQ(handled, (std::set<std::string>{"event.listen",
                                            "event.unlisten",
                                            "event.emit",
                                            "event.emit_to",
                                            "app.name",
                                            "app.version",
                                            "app.framework_version",
                                            "app.identifier",
                                            "window.show",
                                            "window.hide",
                                            "window.set_focus",
                                            "window.center",
                                            "window.close",
                                            "window.is_visible",
                                            "window.inner_size",
                                            "window.outer_position",
                                            "window.current_monitor",
                                            "process.exit",
                                            "process.restart",
                                            "autostart.is_enabled",
                                            "autostart.enable",
                                            "autostart.disable",
                                            "dialog.ask",
                                            "shell.open",
                                            "os.os_type",
                                            "os.platform",
                                            "os.family",
                                            "os.arch",
                                            "os.exe_extension",
                                            "os.version",
                                            "os.locale",
                                            "updater.check",
                                            "updater.download",
                                            "updater.install",
                                            "updater.download_and_install"}));

  // Only manifests with a default set get an entry. Sets are used so that the order of members in
  // a manifest does not matter.
  std::map<std::string, std::set<std::string>> defaults;
  for (const auto& manifest : wexlor::config::permission_manifests(wexlor::commands::table::own_command_names())) {
    if (manifest.default_set) {
      defaults[manifest.name] = {manifest.default_set->members.begin(), manifest.default_set->members.end()};
    }
  }
  // Shows how permissions are named after commands: updater.download_and_install becomes
  // allow-download-and-install, with underscores turned into hyphens.
  EXPECT_EQ(defaults["updater"],
            (std::set<std::string>{"allow-check", "allow-download", "allow-install", "allow-download-and-install"}));
  EXPECT_EQ(defaults["os"], (std::set<std::string>{"allow-arch", "allow-exe-extension", "allow-family", "allow-locale",
                                                   "allow-os-type", "allow-platform", "allow-version"}));
  EXPECT_EQ(defaults["shell"], (std::set<std::string>{"allow-open"}));
  EXPECT_EQ(defaults["process"], (std::set<std::string>{"allow-exit", "allow-restart"}));
  // Indexing an absent name yields an empty set, so this holds whether the manifest has an empty
  // default set or none at all.
  EXPECT_EQ(defaults["global-shortcut"], (std::set<std::string>{}));
}

TEST_F(PageServices, ShellOpenHandsWebAndMailAddressesToTheBrowser) {
  struct Case {
    std::string window, origin, address;
    std::string error;  // empty: opened
  };
  // The refused address is appended in full, so each failing row can state its exact error.
  const std::string refused = "Only http, https and mailto addresses can be opened: ";
  // The scheme decides, not the window: `main` may open web and mail addresses, and a local page
  // such as `onboarding` is refused for another scheme.
  for (const auto& c : std::vector<Case>{
           {"dashboard", "", "https://wexlor.com/changelog", ""},
           {"main", kProduction, "https://example.org/article?id=1", ""},
           {"main", kProduction, "mailto:support@wexlor.com", ""},
           {"onboarding", "", "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone",
            refused + "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"},
           {"main", kProduction, "file:///etc/passwd", refused + "file:///etc/passwd"},
           {"main", kProduction, "javascript:alert(document.cookie)", refused + "javascript:alert(document.cookie)"},
       }) {
    SCOPED_TRACE(c.window + " " + c.address);
    // The list of opened addresses grows across the rows, so each row is measured against the
    // count before it.
    const auto before = sim().browser().opened().size();
    auto answer = call(c.window, "shell.open", JsonValue{{"path", c.address}}, c.origin);
    EXPECT_EQ(answer.ok, c.error.empty());
    EXPECT_EQ(answer.error, c.error);
    const auto opened = sim().browser().opened();
    // Fatal on purpose: the check below reads the last opened address, which must exist and belong
    // to this row.
    ASSERT_EQ(opened.size(), before + (c.error.empty() ? 1 : 0));
    if (c.error.empty()) {
      EXPECT_EQ(opened.back(), c.address);
    }
  }

  // Choosing the program to open with is refused, even for an address that would otherwise be
  // opened.
  auto with_program = call("dashboard", "shell.open", JsonValue{{"path", "https://a.example"}, {"with", "firefox"}});
  EXPECT_FALSE(with_program.ok);
  auto missing = call("dashboard", "shell.open");
  EXPECT_FALSE(missing.ok);
  sim().browser().fail_opens("no browser");
  auto failed = call("dashboard", "shell.open", JsonValue{{"path", "https://a.example"}});
  EXPECT_EQ(failed.error, "no browser");
  // Just the three accepted rows count; the call naming a program, the one without a path and the
  // failed opening add nothing.
  EXPECT_EQ(sim().browser().opened().size(), 3u);
}

TEST_F(PageServices, LaunchAtLoginIsSwitchedAndReadThroughTheService) {
  // The simulated service is watched directly beside the page's answers, so a switch must really
  // reach it and not merely be reported back.
  auto& autostart = sim().autostart();
  EXPECT_EQ(call("dashboard", "autostart.is_enabled").value, false);
  ASSERT_TRUE(call("dashboard", "autostart.enable").ok);
  EXPECT_TRUE(autostart.enabled());
  EXPECT_EQ(call("dashboard", "autostart.is_enabled").value, true);
  ASSERT_TRUE(call("dashboard", "autostart.disable").ok);
  EXPECT_FALSE(autostart.enabled());
  // The log has one entry for each call so far, reads included, and is compared before the failing
  // calls below can add to it.
  EXPECT_EQ(autostart.calls(), (std::vector<std::string>{"is_enabled", "enable", "is_enabled", "disable"}));

  // The service's own failure reaches the page as its text, and nothing changes.
  autostart.fail_enable("cannot write the autostart entry: read-only file system");
  auto refused = call("dashboard", "autostart.enable");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "cannot write the autostart entry: read-only file system");
  EXPECT_FALSE(autostart.enabled());
  // Reading the state can fail separately from changing it, and its error is passed on in the same
  // way.
  autostart.fail_is_enabled("unreadable");
  EXPECT_EQ(call("dashboard", "autostart.is_enabled").error, "unreadable");

  // The hosted web app is not given launch at login.
  auto remote = call("main", "autostart.enable", JsonValue::object(), kProduction);
  EXPECT_FALSE(remote.ok);
  EXPECT_EQ(remote.error, "Command autostart.enable not allowed by ACL");
}

TEST_F(PageServices, AQuestionWaitsForTheUsersAnswer) {
  auto& dialogs = sim().dialogs();
  struct Case {
    bool yes;
    JsonValue answer;
  };
  // Both choices are successful answers, true for yes and false for no; declining is not an error.
  for (const auto& c : std::vector<Case>{{true, true}, {false, false}}) {
    SCOPED_TRACE(c.yes);
    // Returns before the command is answered and hands back a record that is filled in later,
    // which is why it is read again after the user's choice.
    auto answer = sim().invoke_held("dashboard", "", "dialog.ask",
                                    {{"message", "Are you sure?"},
                                     {"title", "Reset App Data"},
                                     {"kind", "warning"},
                                     {"okLabel", "Reset Everything"},
                                     {"cancelLabel", "Cancel"}});
    EXPECT_FALSE(answer->answered) << "answered before the user chose";
    // One open question in each round also shows that the previous round's question was closed by
    // its answer.
    ASSERT_EQ(dialogs.open_questions(), 1u);
    // questions() keeps every question asked, answered ones included, so the latest is at the
    // back.
    const auto asked = dialogs.questions().back();
    EXPECT_EQ(asked.message, "Are you sure?");
    EXPECT_EQ(asked.title, "Reset App Data");
    EXPECT_EQ(asked.kind, framework::DialogKind::Warning);
    EXPECT_EQ(asked.yes_label, "Reset Everything");
    EXPECT_EQ(asked.no_label, "Cancel");
    // The page passes no window; the dialog's parent is the window that made the call.
    EXPECT_EQ(asked.parent_label, "dashboard");
    ASSERT_TRUE(dialogs.answer(c.yes));
    sim().settle();
    ASSERT_TRUE(answer->answered);
    ASSERT_TRUE(answer->ok) << answer->error;
    EXPECT_EQ(answer->value, c.answer);
  }
  // answer() returns false when nothing is waiting, so each question can be answered only once.
  EXPECT_FALSE(dialogs.answer(true)) << "no question is left open";
}

TEST_F(PageServices, AQuestionThatCannotBeAskedIsRefused) {
  struct Case {
    JsonValue args;
    std::string error;
  };
  // One row for each kind of bad input: a missing message, a kind outside the three accepted
  // words, and a label that is not a string. The error names the argument at fault.
  for (const auto& c : std::vector<Case>{
           {JsonValue::object(),
            "invalid args `message` for command `dialog.ask`: command dialog.ask missing required key message"},
           {{{"message", "Sure?"}, {"kind", "question"}},
            "invalid args `kind` for command `dialog.ask`: expected \"info\", \"warning\" or \"error\""},
           {{{"message", "Sure?"}, {"okLabel", 3}},
            "invalid args `okLabel` for command `dialog.ask`: expected a string"},
       }) {
    SCOPED_TRACE(c.args.dump());
    auto answer = call("dashboard", "dialog.ask", c.args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, c.error);
  }
  // Arguments are checked in full before a dialog is requested, so none of the three rows may
  // leave a record.
  EXPECT_TRUE(sim().dialogs().questions().empty()) << "a refused question reached the user";

  // Defaults: the plain labels and the information kind; a dialog that cannot be shown fails.
  sim().dialogs().fail_next("no display");
  // call() fits here because a dialog that fails to show is answered at once, with nobody to wait
  // for.
  auto failed = call("dashboard", "dialog.ask", {{"message", "Sure?"}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "no display");
  // The failed question is still recorded, which lets the defaults filled in for the omitted
  // arguments be read from it.
  const auto asked = sim().dialogs().questions().back();
  EXPECT_EQ(asked.yes_label, "Yes");
  EXPECT_EQ(asked.no_label, "No");
  EXPECT_EQ(asked.kind, framework::DialogKind::Info);

  // Unlike events and shell.open, questions are not granted to the hosted page at all.
  auto remote = call("main", "dialog.ask", {{"message", "Sure?"}}, kProduction);
  EXPECT_EQ(remote.error, "Command dialog.ask not allowed by ACL");
}

}  // namespace page_services_test
