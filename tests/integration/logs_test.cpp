// The two start-up clean-ups of the daily log files, with their records, and the command that
// tells a page where the log folder is, on a bare sim application (no start-up of its own, so the
// folder holds only what a test puts there).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "commands/logs.hpp"
#include "framework/app.hpp"
#include "framework/sim.hpp"
#include "support/log_capture.hpp"
#include "support/sim_app.hpp"
#include "support/temp_dir.hpp"

namespace logs_test {

namespace fs = std::filesystem;
using framework::log::Level;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using wexlor::testing::LogCapture;
using wexlor::testing::run_app;
using wexlor::testing::SimDesktop;

// Records are matched on their target as well as their text, so the same message under the other
// name would not satisfy a test.
const std::string kApp = "wexlor_app_lib";
const std::string kLogger = "wexlor_app_lib::utils::logger";

// The daily file name of the local date `days_ago` calendar days before today.
std::string daily_name(int days_ago) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  // The C fields are offset: tm_year counts from 1900 and tm_mon from 0, so March 2024 arrives as
  // 124 and 2.
  const std::chrono::year_month_day today{std::chrono::year(local.tm_year + 1900),
                                          std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
                                          std::chrono::day(static_cast<unsigned>(local.tm_mday))};
  // Subtracting on sys_days counts whole calendar days across month and year ends: 1 March 2024
  // less 1 day gives 29 February 2024. No hours are involved, so a 23- or 25-hour day cannot shift
  // the result.
  const std::chrono::year_month_day date{std::chrono::sys_days(today) - std::chrono::days(days_ago)};
  char name[40];
  std::snprintf(name, sizeof name, "hey-kuv-%04d-%02u-%02u.log", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return name;
}

// A set makes the comparison independent of the order in which the directory is read, which is
// unspecified. The folder must exist, since the iterator throws otherwise.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
  return out;
}

// Waiting on the handle first means the task's records are in by the time the lines are read. The
// result holds everything captured so far, not just this run's lines. The wait must succeed even
// where the clean-up itself fails, as the test with no home folder relies on.
std::vector<std::string> run_task(framework::TaskHandle (*task)(framework::App&), framework::App& app,
                                  const LogCapture& logs) {
  auto handle = task(app);
  EXPECT_TRUE(handle.wait().ok());
  return logs.lines();
}

// Today's file and files 1, 30, 31 and 40 days old: the 30-day clean-up takes two, the one that
// keeps only today takes the other three (run alone), and a second run of either finds nothing.
TEST(StartUpLogCleanup, EachTaskDeletesItsFilesAndSaysHowMany) {
  struct Case {
    const char* name;
    framework::TaskHandle (*task)(framework::App&);
    std::set<std::string> kept;
    std::vector<std::string> records;
  };
  // With files aged 0, 1, 30, 31 and 40 days, the first task deletes 31 and 40, hence 2; age 30 is
  // the boundary and stays. The second deletes 1, 30, 31 and 40, hence 4.
  const std::vector<Case> cases = {
      {"thirty days",
       wexlor::commands::logs::log_cleanup_task,
       {daily_name(0), daily_name(1), daily_name(30), "notes.txt"},
       {LogCapture::line(kApp, Level::Info, "🧹 Cleaned up 2 old log files"),
        LogCapture::line(kLogger, Level::Debug, "Log cleanup complete | files_deleted=2")}},
      {"only today",
       wexlor::commands::logs::today_log_cleanup_task,
       {daily_name(0), "notes.txt"},
       {LogCapture::line(kApp, Level::Info, "Cleaned up 4 old log files (keeping only today)")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every level is captured because some of the expected records are Debug.
    LogCapture logs(LogCapture::all_levels());
    // Each case gets its own desktop, so the second task starts with the full set of files.
    SimDesktop desktop;
    // notes.txt stands for a file that is not a daily log and must survive both tasks. It is
    // spelled as a std::string because a braced list in a range-for needs one element type.
    for (const auto& n :
         {daily_name(0), daily_name(1), daily_name(30), daily_name(31), daily_name(40), std::string("notes.txt")}) {
      wexlor::testing::write_file(desktop.log_dir() / n, "x");
    }
    auto app = run_app(desktop.platform());
    ASSERT_TRUE(app);

    const auto lines = run_task(c.task, *app, logs);
    // Equality catches a file deleted wrongly as well as one left behind.
    EXPECT_EQ(names_in(desktop.log_dir()), c.kept);
    EXPECT_THAT(lines, IsSupersetOf(c.records));
    // The 40-day-old file is past both limits, so this record is expected in either case.
    EXPECT_THAT(lines, Contains(LogCapture::line("wexlor_app_lib::commands::logs", Level::Info,
                                                 "Deleted old log file: " + daily_name(40))));
    EXPECT_THAT(lines, Not(Contains(HasSubstr("Failed"))));

    // The captured lines accumulate, so the count taken here marks where the second run begins;
    // only the lines after it are checked.
    const auto before = logs.lines().size();
    const auto again = run_task(c.task, *app, logs);
    EXPECT_THAT(std::vector<std::string>(again.begin() + static_cast<std::ptrdiff_t>(before), again.end()),
                Not(Contains(HasSubstr("Cleaned up"))))
        << "nothing deleted, nothing said";
  }
}

// Nothing is written to the log folder here, so the task has to succeed with a count of zero.
TEST(StartUpLogCleanup, TheThirtyDayTaskWritesItsCompletionEvenWhenNothingIsOld) {
  LogCapture logs(LogCapture::all_levels());
  SimDesktop desktop;
  auto app = run_app(desktop.platform());
  ASSERT_TRUE(app);
  const auto lines = run_task(wexlor::commands::logs::log_cleanup_task, *app, logs);
  // The sim's clock is virtual and nothing advances it while the task runs.
  EXPECT_THAT(lines, Contains(LogCapture::line(kLogger, Level::Info, "✅ LOG_CLEANUP COMPLETE in 0ms")));
  EXPECT_THAT(lines, Contains(LogCapture::line(kLogger, Level::Debug, "Log cleanup complete | files_deleted=0")));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("Cleaned up"))));
}

TEST(StartUpLogCleanup, AFolderThatCannotBeFoundIsReportedAndTheAppGoesOn) {
  struct Case {
    const char* name;
    framework::TaskHandle (*task)(framework::App&);
    // Matchers let exact lines, which convert to equality matchers, share a list with what
    // failure_line returns.
    std::vector<::testing::Matcher<std::string>> records;
  };
  const std::string cause = "Failed to get log directory: no home folder";
  const std::vector<Case> cases = {
      {"thirty days",
       wexlor::commands::logs::log_cleanup_task,
       {LogCapture::failure_line(kLogger, Level::Error, "❌ LOG_CLEANUP FAILED: " + cause),
        LogCapture::line(kLogger, Level::Debug, "Log cleanup failed | retention_days=30"),
        LogCapture::line(kApp, Level::Warn, "Failed to clean up old logs: " + cause)}},
      {"only today",
       wexlor::commands::logs::today_log_cleanup_task,
       {LogCapture::line(kApp, Level::Warn,
                         "Failed to clean up old logs: " + cause + ". App will continue normally.")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs(LogCapture::all_levels());
    framework::sim::Options options;
    // This text comes back as the tail of the cause in each expected record.
    options.fail_paths = "no home folder";
    SimDesktop desktop(std::move(options));
    auto app = run_app(desktop.platform());
    ASSERT_TRUE(app);
    const auto lines = run_task(c.task, *app, logs);
    EXPECT_THAT(lines, IsSupersetOf(c.records));
    // The search is case-sensitive and aims at the completion banner, which a failed run must not
    // write.
    EXPECT_THAT(lines, Not(Contains(HasSubstr("COMPLETE"))));
    // An empty exit status shows that the failure did not make the app quit.
    EXPECT_FALSE(desktop.platform().exit_status().has_value());
  }
}

TEST(GetLogDirectory, AnswersTheFolderEvenBeforeItExists) {
  SimDesktop desktop;
  auto app = run_app(desktop.platform());
  ASSERT_TRUE(app);
  // Without this precondition, the last check could not show that answering leaves the folder
  // uncreated.
  ASSERT_FALSE(fs::exists(desktop.log_dir()));
  auto answer = wexlor::testing::call_command(*app, "get_log_directory");
  ASSERT_TRUE(answer) << answer.error_text();
  EXPECT_EQ(*answer, framework::JsonValue(desktop.home().string() + "/.local/share/com.wexlor.desktop/logs"));
  EXPECT_FALSE(fs::exists(desktop.log_dir())) << "answering does not create it";
}

TEST(GetLogDirectory, ABrokenNameIsAnsweredWithReplacementCharacters) {
  // One U+FFFD for each maximal ill-formed part: an overlong form or an encoded surrogate is no
  // character, even though its bytes have the shape of one.
  struct Case {
    // The hyphen after the escapes ends them: a hex escape takes every hex digit that follows, so
    // a "b" directly after \xAF would be read as part of it.
    const char* folder;
    const char* answered;
  } const cases[] = {
      {"caf\xE9", "caf\xEF\xBF\xBD"},                // Latin-1, not UTF-8
      {"a\xC0\xAF-b", "a\uFFFD\uFFFD-b"},            // an overlong "/"
      {"a\xE0\x80\xAF-b", "a\uFFFD\uFFFD\uFFFD-b"},  // an overlong "/" in three bytes
      {"a\xED\xA0\x80-b", "a\uFFFD\uFFFD\uFFFD-b"},  // the surrogate U+D800
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answered);
    // Declared before the platform and the app, the temporary folder is destroyed after them.
    wexlor::testing::TempDir home;
    framework::sim::Options options;
    options.root = home.path() / c.folder;
    auto platform = framework::sim::make_sim_platform(std::move(options));
    auto app = run_app(*platform);
    ASSERT_TRUE(app);
    auto answer = wexlor::testing::call_command(*app, "get_log_directory");
    ASSERT_TRUE(answer) << answer.error_text();
    // Only the broken bytes are replaced; the rest of the path must come through unchanged.
    EXPECT_EQ(*answer,
              framework::JsonValue(home.path().string() + "/" + c.answered + "/.local/share/com.wexlor.desktop/logs"));
  }
}

// The command gives its caller the same cause that the clean-up tasks put in their warnings.
TEST(GetLogDirectory, AFolderThatCannotBeFoundIsRefusedWithItsCause) {
  framework::sim::Options options;
  options.fail_paths = "no home folder";
  SimDesktop desktop(std::move(options));
  auto app = run_app(desktop.platform());
  ASSERT_TRUE(app);
  auto answer = wexlor::testing::call_command(*app, "get_log_directory");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error_text(), "Failed to get log directory: no home folder");
}

}  // namespace logs_test
