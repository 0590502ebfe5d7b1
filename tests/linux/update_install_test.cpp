// A whole update on linux: the development program's update host serves a package that
// tools/pack_update.sh made and signed with the build's development key; an installed program
// updates its own files in an install prefix shared with other software and restarts into the new
// version. Hostile packages, leftovers of cut-short installs and a restart that
// cannot start the program are covered too.

#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "framework/linux_installation.hpp"
#include "framework/minisign.hpp"
#include "service.hpp"
#include "support/sim_app.hpp"
#include "support/temp_dir.hpp"
#include "support/text_lines.hpp"
#include "update_host.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using wexlor::testing::lines_of;
using wexlor::testing::names_in;
using wexlor::testing::read_file;
using wexlor::testing::write_file;
using Files = std::map<std::string, std::string>;

// Runs a program to its end (bounded); answers its exit status, or -1 when it did not end in time.
int run(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

// An install tree: bin/update-probe, a share/ file saying which one it is, and more files.
void make_tree(const fs::path& prefix, const char* program, const std::string& marker, const Files& more = {}) {
  fs::create_directories(prefix / "bin");
  fs::copy_file(program, prefix / "bin" / "update-probe", fs::copy_options::overwrite_existing);
  write_file(prefix / "share" / "wexlor" / "marker", marker);
  for (const auto& [path, content] : more) write_file(prefix / path, content);
}

// Other software's files in a prefix the application shares.
const Files kHomeLocal = {
    {"bin/other-tool", "#!/bin/sh\necho other\n"},
    {"share/keyrings/login.keyring", "the login keyring"},
    {"share/com.wexlor.desktop/auth", R"({"user":"someone"})"},
    {"share/applications/other.desktop", "[Desktop Entry]\nName=Other\n"},
};
const Files kUsrLocal = {
    {"bin/python3.11", "a python"},
    {"lib/python3.11/site.py", "import os\n"},
    {"share/man/man1/tool.1", ".TH TOOL 1\n"},
    {"etc/tool.conf", "setting=1\n"},
};

class LinuxUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    wexlor::dev_services::ServiceOptions options;
    options.add("folder", (dir_.path() / "host").string());
    host_ = wexlor::dev_services::update_host::create(options);
    host_->mount(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop() before the loop runs would leave it listening for ever.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    use_prefix("opt/wexlor", {});
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
  }

  // Installs the old version into this prefix beside the other files.
  void use_prefix(const std::string& relative, const Files& others) {
    prefix_ = dir_.path() / relative;
    others_ = others;
    for (const auto& [path, content] : others) write_file(prefix_ / path, content);
    make_tree(prefix_, WEXLOR_PROBE_OLD, "old");
  }

  fs::path prefix() const { return prefix_; }
  fs::path log() const { return dir_.path() / "probe.log"; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  fs::path host_folder() const { return dir_.path() / "host"; }

  // Packs the tree as version with the build's development key into the host's folder.
  void publish(const fs::path& tree, const std::string& version) {
    ASSERT_EQ(run({"/bin/bash", WEXLOR_PACK_SCRIPT, "--tree", tree.string(), "--version", version, "--key",
                   std::string(WEXLOR_DEV_KEY_DIR) + "/update.key", "--base-url", base_url(), "--out",
                   host_folder().string(), "--signer", WEXLOR_SIGNER, "--notes", "Better"}),
              0);
  }
  // Signs an archive made by other means as version and offers it.
  void publish_archive(const fs::path& archive, const std::string& version) {
    const auto comment = "timestamp:1\tfile:" + archive.filename().string() + "\tversion:" + version;
    ASSERT_EQ(run({WEXLOR_SIGNER, "sign", std::string(WEXLOR_DEV_KEY_DIR) + "/update.key", archive.string(),
                   "--trusted-comment", comment}),
              0);
    const auto signature = read_file(archive.string() + ".sig");
    nlohmann::json manifest;
    manifest["version"] = version;
    manifest["platforms"]["linux-" + machine()] = {
        {"url", base_url() + "/" + archive.filename().string()},
        {"signature", std::string(framework::minisign::base64_encode(signature))}};
    write_file(host_folder() / "latest.json", manifest.dump());
  }
  static std::string machine() {
    struct utsname name {};
    ::uname(&name);
    return name.machine;
  }

  int run_installed(bool lose_program = false) {
    std::vector<std::string> arguments = {(prefix() / "bin" / "update-probe").string(), base_url() + "/latest.json",
                                          std::string(WEXLOR_DEV_KEY_DIR) + "/update.pub",
                                          (dir_.path() / "downloads").string(), log().string()};
    if (lose_program) arguments.emplace_back("lose-program");
    return run(arguments);
  }

  void expect_others_whole() {
    for (const auto& [path, content] : others_) EXPECT_EQ(read_file(prefix() / path), content) << path;
  }
  // The prefix holds what it held plus the package's folders, nothing left over from unpacking,
  // and nothing was put beside it.
  void expect_no_leftovers() {
    std::vector<std::string> tops = {"bin", "share"};
    for (const auto& [path, content] : others_) tops.push_back(fs::path(path).begin()->string());
    std::sort(tops.begin(), tops.end());
    tops.erase(std::unique(tops.begin(), tops.end()), tops.end());
    EXPECT_EQ(names_in(prefix()), tops);
    EXPECT_EQ(names_in(prefix().parent_path()), (std::vector<std::string>{prefix().filename().string()}));
  }
  void expect_old_version_whole() {
    EXPECT_EQ(read_file(prefix() / "share" / "wexlor" / "marker"), "old");
    EXPECT_EQ(read_file(prefix() / "bin" / "update-probe"), read_file(WEXLOR_PROBE_OLD));
    expect_others_whole();
    expect_no_leftovers();
  }

  wexlor::testing::TempDir dir_;
  std::unique_ptr<wexlor::dev_services::Service> host_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  fs::path prefix_;
  Files others_;
};

std::string pid_of(const std::string& line, const std::string& lead) {
  return line.starts_with(lead) ? line.substr(lead.size()) : "";
}

TEST_F(LinuxUpdate, UpdatesOnlyItsOwnFilesInASharedPrefixAndRestartsIntoTheNewVersion) {
  struct Case {
    const char* prefix;
    const Files* others;
  };
  for (const auto& c : {Case{"home/.local", &kHomeLocal}, Case{"usr/local", &kUsrLocal}}) {
    SCOPED_TRACE(c.prefix);
    use_prefix(c.prefix, *c.others);
    fs::remove(log());
    make_tree(dir_.path() / "new", WEXLOR_PROBE_NEW, "new", {{"share/wexlor/extra", "only in 1.0.4"}});
    publish(dir_.path() / "new", "1.0.4");

    EXPECT_EQ(run_installed(), 0);
    auto first = lines_of(read_file(log()));
    ASSERT_EQ(first.size(), 4u) << read_file(log());
    const auto pid = pid_of(first[0], "running 1.0.3 pid ");
    EXPECT_FALSE(pid.empty()) << first[0];
    EXPECT_EQ(first[1], "restarting");
    // The same process, now running the installed new program: whatever started it still sees it.
    EXPECT_EQ(first[2], "running 1.0.4 pid " + pid);
    EXPECT_EQ(first[3], "latest");

    EXPECT_EQ(read_file(prefix() / "share" / "wexlor" / "marker"), "new");
    EXPECT_EQ(read_file(prefix() / "share" / "wexlor" / "extra"), "only in 1.0.4");
    EXPECT_EQ(read_file(prefix() / "bin" / "update-probe"), read_file(WEXLOR_PROBE_NEW));
    expect_others_whole();
    expect_no_leftovers();
    EXPECT_TRUE(names_in(dir_.path() / "downloads").empty());

    // The next version drops a file: the one the last update installed goes, nothing else does.
    make_tree(dir_.path() / "newer", WEXLOR_PROBE_NEWER, "newer");
    publish(dir_.path() / "newer", "1.0.5");
    EXPECT_EQ(run_installed(), 0);
    auto second = lines_of(read_file(log()));
    ASSERT_EQ(second.size(), 8u) << read_file(log());
    EXPECT_TRUE(second[6].starts_with("running 1.0.5 pid ")) << second[6];
    EXPECT_EQ(read_file(prefix() / "share" / "wexlor" / "marker"), "newer");
    EXPECT_FALSE(fs::exists(prefix() / "share" / "wexlor" / "extra"));
    EXPECT_EQ(read_file(prefix() / "bin" / "update-probe"), read_file(WEXLOR_PROBE_NEWER));
    expect_others_whole();
    expect_no_leftovers();
    fs::remove_all(dir_.path() / "new");
    fs::remove_all(dir_.path() / "newer");
    fs::remove_all(dir_.path() / c.prefix);
  }
}

TEST_F(LinuxUpdate, ARestartThatCannotStartTheProgramIsReportedToTheCaller) {
  make_tree(dir_.path() / "new", WEXLOR_PROBE_NEW, "new");
  publish(dir_.path() / "new", "1.0.4");
  EXPECT_EQ(run_installed(/*lose_program=*/true), 4);
  auto said_now = lines_of(read_file(log()));
  ASSERT_EQ(said_now.size(), 2u) << read_file(log());
  EXPECT_EQ(said_now[1], "restart failed: cannot start " + (prefix() / "bin" / "update-probe").string() +
                             " again: No such file or directory");
}

TEST_F(LinuxUpdate, AFailedSignatureOrABrokenPackageLeavesTheOldVersionRunning) {
  make_tree(dir_.path() / "new", WEXLOR_PROBE_NEW, "new");
  publish(dir_.path() / "new", "1.0.4");
  const auto package = host_folder() / ("wexlor-1.0.4-linux-" + machine() + ".tar.gz");
  // One byte added after signing.
  write_file(package, read_file(package) + "x");
  EXPECT_EQ(run_installed(), 3);
  auto said_now = lines_of(read_file(log()));
  ASSERT_EQ(said_now.size(), 2u) << read_file(log());
  EXPECT_TRUE(said_now[0].starts_with("running 1.0.3 pid "));
  EXPECT_EQ(said_now[1], "failed: The update's signature is not valid: the signature does not match the package");
  expect_old_version_whole();

  // A signed package that is not an install tree of this program is unpacked and refused.
  fs::remove(log());
  make_tree(dir_.path() / "other", WEXLOR_PROBE_NEW, "other");
  fs::rename(dir_.path() / "other" / "bin" / "update-probe", dir_.path() / "other" / "bin" / "another-program");
  publish(dir_.path() / "other", "1.0.5");
  EXPECT_EQ(run_installed(), 3);
  said_now = lines_of(read_file(log()));
  ASSERT_EQ(said_now.size(), 2u) << read_file(log());
  EXPECT_EQ(said_now[1], "failed: Failed to install the update: the package holds no program bin/update-probe");
  expect_old_version_whole();
}

TEST_F(LinuxUpdate, PackagesThatPlantWhatNoPackageOfOursHoldsAreRefused) {
  use_prefix("home/.local", kHomeLocal);
  struct Case {
    const char* what;
    std::function<void(const fs::path& tree)> plant;
    std::string error;
    bool device = false;  // adds a character device member to the archive
  };
  const Case cases[] = {
      {"a link that climbs out",
       [](const fs::path& tree) { fs::create_symlink("../../../../../../etc/passwd", tree / "share/wexlor/escape"); },
       "the package member \"./share/wexlor/escape\" links outside the package"},
      {"two links that climb out together",
       [](const fs::path& tree) {
         fs::create_symlink("..", tree / "share/up");
         fs::create_symlink("../up/..", tree / "share/wexlor/chain");
       },
       "the package member \"share/wexlor/chain\" links outside the package"},
      {"the program links to a program outside",
       [](const fs::path& tree) {
         fs::remove(tree / "bin/update-probe");
         fs::create_symlink("../../../../../../usr/bin/true", tree / "bin/update-probe");
       },
       "the package member \"./bin/update-probe\" links outside the package"},
      {"the program is a link",
       [](const fs::path& tree) {
         fs::rename(tree / "bin/update-probe", tree / "bin/real-probe");
         fs::create_symlink("real-probe", tree / "bin/update-probe");
       },
       "the package's program bin/update-probe is not an executable file"},
      {"a set-user-id file",
       [](const fs::path& tree) {
         write_file(tree / "share/wexlor/helper", "#!/bin/sh\n");
         ::chmod((tree / "share/wexlor/helper").c_str(), 04755);
       },
       "the package member \"./share/wexlor/helper\" is set-user-id or set-group-id"},
      {"a set-group-id program", [](const fs::path& tree) { ::chmod((tree / "bin/update-probe").c_str(), 02755); },
       "the package member \"./bin/update-probe\" is set-user-id or set-group-id"},
      {"a FIFO", [](const fs::path& tree) { ::mkfifo((tree / "share/wexlor/pipe").c_str(), 0644); },
       "the package member \"./share/wexlor/pipe\" is not a file, folder or link (a device, FIFO or socket)"},
      {"a device node", [](const fs::path&) {},
       "the package member \"./share/wexlor/null\" is not a file, folder or link (a device, FIFO or socket)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(log());
    const auto tree = dir_.path() / "hostile";
    fs::remove_all(tree);
    make_tree(tree, WEXLOR_PROBE_NEW, "hostile");
    c.plant(tree);
    if (c.device) {
      // Made by the archive writer, so no device node has to exist on this machine.
      const auto archive = host_folder() / "hostile.tar.gz";
      fs::create_directories(host_folder());
      ASSERT_EQ(run({"/usr/bin/python3", "-c",
                     "import sys, tarfile\n"
                     "with tarfile.open(sys.argv[2], 'w:gz') as out:\n"
                     "    out.add(sys.argv[1], arcname='.')\n"
                     "    node = tarfile.TarInfo('./share/wexlor/null')\n"
                     "    node.type, node.devmajor, node.devminor, node.mode = tarfile.CHRTYPE, 1, 3, 0o666\n"
                     "    out.addfile(node)\n",
                     tree.string(), archive.string()}),
                0);
      publish_archive(archive, "1.0.4");
    } else {
      publish(tree, "1.0.4");
    }
    EXPECT_EQ(run_installed(), 3);
    auto said_now = lines_of(read_file(log()));
    ASSERT_EQ(said_now.size(), 2u) << read_file(log());
    EXPECT_EQ(said_now[1], "failed: Failed to install the update: " + c.error);
    expect_old_version_whole();
  }
}

TEST_F(LinuxUpdate, FoldersOfInstallsCutShortAreRemovedAtStart) {
  use_prefix("home/.local", kHomeLocal);
  const auto parent = prefix().parent_path();
  // Staging folders of this installation (inside the prefix) and of earlier versions (beside it).
  const fs::path ours[] = {prefix() / ".update-probe.update-0123456789ab", parent / "..local.update-a1b2c3d4e5f6",
                           parent / "..local.old-00ff00ff00ff"};
  for (const auto& folder : ours) write_file(folder / "bin" / "update-probe", "a half-unpacked program");
  // Names that are not quite ours stay.
  const fs::path theirs[] = {prefix() / ".update-probe.update-notmine", parent / ".config",
                             prefix() / ".other.update-0123456789ab"};
  for (const auto& folder : theirs) write_file(folder / "file", "someone's");

  auto installation = framework::make_linux_installation(prefix() / "bin" / "update-probe");
  EXPECT_EQ(installation->remove_leftovers(), 3u);
  for (const auto& folder : ours) EXPECT_FALSE(fs::exists(folder)) << folder;
  for (const auto& folder : theirs) EXPECT_EQ(read_file(folder / "file"), "someone's") << folder;
  expect_others_whole();
}

}  // namespace
