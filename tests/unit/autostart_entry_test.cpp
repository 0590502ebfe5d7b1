// The XDG autostart entry: what the session reads to start the application at login.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "framework/autostart.hpp"

namespace autostart_entry_test {

// These tests pin the text of the desktop entry and how it is read back. One compares a whole
// entry byte for byte, the quoting cases use exec_line to look at the Exec value alone, and the
// last gives entries, some of them built on the generated one, to the enabled check. The icon test
// also works on disk, under a temporary prefix. exec_line gives an empty string when it finds no
// Exec line.
std::string exec_line(const std::string& entry) {
  auto start = entry.find("\nExec=");
  if (start == std::string::npos) return "";
  // Skips the six characters of the match, the leading newline included, so start is at the value.
  start += 6;
  // With no closing newline, find gives npos; the count is then still larger than the rest, and
  // substr stops at the end of the text.
  return entry.substr(start, entry.find('\n', start) - start);
}

TEST(AutostartEntry, StartsTheExecutableWithNoArguments) {
  EXPECT_EQ(framework::autostart_desktop_entry("Wexlor", "/opt/wexlor/bin/wexlor-app"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Wexlor\n"
            "Exec=/opt/wexlor/bin/wexlor-app\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
}

TEST(AutostartEntry, NamesTheApplicationIconInstalledBesideTheProgram) {
  EXPECT_NE(framework::autostart_desktop_entry("Wexlor", "/opt/wexlor/bin/wexlor-app",
                                               "/opt/wexlor/share/icons/hicolor/256x256/apps/com.wexlor.desktop.png")
                .find("\nIcon=/opt/wexlor/share/icons/hicolor/256x256/apps/com.wexlor.desktop.png\n"),
            std::string::npos);

  const auto prefix = std::filesystem::temp_directory_path() / ("icon-prefix-" + std::to_string(::getpid()));
  // The process id can come round again, so leftovers of an earlier run go first; otherwise the
  // lookup with nothing installed could find an old icon.
  std::filesystem::remove_all(prefix);
  const auto program = prefix / "bin" / "wexlor-app";
  // Nothing installed: the name, for the icon theme.
  EXPECT_EQ(framework::application_icon(program, "com.wexlor.desktop"), "com.wexlor.desktop");
  const auto icon = prefix / "share/icons/hicolor/256x256/apps/com.wexlor.desktop.png";
  std::filesystem::create_directories(icon.parent_path());
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // next lookup.
  std::ofstream(icon) << "png";
  EXPECT_EQ(framework::application_icon(program, "com.wexlor.desktop"), icon.string());
  std::filesystem::remove_all(prefix);
}

TEST(AutostartEntry, QuotesExecutablePathsTheSessionWouldSplitOrExpand) {
  struct Case {
    const char* path;
    const char* exec;
  };
  // Reserved characters are escaped twice, once for the quoted argument and once for the entry's
  // string value: one backslash in the path becomes four in the file, and a dollar sign gets two
  // in front. A percent sign is doubled and needs no quotes.
  const Case cases[] = {
      {"/home/a b/app", "\"/home/a b/app\""},
      {"/home/$USER/app", "\"/home/\\\\$USER/app\""},
      {"/srv/say\"hi\"/app", "\"/srv/say\\\\\"hi\\\\\"/app\""},
      {"/srv/back\\slash/app", "\"/srv/back\\\\\\\\slash/app\""},
      {"/srv/100%/app", "/srv/100%%/app"},
      {"/srv/it's/app", "\"/srv/it's/app\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exec_line(framework::autostart_desktop_entry("Wexlor", c.path)), c.exec) << c.path;
  }
}

TEST(AutostartEntry, EntriesTheUserSwitchedOffDoNotCount) {
  struct Case {
    const char* name;
    std::string text;
    bool enabled;
  };
  const std::string ours = framework::autostart_desktop_entry("Wexlor", "/usr/bin/wexlor-app");
  // The generated entry ends in a newline, so an appended key becomes a line of its own in the
  // same group.
  const Case cases[] = {
      {"as written", ours, true},
      {"hidden", ours + "Hidden=true\n", false},
      {"hidden with spaces", ours + "Hidden = true\n", false},
      {"switched off in the desktop's settings", "[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\n", false},
      {"hidden only in another group", ours + "[Desktop Action x]\nHidden=true\n", true},
      {"hidden false", ours + "Hidden=false\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(framework::autostart_entry_enabled(c.text), c.enabled) << c.name;
}

}  // namespace autostart_entry_test
