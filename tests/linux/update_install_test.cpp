// A whole update on linux: the development program's update host serves a package that
// tools/pack_update.sh made and signed with the build's development key; an installed program
// updates its own files in an install prefix shared with other software and restarts into the new
// version. Hostile packages, leftovers of cut-short installs and a restart that
// cannot start the program are covered too.

#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>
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

// Runs a program to its end (bounded); answers its exit status, -1 when it did not end in time,
// -2 when it could not be started, -3 when a signal ended it. written: the bytes it wrote to files.
int run(const std::vector<std::string>& arguments, std::uint64_t* written = nullptr) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The kernel counts a process's file output as it dirties pages, in 512-byte blocks.
  if (written) *written = static_cast<std::uint64_t>(usage.ru_oublock) * 512;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

// An install tree: bin/update-probe, a share/ file saying which one it is, and more files.
void make_tree(const fs::path& prefix, const char* program, const std::string& marker, const Files& more = {}) {
  fs::create_directories(prefix / "bin");
  fs::copy_file(program, prefix / "bin" / "update-probe", fs::copy_options::overwrite_existing);
  write_file(prefix / "share" / "wexlor" / "marker", marker);
  for (const auto& [path, content] : more) write_file(prefix / path, content);
}

// The record an installed copy keeps of its own files, one relative path a line.
const char* const kRecord = "share/update-probe/installed-files";

// Every file, link and folder below the prefix with what it holds ("<folder>", "-> <target>"),
// the installation's record as its sorted lines.
Files snapshot(const fs::path& prefix) {
  Files found;
  for (const auto& entry : fs::recursive_directory_iterator(prefix)) {
    const auto relative = entry.path().lexically_relative(prefix).string();
    if (entry.is_symlink()) {
      found[relative] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      found[relative] = "<folder>";
    } else if (relative == kRecord) {
      auto lines = lines_of(read_file(entry.path()));
      std::sort(lines.begin(), lines.end());
      std::string sorted;
      for (const auto& line : lines) sorted += line + "\n";
      found[relative] = sorted;
    } else {
      found[relative] = read_file(entry.path());
    }
  }
  return found;
}

// What differs between two snapshots, a few paths of it.
std::string difference(const Files& seen, const Files& wanted) {
  std::string out;
  int shown = 0;
  for (const auto& [path, content] : seen) {
    auto it = wanted.find(path);
    if (it == wanted.end() || it->second != content) {
      out += " " + path + (it == wanted.end() ? " (extra)" : " (differs)");
      if (++shown == 4) return out + " ...";
    }
  }
  for (const auto& [path, content] : wanted) {
    if (!seen.contains(path)) {
      out += " " + path + " (missing)";
      if (++shown == 4) return out + " ...";
    }
  }
  return out;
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

  // Installs the old version into this prefix beside the other files, with the record of its own.
  void use_prefix(const std::string& relative, const Files& others, const Files& more = {}) {
    prefix_ = dir_.path() / relative;
    others_ = others;
    for (const auto& [path, content] : others) write_file(prefix_ / path, content);
    make_tree(prefix_, WEXLOR_PROBE_OLD, "old", more);
    write_file(prefix_ / kRecord, record_of(more));
  }
  static std::string record_of(const Files& more) {
    std::string record = "bin/update-probe\nshare/wexlor/marker\n";
    for (const auto& [path, content] : more) record += path + "\n";
    return record;
  }
  // What a whole install of the new tree into a prefix with these other files holds.
  Files whole_version(const char* program, const std::string& marker, const Files& more) {
    const auto scratch = dir_.path() / "expected";
    fs::remove_all(scratch);
    for (const auto& [path, content] : others_) write_file(scratch / path, content);
    make_tree(scratch, program, marker, more);
    write_file(scratch / kRecord, record_of(more));
    auto whole = snapshot(scratch);
    fs::remove_all(scratch);
    return whole;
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

  int run_installed(bool lose_program = false) { return run_installed_with(lose_program ? "lose-program" : ""); }
  int run_installed_with(const std::string& last, std::uint64_t* written = nullptr) {
    std::vector<std::string> arguments = {(prefix() / "bin" / "update-probe").string(), base_url() + "/latest.json",
                                          std::string(WEXLOR_DEV_KEY_DIR) + "/update.pub",
                                          (dir_.path() / "downloads").string(), log().string()};
    if (!last.empty()) arguments.push_back(last);
    return run(arguments, written);
  }
  // The next start of whatever program the prefix holds now: it only puts right what was cut short.
  int recover(const std::string& last = "") {
    std::vector<std::string> arguments = {(prefix() / "bin" / "update-probe").string(), "recover", log().string()};
    if (!last.empty()) arguments.push_back(last);
    return run(arguments);
  }
  // The version the last start in the log said it runs.
  std::string last_running_version() {
    std::string version;
    for (const auto& line : lines_of(read_file(log()))) {
      if (line.starts_with("running ")) version = line.substr(8, line.find(" pid") - 8);
    }
    return version;
  }
  std::string last_kill() {
    std::string kill;
    for (const auto& line : lines_of(read_file(log()))) {
      if (line.starts_with("killed at step ")) kill = line;
    }
    return kill;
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

// Python lines as the body of a with-block.
std::string indented(const std::string& lines) {
  std::string out;
  for (const auto& line : lines_of(lines)) out += "    " + line + "\n";
  return out;
}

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
    // Python lines that add a member to the archive `out` (a tarfile), beside the tree's own.
    const char* member = nullptr;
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
       "the package member \"./share/wexlor/null\" is not a file, folder or link (a device, FIFO or socket)",
       "node = tarfile.TarInfo('./share/wexlor/null')\n"
       "node.type, node.devmajor, node.devminor, node.mode = tarfile.CHRTYPE, 1, 3, 0o666\n"
       "out.addfile(node)\n"},
      {"a hard link", [](const fs::path&) {},
       "the package member \"./share/wexlor/twin\" is a hard link to \"./share/wexlor/marker\" (a package holds "
       "no hard links)",
       "node = tarfile.TarInfo('./share/wexlor/twin')\n"
       "node.type, node.linkname = tarfile.LNKTYPE, './share/wexlor/marker'\n"
       "out.addfile(node)\n"},
      {"a control character in a name", [](const fs::path& tree) { write_file(tree / "share/wexlor/two\nlines", "x"); },
       "the package member \"./share/wexlor/two?lines\" has a control character in its name"},
      // Files of other software in the shared prefix: the installed version's record does not name them.
      {"a file of another program", [](const fs::path& tree) { write_file(tree / "bin/other-tool", "replaced"); },
       "the package would replace " + (prefix() / "bin/other-tool").string() +
           ", a file the installed version does not own"},
      {"a link over another program's file",
       [](const fs::path& tree) {
         fs::create_directories(tree / "share/keyrings");
         fs::create_symlink("../../bin/update-probe", tree / "share/keyrings/login.keyring");
       },
       "the package would replace " + (prefix() / "share/keyrings/login.keyring").string() +
           ", a file the installed version does not own"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(log());
    const auto tree = dir_.path() / "hostile";
    fs::remove_all(tree);
    make_tree(tree, WEXLOR_PROBE_NEW, "hostile");
    c.plant(tree);
    if (c.member) {
      // Made by the archive writer, so no device node has to exist on this machine.
      const auto archive = host_folder() / "hostile.tar.gz";
      fs::create_directories(host_folder());
      ASSERT_EQ(run({"/usr/bin/python3", "-c",
                     std::string("import sys, tarfile\n"
                                 "with tarfile.open(sys.argv[2], 'w:gz') as out:\n"
                                 "    out.add(sys.argv[1], arcname='.')\n") +
                         indented(c.member),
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

// A kill at each change an install makes, one after the other: the next start of whatever program
// the prefix then holds finds it whole as the old version with the old program or whole as the new
// one with the new program, nothing of the other mixed in, no file missing and nothing left over.
// The recovery at that start is itself killed at each of its changes, and the start after it must
// come to the same end.
TEST_F(LinuxUpdate, AKillAtAnyStepOfAnInstallLeavesTheOldOrTheNewVersionWhole) {
  const Files old_more = {{"share/wexlor/gone", "only in 1.0.3"}, {"lib/update-probe/module", "old module"}};
  const Files new_more = {{"share/wexlor/extra/added", "only in 1.0.4"}, {"lib/update-probe/module", "new module"}};
  const auto reset = [&] {
    fs::remove_all(prefix());
    fs::remove_all(dir_.path() / "downloads");
    fs::remove(log());
    use_prefix("home/.local", kHomeLocal, old_more);
  };
  reset();
  const auto old_whole = snapshot(prefix());
  const auto new_whole = whole_version(WEXLOR_PROBE_NEW, "new", new_more);
  make_tree(dir_.path() / "new", WEXLOR_PROBE_NEW, "new", new_more);
  publish(dir_.path() / "new", "1.0.4");

  // Whether the prefix is one version whole, the one whose program ran the last start.
  int broken = 0;
  const auto check_whole = [&](const std::string& when) {
    const auto version = last_running_version();
    const auto now = snapshot(prefix());
    const bool whole = (version == "1.0.3" && now == old_whole) || (version == "1.0.4" && now == new_whole);
    if (!whole) {
      ++broken;
      ADD_FAILURE() << when << ": the start ran '" << version << "' and the prefix differs from 1.0.3 by"
                    << difference(now, old_whole) << " and from 1.0.4 by" << difference(now, new_whole);
    }
  };
  int install_kills = 0;
  int recovery_kills = 0;
  for (int step = 1; step < 200; ++step) {
    reset();
    const int status = run_installed_with("kill-at-step=" + std::to_string(step));
    if (status == 0) break;  // every change of the install was made before the step came
    ASSERT_EQ(status, -3) << read_file(log());
    ++install_kills;
    const auto killed = last_kill();
    // Back up the state the kill left, to kill each start's recovery in it as well.
    const auto kept = dir_.path() / "kept";
    fs::remove_all(kept);
    fs::copy(prefix(), kept, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    for (int recovery_step = 1; recovery_step < 200; ++recovery_step) {
      const int recovered = recover("kill-at-step=" + std::to_string(recovery_step));
      if (recovered != -3) {
        EXPECT_EQ(recovered, 0) << killed << ": " << read_file(log());
        check_whole(killed);
        break;
      }
      ++recovery_kills;
      const auto also = last_kill();
      EXPECT_EQ(recover(), 0) << killed << ", then " << also << ": " << read_file(log());
      check_whole(killed + ", then the recovery " + also);
      fs::remove_all(prefix());
      fs::copy(kept, prefix(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
  }
  std::cout << "kill points: " << install_kills << " in the install, " << recovery_kills
            << " in the recoveries after them; broken installs: " << broken << "\n";
  // Every file of the package is moved in: each is a change, so there are more steps than files.
  EXPECT_GT(install_kills, 5);
  EXPECT_EQ(broken, 0);
}

// A move that fails in the middle of an install (here: the file to move in is gone) puts every
// file back at once, in the same run: the old version stays whole and keeps running.
TEST_F(LinuxUpdate, AMoveThatFailsMidwayPutsEveryFileBack) {
  const Files old_more = {{"share/wexlor/gone", "only in 1.0.3"}, {"lib/update-probe/module", "old module"}};
  const Files new_more = {{"share/wexlor/extra/added", "only in 1.0.4"}, {"lib/update-probe/module", "new module"}};
  const auto reset = [&] {
    fs::remove_all(prefix());
    fs::remove(log());
    use_prefix("home/.local", kHomeLocal, old_more);
  };
  reset();
  const auto old_whole = snapshot(prefix());
  make_tree(dir_.path() / "new", WEXLOR_PROBE_NEW, "new", new_more);
  publish(dir_.path() / "new", "1.0.4");
  // The steps of a whole install, and which of them move a file in.
  reset();
  ASSERT_EQ(run_installed_with("list-steps"), 0) << read_file(log());
  std::vector<int> moves;
  for (const auto& line : lines_of(read_file(log()))) {
    if (line.starts_with("step ") && line.find(": move in ") != std::string::npos)
      moves.push_back(std::stoi(line.substr(5)));
  }
  int failed_moves = 0;
  for (int step : moves) {
    reset();
    ++failed_moves;
    ASSERT_EQ(run_installed_with("fail-at-step=" + std::to_string(step)), 3) << read_file(log());
    const auto said = lines_of(read_file(log()));
    ASSERT_EQ(said.size(), 2u) << read_file(log());
    EXPECT_TRUE(said[1].starts_with("failed: Failed to install the update: cannot install " + prefix().string() + "/"))
        << said[1];
    EXPECT_TRUE(said[1].ends_with(": No such file or directory")) << said[1];
    EXPECT_EQ(snapshot(prefix()), old_whole) << "step " << step << ": " << difference(snapshot(prefix()), old_whole);
  }
  // One failed move for each of the package's files: the program, marker, added, module, record.
  EXPECT_EQ(failed_moves, 5);
}

// The same with a package of 20,002 files, killed at points spread over its moves.
TEST_F(LinuxUpdate, AKillWhileTwentyThousandFilesAreMovedInLeavesOneVersionWhole) {
  const auto files_of = [](const std::string& content) {
    Files files;
    for (int i = 0; i < 20'000; ++i) files["share/wexlor/data/" + std::to_string(i)] = content + std::to_string(i);
    return files;
  };
  const Files old_more = files_of("old ");
  const Files new_more = files_of("new ");
  const auto reset = [&] {
    fs::remove_all(prefix());
    fs::remove_all(dir_.path() / "downloads");
    fs::remove(log());
    use_prefix("home/.local", kHomeLocal, old_more);
  };
  reset();
  const auto old_whole = snapshot(prefix());
  const auto new_whole = whole_version(WEXLOR_PROBE_NEW, "new", new_more);
  make_tree(dir_.path() / "new", WEXLOR_PROBE_NEW, "new", new_more);
  publish(dir_.path() / "new", "1.0.4");
  int broken = 0;
  std::string kills;
  for (int step : {2, 20'001, 40'003}) {
    reset();
    ASSERT_EQ(run_installed_with("kill-at-step=" + std::to_string(step)), -3) << read_file(log());
    const auto killed = last_kill();
    kills += "\n  " + killed;
    EXPECT_EQ(recover(), 0) << read_file(log());
    const auto version = last_running_version();
    const auto now = snapshot(prefix());
    if (!((version == "1.0.3" && now == old_whole) || (version == "1.0.4" && now == new_whole))) {
      ++broken;
      ADD_FAILURE() << killed << ": the start ran '" << version << "' and the prefix differs from 1.0.3 by"
                    << difference(now, old_whole) << " and from 1.0.4 by" << difference(now, new_whole);
    }
  }
  std::cout << "20,002 files, broken installs: " << broken << ", kill points:" << kills << "\n";
}

// A signed package that unpacks to more than an install of the application can hold (1 GiB, or
// 100,000 members) is refused before it fills the prefix's disk: the probe writes little more than
// the download, and the old version stays whole.
TEST_F(LinuxUpdate, APackageThatUnpacksTooLargeIsRefusedBeforeItIsWritten) {
  use_prefix("home/.local", kHomeLocal);
  struct Case {
    const char* what;
    const char* members;  // Python lines adding members to the archive `out`
    std::string error;
  };
  const Case cases[] = {
      {"a file of zeros larger than 1 GiB",
       "class Zeros:\n"
       "    def __init__(self, n): self.n = n\n"
       "    def read(self, k=-1):\n"
       "        k = self.n if k < 0 else min(k, self.n)\n"
       "        self.n -= k\n"
       "        return bytes(k)\n"
       "node = tarfile.TarInfo('./share/wexlor/filler')\n"
       "node.size = (1 << 30) + (64 << 20)\n"
       "out.addfile(node, Zeros(node.size))\n",
       "the package unpacks to more than 1073741824 bytes"},
      {"100,000 empty files",
       "for i in range(100000):\n"
       "    out.addfile(tarfile.TarInfo('./share/wexlor/empty/%d' % i))\n",
       "the package holds more than 100000 members"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(log());
    const auto tree = dir_.path() / "bomb";
    fs::remove_all(tree);
    make_tree(tree, WEXLOR_PROBE_NEW, "bomb");
    const auto archive = host_folder() / "bomb.tar.gz";
    fs::create_directories(host_folder());
    ASSERT_EQ(run({"/usr/bin/python3", "-c",
                   std::string("import sys, tarfile\n"
                               "with tarfile.open(sys.argv[2], 'w:gz', compresslevel=1) as out:\n"
                               "    out.add(sys.argv[1], arcname='.')\n") +
                       indented(c.members),
                   tree.string(), archive.string()}),
              0);
    const auto packed = fs::file_size(archive);
    publish_archive(archive, "1.0.4");
    std::uint64_t written = 0;
    EXPECT_EQ(run_installed_with("", &written), 3);
    std::cout << c.what << ": a package of " << packed << " bytes, " << written << " bytes written\n";
    auto said_now = lines_of(read_file(log()));
    ASSERT_EQ(said_now.size(), 2u) << read_file(log());
    EXPECT_EQ(said_now[1], "failed: Failed to install the update: " + c.error);
    // The download itself and the log: a few megabytes.
    EXPECT_LT(written, 4 * packed + (16u << 20));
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
