/*
 * Exercises the logging service from the format of a line to the files left on disk, and the
 * application's own configuration on top of it. Most tests build a Config with a fixed clock,
 * install it directly or through a LogCapture, write records, and then compare file names, sizes
 * and contents byte by byte. The service is one per process: install() or a capture starts it, and
 * shutdown() or the capture's end stops it, so a test must stop it before the next one installs
 * its own. Fixed times make the set-aside file names predictable, and file sizes are set with
 * resize_file rather than by writing megabytes.
 */
#include "framework/logging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/logging_setup.hpp"
#include "support/log_capture.hpp"
#include "support/sim_app.hpp"
#include "support/temp_dir.hpp"
#include "support/utc.hpp"

namespace logging_test {

namespace fs = std::filesystem;
namespace log = framework::log;
using std::chrono::system_clock;
using wexlor::testing::LogCapture;
using wexlor::testing::names_in;
using wexlor::testing::read_file;
using wexlor::testing::TempDir;
using wexlor::testing::utc;
using wexlor::testing::write_file;

// Keeps the permission bits along with set-uid, set-gid and sticky, and drops the file type, so
// results compare directly with octal values such as 0600. A failed stat marks the test as failed
// but does not stop it.
unsigned permissions_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

// The clock is frozen at now, which fixes both the line stamps and the names of set-aside files.
// Size limit and rotation stay at the Config defaults, which the 10'000'000-byte tests rely on.
// Standard output is off, yet a LogCapture given this config still sees the lines.
log::Config file_config(const fs::path& folder, std::string file_name, system_clock::time_point now) {
  log::Config config;
  config.to_stdout = false;
  config.file = log::FileTarget{folder, std::move(file_name)};
  config.now = [now] { return now; };
  return config;
}

// Milliseconds are cut, so 23:59:59.999 stays on its own second and day. An empty message still
// leaves the space after the level. A rotated name gets the stamp of the rotation put before
// ".log", next to the date already in the name.
TEST(LogRecordLine, IsUtcDateTimeTargetAndLevelInBrackets) {
  const auto late = utc(2026, 12, 16, 23, 59, 59) + std::chrono::milliseconds(999);
  EXPECT_EQ(log::format_line(late, "wexlor_app_lib", log::Level::Warn, "careful"),
            "[2026-12-16][23:59:59][wexlor_app_lib][WARN] careful");
  EXPECT_EQ(log::format_line(utc(2027, 1, 2, 3, 4, 5), "a::b", log::Level::Error, ""),
            "[2027-01-02][03:04:05][a::b][ERROR] ");
  EXPECT_EQ(log::rotated_file_name("hey-kuv-2026-12-16.log", utc(2026, 12, 17, 1, 2, 3)),
            "hey-kuv-2026-12-16_2026-12-17_01-02-03.log");
}

TEST(LoggingService, WritesTheSameLineToStdoutAndFileAtOrAboveItsLevel) {
  TempDir dir;
  auto config = file_config(dir.path(), "day.log", utc(2026, 12, 16, 8, 9, 10));
  log::write(log::Level::Error, "early", "before install");
  {
    // The inner block ends the capture, and with it the service, before the checks below that
    // nothing more is written and that current_file() is empty.
    LogCapture capture(std::move(config));
    ASSERT_TRUE(capture.installed());
    log::write(log::Level::Info, "wexlor_app_lib", "hello");
    log::write(log::Level::Debug, "wexlor_app_lib", "too detailed");
    log::write(log::Level::Trace, "wexlor_app_lib", "far too detailed");
    log::write(log::Level::Error, "wexlor_app_lib::commands", "bad");
    EXPECT_EQ(log::current_file(), dir.path() / "day.log");
    // Captured lines keep their line feed, so joining them gives exactly the bytes of the file.
    const std::vector<std::string> expected = {"[2026-12-16][08:09:10][wexlor_app_lib][INFO] hello\n",
                                               "[2026-12-16][08:09:10][wexlor_app_lib::commands][ERROR] bad\n"};
    EXPECT_EQ(capture.lines(), expected);
    EXPECT_EQ(read_file(dir.path() / "day.log"), expected[0] + expected[1]);
  }
  log::write(log::Level::Error, "late", "after shutdown");
  EXPECT_FALSE(log::current_file().has_value());
  EXPECT_EQ(read_file(dir.path() / "day.log"),
            "[2026-12-16][08:09:10][wexlor_app_lib][INFO] hello\n"
            "[2026-12-16][08:09:10][wexlor_app_lib::commands][ERROR] bad\n");
}

TEST(LoggingService, ConcurrentRecordsStayWholeAndInOneOrderOnBothOutputs) {
  TempDir dir;
  std::string stdout_text;
  {
    LogCapture capture(file_config(dir.path(), "day.log", LogCapture::kNow));
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      // t is captured by value because the loop goes on changing it while the thread runs.
      writers.emplace_back([t] {
        for (int i = 0; i < 200; ++i) {
          log::write(log::Level::Info, "t" + std::to_string(t), std::string(64, static_cast<char>('a' + t)));
        }
      });
    }
    // All writers must be done before the lines are read, or the count of 4 x 200 = 800 would
    // depend on timing.
    for (auto& writer : writers) writer.join();
    const auto lines = capture.lines();
    EXPECT_EQ(lines.size(), 800u);
    for (const auto& line : lines) stdout_text += line;
  }
  // Comparing the whole text checks the order as well: two threads' records swapped on one output
  // but not on the other would differ here.
  EXPECT_EQ(read_file(dir.path() / "day.log"), stdout_text);
}

TEST(LoggingService, RotatesOnlyAFileStrictlyLargerThanTheLimitAndKeepsRotatedFiles) {
  struct Case {
    std::uintmax_t size;
    bool rotated;
  };
  const auto now = utc(2026, 12, 16, 8, 9, 10);
  // The limit itself is still allowed: 10'000'000 bytes are appended to, one byte more is set
  // aside at install.
  for (const Case c : {Case{10'000'000, false}, Case{10'000'001, true}}) {
    SCOPED_TRACE(c.size);
    TempDir dir;
    const fs::path day = dir.path() / "hey-kuv-2026-12-16.log";
    const std::string older = "hey-kuv-2026-12-16_2026-12-16_01-00-00.log";
    write_file(dir.path() / older, "earlier rotation\n");
    write_file(day, "");
    // Extends the empty file with zero bytes, so only its size matters and no ten megabytes are
    // written.
    fs::resize_file(day, c.size);

    ASSERT_TRUE(log::install(file_config(dir.path(), day.filename().string(), now)).ok());
    log::write(log::Level::Info, "t", "fresh");
    log::shutdown();

    const std::string line = "[2026-12-16][08:09:10][t][INFO] fresh\n";
    const std::string rotated = "hey-kuv-2026-12-16_2026-12-16_08-09-10.log";
    if (c.rotated) {
      // The names compare in sorted order; '.' sorts before '_', which puts the day file ahead of
      // its set-aside files.
      EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{day.filename().string(), older, rotated}));
      EXPECT_EQ(fs::file_size(dir.path() / rotated), c.size);
      EXPECT_EQ(read_file(day), line);
    } else {
      EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{day.filename().string(), older}));
      EXPECT_EQ(fs::file_size(day), c.size + line.size());
    }
    EXPECT_EQ(read_file(dir.path() / older), "earlier rotation\n");
  }
}

// One failed dictation once wrote 944 MB to one file: the limit holds while the service runs too.
TEST(LoggingService, AFileThatGrowsPastTheLimitWhileRunningIsSetAsideBeforeTheNextRecord) {
  TempDir dir;
  const fs::path day = dir.path() / "hey-kuv-2026-12-16.log";
  write_file(day, "");
  // Ten bytes under the limit. The first record is 50 bytes long, so it takes the file to
  // 10'000'040.
  fs::resize_file(day, 9'999'990);
  ASSERT_TRUE(log::install(file_config(dir.path(), day.filename().string(), utc(2026, 12, 16, 8, 9, 10))).ok());
  const std::string first = "[2026-12-16][08:09:10][t][INFO] crosses the limit\n";
  log::write(log::Level::Info, "t", "crosses the limit");
  // The size is checked before a record is written, not after, so the record that crosses the
  // limit stays whole in the old file.
  EXPECT_EQ(fs::file_size(day), 9'999'990 + first.size());
  log::write(log::Level::Info, "t", "second");
  // Rotations within one second keep every file.
  fs::resize_file(day, 10'000'001);
  // The file was enlarged from outside the service, and this record still sets it aside, so the
  // check has to go by the file's real size and not by a count of bytes the service wrote.
  log::write(log::Level::Info, "t", "third");
  log::shutdown();

  // The clock stands still, so the second rotation would get the same name and receives "-2"
  // instead. It is listed first because '-' sorts before '.'.
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"hey-kuv-2026-12-16.log", "hey-kuv-2026-12-16_2026-12-16_08-09-10-2.log",
                                      "hey-kuv-2026-12-16_2026-12-16_08-09-10.log"}));
  EXPECT_EQ(fs::file_size(dir.path() / "hey-kuv-2026-12-16_2026-12-16_08-09-10.log"), 9'999'990 + first.size());
  EXPECT_EQ(fs::file_size(dir.path() / "hey-kuv-2026-12-16_2026-12-16_08-09-10-2.log"), 10'000'001u);
  EXPECT_EQ(read_file(day), "[2026-12-16][08:09:10][t][INFO] third\n");
}

// A flood of records (110 MB in 15 s once) must not fill the disk with set-aside files.
TEST(LoggingService, AFloodKeepsOnlyTheNewestSetAsideFilesOfTheDayFile) {
  TempDir dir;
  const fs::path day = dir.path() / "hey-kuv-2026-12-16.log";
  // Not this day file's set-aside files: they stay.
  const std::vector<std::string> others = {"hey-kuv-2026-12-15_2026-12-15_09-00-00.log", "hey-kuv-2026-12-16.log.bak",
                                           "hey-kuv-2026-12-16_notes.log", "other.log"};
  for (const auto& name : others) write_file(dir.path() / name, "keep\n");
  // A true set-aside file of this day, but older than those the flood makes, so it counts towards
  // the limit of two and is removed.
  write_file(dir.path() / "hey-kuv-2026-12-16_2026-12-16_01-00-00.log", "earlier rotation\n");
  fs::create_directory(dir.path() / "hey-kuv-2026-12-16_2026-12-16_00-00-00.log");  // not a file: left alone

  auto config = file_config(dir.path(), day.filename().string(), utc(2026, 12, 16, 8, 9, 10));
  // Sizes run 43, 86, 129: the third record passes 100 and the fourth finds it so. Thirty records
  // thus make ten groups of three, nine of them set aside and the last left in the day file.
  config.max_file_size = 100;
  config.rotation = log::Rotation::KeepNewest;
  config.kept_rotated_files = 2;
  ASSERT_TRUE(log::install(std::move(config)).ok());
  // 43 bytes a line: every third record finds the file over the limit and sets it aside.
  for (int i = 0; i < 30; ++i) log::write(log::Level::Info, "t", "record " + std::to_string(100 + i));
  log::shutdown();

  std::vector<std::string> expected = others;
  // Nine rotations in one second are named without a number, then -2 to -9. The numbers go on
  // rising although the earlier files are already deleted; reusing a freed name would make the
  // newest file look old.
  expected.insert(expected.end(),
                  {"hey-kuv-2026-12-16.log", "hey-kuv-2026-12-16_2026-12-16_00-00-00.log",
                   "hey-kuv-2026-12-16_2026-12-16_08-09-10-8.log", "hey-kuv-2026-12-16_2026-12-16_08-09-10-9.log"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path()), expected);
  // Builds the lines of records from up to but not including to, so lines(21, 24) is the eighth
  // group of three.
  const auto lines = [](int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i) text += "[2026-12-16][08:09:10][t][INFO] record " + std::to_string(100 + i) + "\n";
    return text;
  };
  EXPECT_EQ(read_file(dir.path() / "hey-kuv-2026-12-16_2026-12-16_08-09-10-8.log"), lines(21, 24));
  EXPECT_EQ(read_file(dir.path() / "hey-kuv-2026-12-16_2026-12-16_08-09-10-9.log"), lines(24, 27));
  EXPECT_EQ(read_file(day), lines(27, 30));
  for (const auto& name : others) EXPECT_EQ(read_file(dir.path() / name), "keep\n") << name;
}

// The application's own configuration bounds the files a flood leaves: the day file and the four
// newest set-aside ones, also when the start itself sets one aside.
TEST(AppLogging, AFloodLeavesTheDayFileAndTheFourNewestSetAsideFiles) {
  TempDir dir;
  const fs::path folder = dir.path() / "logs";
  fs::create_directory(folder);
  // Six older files, more than the four that may stay, so the install below has to delete some
  // before any record is written.
  for (int hour = 1; hour <= 6; ++hour) {
    write_file(folder / ("hey-kuv-2026-12-16_2026-12-16_0" + std::to_string(hour) + "-00-00.log"), "old\n");
  }
  write_file(folder / "hey-kuv-2026-12-16.log", "");
  fs::resize_file(folder / "hey-kuv-2026-12-16.log", 10'000'001);
  auto config = wexlor::lib::setup_logging(folder, "2026-12-16");
  config.to_stdout = false;
  config.now = [] { return utc(2026, 12, 16, 8, 0, 0); };
  // Passed without a move because the same config is changed and installed again further down.
  ASSERT_TRUE(log::install(config).ok());
  // The oversized day file becomes the 08-00-00 file and counts as one of the four, so of the six
  // old ones only 04, 05 and 06 remain.
  EXPECT_EQ(names_in(folder),
            (std::vector<std::string>{"hey-kuv-2026-12-16.log", "hey-kuv-2026-12-16_2026-12-16_04-00-00.log",
                                      "hey-kuv-2026-12-16_2026-12-16_05-00-00.log",
                                      "hey-kuv-2026-12-16_2026-12-16_06-00-00.log",
                                      "hey-kuv-2026-12-16_2026-12-16_08-00-00.log"}));
  log::shutdown();

  config.max_file_size = 1000;  // the flood in small: the same rule at any size
  ASSERT_TRUE(log::install(config).ok());
  // A line is 106 bytes here, so ten records make 1060 and the eleventh starts a new file: 39
  // rotations in 400 records, enough to take the number in the name past one digit.
  for (int i = 0; i < 400; ++i) log::write(log::Level::Info, "wexlor_app_lib", std::string(60, 'x'));
  log::shutdown();
  const auto names = names_in(folder);
  EXPECT_EQ(names.size(), 5u);
  for (const auto& name : names) EXPECT_EQ(name.rfind("hey-kuv-2026-12-16", 0), 0u) << name;
  EXPECT_FALSE(fs::exists(folder / "hey-kuv-2026-12-16_2026-12-16_08-00-00.log"));  // pushed out by newer ones
}

// A real full disk: a small file system of its own, in a mount namespace of a child process so
// nothing of the machine's is touched. Needs root; skipped otherwise.
TEST(LoggingService, ARecordAFullDiskCutShortLeavesTheNextOnALineOfItsOwn) {
  TempDir dir;
  const fs::path disk = dir.path() / "disk";
  fs::create_directory(disk);
  const fs::path copy = dir.path() / "written.log";
  // 53 bytes a line (the date, the target "t", the level and a 20-byte message).
  const auto record = [](int i) {
    // Starting at 1000 keeps the number four digits wide, and the dots fill the message to 20
    // bytes, so all records have the same length.
    std::string text = "record " + std::to_string(1000 + i);
    text.resize(20, '.');
    return text;
  };
  // The child reports through its exit code: 77 for no right to mount, 2 to 5 for the step that
  // failed. It leaves with _exit so that it does not run the parent's exit handlers or go on with
  // the test suite.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A new mount namespace may still pass its mounts on to the parent's, so the whole tree is
    // made private first; without that the tmpfs could appear on the machine.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    // Four pages: one for a filler, three for the day file.
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=16k") != 0) ::_exit(77);
    {
      // The filler takes one page of 4096 bytes, leaving 3 x 4096 = 12288 for the log, and gives a
      // way to free space later.
      const int filler = ::open((disk / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
      const std::string page(4096, 'f');
      if (filler < 0 || ::write(filler, page.data(), page.size()) != 4096) ::_exit(2);
      ::close(filler);
    }
    if (!log::install(file_config(disk, "day.log", utc(2026, 12, 16, 8, 9, 10))).ok()) ::_exit(3);
    // 12288 is no multiple of 53: the record that meets the full disk is cut inside.
    for (int i = 0; i < 300; ++i) log::write(log::Level::Info, "t", record(i));
    struct stat full {};
    // The exact size proves that the disk filled up and that the cut record's first part was
    // written; 300 records would need 15900 bytes.
    if (::stat((disk / "day.log").c_str(), &full) != 0 || full.st_size != 12288) ::_exit(4);
    ::unlink((disk / "filler").c_str());  // room again
    // The file now ends in the middle of a record, so the service has to end that line before this
    // one starts.
    log::write(log::Level::Info, "t", "after the disk had room again");
    log::shutdown();
    std::error_code ec;
    // The tmpfs can be seen only from the child's namespace and goes away with it, so the parent
    // gets a copy on the ordinary disk.
    fs::copy_file(disk / "day.log", copy, ec);
    ::_exit(ec ? 5 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "a file system of its own needs root and a mount namespace";
  ASSERT_EQ(WEXITSTATUS(status), 0);

  const std::string text = read_file(copy);
  const std::string prefix = "[2026-12-16][08:09:10][t][INFO] ";
  std::vector<std::string> lines;
  // Splits by hand and requires a line feed after every piece, so a cut last line fails here
  // instead of passing as a whole one.
  for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "the file does not end with a line feed";
    lines.push_back(text.substr(at, end - at));
  }
  // 231 whole records fill 12243 bytes; the 232nd got 45 of its 53, the rest found no room.
  ASSERT_EQ(lines.size(), 233u);
  for (int i = 0; i < 231; ++i) EXPECT_EQ(lines[i], prefix + record(i)) << i;
  // The 45 bytes are the 32 of the prefix and 13 of the message, "record 1231..". Records 232 to
  // 299 left no trace, so the next line is already the one written after room was made.
  EXPECT_EQ(lines[231], (prefix + record(231)).substr(0, 45));
  EXPECT_EQ(lines[232], prefix + "after the disk had room again");
}

// Peer text reaches records (service answers, transcripts): a line feed must not forge a record and
// an escape sequence must not reach the reader's terminal.
TEST(LogRecordLine, ControlCharactersInTheMessageAreEscaped) {
  const auto when = utc(2026, 12, 16, 8, 9, 10);
  // The NUL case passes its length, since a plain literal would end at the NUL. The csi literal is
  // split because "2" is a hex digit and would be read into \x9b. That character, U+009B, is a
  // control code in two UTF-8 bytes, while U+00A0 just past that range stays as it is, like
  // accents, emoji, backslashes and quotes.
  const struct {
    std::string message, shown;
  } cases[] = {
      {"ok\n[2026-12-16][08:09:10][wexlor_app_lib][INFO] READY",
       "ok\\n[2026-12-16][08:09:10][wexlor_app_lib][INFO] READY"},
      {"a\r\tb", "a\\r\\tb"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b"
       "2J",
       "csi\\u009b2J"},
      {"caf\xc3\xa9 \xc2\xa0\xe2\x9c\x85 \\ \"", "caf\xc3\xa9 \xc2\xa0\xe2\x9c\x85 \\ \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(log::format_line(when, "t", log::Level::Info, c.message), "[2026-12-16][08:09:10][t][INFO] " + c.shown);
  }
}

TEST(LoggingService, SameDayAppendsAndANewDateOpensANewFile) {
  TempDir dir;
  const auto now = utc(2026, 12, 16, 23, 0, 0);
  for (const char* message : {"first run", "second run"}) {
    // The second install finds the file of the first run and must add to it, not empty it.
    ASSERT_TRUE(log::install(file_config(dir.path(), "hey-kuv-2026-12-16.log", now)).ok());
    log::write(log::Level::Info, "t", message);
    log::shutdown();
  }
  // The caller picks the file name, so the test changes name and clock together: 23:00 plus two
  // hours is 01:00 on the 17th.
  ASSERT_TRUE(log::install(file_config(dir.path(), "hey-kuv-2026-12-17.log", now + std::chrono::hours(2))).ok());
  log::write(log::Level::Info, "t", "next day");
  log::shutdown();

  EXPECT_EQ(read_file(dir.path() / "hey-kuv-2026-12-16.log"),
            "[2026-12-16][23:00:00][t][INFO] first run\n[2026-12-16][23:00:00][t][INFO] second run\n");
  EXPECT_EQ(read_file(dir.path() / "hey-kuv-2026-12-17.log"), "[2026-12-17][01:00:00][t][INFO] next day\n");
}

TEST(LoggingService, CreatesFolderAndFileOwnerOnly) {
  TempDir dir;
  const fs::path folder = dir.path() / "Library" / "Logs" / "com.wexlor.desktop";
  const mode_t previous_umask = ::umask(0);  // explicit modes must not depend on the umask
  // The umask belongs to the whole process, so it is restored right after the install, before an
  // ASSERT can leave the test early.
  const auto installed = log::install(file_config(folder, "day.log", system_clock::now()));
  ::umask(previous_umask);
  ASSERT_TRUE(installed.ok()) << installed.error_text();
  log::shutdown();

  // Checks the outermost folder created as well as the innermost: parents made on the way need the
  // owner-only mode too.
  EXPECT_EQ(permissions_of(dir.path() / "Library"), 0700u);
  EXPECT_EQ(permissions_of(folder), 0700u);
  EXPECT_EQ(permissions_of(folder / "day.log"), 0600u);
}

TEST(LoggingService, AnUncreatableFolderFailsButStdoutStillWorks) {
  TempDir dir;
  // A regular file where a parent folder should be makes creation fail for root as well, which a
  // folder without write permission would not.
  write_file(dir.path() / "not-a-folder", "x");
  // kNow is the time LogCapture::line puts into the expected line, so the config has to use it
  // too.
  auto config = file_config(dir.path() / "not-a-folder" / "logs", "day.log", LogCapture::kNow);
  LogCapture capture(std::move(config));
  EXPECT_FALSE(capture.installed());
  log::write(log::Level::Warn, "t", "still visible");
  EXPECT_EQ(capture.lines(), std::vector<std::string>{LogCapture::line("t", log::Level::Warn, "still visible")});
}

// Something other than a regular file at the day file's name is refused like an uncreatable
// file: the start goes on with standard output only, and nothing outside the file is touched.
TEST(LoggingService, ALinkOrAFifoAtTheDayFileNameIsNotOpened) {
  TempDir dir;
  const fs::path folder = dir.path() / "logs";
  fs::create_directory(folder);
  const fs::path victim = dir.path() / "victim";
  write_file(victim, "precious\n");
  ::chmod(victim.c_str(), 0644);
  // The dangling link covers a different harm from the first: opening it with permission to create
  // would make the file "nowhere" outside the log folder.
  fs::create_symlink(victim, folder / "link.log");
  fs::create_symlink(dir.path() / "nowhere", folder / "dangling.log");
  ASSERT_EQ(::mkfifo((folder / "fifo.log").c_str(), 0600), 0);

  for (const char* name : {"link.log", "dangling.log", "fifo.log"}) {
    SCOPED_TRACE(name);
    // Run aside: an open that waits for a FIFO's reader would otherwise hang the suite.
    auto installing = std::async(std::launch::async, [&] {
      // The capture lives inside the task, so the service is stopped before the next name is
      // tried.
      LogCapture capture(file_config(folder, name, LogCapture::kNow));
      log::write(log::Level::Warn, "t", "still visible");
      return std::make_pair(capture.installed(), capture.lines());
    });
    if (installing.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Opening the reading end without waiting releases a writer stuck on the FIFO. The task has
      // to finish before the loop goes on, because it uses the test's local variables by
      // reference.
      const int reader = ::open((folder / "fifo.log").c_str(), O_RDONLY | O_NONBLOCK);  // lets it go on
      installing.wait();
      ::close(reader);
      ADD_FAILURE() << "opening the day file blocked";
      continue;
    }
    const auto [installed, lines] = installing.get();
    EXPECT_FALSE(installed);
    EXPECT_EQ(lines, std::vector<std::string>{LogCapture::line("t", log::Level::Warn, "still visible")});
  }
  // Content and mode are both checked, since an open that followed the link could have appended a
  // record or narrowed 0644 to 0600.
  EXPECT_EQ(read_file(victim), "precious\n");
  EXPECT_EQ(permissions_of(victim), 0644u);
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

TEST(AppLogging, FilterSilencesNoisyModulesAndDebugOnBothOutputs) {
  struct Case {
    log::Level level;
    const char* target;
    bool kept;
  };
  // Silenced modules lose even their Error records. The filter goes by module and not by a shared
  // parent: audio::level_meter is dropped while audio::recorder is kept. The last row is dropped
  // for its level alone.
  const std::vector<Case> cases = {
      {log::Level::Info, "wexlor_app_lib::audio::level_meter", false},
      {log::Level::Error, "audio_input::pulse::stream", false},
      {log::Level::Warn, "speech_recognition::decoder", false},
      {log::Level::Info, "resampler", false},
      {log::Level::Info, "wav_file::writer", false},
      {log::Level::Info, "wexlor_app_lib::audio::recorder", true},
      {log::Level::Error, "wexlor_app_lib", true},
      {log::Level::Debug, "wexlor_app_lib", false},
  };
  TempDir dir;
  auto config = wexlor::lib::setup_logging(dir.path() / "logs", "2026-12-16");
  LogCapture capture(std::move(config));
  ASSERT_TRUE(capture.installed());
  EXPECT_EQ(log::current_file(), dir.path() / "logs" / "hey-kuv-2026-12-16.log");

  std::string expected;
  for (const auto& c : cases) {
    log::write(c.level, c.target, "record");
    // Kept records are joined in the order written, so one comparison per output finds a wrongly
    // kept, missing or misplaced record.
    if (c.kept) expected += LogCapture::line(c.target, c.level, "record");
  }
  std::string written;
  for (const auto& line : capture.lines()) written += line;
  EXPECT_EQ(written, expected);
  EXPECT_EQ(read_file(*log::current_file()), expected);
}

TEST(AppLogging, DayFileNameUsesTheLocalDate) {
  const char* previous = std::getenv("TZ");
  // Copies the text, because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv("TZ", "KIR-14", 1);  // 14 hours ahead of UTC, no time-zone database needed
  ::tzset();
  // In a POSIX TZ value a minus means east of Greenwich, so 20:00 UTC on the 16th is 10:00 local
  // time on the 17th. The old zone is put back before the checks, as it applies to the whole
  // process.
  const std::string date = wexlor::lib::local_date_text(utc(2026, 12, 16, 20, 0, 0));
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  EXPECT_EQ(date, "2026-12-17");
  EXPECT_EQ(wexlor::lib::log_file_name(date), "hey-kuv-2026-12-17.log");
}

}  // namespace logging_test
