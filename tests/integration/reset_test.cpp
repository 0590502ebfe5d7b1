// The application data reset on the sim backend over a real temporary home folder: the step
// sequence on macOS (with the programs it runs) and on Linux (the XDG folders), the entries of
// every step, the kept credentials, and that nothing outside the application's folders is
// touched, symbolic links included.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/reset.hpp"
#include "framework/app.hpp"
#include "framework/logging.hpp"
#include "framework/sim.hpp"
#include "support/log_capture.hpp"
#include "support/sim_app.hpp"
#include "support/temp_dir.hpp"

namespace reset_test {

using framework::JsonValue;
using framework::log::Level;
using framework::sim::ProgramRunRecord;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using wexlor::commands::reset::ResetResult;
using wexlor::testing::LogCapture;
using wexlor::testing::read_file;
using wexlor::testing::SimDesktop;
using wexlor::testing::TempDir;
using wexlor::testing::write_file;

namespace fs = std::filesystem;

// Fills a temporary home with the application's files and a user's own, runs the reset on a
// simulated platform and compares what is left on disk with the entries the reset reports. Home
// knows the paths and writes the files, build_app starts an application under the matching
// identifier, and run_reset waits for the result. Files are laid down and the system type is
// chosen before the application is built. Table-driven tests vary the program outcomes and the
// broken targets, and one test forks a child process to run without root's rights.
constexpr const char* kId = "com.wexlor.desktop";
// Part of every expected log line: info() and warn() build whole lines, so a message logged under
// another target or level does not match.
constexpr const char* kTarget = "wexlor_app_lib::commands::reset";
// Spells the identifier out, as do some file names and program messages below, so a change to kId
// has to be repeated there.
const std::string kScript = "do shell script \"tccutil reset All com.wexlor.desktop\" with administrator privileges";

// The identifier must equal the folder name that Home uses, otherwise the reset would work on
// other folders than the ones filled. The dashboard window is there to receive the event sent
// after a reset.
std::shared_ptr<framework::App> build_app(framework::sim::SimPlatform& sim) {
  framework::AppContext context;
  context.config.identifier = kId;
  framework::WindowDescription window;
  window.label = "dashboard";
  window.url = framework::WebviewUrl::app("index.html");
  context.config.windows.push_back(window);
  return wexlor::testing::run_app(sim, std::move(context));
}

// Blocks until the coroutine ends and returns the typed result. The full macOS test goes through
// call_command instead, which also covers the JSON form of the reply.
ResetResult run_reset(framework::App& app) {
  return app.runtime().block_on(wexlor::commands::reset::reset_app_data(app));
}

std::string info(const std::string& message) { return LogCapture::line(kTarget, Level::Info, message); }
std::string warn(const std::string& message) { return LogCapture::line(kTarget, Level::Warn, message); }

// The application's records and some of the user's own around them.
struct Home {
  explicit Home(const fs::path& root) : root(root) {}
  fs::path root;
  // The simulated platform uses this XDG layout for the macOS runs too; only library() follows the
  // macOS layout.
  fs::path data() const { return root / ".local/share" / kId; }
  fs::path cache() const { return root / ".cache" / kId; }
  fs::path config() const { return root / ".config" / kId; }
  fs::path library() const { return root / "Library"; }

  // Settings and transcriptions hold content so that emptying them to {} is visible, while auth
  // must come through the reset byte for byte.
  void stores() const {
    write_file(data() / "settings", R"({"hotkey":"Alt+Space","theme":"dark"})");
    write_file(data() / "transcriptions", R"({"t1":{"text":"hello"}})");
    write_file(data() / "auth", R"({"token":"kept"})");
  }
  // write_file creates missing parent folders, so one file is enough to make each folder exist.
  // The logs and webview folders are where the Linux run finds its logs and WebKit data; the macOS
  // run is checked on those in mac_files().
  void app_files() const {
    write_file(data() / "stores/a.json", "{}");
    write_file(data() / "recordings/r1.mp3", "mp3");
    write_file(data() / "secure.dat", "secret");
    write_file(data() / "logs/hey-kuv-2026-12-16.log", "log");
    write_file(data() / "webview/localstorage/x", "storage");
    write_file(cache() / "webview/c", "cached");
    write_file(config() / "prefs", "p");
  }
  // One target for each step that works in Library: the preferences plist, the window state, the
  // logs, the WebKit data and the download cache. The plist is a single file, the others are
  // folders.
  void mac_files() const {
    write_file(library() / "Preferences" / (std::string(kId) + ".plist"), "plist");
    write_file(library() / "Saved Application State" / (std::string(kId) + ".savedState") / "w", "w");
    write_file(library() / "Logs" / kId / "l", "l");
    write_file(library() / "WebKit" / kId / "k", "k");
    write_file(library() / "Caches/com.apple.nsurlsessiond/Downloads" / kId / "d", "d");
  }
  // The user's own files beside the application's, which the reset must leave alone.
  void neighbours() const {
    write_file(root / ".cache/org.other.app/keep", "other");
    // Carries the application's identifier in its name but lies outside the application's own
    // folder, so a reset that deleted by name, or removed the whole .config folder, would be
    // caught here.
    write_file(root / ".config/autostart/com.wexlor.desktop.desktop", "[Desktop Entry]");
    write_file(root / ".local/share/org.other.app/keep", "other");
    write_file(library() / "Preferences/org.other.app.plist", "other");
  }
  // Used by both full runs. The autostart entry is checked only for presence, the other three for
  // their content.
  void expect_neighbours_kept() const {
    EXPECT_EQ(read_file(root / ".cache/org.other.app/keep"), "other");
    EXPECT_TRUE(fs::exists(root / ".config/autostart/com.wexlor.desktop.desktop"));
    EXPECT_EQ(read_file(root / ".local/share/org.other.app/keep"), "other");
    EXPECT_EQ(read_file(library() / "Preferences/org.other.app.plist"), "other");
  }
};

class ResetTest : public ::testing::Test {
 protected:
  // Call this after the files are written, so that the application starts with its stores already
  // on disk.
  void start(const std::string& os_type) {
    sim().set_os_type(os_type);
    app_ = build_app(sim());
  }
  framework::sim::SimPlatform& sim() { return desktop_.platform(); }
  Home home() const { return Home(desktop_.home()); }

  // Declared first, so it captures from before the desktop exists until after the application and
  // the desktop are gone.
  LogCapture logs_;
  SimDesktop desktop_;
  std::shared_ptr<framework::App> app_;
};

TEST_F(ResetTest, OnMacosEveryStepRunsInOrderWithItsPrograms) {
  const auto h = home();
  h.stores();
  h.app_files();
  h.mac_files();
  h.neighbours();
  const framework::KeychainItem credential{kId, "mcp"};
  sim().keychain().put(credential, "refresh-token");
  start("macos");

  auto reply = wexlor::testing::call_command(*app_, "reset_app_data");
  ASSERT_TRUE(reply.ok()) << reply.error_text();
  // Both sides are dumped from a parsed value, so the line breaks in the literal do not matter,
  // but the order of cleared_items does: it records the order of the steps.
  EXPECT_EQ(
      reply->dump(),
      JsonValue::parse(R"json({"success":true,"errors":[],"cleared_items":["Settings store","Transcriptions store",
              "Stores directory","Audio recordings","Secure storage (API keys)","Cache directory","System preferences",
              "Preferences plist","Window state","Application logs","WebKit data","Download cache",
              "System permissions","Runtime state"]
})json")
          .dump());

  // Three programs run but only two give entries: defaults stands behind "System preferences" and
  // osascript behind "System permissions". killall shows only in the log. It comes last because
  // cfprefsd, the macOS preferences daemon, holds preferences in memory and has to be restarted
  // after they are deleted.
  EXPECT_THAT(sim().programs().runs(), ElementsAre(ProgramRunRecord{"defaults", {"delete", kId}, false},
                                                   ProgramRunRecord{"osascript", {"-e", kScript}, true},
                                                   ProgramRunRecord{"killall", {"cfprefsd"}, false}));

  // The stores are emptied, not deleted; the credentials stay.
  EXPECT_EQ(JsonValue::parse(read_file(h.data() / "settings")), JsonValue::object());
  EXPECT_EQ(JsonValue::parse(read_file(h.data() / "transcriptions")), JsonValue::object());
  EXPECT_EQ(read_file(h.data() / "auth"), R"({"token":"kept"})");
  EXPECT_EQ(sim().keychain().secret(credential), "refresh-token");
  for (const auto& gone :
       {h.data() / "stores", h.data() / "recordings", h.data() / "secure.dat", h.cache(),
        h.library() / "Preferences" / (std::string(kId) + ".plist"),
        h.library() / "Saved Application State" / (std::string(kId) + ".savedState"), h.library() / "Logs" / kId,
        h.library() / "WebKit" / kId, h.library() / "Caches/com.apple.nsurlsessiond/Downloads" / kId}) {
    // symlink_status looks at the path itself. A plain exists() follows links and would report a
    // dangling link left behind as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
  }
  // The data folder itself must remain, since the emptied stores and the credentials live in it.
  EXPECT_TRUE(fs::is_directory(h.data()));
  h.expect_neighbours_kept();

  auto window = sim().window("dashboard");
  ASSERT_TRUE(window);
  // Asserted before indexing, and it also shows that the window got this one event and nothing
  // else.
  ASSERT_EQ(window->events.size(), 1u);
  EXPECT_EQ(window->events[0].event, "app-reset");
  EXPECT_TRUE(window->events[0].payload.is_null());

  auto lines = logs_.lines();
  EXPECT_THAT(lines, Contains(info("Starting app data reset")));
  EXPECT_THAT(lines, Contains(info("Refreshed cfprefsd")));
  EXPECT_THAT(lines, Contains(info("App data reset completed successfully")));
}

// One row of the table below: what the three programs are made to answer, then the exact entries
// expected and the info lines that must or must not appear. An error result means that the program
// could not be started; a ProgramExit means that it ran, whatever its status.
struct MacOutcome {
  const char* name;
  // A failure here only leaves out "System preferences"; it is not reported as an error, since a
  // missing domain means there was nothing to delete.
  framework::Result<framework::ProgramExit> defaults;
  // The one program whose failure can make the reset unsuccessful, unless its text says that the
  // user cancelled.
  framework::Result<framework::ProgramExit> osascript;
  // Its exit status does not matter: with status 1 and "No matching processes" the refresh is
  // still logged. Only a failure to start it suppresses that line.
  framework::Result<framework::ProgramExit> killall;
  std::vector<std::string> cleared;
  std::vector<std::string> errors;
  std::vector<std::string> logged;
  std::vector<std::string> not_logged;
};

// Nothing on disk: only the store steps, the programs and the fixed label give entries.
TEST(ResetOnMacos, TheProgramsOutcomesGiveTheirEntries) {
  using framework::ProgramExit;
  // The osascript rows show how a failure becomes text. A cancelled prompt gives neither an entry
  // nor an error, just a log line. Any other output goes into the error without its final line
  // break. With no output the status is used, so ProgramExit{2, ""} becomes "osascript ended with
  // status 2". If the program cannot start, the reason for that is used.
  const std::vector<MacOutcome> cases = {
      {"domain missing, prompt granted",
       ProgramExit{1, "Domain com.wexlor.desktop does not exist\n"},
       ProgramExit{0, ""},
       ProgramExit{0, ""},
       {"Settings store", "Transcriptions store", "System permissions", "Runtime state"},
       {},
       {"Refreshed cfprefsd"},
       {}},
      {"prompt cancelled by the user",
       ProgramExit{0, ""},
       ProgramExit{1, "0:93: execution error: User canceled. (-128)\n"},
       ProgramExit{1, "No matching processes\n"},
       {"Settings store", "Transcriptions store", "System preferences", "Runtime state"},
       {},
       {"User cancelled permission reset", "Refreshed cfprefsd"},
       {}},
      // A failed reset of the grants is an error, not a silent success.
      {"grants reset failed",
       ProgramExit{0, ""},
       ProgramExit{1, "0:93: execution error: tccutil: Failed to reset All (1)\n"},
       ProgramExit{0, ""},
       {"Settings store", "Transcriptions store", "System preferences", "Runtime state"},
       {"Could not reset permissions: 0:93: execution error: tccutil: Failed to reset All (1)"},
       {},
       {"User cancelled permission reset"}},
      {"grants reset failed without a word",
       ProgramExit{0, ""},
       ProgramExit{2, ""},
       ProgramExit{0, ""},
       {"Settings store", "Transcriptions store", "System preferences", "Runtime state"},
       {"Could not reset permissions: osascript ended with status 2"},
       {},
       {}},
      {"no programs at all",
       framework::err("cannot start defaults: No such file or directory"),
       framework::err("cannot start osascript: No such file or directory"),
       framework::err("cannot start killall: No such file or directory"),
       {"Settings store", "Transcriptions store", "Runtime state"},
       {"Could not reset permissions: cannot start osascript: No such file or directory"},
       {},
       {"Refreshed cfprefsd"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture and desktop for each row, so that log lines and program runs of one case are
    // not counted in the next.
    LogCapture logs;
    SimDesktop desktop;
    desktop.platform().set_os_type("macos");
    desktop.platform().programs().set_outcome("defaults", c.defaults);
    desktop.platform().programs().set_outcome("osascript", c.osascript);
    desktop.platform().programs().set_outcome("killall", c.killall);
    auto app = build_app(desktop.platform());
    ASSERT_TRUE(app);
    const auto result = run_reset(*app);
    EXPECT_EQ(result.cleared_items, c.cleared);
    EXPECT_EQ(result.errors, c.errors);
    EXPECT_EQ(result.success, c.errors.empty());
    // Holds for every row, even when nothing can be started: an attempt is recorded too, and one
    // failing program does not keep the next from being tried.
    EXPECT_EQ(desktop.platform().programs().runs().size(), 3u);
    const auto lines = logs.lines();
    for (const auto& text : c.logged) EXPECT_THAT(lines, Contains(info(text)));
    for (const auto& text : c.not_logged) EXPECT_THAT(lines, Not(Contains(info(text))));
    // No row expects more than one error, so the number in the text can be fixed; the message has
    // no singular form.
    EXPECT_THAT(lines, Contains(c.errors.empty() ? info("App data reset completed successfully")
                                                 : warn("App data reset completed with 1 errors")));
  }
}

TEST_F(ResetTest, OnLinuxTheXdgFoldersAreClearedAndNoMacosStepRuns) {
  const auto h = home();
  h.stores();
  h.app_files();
  h.mac_files();  // a folder of that name on Linux is the user's own
  h.neighbours();
  start("linux");

  const auto result = run_reset(*app_);
  EXPECT_THAT(result.errors, IsEmpty());
  EXPECT_TRUE(result.success);
  // Compared with macOS, the configuration folder joins the list, and the entries for preferences,
  // plist, window state, downloads and permissions are absent.
  EXPECT_THAT(result.cleared_items,
              ElementsAre("Settings store", "Transcriptions store", "Stores directory", "Audio recordings",
                          "Secure storage (API keys)", "Cache directory", "Configuration folder", "Application logs",
                          "WebKit data", "Runtime state"));
  EXPECT_THAT(sim().programs().runs(), IsEmpty());

  for (const auto& gone : {h.data() / "stores", h.data() / "recordings", h.data() / "secure.dat", h.cache(), h.config(),
                           h.data() / "logs", h.data() / "webview"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
  }
  EXPECT_EQ(read_file(h.data() / "auth"), R"({"token":"kept"})");
  EXPECT_EQ(JsonValue::parse(read_file(h.data() / "settings")), JsonValue::object());
  // These are files the macOS run deletes. Here their content must be unchanged, which shows that
  // the Library steps are skipped and not merely left unreported.
  EXPECT_EQ(read_file(h.library() / "Logs" / kId / "l"), "l");
  EXPECT_EQ(read_file(h.library() / "Preferences" / (std::string(kId) + ".plist")), "plist");
  h.expect_neighbours_kept();
  EXPECT_THAT(logs_.lines(), Not(Contains(info("Refreshed cfprefsd"))));
}

// Links in the application's folders lead to the user's own files: the links go, what they
// point to stays.
TEST_F(ResetTest, SymbolicLinksAreRemovedAndNeverFollowed) {
  const auto h = home();
  const fs::path outside = desktop_.home() / "Documents";
  // One file behind each kind of link made below; all hold the same text, so one loop can check
  // them after the reset.
  for (const auto& name : {"music/song.mp3", "projects/notes.txt", "keys.txt", "cache-elsewhere/big", "deep/x"}) {
    write_file(outside / name, "mine");
  }
  fs::create_directories(h.data());
  // Here the step's target is itself a link. The links under stores instead lie inside a real
  // folder, one of them a level deeper, where a recursive delete would meet them.
  fs::create_directory_symlink(outside / "music", h.data() / "recordings");
  fs::create_directories(h.data() / "stores/nested");
  fs::create_directory_symlink(outside / "projects", h.data() / "stores/projects");
  fs::create_directory_symlink(outside / "deep", h.data() / "stores/nested/deep");
  fs::create_symlink(outside / "keys.txt", h.data() / "stores/keys.txt");
  fs::create_symlink(outside / "keys.txt", h.data() / "secure.dat");
  // Creating a link does not create its parent folder, and nothing has been written under .cache
  // in this test.
  fs::create_directories(h.cache().parent_path());
  fs::create_directory_symlink(outside / "cache-elsewhere", h.cache());
  // An empty folder is enough to earn the "Application logs" entry.
  fs::create_directories(h.data() / "logs");
  fs::create_symlink(outside / "missing", h.data() / "webview");  // dangling: does not exist
  start("linux");

  const auto result = run_reset(*app_);
  EXPECT_THAT(result.errors, IsEmpty());
  // "WebKit data" is missing because the dangling webview link counts as absent, and
  // "Configuration folder" because no such folder was made.
  EXPECT_THAT(result.cleared_items,
              ElementsAre("Settings store", "Transcriptions store", "Stores directory", "Audio recordings",
                          "Secure storage (API keys)", "Cache directory", "Application logs", "Runtime state"));
  for (const auto& name : {"music/song.mp3", "projects/notes.txt", "keys.txt", "cache-elsewhere/big", "deep/x"}) {
    EXPECT_EQ(read_file(outside / name), "mine") << name;
  }
  for (const auto& gone : {h.data() / "recordings", h.data() / "stores", h.data() / "secure.dat", h.cache()}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
  }
  EXPECT_TRUE(fs::is_symlink(h.data() / "webview"));  // a target that does not exist is skipped
}

// One row: how to spoil a single target, and the exact errors and entries that must follow.
struct BrokenTarget {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture; they get all they need
  // from the Home passed in.
  void (*arrange)(const Home&);
  std::vector<std::string> errors;
  std::vector<std::string> cleared;
};

TEST(ResetOnLinux, ATargetOfTheWrongKindGivesItsErrorAndLaterStepsStillRun) {
  // Each row puts a file where a folder is expected, or the reverse, and the system's own error
  // text ends the message. In the first row the recordings are still cleared after the stores step
  // has failed; in the third the configuration folder is cleared after the cache step has failed.
  // Targets that are not created give no entry at all.
  const std::vector<BrokenTarget> cases = {
      {"stores is a file",
       [](const Home& h) {
         write_file(h.data() / "stores", "not a folder");
         write_file(h.data() / "recordings/r", "r");
       },
       {"Failed to delete stores directory: Not a directory"},
       {"Settings store", "Transcriptions store", "Audio recordings", "Runtime state"}},
      {"secure.dat is a folder",
       [](const Home& h) { write_file(h.data() / "secure.dat/inside", "x"); },
       {"Failed to remove secure storage: Is a directory"},
       {"Settings store", "Transcriptions store", "Runtime state"}},
      {"the cache folder is a file",
       [](const Home& h) {
         fs::create_directories(h.cache().parent_path());
         write_file(h.cache(), "x");
         write_file(h.config() / "c", "c");
       },
       {"Failed to clear cache: Not a directory"},
       {"Settings store", "Transcriptions store", "Configuration folder", "Runtime state"}},
      {"the config folder is a file",
       [](const Home& h) {
         fs::create_directories(h.config().parent_path());
         write_file(h.config(), "x");
       },
       {"Failed to clear configuration folder: Not a directory"},
       {"Settings store", "Transcriptions store", "Runtime state"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimDesktop desktop;
    desktop.platform().set_os_type("linux");
    // Runs before the application is built, so the wrong kind of target is already in place when
    // it starts.
    c.arrange(Home(desktop.home()));
    auto app = build_app(desktop.platform());
    ASSERT_TRUE(app);
    const auto result = run_reset(*app);
    EXPECT_EQ(result.errors, c.errors);
    EXPECT_EQ(result.cleared_items, c.cleared);
    // A single error makes the whole reset unsuccessful, however many steps cleared their target.
    EXPECT_FALSE(result.success);
  }
}

// A folder the user may not change: its error, and the steps after it still run. Root may change
// anything, so the reset runs in a child process as an ordinary user.
TEST(ResetAsUser, AFolderWithoutWritePermissionGivesItsErrorAndLaterStepsStillRun) {
  // A bare folder without a simulated desktop, because the platform is created in the child once
  // it has given up root.
  TempDir home;
  const Home h(home.path());
  h.stores();
  write_file(h.data() / "recordings/r1.mp3", "mp3");
  write_file(h.data() / "secure.dat", "secret");
  write_file(h.cache() / "c", "c");
  constexpr uid_t kNobody = 65534;
  for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
    // Giving files to another user needs root, so the test fails here when run as an ordinary
    // user. lchown changes a link itself and not its target.
    ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
  }
  // The iterator yields what is inside the folder but not the folder itself, so the top needs its
  // own call.
  ASSERT_EQ(::chown(home.path().c_str(), kNobody, kNobody), 0);
  // Removing a file needs write permission on the folder that holds it. With 0555 the child can
  // list recordings but cannot delete r1.mp3 from it.
  ASSERT_EQ(::chmod((h.data() / "recordings").c_str(), 0555), 0);

  int fds[2];
  // Created before the fork so that both processes hold its ends; the child sends its result back
  // through it as JSON.
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    // Starts as a failure, so a step that does not succeed is reported through the exit status.
    // The child makes no assertions of its own and leaves by _exit, so it neither returns into the
    // test runner nor runs the parent's cleanup.
    int status = 1;
    // The group has to change first: once the user is no longer root, the process may not change
    // its group.
    if (::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) {
      framework::sim::Options options;
      options.root = home.path();
      auto sim = framework::sim::make_sim_platform(options);
      sim->set_os_type("linux");
      if (auto app = build_app(*sim)) {
        const std::string reply = run_reset(*app).to_json().dump();
        status = ::write(fds[1], reply.data(), reply.size()) == static_cast<ssize_t>(reply.size()) ? 0 : 1;
      }
    }
    ::_exit(status);
  }
  ::close(fds[1]);
  std::string reply;
  char buffer[4096];
  // Reads to the end of the pipe, which comes only when no process holds the write end; that is
  // why the parent closes its own copy first. Reading before waitpid also means that the child
  // cannot hang on a full pipe.
  for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<size_t>(got));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child that failed to switch user, build the application or write the whole reply ends with
  // status 1 and is caught here, before the reply is parsed.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << reply;
  ::chmod((h.data() / "recordings").c_str(), 0755);

  // One error for recordings, and the entries for secure storage and cache show that the steps
  // after it ran.
  EXPECT_EQ(
      JsonValue::parse(reply).dump(),
      JsonValue::parse(R"json({"success":false,"errors":["Failed to delete recordings directory: Permission denied"],
              "cleared_items":["Settings store","Transcriptions store","Secure storage (API keys)","Cache directory",
              "Runtime state"]
})json")
          .dump());
  EXPECT_TRUE(fs::exists(h.data() / "recordings/r1.mp3"));
  EXPECT_FALSE(fs::exists(h.data() / "secure.dat"));
}

TEST(ResetWithoutFolders, StoresThatCannotBeSavedOrFoldersThatCannotBeFoundGiveTheirEntries) {
  {
    SCOPED_TRACE("writes fail");
    framework::sim::Options options;
    // Keeps the files in memory, where fail_writes() can make every save fail.
    options.memory_files = true;
    TempDir root;
    options.root = root.path();
    auto sim = framework::sim::make_sim_platform(options);
    sim->memory_files()->fail_writes();
    auto app = build_app(*sim);
    ASSERT_TRUE(app);
    const auto result = run_reset(*app);
    // Fatal, because the next lines index both errors.
    ASSERT_EQ(result.errors.size(), 2u);
    // Only the beginning is compared; the reason after the colon comes from the failing write.
    EXPECT_THAT(result.errors[0], ::testing::StartsWith("Failed to save cleared settings store: "));
    EXPECT_THAT(result.errors[1], ::testing::StartsWith("Failed to save cleared transcriptions store: "));
    EXPECT_THAT(result.cleared_items, ElementsAre("Runtime state"));
    EXPECT_FALSE(result.success);
  }
  {
    SCOPED_TRACE("no folder can be determined");
    framework::sim::Options options;
    // Makes the folder lookup itself fail, which differs from a folder that is merely missing on
    // disk.
    options.fail_paths = "no home";
    SimDesktop desktop(options);
    desktop.platform().set_os_type("macos");
    auto app = build_app(desktop.platform());
    ASSERT_TRUE(app);
    const auto result = run_reset(*app);
    EXPECT_THAT(result.errors, IsEmpty());
    // Only the steps that need no folder remain: the two programs and the runtime state. Even the
    // stores give no entry. No program outcome is set, so the programs succeed as in the full
    // macOS run.
    EXPECT_THAT(result.cleared_items, ElementsAre("System preferences", "System permissions", "Runtime state"));
    // Success depends on the errors alone, so steps skipped for want of a folder do not count
    // against it.
    EXPECT_TRUE(result.success);
  }
}

}  // namespace reset_test
