/*
 * Checks which day files clear_old_logs_in deletes from a folder and the count it returns. Each
 * test fills a temporary folder, passes a fixed "today" so the real date plays no part, and then
 * looks at what is left. The date is taken from the file name, so all files can be created at the
 * same moment with the same content. The last argument names the log file in use, if there is one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "commands/logs.hpp"
#include "support/sim_app.hpp"
#include "support/temp_dir.hpp"

namespace logs_test {

using namespace std::chrono;
using wexlor::commands::logs::clear_old_logs_in;

const year_month_day kToday{year(2025), month(3), day(10)};

// Takes sys_days so that callers can subtract days across month ends; the conversion back to year,
// month and day does the calendar work.
std::string name_for(sys_days date) {
  year_month_day ymd(date);
  char buf[32];
  std::snprintf(buf, sizeof buf, "hey-kuv-%04d-%02u-%02u.log", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(LogCleanup, CutoffAroundTheWorkedExample) {
  struct Case {
    std::uint32_t retention;
    std::vector<std::string> kept;
    std::vector<std::string> deleted;
  };
  // With 30 days the cutoff is 2025-03-10 minus 30 = 2025-02-08, and a file of the cutoff day
  // itself stays. With 0 the cutoff is today, so only today's file is kept.
  const Case cases[] = {
      {30, {"hey-kuv-2025-02-08.log", "hey-kuv-2025-03-09.log", "hey-kuv-2025-03-10.log"}, {"hey-kuv-2025-02-07.log"}},
      {0, {"hey-kuv-2025-03-10.log"}, {"hey-kuv-2025-02-07.log", "hey-kuv-2025-02-08.log", "hey-kuv-2025-03-09.log"}},
  };
  for (const auto& c : cases) {
    wexlor::testing::TempDir dir;
    for (const auto* n :
         {"hey-kuv-2025-02-07.log", "hey-kuv-2025-02-08.log", "hey-kuv-2025-03-09.log", "hey-kuv-2025-03-10.log"}) {
      wexlor::testing::write_file(dir.path() / n, "x");
    }
    auto result = clear_old_logs_in(dir.path(), c.retention, kToday, std::nullopt);
    ASSERT_TRUE(result.ok()) << result.error_text();
    EXPECT_EQ(*result, c.deleted.size()) << c.retention;
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>(c.kept.begin(), c.kept.end())) << c.retention;
  }
}

TEST(LogCleanup, FortyOneDailyFilesWithThirtyDaysRetentionLoseTen) {
  wexlor::testing::TempDir dir;
  // Ages run from 0 to 40 days. Those from 0 to 30 stay, 31 files, and those from 31 to 40 go, 10
  // files.
  for (int i = 0; i <= 40; ++i) wexlor::testing::write_file(dir.path() / name_for(sys_days(kToday) - days(i)), "x");
  auto result = clear_old_logs_in(dir.path(), 30, kToday, std::nullopt);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, 10u);
  EXPECT_EQ(names_in(dir.path()).size(), 31u);
}

TEST(LogCleanup, NamesThatDoNotParseAndNonFilesStay) {
  wexlor::testing::TempDir dir;
  // Retention 0 would delete any of these if its date were accepted. They include a day that does
  // not exist, text after the date, a one-digit month, a sign in place of a digit and no date at
  // all.
  const std::vector<std::string> keep{
      "hey-kuv-latest.log", "hey-kuv-2025-02-30.log", "hey-kuv-2025-01-01_12-00-00.log", "hey-kuv-2025-01-01.log.bak",
      "other.log",          "hey-kuv-2025-1-01.log",  "hey-kuv-+025-01-01.log",          "hey-kuv-.log"};
  for (const auto& n : keep) wexlor::testing::write_file(dir.path() / n, "x");
  // The name parses and is old enough, so only being a folder keeps it; it is the + 1 in the count
  // below.
  std::filesystem::create_directory(dir.path() / "hey-kuv-2020-01-01.log");
  auto result = clear_old_logs_in(dir.path(), 0, kToday, std::nullopt);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, 0u);
  EXPECT_EQ(names_in(dir.path()).size(), keep.size() + 1);
}

TEST(LogCleanup, MissingFolderAnswersZeroAndTheOpenFileIsSpared) {
  wexlor::testing::TempDir dir;
  // A folder that does not exist counts as nothing to delete, not as an error.
  auto missing = clear_old_logs_in(dir.path() / "nope", 0, kToday, std::nullopt);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, 0u);

  // A run that went past midnight keeps writing yesterday's file: it must survive retention 0.
  const auto open = dir.path() / "hey-kuv-2025-03-09.log";
  wexlor::testing::write_file(open, "x");
  wexlor::testing::write_file(dir.path() / "hey-kuv-2025-03-08.log", "x");
  // Both files are older than today, so the count of 1 comes from the open one being left out.
  auto result = clear_old_logs_in(dir.path(), 0, kToday, open);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, 1u);
  EXPECT_TRUE(std::filesystem::exists(open));
}

}  // namespace logs_test
