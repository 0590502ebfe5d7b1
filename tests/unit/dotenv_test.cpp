#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "lib/dotenv.hpp"
#include "support/env_process.hpp"
#include "support/log_capture.hpp"
#include "support/sim_app.hpp"
#include "support/temp_dir.hpp"

namespace dotenv_test {

using wexlor::testing::EnvProcess;

TEST(Dotenv, ValuesAndMalformedFiles) {
  struct Case {
    const char* content;
    bool ok;
    std::map<std::string, std::string> env;  // expected afterwards (starting from PRESET=old)
  };
  const Case cases[] = {
      {"A=1\nB = two words \n", true, {{"PRESET", "old"}, {"A", "1"}, {"B", "two words"}}},
      {"PRESET=new\n", true, {{"PRESET", "old"}}},
      {"Q=\"x \\\"y\\\"\\n\"\nS='a\\nb'\n", true, {{"PRESET", "old"}, {"Q", "x \"y\"\n"}, {"S", "a\\nb"}}},
      {"# only a comment\r\n\r\nexport E=1\r\n", true, {{"PRESET", "old"}, {"E", "1"}}},
      {"EMPTY=\n", true, {{"PRESET", "old"}, {"EMPTY", ""}}},
      // A malformed line rejects the whole file: nothing is set, not even the lines before it.
      {"GOOD=1\nno equals sign\n", false, {{"PRESET", "old"}}},
      {"OPEN=\"never closed\n", false, {{"PRESET", "old"}}},
      {"BAD KEY=1\n", false, {{"PRESET", "old"}}},
  };
  for (const auto& c : cases) {
    wexlor::testing::TempDir dir;
    wexlor::testing::write_file(dir.path() / ".env", c.content);
    EnvProcess process;
    process.env["PRESET"] = "old";
    auto result = wexlor::lib::load_dotenv(process, dir.path());
    EXPECT_EQ(result.ok(), c.ok) << c.content;
    EXPECT_EQ(process.env, c.env) << c.content;
  }
}

TEST(Dotenv, MissingFileAndQuotedPath) {
  wexlor::testing::TempDir dir;
  EnvProcess process;
  // Temp folders have no .env up their chain on a clean machine; guard against one that does.
  if (!std::filesystem::exists(std::filesystem::temp_directory_path() / ".env") && !std::filesystem::exists("/.env")) {
    auto result = wexlor::lib::load_dotenv(process, dir.path());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error_text(), "path not found");
  }
  EXPECT_EQ(wexlor::lib::quoted_path("/a b/\"q\"\\x/.env"), "\"/a b/\\\"q\\\"\\\\x/.env\"");
}

// A .env file that someone else wrote or could change is passed over with a warn record that
// names it; the walk goes on to the parent folders.
TEST(Dotenv, SkipsFilesOthersOwnOrMayWrite) {
  struct Case {
    const char* what;
    mode_t mode;
    bool foreign_owner;
  };
  const Case cases[] = {
      {"group-writable", 0664, false},
      {"world-writable", 0606, false},
      {"another user's", 0644, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    wexlor::testing::TempDir dir;
    const auto inner = dir.path() / "shared" / ".env";
    std::filesystem::create_directory(dir.path() / "shared");
    wexlor::testing::write_file(dir.path() / ".env", "OUTER=1\n");
    ::chmod((dir.path() / ".env").c_str(), 0644);
    wexlor::testing::write_file(inner, "LD_PRELOAD=/tmp/evil.so\n");
    ASSERT_EQ(::chmod(inner.c_str(), c.mode), 0);
    if (c.foreign_owner && ::chown(inner.c_str(), 65534, 65534) != 0) {
      ADD_FAILURE() << "the test needs to give a file away (run as root)";
      continue;
    }

    wexlor::testing::LogCapture log;
    EnvProcess process;
    auto result = wexlor::lib::load_dotenv(process, dir.path() / "shared");
    ASSERT_TRUE(result.ok()) << result.error_text();
    EXPECT_EQ(*result, dir.path() / ".env");
    EXPECT_EQ(process.env, (std::map<std::string, std::string>{{"OUTER", "1"}}));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The temporary folder's path holds nothing that quoting escapes.
    EXPECT_NE(lines[0].find("[WARN] Skipped the .env file \"" + inner.string() + "\""), std::string::npos) << lines[0];
  }
}

}  // namespace dotenv_test
