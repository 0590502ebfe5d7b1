// Files of the runtime folder: what a process created goes at its normal end, and a later start
// removes what processes that no longer run left behind.

#include "framework/runtime_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace runtime_files_test {

namespace fs = std::filesystem;
namespace runtime_files = framework::runtime_files;
using wexlor::testing::names_in;

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

// A process id that belonged to a process which has ended.
pid_t ended_process() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(RuntimeFiles, ReadsTheOwnerFromTheName) {
  struct Case {
    const char* name;
    std::optional<pid_t> owner;
  };
  const Case cases[] = {
      {"tray-main-123-0.png", 123},
      {"tray-a-b-77-12.png", 77},
      {"tray-9-0.png", 9},
      {"tray-main-x1-0.png", std::nullopt},
      {"tray-main-123.png", std::nullopt},
      {"tray-main-123-.png", std::nullopt},
      {"tray-main-0-0.png", std::nullopt},
      {"icon-main-123-0.png", std::nullopt},
      {"tray-main-123-0.png.part", std::nullopt},
      {"tray-main-99999999999-0.png", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime_files::owner_of(c.name, "tray-", ".png"), c.owner) << c.name;
}

TEST(RuntimeFiles, LeftoversOfEndedProcessesAreRemovedOthersStay) {
  wexlor::testing::TempDir dir;
  const pid_t ended = ended_process();
  const std::string gone = "tray-main-" + std::to_string(ended) + "-0.png";
  const std::string ours = "tray-main-" + std::to_string(::getpid()) + "-0.png";
  const std::string init = "tray-main-1-3.png";  // a process that always runs
  for (const auto& name : {gone, ours, init, std::string("instance.sock"), std::string("notes.txt")}) {
    touch(dir.path() / name);
  }
  fs::create_directory(dir.path() / ("tray-main-" + std::to_string(ended) + "-1.png"));

  EXPECT_EQ(runtime_files::remove_leftovers(dir.path(), "tray-", ".png"), 1u);
  EXPECT_THAT(names_in(dir.path()), testing::UnorderedElementsAre(ours, init, "instance.sock", "notes.txt",
                                                                  "tray-main-" + std::to_string(ended) + "-1.png"));
}

// A normal end (exit, or a return from main) removes what the process created and did not
// remove itself; an end that skips the exit handlers leaves them to the next start.
TEST(RuntimeFiles, ANormalEndRemovesWhatTheProcessCreated) {
  wexlor::testing::TempDir dir;
  const auto run_child = [&](const std::string& tag, bool normal_end) {
    const pid_t child = ::fork();
    if (child == 0) {
      for (const char* name : {"kept-by-owner", "created", "also-created"}) {
        touch(dir.path() / (tag + name));
        runtime_files::created(dir.path() / (tag + name));
      }
      runtime_files::forget(dir.path() / (tag + "kept-by-owner"));
      if (normal_end) std::exit(0);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
  };
  run_child("normal-", true);
  run_child("crash-", false);
  EXPECT_THAT(names_in(dir.path()), testing::UnorderedElementsAre("normal-kept-by-owner", "crash-kept-by-owner",
                                                                  "crash-created", "crash-also-created"));
}

}  // namespace runtime_files_test
