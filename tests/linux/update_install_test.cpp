// A whole update on linux: the development program's update host serves a package that tools/pack_update.sh made
// and signed with the build's development key; an installed program updates its own install
// prefix and restarts into the new version.

#include <httplib.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "service.hpp"
#include "support/sim_app.hpp"
#include "support/temp_dir.hpp"
#include "update_host.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using wexlor::testing::read_file;
using wexlor::testing::write_file;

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

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::string::size_type start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// An install tree: bin/update-probe and a share/ file saying which one it is.
void make_tree(const fs::path& prefix, const char* program, const std::string& marker) {
  fs::create_directories(prefix / "bin");
  fs::copy_file(program, prefix / "bin" / "update-probe", fs::copy_options::overwrite_existing);
  write_file(prefix / "share" / "wexlor" / "marker", marker);
}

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
    make_tree(prefix(), WEXLOR_PROBE_OLD, "old");
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
  }

  fs::path prefix() const { return dir_.path() / "opt" / "wexlor"; }
  fs::path log() const { return dir_.path() / "probe.log"; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Packs the tree as version with the build's development key into the host's folder.
  void publish(const fs::path& tree, const std::string& version) {
    ASSERT_EQ(run({"/bin/bash", WEXLOR_PACK_SCRIPT, "--tree", tree.string(), "--version", version, "--key",
                   std::string(WEXLOR_DEV_KEY_DIR) + "/update.key", "--base-url", base_url(), "--out",
                   (dir_.path() / "host").string(), "--signer", WEXLOR_SIGNER, "--notes", "Better"}),
              0);
  }
  fs::path package(const std::string& version) const {
    return dir_.path() / "host" / ("wexlor-" + version + "-linux-" + machine() + ".tar.gz");
  }
  static std::string machine() {
    struct utsname name {};
    ::uname(&name);
    return name.machine;
  }

  int run_installed() {
    return run({(prefix() / "bin" / "update-probe").string(), base_url() + "/latest.json",
                std::string(WEXLOR_DEV_KEY_DIR) + "/update.pub", (dir_.path() / "downloads").string(), log().string()});
  }

  void expect_old_version_whole() {
    EXPECT_EQ(read_file(prefix() / "share" / "wexlor" / "marker"), "old");
    EXPECT_EQ(read_file(prefix() / "bin" / "update-probe"), read_file(WEXLOR_PROBE_OLD));
    EXPECT_EQ(names_in(dir_.path() / "opt"), (std::vector<std::string>{"wexlor"}));
  }

  wexlor::testing::TempDir dir_;
  std::unique_ptr<wexlor::dev_services::Service> host_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(LinuxUpdate, InstallsTheNewVersionAndRestartsIntoIt) {
  make_tree(dir_.path() / "new", WEXLOR_PROBE_NEW, "new");
  publish(dir_.path() / "new", "1.0.4");

  EXPECT_EQ(run_installed(), 0);
  auto said = lines(read_file(log()));
  ASSERT_EQ(said.size(), 4u) << read_file(log());
  EXPECT_TRUE(said[0].starts_with("running 1.0.3 pid ")) << said[0];
  EXPECT_EQ(said[1], "restarting");
  // The same process, now running the installed new program.
  EXPECT_EQ(said[2], "running 1.0.4 pid " + said[0].substr(std::string("running 1.0.3 pid ").size()));
  EXPECT_EQ(said[3], "latest");

  EXPECT_EQ(read_file(prefix() / "share" / "wexlor" / "marker"), "new");
  EXPECT_EQ(read_file(prefix() / "bin" / "update-probe"), read_file(WEXLOR_PROBE_NEW));
  // The old copy and the staging folder are gone; so is the download.
  EXPECT_EQ(names_in(dir_.path() / "opt"), (std::vector<std::string>{"wexlor"}));
  EXPECT_TRUE(names_in(dir_.path() / "downloads").empty());
}

TEST_F(LinuxUpdate, AFailedSignatureOrABrokenPackageLeavesTheOldVersionRunning) {
  make_tree(dir_.path() / "new", WEXLOR_PROBE_NEW, "new");
  publish(dir_.path() / "new", "1.0.4");
  // One byte added after signing.
  write_file(package("1.0.4"), read_file(package("1.0.4")) + "x");
  EXPECT_EQ(run_installed(), 3);
  auto said = lines(read_file(log()));
  ASSERT_EQ(said.size(), 2u) << read_file(log());
  EXPECT_TRUE(said[0].starts_with("running 1.0.3 pid "));
  EXPECT_EQ(said[1], "failed: The update's signature is not valid: the signature does not match the package");
  expect_old_version_whole();

  // A signed package that is not an install tree of this program is unpacked and refused.
  fs::remove(log());
  make_tree(dir_.path() / "other", WEXLOR_PROBE_NEW, "other");
  fs::rename(dir_.path() / "other" / "bin" / "update-probe", dir_.path() / "other" / "bin" / "another-program");
  publish(dir_.path() / "other", "1.0.5");
  EXPECT_EQ(run_installed(), 3);
  said = lines(read_file(log()));
  ASSERT_EQ(said.size(), 2u) << read_file(log());
  EXPECT_EQ(said[1], "failed: Failed to install the update: the package holds no program bin/update-probe");
  expect_old_version_whole();
}

}  // namespace
