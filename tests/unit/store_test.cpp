#include "framework/store.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "framework/clock.hpp"
#include "framework/files.hpp"
#include "framework/logging.hpp"
#include "framework/sim.hpp"
#include "support/temp_dir.hpp"

namespace store_test {

namespace fs = std::filesystem;
using framework::Json;
using framework::Runtime;
using framework::StoreService;
using namespace std::chrono_literals;

// Records every log line written while it lives.
class LogCapture {
 public:
  LogCapture() {
    framework::log::Config config;
    config.max_level = framework::log::Level::Debug;
    config.stdout_writer = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    (void)framework::log::install(std::move(config));
  }
  ~LogCapture() { framework::log::shutdown(); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct VirtualTime {
  VirtualTime() { framework::Clock::use_virtual_time(); }
  ~VirtualTime() { framework::Clock::use_real_time(); }
};

const fs::path kDataDir = "/home/user/.local/share/app";
const fs::path kSettingsFile = kDataDir / "settings";

// A store service on the manual runtime, with files in memory.
class StoreOnManualRuntime : public ::testing::Test {
 protected:
  std::shared_ptr<framework::Store> open(const std::string& name = "settings") {
    auto store = service_.open(name);
    EXPECT_TRUE(store.ok()) << store.error_text();
    return *store;
  }

  VirtualTime time_;
  LogCapture log_;
  Runtime runtime_{{Runtime::Driver::Manual}};
  framework::sim::MemoryFiles files_;
  StoreService service_{runtime_, files_, [] { return framework::Result<fs::path>(kDataDir); }};
};

TEST_F(StoreOnManualRuntime, WriteComesOneDelayAfterTheLastChange) {
  auto store = open();
  store->set("a", 1);
  runtime_.advance(60ms);
  store->set("b", 2);
  runtime_.advance(60ms);  // past the first change's deadline, not the second's
  EXPECT_EQ(files_.write_count(), 0u);
  runtime_.advance(40ms);
  EXPECT_EQ(files_.write_count(), 1u);
  EXPECT_EQ(Json::parse(*files_.content(kSettingsFile)), Json({{"a", 1}, {"b", 2}}));
  runtime_.advance(10s);
  EXPECT_EQ(files_.write_count(), 1u);
}

TEST_F(StoreOnManualRuntime, WhichChangesScheduleAWrite) {
  auto store = open();
  store->set("a", 1);
  ASSERT_TRUE(store->save().ok());
  const std::size_t base = files_.write_count();

  EXPECT_FALSE(store->remove("absent"));
  runtime_.advance(1s);
  EXPECT_EQ(files_.write_count(), base);

  EXPECT_TRUE(store->remove("a"));
  runtime_.advance(1s);
  EXPECT_EQ(files_.write_count(), base + 1);

  store->clear();
  runtime_.advance(1s);
  EXPECT_EQ(files_.write_count(), base + 2);
  EXPECT_EQ(Json::parse(*files_.content(kSettingsFile)), Json::object());
}

TEST_F(StoreOnManualRuntime, SaveWritesAtOnceAndCancelsThePendingWrite) {
  auto store = open();
  store->set("hotkey", "F1");
  runtime_.advance(50ms);
  ASSERT_TRUE(store->save().ok());
  EXPECT_EQ(files_.write_count(), 1u);
  EXPECT_EQ(Json::parse(*files_.content(kSettingsFile)), Json({{"hotkey", "F1"}}));
  runtime_.advance(10s);
  EXPECT_EQ(files_.write_count(), 1u);
}

TEST_F(StoreOnManualRuntime, FailedWritesReportTheirText) {
  auto store = open();
  files_.fail_writes();
  store->set("a", 1);
  auto saved = store->save();
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error_text(), "failed to write " + kSettingsFile.string() + ": No space left on device");

  store->set("b", 2);
  runtime_.advance(200ms);
  EXPECT_THAT(log_.lines(), testing::Contains(testing::HasSubstr(
                                "[framework::store][ERROR] failed to save store settings: failed to write")));
  EXPECT_EQ(store->get("b"), Json(2));  // the change stays in memory

  // The unsaved change still reaches the file at exit once writing works again.
  files_.fail_writes(false);
  service_.flush_all();
  EXPECT_EQ(Json::parse(*files_.content(kSettingsFile)), Json({{"a", 1}, {"b", 2}}));
  service_.flush_all();
  EXPECT_EQ(files_.write_count(), 1u);
}

TEST_F(StoreOnManualRuntime, EveryOpenSharesOneStore) {
  auto first = open();
  first->set("selected_microphone", "USB Mic");
  auto second = open();
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(second->get("selected_microphone"), Json("USB Mic"));
  EXPECT_EQ(files_.write_count(), 0u);
  EXPECT_NE(open("auth").get(), first.get());
}

TEST_F(StoreOnManualRuntime, FirstOpenReadsTheFileNamedAfterTheStore) {
  files_.put(kSettingsFile, R"({"theme": "dark"})");
  auto store = open();
  EXPECT_EQ(store->path(), kSettingsFile);
  EXPECT_EQ(store->entries(), Json({{"theme", "dark"}}));
}

TEST_F(StoreOnManualRuntime, MissingFileGivesAnEmptyStoreAndAnUnreadableOneIsNeverOverwritten) {
  const std::string original = R"({"user_id": "u1"})";
  files_.put(kDataDir / "auth", original);
  files_.fail_reads_of(kDataDir / "auth");
  EXPECT_TRUE(open("settings")->keys().empty());
  auto auth = open("auth");
  EXPECT_TRUE(auth->keys().empty());
  EXPECT_EQ(files_.content(kDataDir / "auth"), std::nullopt);  // kept aside, not left for a save to replace
  auth->set("user_id", "u2");
  ASSERT_TRUE(auth->save().ok());
  auto paths = files_.list();
  ASSERT_EQ(paths.size(), 2u);
  const fs::path aside = paths[0] == kDataDir / "auth" ? paths[1] : paths[0];
  EXPECT_THAT(aside.filename().string(), testing::StartsWith("auth.corrupt-"));
  EXPECT_EQ(files_.content(aside), original);
}

// When the unusable file cannot even be moved aside, saves fail rather than destroy it.
TEST(StoreUnusableFile, ThatCannotBeKeptAsideIsNeverOverwritten) {
  LogCapture log;
  Runtime runtime({Runtime::Driver::Manual});
  framework::sim::MemoryFiles files;
  const std::string original = R"({"hotkey": "F1"})";
  files.put(kSettingsFile, original);
  files.fail_reads_of(kSettingsFile);
  files.fail_renames();
  {
    StoreService service(runtime, files, [] { return framework::Result<fs::path>(kDataDir); });
    auto store = *service.open("settings");
    EXPECT_TRUE(store->keys().empty());
    store->set("hotkey", "F2");
    auto saved = store->save();
    ASSERT_FALSE(saved.ok());
    EXPECT_THAT(saved.error_text(), testing::HasSubstr(kSettingsFile.string()));
  }  // the service's exit flush must not write either
  EXPECT_EQ(files.list(), std::vector<fs::path>{kSettingsFile});
  EXPECT_EQ(files.content(kSettingsFile), original);
  EXPECT_THAT(log.lines(), testing::Contains(testing::HasSubstr("[framework::store][ERROR]")));
}

// A value nested deep writes a file that grows with its size only, not with depth times depth.
TEST_F(StoreOnManualRuntime, SavedFileDoesNotGrowWithNestingDepth) {
  std::string nested = "1";
  for (int level = 0; level < 60; ++level) nested = "[" + nested + "]";
  auto store = open();
  store->set("deep", Json::parse(nested));
  store->set("theme", "dark");
  ASSERT_TRUE(store->save().ok());
  const std::string text = *files_.content(kSettingsFile);
  EXPECT_LT(text.size(), 200u) << text;
  EXPECT_EQ(Json::parse(text), Json({{"deep", Json::parse(nested)}, {"theme", "dark"}}));
}

// A store that would be too large to read back at the next start is not written at all.
TEST_F(StoreOnManualRuntime, StoreTooLargeToReadBackIsNotSaved) {
  auto store = open();
  store->set("theme", "dark");
  ASSERT_TRUE(store->save().ok());
  const auto before = files_.content(kSettingsFile);
  store->set("blob", std::string(8 * 1024 * 1024, 'x'));
  auto saved = store->save();
  ASSERT_FALSE(saved.ok());
  EXPECT_THAT(saved.error_text(), testing::HasSubstr("not saved"));
  EXPECT_EQ(files_.content(kSettingsFile), before);
}

TEST(StoreOpen, FailsOnlyWhenTheDataFolderCannotBeResolved) {
  Runtime runtime({Runtime::Driver::Manual});
  framework::sim::MemoryFiles files;
  StoreService service(runtime, files, [] { return framework::Result<fs::path>(framework::err("no home folder")); });
  auto store = service.open("settings");
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error_text(), "no home folder");
}

TEST(StoreCorruptFile, IsKeptAsideAndTheNextSaveReplacesIt) {
  const std::regex aside_name(R"(settings\.corrupt-\d{8}T\d{6}Z)");
  // A number beyond double range is valid syntax, but the JSON library refuses it all the same.
  // A valid value 100,000 levels deep (it crashed the start) and a valid file of 8 MB (it took
  // seconds to read at every start) are unusable too.
  std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  std::string large = "{\"a\":\"" + std::string(8 * 1024 * 1024, 'x') + "\"}";
  for (const std::string& original :
       {std::string("{\"hotkey\": \"F1\",,"), std::string("[1, 2]"), std::string("\"text\""), std::string(),
        std::string("{\"pill_position\":[1e400,0]}"), deep, large}) {
    SCOPED_TRACE(original.substr(0, 40));
    VirtualTime time;
    LogCapture log;
    Runtime runtime({Runtime::Driver::Manual});
    framework::sim::MemoryFiles files;
    StoreService service(runtime, files, [] { return framework::Result<fs::path>(kDataDir); });
    files.put(kSettingsFile, original);

    auto store = *service.open("settings");
    EXPECT_TRUE(store->keys().empty());
    auto paths = files.list();
    ASSERT_EQ(paths.size(), 1u);
    const fs::path aside = paths[0];
    EXPECT_EQ(aside.parent_path(), kDataDir);
    EXPECT_TRUE(std::regex_match(aside.filename().string(), aside_name)) << aside;
    EXPECT_THAT(log.lines(), testing::Contains(testing::AllOf(testing::HasSubstr("[framework::store][WARN]"),
                                                              testing::HasSubstr(aside.string()))));

    store->set("hotkey", "F2");
    ASSERT_TRUE(store->save().ok());
    EXPECT_EQ(Json::parse(*files.content(kSettingsFile)), Json({{"hotkey", "F2"}}));
    EXPECT_EQ(files.content(aside), original);
  }
}

TEST(StoreCorruptFile, SecondCorruptionInTheSameSecondKeepsBothCopies) {
  Runtime runtime({Runtime::Driver::Manual});
  framework::sim::MemoryFiles files;
  for (const char* original : {"{one", "{two"}) {
    StoreService service(runtime, files, [] { return framework::Result<fs::path>(kDataDir); });
    files.put(kSettingsFile, original);
    ASSERT_TRUE(service.open("settings").ok());
  }
  std::vector<std::string> contents;
  for (const auto& path : files.list()) contents.push_back(*files.content(path));
  EXPECT_THAT(contents, testing::UnorderedElementsAre("{one", "{two"));
}

// The real file system: permissions and atomic replacement.
TEST(StoreOnDisk, SavesOwnerOnlyAtomicallyAndReadsBack) {
  wexlor::testing::TempDir temp;
  const fs::path data_dir = temp.path() / "share" / "app";
  auto files = framework::make_disk_files();
  Runtime runtime({Runtime::Driver::Manual});
  {
    StoreService service(runtime, *files, [&] { return framework::Result<fs::path>(data_dir); });
    auto store = *service.open("settings");
    store->set("hotkey", "F1");
    ASSERT_TRUE(store->save().ok());
    store->set("hotkey", "F2");
    ASSERT_TRUE(store->save().ok());
  }

  struct stat info {};
  ASSERT_EQ(::stat((data_dir / "settings").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data_dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((temp.path() / "share").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  EXPECT_THAT(wexlor::testing::names_in(data_dir), testing::ElementsAre("settings"));  // no temporary file left behind

  StoreService reopened(runtime, *files, [&] { return framework::Result<fs::path>(data_dir); });
  EXPECT_EQ((*reopened.open("settings"))->get("hotkey"), Json("F2"));
}

TEST(DiskFiles, ReadTellsMissingFromUnreadable) {
  wexlor::testing::TempDir temp;
  auto files = framework::make_disk_files();
  constexpr std::size_t kLimit = 1024;
  auto missing = files->read(temp.path() / "none", kLimit);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  auto folder = files->read(temp.path(), kLimit);  // exists, but is not a readable file
  ASSERT_FALSE(folder.ok());
  EXPECT_THAT(folder.error_text(), testing::HasSubstr(temp.path().string()));

  ASSERT_TRUE(files->write_atomic(temp.path() / "a", "bytes").ok());
  EXPECT_EQ(**files->read(temp.path() / "a", kLimit), "bytes");
  EXPECT_EQ(**files->read(temp.path() / "a", 5), "bytes");
  EXPECT_FALSE(files->read(temp.path() / "a", 4).ok());
  ASSERT_TRUE(files->rename(temp.path() / "a", temp.path() / "b").ok());
  EXPECT_FALSE(files->exists(temp.path() / "a"));
  EXPECT_TRUE(files->exists(temp.path() / "b"));
  EXPECT_FALSE(files->rename(temp.path() / "a", temp.path() / "c").ok());
}

// A file whose read fails after it opened (a process's /proc entry that ends while it is read; here
// /proc/self/mem, whose first page is never mapped, so reading it fails with EIO) is an error
// naming the file: a whole-file read through a stream's buffer iterators threw there instead,
// ending the program at start when any process on the machine ended at the wrong moment.
TEST(DiskFiles, AReadThatFailsAfterTheOpenIsAnErrorNotAnException) {
  std::optional<framework::Result<std::optional<std::string>>> read;
  ASSERT_NO_THROW(read.emplace(framework::read_file("/proc/self/mem", 1024)));
  ASSERT_FALSE(read->ok());
  EXPECT_EQ(read->error_text(), "failed to read /proc/self/mem: Input/output error");
  auto files = framework::make_disk_files();
  ASSERT_NO_THROW(read.emplace(files->read("/proc/self/mem", 1024)));
  EXPECT_FALSE(read->ok());
}

// A FIFO (no writer: a blocking open would wait for ever) or a link to an endless device in the
// store's place is refused at once and kept aside; the store starts empty and saves normally.
TEST(StoreOnDisk, FileThatIsNotRegularIsRefusedWithoutBlockingAndKeptAside) {
  for (const std::string kind : {"fifo", "link to /dev/zero"}) {
    SCOPED_TRACE(kind);
    wexlor::testing::TempDir temp;
    auto files = framework::make_disk_files();
    const fs::path path = temp.path() / "settings";
    if (kind == "fifo") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      fs::create_symlink("/dev/zero", path);
    }
    Runtime runtime({Runtime::Driver::Manual});
    StoreService service(runtime, *files, [&] { return framework::Result<fs::path>(temp.path()); });
    auto store = *service.open("settings");
    EXPECT_TRUE(store->keys().empty());
    store->set("theme", "dark");
    ASSERT_TRUE(store->save().ok());
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    std::size_t aside = 0;
    for (const auto& entry : fs::directory_iterator(temp.path())) {
      if (entry.path().filename().string().rfind("settings.corrupt-", 0) == 0) ++aside;
    }
    EXPECT_EQ(aside, 1u);
  }
}

// Interrupted saves leave ".<name>.tmp-XXXXXX" copies; the next open removes those of that store
// which predate the process, and nothing else.
TEST(StoreOnDisk, OpenRemovesStaleTemporariesOfThatStoreOnly) {
  wexlor::testing::TempDir temp;
  const fs::path data_dir = temp.path();
  const auto age = [&](const std::string& name) {
    const timespec old_times[2] = {{946684800, 0}, {946684800, 0}};  // 2000-01-01
    ASSERT_EQ(::utimensat(AT_FDCWD, (data_dir / name).c_str(), old_times, 0), 0) << name;
  };
  for (const char* name : {".settings.tmp-a1B2c3", ".settings.tmp-ZZZZZZ", ".settings.tmp-fresh1", ".auth.tmp-q1w2e3",
                           ".settings.tmp-toolong7", "settings.tmp-x1y2z3", ".settings.tmp-ab.de"}) {
    std::ofstream(data_dir / name) << "{\"token\":\"old\"}";
  }
  fs::create_directory(data_dir / ".settings.tmp-dir123");
  for (const char* name : {".settings.tmp-a1B2c3", ".settings.tmp-ZZZZZZ", ".auth.tmp-q1w2e3", ".settings.tmp-toolong7",
                           "settings.tmp-x1y2z3", ".settings.tmp-ab.de", ".settings.tmp-dir123"}) {
    age(name);
  }

  LogCapture log;
  auto files = framework::make_disk_files();
  Runtime runtime({Runtime::Driver::Manual});
  StoreService service(runtime, *files, [&] { return framework::Result<fs::path>(data_dir); });
  ASSERT_TRUE(service.open("settings").ok());

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(data_dir)) names.push_back(entry.path().filename().string());
  // Kept: another store's, one written after this process began, and names of other shapes.
  EXPECT_THAT(names,
              testing::UnorderedElementsAre(".settings.tmp-fresh1", ".auth.tmp-q1w2e3", ".settings.tmp-toolong7",
                                            "settings.tmp-x1y2z3", ".settings.tmp-ab.de", ".settings.tmp-dir123"));
  EXPECT_THAT(log.lines(), testing::Contains(testing::HasSubstr("removed 2 temporary file(s)")));
}

TEST(DiskFiles, WriteFailsWhenAParentIsAFile) {
  wexlor::testing::TempDir temp;
  auto files = framework::make_disk_files();
  ASSERT_TRUE(files->write_atomic(temp.path() / "plain", "x").ok());
  auto result = files->write_atomic(temp.path() / "plain" / "settings", "{}");
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error_text(), testing::HasSubstr("plain"));
}

// Real threads: concurrent changes from several threads all reach the file through the debounce.
TEST(StoreThreaded, ConcurrentChangesAllReachTheFile) {
  Runtime runtime({Runtime::Driver::Threaded, 2, 2});
  framework::sim::MemoryFiles files;
  StoreService service(runtime, files, [] { return framework::Result<fs::path>(kDataDir); });
  constexpr int kThreads = 4;
  constexpr int kChanges = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto store = *service.open("settings");
      for (int i = 0; i < kChanges; ++i) store->set("k" + std::to_string(t), i);
      (void)store->get("k0");
    });
  }
  for (auto& thread : threads) thread.join();

  Json expected = Json::object();
  for (int t = 0; t < kThreads; ++t) expected["k" + std::to_string(t)] = kChanges - 1;
  // Generous bound: the write is due 100 ms after the last change.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  std::optional<std::string> content;
  while (std::chrono::steady_clock::now() < give_up) {
    content = files.content(kSettingsFile);
    if (content && Json::parse(*content) == expected) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(Json::parse(*content), expected);
}

}  // namespace store_test
