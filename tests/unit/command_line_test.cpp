// The program's own options: --help and --version answer before anything starts; every other
// argument goes on to the application.

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "lib/command_line.hpp"

namespace command_line_test {

using wexlor::lib::answer_command_line;

std::optional<wexlor::lib::CommandLineAnswer> answer(std::vector<std::string_view> arguments) {
  return answer_command_line(arguments, "1.2.3");
}

TEST(CommandLine, VersionAndHelpAnswerAndEnd) {
  for (auto flag : {"--version", "-V"}) {
    auto version = answer({flag});
    ASSERT_TRUE(version) << flag;
    EXPECT_EQ(version->text, "Wexlor 1.2.3\n");
    EXPECT_EQ(version->exit_status, 0);
  }
  for (auto flag : {"--help", "-h"}) {
    auto help = answer({flag});
    ASSERT_TRUE(help) << flag;
    EXPECT_EQ(help->exit_status, 0);
    EXPECT_TRUE(help->text.starts_with("Usage: wexlor-app [--help] [--version]\n")) << help->text;
    EXPECT_NE(help->text.find("--version"), std::string::npos);
    EXPECT_NE(help->text.find("X11"), std::string::npos);
  }
  // The first of them counts.
  EXPECT_EQ(answer({"--version", "--help"})->text, "Wexlor 1.2.3\n");
}

TEST(CommandLine, OtherArgumentsAreLeftToTheApplication) {
  EXPECT_FALSE(answer({}));
  EXPECT_FALSE(answer({"--minimized"}));
  EXPECT_FALSE(answer({"file.txt", "-x"}));
  EXPECT_FALSE(answer({"--versions"}));
}

}  // namespace command_line_test
