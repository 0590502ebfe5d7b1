/*
 * Checks what happens to a fatal error from the moment it is raised until it has been reported:
 * log lines, a line on stderr and a crash log in the user's folder. Most hook tests install either
 * the real hook, fed by a fake process that supplies the environment and collects stderr, or a
 * small hook of their own that counts or records reports. The text builders are also tested
 * directly with fixed times and offsets. The hook is global to the process, so tests that set one
 * use a fixture that clears it afterwards.
 */
#include "utils/panic_hook.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "framework/panic.hpp"
#include "framework/process.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/utc.hpp"
#include "utils/log.hpp"

namespace panic_hook_test {

namespace fs = std::filesystem;
using framework::log::Level;
using std::chrono::system_clock;
using wexlor::testing::LogCapture;
using wexlor::testing::TempDir;
using wexlor::testing::utc;

// Stands in for the real process so that a test decides which home folders exist and can read back
// what was written to stderr. One mutex guards both the variables and the text, so a report may
// come from another thread.
class FakeProcess : public framework::Process {
 public:
  std::optional<std::string> get_env(const std::string& name) override {
    std::lock_guard lock(mutex_);
    auto it = env_.find(name);
    // An unset variable is nullopt, which differs from one set to an empty string.
    if (it == env_.end()) return std::nullopt;
    return it->second;
  }
  void set_env(const std::string& name, const std::string& value) override {
    std::lock_guard lock(mutex_);
    env_[name] = value;
  }
  void unset_env(const std::string& name) override {
    std::lock_guard lock(mutex_);
    env_.erase(name);
  }
  void write_stdout(std::string_view) override {}
  void write_stderr(std::string_view text) override {
    std::lock_guard lock(mutex_);
    // Text is appended, so the output of several reports adds up in order until the fake is
    // destroyed.
    stderr_ += text;
  }
  std::filesystem::path current_dir() override { return "/"; }
  // Returns to the caller, so the test run goes on even if the code under test asks to exit.
  void exit(int) override {}
  framework::Result<void> relaunch() override { return framework::err("not in this test"); }

  std::string stderr_text() {
    std::lock_guard lock(mutex_);
    return stderr_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> env_;
  std::string stderr_;
};

// nullopt means the file could not be opened, while an empty file gives an empty string; a test
// can thus tell a missing crash log from an empty one.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Text with n newlines gives n + 1 entries, so "a\nb" gives two and "a\n" gives "a" and an empty
// one. The result has at least one entry, even for empty text.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

// Restores the default report so one test's hook cannot leak into the next.
class PanicHookTest : public ::testing::Test {
 protected:
  // Hooks set here can hold references to locals of the test body, which are gone once it returns,
  // so none may stay installed.
  void TearDown() override { framework::set_panic_hook({}); }
};

std::string location_of(const std::source_location& where) {
  return std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" + std::to_string(where.column());
}

TEST_F(PanicHookTest, ReportsAPanicToTheLogStderrAndTheCrashLog) {
  TempDir home;
  FakeProcess process;
  // HOME is set before the hook is installed, so the test does not depend on when the hook reads
  // it.
  process.set_env("HOME", home.path().string());
  LogCapture capture;
  wexlor::utils::install_panic_hook(process);

  // The location is taken first and handed to panic, so the expected texts are built from the very
  // file, line and column that the report receives.
  const auto where = std::source_location::current();
  const std::string location = location_of(where);
  EXPECT_THROW(framework::panic("bad value " + std::to_string(42), where), framework::Panic);

  // The whole capture is compared: these three error lines in this order and nothing else.
  EXPECT_EQ(
      capture.lines(),
      (std::vector<std::string>{
          LogCapture::line("wexlor_app_lib", Level::Error, "💥 CRITICAL PANIC at " + location + ": bad value 42"),
          LogCapture::line("wexlor_app_lib::utils::logger", Level::Error, "❌ PANIC FAILED: Application panic occurred"),
          LogCapture::line(
              "wexlor_app_lib::utils::logger", Level::Error,
              "Panic details | panic_location=" + location + ", panic_message=bad value 42, severity=critical"),
      }));
  EXPECT_EQ(process.stderr_text(), "Application panic at " + location + ": bad value 42\n");

  const fs::path crash_log = home.path() / ".hey_kuv_crash.log";
  const auto content = read_file(crash_log);
  ASSERT_TRUE(content.has_value());
  const auto lines = split_lines(*content);
  // Three entries mean two newlines, and since the last entry has to be the time, the file ends
  // without a newline.
  ASSERT_EQ(lines.size(), 3u) << *content;
  EXPECT_EQ(lines[0], "Panic at " + location + ": bad value 42");
  EXPECT_EQ(lines[1].rfind("Full info: ", 0), 0u);
  EXPECT_NE(lines[1].find(where.file_name()), std::string::npos);
  EXPECT_NE(lines[1].find("can_unwind: true"), std::string::npos);
  // The message belongs to the first line only; the full info repeats the location but not the
  // message.
  EXPECT_EQ(lines[1].find("bad value"), std::string::npos);
  // The fraction is absent or has 3, 6 or 9 digits, and the offset is numeric, so a trailing Z
  // would not match.
  EXPECT_TRUE(std::regex_match(
      lines[2], std::regex(R"(Time: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d)")))
      << lines[2];
  struct stat info {};
  ASSERT_EQ(::stat(crash_log.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A later fatal error replaces the whole file; an escaped exception has no location.
  EXPECT_THROW(framework::run_reporting_panics([] { throw std::runtime_error("second"); }), std::runtime_error);
  // If the file could not be read, value_or gives one empty line, so front() stays valid and the
  // comparison fails normally.
  EXPECT_EQ(split_lines(read_file(crash_log).value_or("")).front(), "Panic at unknown location: second");
  EXPECT_EQ(process.stderr_text(), "Application panic at " + location + ": bad value 42\n" +
                                       "Application panic at unknown location: second\n");
}

TEST_F(PanicHookTest, CrashLogGoesToHomeThenUserProfileAndIsSkippedWithoutEither) {
  struct Case {
    const char* name;
    bool home;
    bool user_profile;
    std::optional<int> written_to;  // 0: HOME folder, 1: USERPROFILE folder
  };
  for (const Case c : {Case{"both", true, true, 0}, Case{"profile only", false, true, 1},
                       Case{"neither", false, false, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    TempDir home;
    TempDir profile;
    FakeProcess process;
    if (c.home) process.set_env("HOME", home.path().string());
    if (c.user_profile) process.set_env("USERPROFILE", profile.path().string());
    // Each round installs the hook again with its own fake, replacing the one that refers to the
    // previous round's destroyed process.
    wexlor::utils::install_panic_hook(process);
    // Reports directly without throwing. The empty info makes both fallback texts appear, and
    // stderr gets its line even when there is no folder for the file.
    framework::report_panic(framework::PanicInfo{});

    EXPECT_EQ(process.stderr_text(), "Application panic at unknown location: Unknown panic payload\n");
    const bool in_home = fs::exists(home.path() / ".hey_kuv_crash.log");
    const bool in_profile = fs::exists(profile.path() / ".hey_kuv_crash.log");
    // An empty optional equals no number, so in the "neither" case both comparisons expect that no
    // file exists.
    EXPECT_EQ(in_home, c.written_to == 0);
    EXPECT_EQ(in_profile, c.written_to == 1);
  }
}

TEST(PanicReport, TextsAndCrashLogForAKnownLocation) {
  framework::PanicInfo info;
  info.location = framework::PanicLocation{"src/lib/setup.cpp", 10, 5};
  info.message = "Failed to setup app: error encountered during setup hook: no tray";
  EXPECT_EQ(wexlor::utils::panic_location_text(info), "src/lib/setup.cpp:10:5");
  EXPECT_EQ(wexlor::utils::panic_location_text(framework::PanicInfo{}), "unknown location");
  EXPECT_EQ(wexlor::utils::panic_message_text(framework::PanicInfo{}), "Unknown panic payload");

  // At eight hours behind UTC, 08:09:10.250 becomes 00:09:10.250 on the same day, the time
  // expected in the last line.
  const auto when = utc(2026, 12, 16, 8, 9, 10) + std::chrono::milliseconds(250);
  const std::string text = wexlor::utils::crash_log_text(info, when, std::chrono::hours(-8));
  const auto lines = split_lines(text);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Panic at src/lib/setup.cpp:10:5: " + *info.message);
  EXPECT_EQ(lines[1].rfind("Full info: ", 0), 0u);
  for (const char* part : {"\"src/lib/setup.cpp\"", "line: 10", "column: 5", "can_unwind: true"}) {
    EXPECT_NE(lines[1].find(part), std::string::npos) << part;
  }
  EXPECT_EQ(lines[1].find("no tray"), std::string::npos);
  EXPECT_EQ(lines[2], "Time: 2026-12-16T00:09:10.250-08:00");
}

TEST(PanicReport, LocalTimestampUsesTheShortestExactFractionAndTheOffset) {
  using namespace std::chrono;
  const auto base = utc(2026, 12, 16, 0, 0, 0);
  struct Case {
    // Adding nanoseconds converts to this type only where the system clock itself counts in
    // nanoseconds, as it does in libstdc++.
    system_clock::time_point when;
    seconds offset;
    const char* text;
  };
  const std::vector<Case> cases = {
      {base, seconds(0), "2026-12-16T00:00:00+00:00"},
      {base + milliseconds(500), seconds(0), "2026-12-16T00:00:00.500+00:00"},
      {base + microseconds(1), seconds(0), "2026-12-16T00:00:00.000001+00:00"},
      {base + nanoseconds(1), seconds(0), "2026-12-16T00:00:00.000000001+00:00"},
      {base + nanoseconds(1500), seconds(0), "2026-12-16T00:00:00.000001500+00:00"},
      {base, hours(5) + minutes(30), "2026-12-16T05:30:00+05:30"},
      {base + hours(3), hours(-8), "2026-12-15T19:00:00-08:00"},
  };
  // The fraction takes the fewest of 0, 3, 6 or 9 digits that lose nothing: 1500 ns is 1.5
  // microseconds, too fine for six digits, so it prints as .000001500. The offset can also change
  // the date, as 03:00 at -08:00 is 19:00 the day before.
  for (const auto& c : cases) {
    EXPECT_EQ(wexlor::utils::format_local_timestamp(c.when, c.offset), c.text);
  }
}

TEST_F(PanicHookTest, APanicOnAStackSizedThreadIsReportedOnceAndFailsTheRun) {
  // Atomic because the hook runs on the thread that panics, while the test reads the count from
  // its own.
  std::atomic<int> reports{0};
  framework::set_panic_hook([&](const framework::PanicInfo&) { ++reports; });

  std::size_t stack_bytes = 0;
  const auto fine = framework::run_on_thread_with_stack(8 * 1024 * 1024, [&] {
    pthread_attr_t attributes;
    // A failed ASSERT leaves only this lambda, not the test. stack_bytes then stays 0 and the size
    // check after the run fails.
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
    pthread_attr_getstacksize(&attributes, &stack_bytes);
    pthread_attr_destroy(&attributes);
  });
  EXPECT_TRUE(fine.ok());
  EXPECT_GE(stack_bytes, 8u * 1024 * 1024);
  EXPECT_EQ(reports, 0);

  struct Case {
    const char* name;
    std::function<void()> body;
  };
  const std::vector<Case> cases = {
      {"panic", [] { framework::panic("inside"); }},
      {"escaped exception", [] { throw std::runtime_error("inside"); }},
      {"escaped exception through a nested boundary",
       [] { framework::run_reporting_panics([] { throw std::logic_error("inside"); }); }},
  };
  // Every case must be reported exactly once. In the nested one the inner boundary reports the
  // exception and lets it go on, so the outer one has to recognise it as already reported.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reports = 0;
    const auto result = framework::run_on_thread_with_stack(1024 * 1024, c.body);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error_text(), "thread panicked");
    EXPECT_EQ(reports, 1);
  }

  // One byte is below the smallest stack pthreads accept, so the thread is never started and the
  // system's EINVAL text comes back as the error.
  const auto refused = framework::run_on_thread_with_stack(1, [] {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error_text(), std::generic_category().message(EINVAL));
}

TEST_F(PanicHookTest, PanicRecordsTheCallersLocationAndMessage) {
  std::optional<framework::PanicInfo> seen;
  framework::set_panic_hook([&](const framework::PanicInfo& info) { seen = info; });
  std::optional<framework::Panic> caught;
  // Counts two lines down to the panic call, so a line added or removed in between breaks the
  // expected number.
  const unsigned line = __LINE__ + 2;
  try {
    framework::panic("formatted " + std::to_string(7));
  } catch (const framework::Panic& error) {
    caught = error;
  }
  ASSERT_TRUE(seen && caught);
  ASSERT_TRUE(seen->location.has_value());
  EXPECT_EQ(seen->location->file, __FILE__);
  EXPECT_EQ(seen->location->line, line);
  EXPECT_EQ(seen->message, "formatted 7");
  EXPECT_FALSE(seen->escaped_exception);
  // The pointer is made from a copy of the caught panic, so the mark of being reported must
  // survive copying.
  EXPECT_TRUE(framework::detail::is_reported(std::make_exception_ptr(*caught)));

  // A payload that is not a standard exception carries no message.
  const auto info = framework::panic_info_from(std::make_exception_ptr(42));
  EXPECT_FALSE(info.message.has_value());
  EXPECT_FALSE(info.location.has_value());
}

using PanicHookDeathTest = PanicHookTest;

TEST_F(PanicHookDeathTest, AnExceptionReachingTerminateRunsTheHookThenAborts) {
  // The threadsafe style starts the test binary afresh for the child instead of only forking,
  // which matters because other tests in this process start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        framework::set_panic_hook([](const framework::PanicInfo& info) {
          // The line is built whole and sent with one raw write, so nothing waits in a stream
          // buffer when the process aborts; EXPECT_DEATH looks for it in the child's stderr.
          const std::string line =
              "hook: " + info.message.value_or("?") + " can_unwind=" + (info.can_unwind ? "1" : "0") + "\n";
          (void)!::write(STDERR_FILENO, line.data(), line.size());
        });
        // A plain thread has no boundary of its own: its exception goes straight to terminate.
        std::thread([] { throw std::runtime_error("doomed"); }).join();
      },
      "hook: doomed can_unwind=0");
}

}  // namespace panic_hook_test
