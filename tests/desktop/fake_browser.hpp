#pragma once
// The user's browser as the desktop tests see it: nothing real ever starts. A folder holds a
// desktop entry that is the default handler of the web schemes it is given, and an `xdg-open`
// ahead of the real one on PATH; both write each address they are handed to one record file,
// as "handler ADDRESS" and "xdg-open ADDRESS". install() also points the desktop's application
// database at that folder only (XDG_DATA_DIRS, XDG_CONFIG_DIRS), so the handlers the machine
// has installed (a real browser among them) are never found. The folders a toolkit reads besides
// applications (MIME database, icons, schemas) are linked in from /usr/share.
//
// Thread affinity: install() and install_in_rig() from main() before the toolkit starts (the desktop database and
// the environment are read once); records() from any thread.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace wexlor::desktop {

class FakeBrowser {
 public:
  // Schemes such as "http", "https": the desktop entry becomes their default handler.
  static FakeBrowser install(const std::filesystem::path& folder, const std::vector<std::string>& schemes) {
    namespace fs = std::filesystem;
    FakeBrowser browser;
    browser.folder_ = folder;
    browser.record_ = folder / "handed-over.txt";
    const fs::path bin = folder / "bin";
    const fs::path applications = folder / "share" / "applications";
    fs::create_directories(bin);
    fs::create_directories(applications);
    fs::create_directories(folder / "config");
    for (const char* kept : {"mime", "icons", "glib-2.0", "fonts"}) {
      std::error_code ec;
      if (fs::exists(fs::path("/usr/share") / kept))
        fs::create_directory_symlink(fs::path("/usr/share") / kept, folder / "share" / kept, ec);
    }
    browser.write_recorder(bin / "test-browser", "handler");
    browser.write_recorder(bin / "xdg-open", "xdg-open");

    std::string mime_types;
    std::string defaults = "[Default Applications]\n";
    for (const auto& scheme : schemes) {
      mime_types += "x-scheme-handler/" + scheme + ";";
      defaults += "x-scheme-handler/" + scheme + "=test-browser.desktop\n";
    }
    std::ofstream(applications / "test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" << (bin / "test-browser").string()
        << " %u\nMimeType=" << mime_types << "\nNoDisplay=true\n";
    std::ofstream(applications / "mimeapps.list") << defaults;

    ::setenv("XDG_DATA_DIRS", (folder / "share").c_str(), 1);     // NOLINT(concurrency-mt-unsafe): before any thread
    ::setenv("XDG_CONFIG_DIRS", (folder / "config").c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    const char* path = std::getenv("PATH");                       // NOLINT(concurrency-mt-unsafe)
    browser.path_with_opener_ = bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
    ::setenv("PATH", browser.path_with_opener_.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    return browser;
  }

  // install() into the rig's folder (RIG_ROOT/browser), once for the whole program: what a test
  // program's main() does before the toolkit starts. Null, after saying
  // "run me under tests/desktop/rig.sh" on stderr, outside the rig.
  static FakeBrowser* install_in_rig(const std::vector<std::string>& schemes) {
    const char* root = std::getenv("RIG_ROOT");  // NOLINT(concurrency-mt-unsafe): before any thread
    if (root == nullptr) {
      std::fprintf(stderr, "run me under tests/desktop/rig.sh\n");
      return nullptr;
    }
    static FakeBrowser browser = install(std::filesystem::path(root) / "browser", schemes);
    return &browser;
  }

  // Every address handed over so far, in order.
  std::vector<std::string> records() const {
    std::vector<std::string> lines;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The records once there are at least `count` of them, or what there is after the timeout.
  std::vector<std::string> records_once(std::size_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto lines = records();
      if (lines.size() >= count || std::chrono::steady_clock::now() >= deadline) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  const std::string& path_with_opener() const { return path_with_opener_; }
  std::filesystem::path folder() const { return folder_; }

 private:
  void write_recorder(const std::filesystem::path& script, const std::string& tag) const {
    // Appends one line per call; the line is written whole, so two handlers started at once
    // cannot interleave within a record.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s %s\\n' '" << tag << "' \"$*\" >> '" << record_.string() << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                             std::filesystem::perms::group_exec);
  }

  std::filesystem::path folder_;
  std::filesystem::path record_;
  std::string path_with_opener_;
};

}  // namespace wexlor::desktop
