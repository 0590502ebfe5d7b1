#pragma once
// The pieces of the sim backend, private to it: the main-thread queue (event_loop.cpp), the
// process (process.cpp), the folders (paths.cpp) and the windows (window.cpp). platform.cpp joins
// them into SimPlatform.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/event_loop.hpp"
#include "framework/paths.hpp"
#include "framework/process.hpp"
#include "framework/sim.hpp"
#include "framework/window.hpp"

namespace framework::sim {

// The sim's main-thread queue. Deterministic mode: the thread that made it is the main thread and
// the queue runs only when the test pumps it. Threaded mode (start_thread): a thread of its own
// waits for jobs and runs them as they come, like a toolkit's loop.
class SimLoop final : public EventLoop {
 public:
  SimLoop();
  ~SimLoop() override;
  SimLoop(const SimLoop&) = delete;
  SimLoop& operator=(const SimLoop&) = delete;

  void post(std::function<void()> job) override;
  bool is_main_thread() const override;
  std::optional<int> run(std::function<void()> on_ready) override;
  void quit(int status) override;

  // Deterministic mode: runs queued jobs until none is left or the loop was quit; answers how
  // many ran.
  std::size_t pump();
  std::optional<int> quit_status() const;
  // Threaded mode: the main thread from now on is a thread of the loop's own.
  void start_thread();
  // Ends the loop's thread; jobs still queued, and any posted later, are dropped unrun.
  void stop_thread();

 private:
  bool dropping() const;  // mutex_ held
  void serve();

  std::atomic<std::thread::id> main_thread_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::optional<int> quit_status_;
  bool threaded_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// The captured process: its environment, its standard streams, its exit and relaunches. Any
// thread.
class SimProcess final : public Process {
 public:
  SimProcess(std::map<std::string, std::string> env, std::filesystem::path cwd, SimLoop& loop);

  std::optional<std::string> get_env(const std::string& name) override;
  void set_env(const std::string& name, const std::string& value) override;
  void unset_env(const std::string& name) override;
  void write_stdout(std::string_view text) override;
  void write_stderr(std::string_view text) override;
  std::filesystem::path current_dir() override;
  // Also quits the loop with the status.
  void exit(int status) override;
  Result<void> relaunch() override;

  void fail_relaunch(std::optional<std::string> reason);
  int relaunches() const;
  std::string out() const;
  std::string err() const;
  std::optional<int> exit_status() const;
  std::map<std::string, std::string> env() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> env_;
  std::filesystem::path cwd_;
  SimLoop& loop_;
  std::string stdout_;
  std::string stderr_;
  std::optional<int> exit_status_;
  int relaunches_ = 0;
  std::optional<std::string> relaunch_failure_;
};

// The per-user folders under the sim's root, named after the identifier; every one fails with
// `failure` when that is set.
class SimPaths final : public Paths {
 public:
  SimPaths(std::filesystem::path root, std::string identifier, std::optional<std::string> failure);
  Result<std::filesystem::path> home_dir() override;
  Result<std::filesystem::path> app_data_dir() override;
  Result<std::filesystem::path> app_log_dir() override;
  Result<std::filesystem::path> app_cache_dir() override;
  Result<std::filesystem::path> app_config_dir() override;
  Result<std::filesystem::path> runtime_dir() override;

 private:
  Result<std::filesystem::path> pick(std::filesystem::path path) const;

  std::filesystem::path root_;
  std::string id_;
  std::optional<std::string> failure_;
};

// Window records shared by the window objects and the test controls. Guarded by mutex; the
// handlers are called without it held.
struct WindowShared {
  std::mutex mutex;
  std::vector<std::shared_ptr<WindowRecord>> records;  // every window ever created, in order
  WebviewHost host;
  std::vector<Monitor> monitors;
  bool network_down = false;  // outside addresses fail to load meanwhile
};

// Loads a window's page again when its last load failed, through its navigation filter, as the
// real backends do when the window is shown and when the network comes back. Mutex not held.
void reload_if_failed(const std::shared_ptr<WindowShared>& shared, const std::shared_ptr<WindowRecord>& record);
// The window is gone: marked dead and hidden, and the host told once. Mutex not held.
void destroyed(const std::shared_ptr<WindowShared>& shared, const std::shared_ptr<WindowRecord>& record);
// A close request as the user's close button makes it: the host may prevent it, else the window
// is destroyed. Mutex not held.
void request_close(const std::shared_ptr<WindowShared>& shared, const std::shared_ptr<WindowRecord>& record);

// The window system: creates windows as records (failing for Options::fail_window), finds the
// live ones, and reports the configured monitors. Main thread.
class SimWindows final : public WindowSystem {
 public:
  SimWindows(const EventLoop& loop, std::shared_ptr<WindowShared> shared, const Options& options);

  void attach(WebviewHost host) override;
  Result<std::shared_ptr<Window>> create(const WindowDescription& description) override;
  std::shared_ptr<Window> find(const std::string& label) override;
  std::vector<std::shared_ptr<Window>> all() override;
  std::vector<Monitor> monitors() override;
  std::optional<Monitor> primary_monitor() override;

 private:
  const EventLoop& loop_;
  std::shared_ptr<WindowShared> shared_;
  const Options& options_;
};

}  // namespace framework::sim
