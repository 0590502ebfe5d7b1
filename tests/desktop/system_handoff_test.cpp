// What the linux backend hands to the rest of the system: addresses to the user's browser
// (through the desktop's handler for the scheme, else xdg-open) and programs run to their end.
// The browser is fake_browser.hpp's recorder, so nothing real opens. Runs under
// tests/desktop/rig.sh.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend.hpp"
#include "fake_browser.hpp"
#include "framework/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using wexlor::desktop::FakeBrowser;

// Set once in main before the tests run. The tests count its records to see what was handed over,
// and use its folder for their scratch files.
FakeBrowser* g_browser = nullptr;

// Replaces PATH for the life of the object and puts the former value back at the end of the scope,
// even when a failed ASSERT leaves the test early. A copy would restore it a second time, so
// copying is off.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& path) : old_(std::getenv("PATH")) {  // NOLINT(concurrency-mt-unsafe)
    ::setenv("PATH", path.c_str(), 1);                                        // NOLINT(concurrency-mt-unsafe)
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }  // NOLINT(concurrency-mt-unsafe)
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  // A copy of the text, because what getenv points to may not survive the setenv that follows.
  std::string old_;
};

// The desktop's handler takes http and https (the fake browser is their default); no handler
// is registered for mail, so a mail address goes to xdg-open.
TEST(DesktopBrowser, WebAndMailAddressesAreHandedOverAndNothingElseIs) {
  auto browser = framework::linux_backend::make_desktop_browser();
  struct Case {
    std::string address;
    std::string record;  // empty: refused, nothing handed over
  };
  // The refusal ends with the address exactly as it was given, line break included.
  const std::string refusal = "Only http, https and mailto addresses can be opened: ";
  // An accepted address must arrive unchanged, with its escapes, query and upper-case letters
  // kept. The refused ones cover other schemes, a bare path, a line break inside an https address
  // and an https address without a host.
  const std::vector<Case> cases = {
      {"https://example.org/docs/start?lang=en&q=a%20b#install",
       "handler https://example.org/docs/start?lang=en&q=a%20b#install"},
      {"http://127.0.0.1:8080/callback?code=42", "handler http://127.0.0.1:8080/callback?code=42"},
      {"HTTPS://Example.org/Path", "handler HTTPS://Example.org/Path"},
      {"mailto:support@example.org?subject=Hello%20there", "xdg-open mailto:support@example.org?subject=Hello%20there"},
      {"file:///etc/passwd", ""},
      {"javascript:alert(document.cookie)", ""},
      {"ftp://example.org/pub/file.txt", ""},
      {"x-custom-launcher:run?cmd=rm", ""},
      {"/usr/bin/xterm", ""},
      {"https://example.org/\n--new-window", ""},
      {"https:///no-host", ""},
  };
  // Records add up across the tests of this process, so counting starts from what is already
  // there. The four accepted addresses raise it by four in the end, and the refused ones leave it
  // alone.
  std::size_t handed_over = g_browser->records().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto opened = browser->open(c.address);
    if (c.record.empty()) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error_text(), refusal + c.address);
      continue;
    }
    ASSERT_TRUE(opened) << opened.error_text();
    ++handed_over;
    // The record may be written after open has returned, so this waits up to 10 seconds for the
    // expected count.
    auto records = g_browser->records_once(handed_over, 10s);
    // This has to be an ASSERT: back() below needs at least one record.
    ASSERT_EQ(records.size(), handed_over);
    EXPECT_EQ(records.back(), c.record);
  }
  // A refused address must not turn up late either.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(g_browser->records().size(), handed_over);
}

TEST(DesktopBrowser, WithoutAHandlerAndWithoutXdgOpenTheFailureIsReported) {
  auto browser = framework::linux_backend::make_desktop_browser();
  const std::size_t before = g_browser->records().size();
  {
    // With an empty folder as the whole PATH, a lookup of xdg-open by name finds nothing.
    const std::filesystem::path empty = g_browser->folder() / "no-programs";
    std::filesystem::create_directories(empty);
    ScopedPath path(empty.string());
    auto opened = browser->open("mailto:support@example.org");
    ASSERT_FALSE(opened) << "an address nobody took was reported as opened";
    // The message has to name both the address and the program that was missing.
    EXPECT_NE(opened.error_text().find("mailto:support@example.org"), std::string::npos) << opened.error_text();
    EXPECT_NE(opened.error_text().find("xdg-open"), std::string::npos) << opened.error_text();
  }
  // Nothing signals that a record will not come, so a late one gets 300 ms to show itself.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(g_browser->records().size(), before);
}

// Programs: what each one did comes back as its exit status and its standard error.
TEST(ChildPrograms, RunsTheProgramAndReportsHowItEnded) {
  auto programs = framework::linux_backend::make_child_programs();
  // A descriptor the test holds open without close-on-exec: the child must not get it.
  const int held = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(held, 0);
  // Passed as the word after the script in the descriptor case, where sh makes it $0. The script
  // looks for that number among its own open descriptors.
  const std::string held_fd = std::to_string(held);

  struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    int status;
    std::string stderr_text;
  };
  // With sh -c the first word after the script becomes $0, so "$@" starts at "two words". Death by
  // a signal is reported as 128 plus its number, which makes 143 for SIGTERM. In the input case
  // cat ends at once and read then returns 1 at end of file. The last program writes 200000 bytes,
  // of which only the first kProgramErrorLimit come back, and its status 7 must still arrive.
  const std::vector<Case> cases = {
      {"success", "true", {}, 0, ""},
      {"failure with a reason", "sh", {"-c", "echo 'disk full' >&2; exit 3"}, 3, "disk full\n"},
      {"standard output is not kept", "sh", {"-c", "echo out; echo err >&2"}, 0, "err\n"},
      {"arguments reach it unchanged, no shell in between",
       "sh",
       {"-c", "printf '[%s]' \"$@\" >&2", "sh", "two words", "$HOME", "; rm -rf x", "", "'q'"},
       0,
       "[two words][$HOME][; rm -rf x][]['q']"},
      {"standard input is empty: the program never waits on it",
       "sh",
       {"-c", "cat; read line; echo \"read:$?\" >&2"},
       0,
       "read:1\n"},
      {"ended by a signal", "sh", {"-c", "kill -TERM $$"}, 128 + 15, ""},
      {"no descriptor of the caller is inherited",
       "sh",
       {"-c", "for fd in $0; do [ -e /proc/self/fd/$fd ] && echo \"fd $fd inherited\" >&2; done; exit 0", held_fd},
       0,
       ""},
      {"standard error is kept up to its limit and the program is not held up by the rest",
       "sh",
       {"-c", "head -c 200000 /dev/zero | tr '\\0' x >&2; exit 7"},
       7,
       std::string(framework::kProgramErrorLimit, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ran = programs->run(c.program, c.args);
    // A non-zero exit status still counts as a run. The result is an error for the program further
    // down that does not exist.
    ASSERT_TRUE(ran) << ran.error_text();
    EXPECT_EQ(ran->exit_status, c.status);
    EXPECT_EQ(ran->stderr_text, c.stderr_text);
  }
  ::close(held);

  auto missing = programs->run("wexlor-no-such-program", {});
  ASSERT_FALSE(missing) << "a program that is not there was reported as run";
  EXPECT_NE(missing.error_text().find("wexlor-no-such-program"), std::string::npos) << missing.error_text();
  EXPECT_NE(missing.error_text().find("No such file or directory"), std::string::npos) << missing.error_text();
}

// A program run asynchronously holds no runtime thread while it runs: with one worker, another
// task finishes while the program is still going.
struct AsyncRun {
  framework::Programs* programs = nullptr;
  std::vector<std::string> args;
  // Carries the result to the test's thread, which can wait on the future with a time limit.
  std::promise<framework::Result<framework::ProgramExit>> outcome;
  // Atomic because a runtime task sets it while the test's thread polls it.
  std::atomic<bool> other_done{false};
};

// Suspends at the co_await until the program has ended, then passes the result on through the
// promise.
framework::Task<void> run_slow_program(AsyncRun* run) {
  auto running = run->programs->run_async("sh", run->args);
  run->outcome.set_value(co_await std::move(running));
}

// Its only job is to show that the worker was free to run it.
framework::Task<void> run_other_task(AsyncRun* run) {
  run->other_done = true;
  co_return;
}

TEST(ChildPrograms, AnAsyncRunLeavesTheRuntimeFree) {
  auto programs = framework::linux_backend::make_child_programs();
  // A single worker makes the check sharp: a run that blocked it would leave run_other_task
  // waiting until the program ended.
  framework::Runtime runtime(
      {.driver = framework::Runtime::Driver::Threaded, .worker_threads = 1, .blocking_threads = 1});
  const std::filesystem::path gate = g_browser->folder() / "gate";
  // A gate left over from an earlier run would let the program through at once.
  std::filesystem::remove(gate);
  AsyncRun run;
  run.programs = programs.get();
  // The program looks for the gate file every 50 ms, so the test decides when it ends, not a fixed
  // sleep that a slow machine could outlast.
  run.args = {"-c", "while [ ! -e '" + gate.string() + "' ]; do sleep 0.05; done; echo 'let through' >&2; exit 5"};
  auto outcome = run.outcome.get_future();
  runtime.spawn(run_slow_program(&run));
  runtime.spawn(run_other_task(&run));

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!run.other_done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(run.other_done) << "the running program held the only worker";
  // Without this check the flag would prove little, since the other task could have run after the
  // program had finished.
  EXPECT_EQ(outcome.wait_for(0s), std::future_status::timeout) << "the program ended before it was let through";

  // The program tests only that the file exists. The temporary stream creates it and closes it at
  // the end of this statement.
  std::ofstream(gate) << "go";
  // get() would wait without a limit, so the result must be ready first.
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  auto ran = outcome.get();
  ASSERT_TRUE(ran) << ran.error_text();
  EXPECT_EQ(ran->exit_status, 5);
  EXPECT_EQ(ran->stderr_text, "let through\n");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before the toolkit reads the desktop's application database.
  g_browser = FakeBrowser::install_in_rig({"http", "https"});
  // Without the recorder there is nothing to check against, so no test runs.
  if (g_browser == nullptr) return 1;
  gtk_init(nullptr, nullptr);
  return RUN_ALL_TESTS();
}
