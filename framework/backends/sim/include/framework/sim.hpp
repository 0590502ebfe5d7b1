#pragma once
// The sim backend: a complete in-process desktop for tests. Windows are records, the process's
// environment and standard streams are captured, and files live in a temporary folder or in
// memory as the test chooses. Everything it did can be read back.
//
// Two modes:
//   * Deterministic (the default): the clock is virtual and the main queue and the runtime run
//     only when the test pumps them, on the test's thread, which plays the main thread. Every
//     run sees the same order.
//   * Threaded (Options::threaded): a real worker pool, a main loop on a thread of its own and
//     real time, so waits on the main thread, lock orders and sends from other threads really
//     run concurrently (the ThreadSanitizer build runs these tests). The test's thread is an
//     outside thread: it reaches the main thread through on_main() and waits for outcomes with
//     wait_until().
//
// Thread affinity: the controls are for the test's thread.

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "framework/audio_input.hpp"
#include "framework/autostart.hpp"
#include "framework/browser.hpp"
#include "framework/clipboard.hpp"
#include "framework/dialogs.hpp"
#include "framework/event_loop.hpp"
#include "framework/files.hpp"
#include "framework/global_shortcut.hpp"
#include "framework/installation.hpp"
#include "framework/keyboard.hpp"
#include "framework/keychain.hpp"
#include "framework/main_thread.hpp"
#include "framework/notifications.hpp"
#include "framework/panels.hpp"
#include "framework/paths.hpp"
#include "framework/permissions.hpp"
#include "framework/platform.hpp"
#include "framework/process.hpp"
#include "framework/programs.hpp"
#include "framework/runtime.hpp"
#include "framework/sim_audio.hpp"
#include "framework/sim_input.hpp"
#include "framework/sim_installation.hpp"
#include "framework/sim_services.hpp"
#include "framework/single_instance.hpp"
#include "framework/tray.hpp"
#include "framework/window.hpp"

namespace framework::sim {

struct Options {
  // Root of the simulated home folder; the per-user folders live below it. Required unless
  // memory_files is set (then paths still point below it, but nothing touches the disk).
  std::filesystem::path root;
  bool memory_files = false;
  std::string identifier = "com.wexlor.desktop";
  std::map<std::string, std::string> env;  // the starting environment (HOME is set to root)
  std::filesystem::path cwd;               // defaults to root
  std::vector<Monitor> monitors{Monitor{"sim-0", {0, 0}, {1920, 1080}, 1.0}};
  bool virtual_time = true;  // deterministic mode only
  // The threaded mode (see the file comment); the clock is then real whatever virtual_time says.
  bool threaded = false;
  // Make a window creation fail for this label (tests of failure paths).
  std::optional<std::string> fail_window;
  // Make every per-user folder lookup fail with this text.
  std::optional<std::string> fail_paths;
  // The installed application: the package target it takes and its version number (the
  // application's tests set the program's own).
  std::string update_target = "linux-x86_64";
  std::string installed_version;
};

struct PageEvent {
  std::string event;
  JsonValue payload;
};

// The record of one simulated window.
struct WindowRecord {
  WindowDescription description;
  bool alive = true;
  bool visible = false;
  bool focused = false;
  bool minimized = false;          // SimPlatform::user_minimize(), cleared by unminimize()
  bool always_on_top = false;      // from the description, then set_always_on_top()
  bool content_protected = false;  // set_content_protected()
  LogicalPosition position;
  LogicalSize size;
  std::string url;
  std::vector<std::string> calls;      // "show", "hide", "center", "focus", "close", "destroy", ...
  std::vector<std::string> evaluated;  // scripts given to eval()
  std::vector<std::string> navigations_refused;
  // Every address the view loaded: the first load and each load again after a failure.
  std::vector<std::string> loads;
  // The last load of an outside address failed (set_network_available(false)); the page shows
  // the engine's error until show() or the network coming back loads it again.
  bool load_failed = false;
  bool panel = false;  // converted into a floating panel
  // Events handed to the page, in delivery order.
  std::vector<PageEvent> events;
};

// What one call made through SimPlatform::invoke got back.
struct InvokeAnswer {
  bool answered = false;  // false: nobody answered before the simulation ran dry
  bool ok = false;
  JsonValue value;    // the result when ok
  std::string error;  // the rejection text otherwise
};

class MemoryFiles;

// The simulated keychain: items in memory, with seams for a keychain that is locked, one that
// cannot be reached at all, and writes that fail. Any thread.
class SimKeychain final : public Keychain {
 public:
  Result<std::optional<std::string>> get(const KeychainItem& item) override;
  Result<void> set(const KeychainItem& item, const std::string& secret) override;
  Result<void> remove(const KeychainItem& item) override;

  // Every operation fails, reads included.
  void set_locked(bool locked = true);
  void set_unavailable(bool unavailable = true);
  // set() and remove() fail; reads still work.
  void fail_writes(bool fail = true);

  // Test access that bypasses the seams.
  void put(const KeychainItem& item, std::string secret);
  std::optional<std::string> secret(const KeychainItem& item) const;
  std::size_t item_count() const;
  std::size_t write_count() const;  // successful set() and remove() calls

 private:
  Result<void> reachable() const;  // mutex_ held

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  bool locked_ = false;
  bool unavailable_ = false;
  bool failing_writes_ = false;
  std::size_t writes_ = 0;
};

class SimPlatform : public Platform {
 public:
  explicit SimPlatform(Options options);
  ~SimPlatform() override;

  const char* name() const override { return "sim"; }
  EventLoop& loop() override;
  WindowSystem& windows() override;
  Paths& paths() override;
  Process& process() override;
  Files& files() override;
  SimKeychain& keychain() override;
  Runtime& runtime() override;
  SimTray& tray() override;
  SimPanels& panels() override;
  SimSingleInstance& single_instance() override;
  SimAutostart& autostart() override;
  SimAudioInput& audio_input() override;
  SimInstallation& installation() override;
  SimGlobalShortcuts& global_shortcuts() override;
  SimClipboard& clipboard() override;
  SimKeyboard& keyboard() override;
  SimNotifications& notifications() override;
  SimPermissions& permissions() override;
  SimPrograms& programs() override;
  SimBrowser& browser() override;
  SimDialogs& dialogs() override;
  std::string os_type() const override;
  // Windows render nothing; the data layout follows the simulated system (set_os_type).
  Capabilities capabilities() const override;

  // Makes os_type() answer this name ("macos" exercises what only macOS shows, and gives the
  // Library data layout).
  void set_os_type(std::string name);

  // ---- controls ----
  // Deterministic: runs main-thread jobs and ready runtime jobs until neither has anything left
  // (no time passes). Threaded: waits until the main thread has run what was queued before.
  void pump();
  // Deterministic: moves virtual time forward, stopping at every timer deadline and pumping
  // there. Threaded: sleeps for delay, then pumps.
  void advance(Clock::duration delay);
  // Deterministic: pumps and advances through pending timers until idle (bounded by max_delay of
  // virtual time). Threaded: idleness cannot be seen from outside a real pool, so it only pumps
  // and answers true; wait for a condition with wait_until().
  bool settle(Clock::duration max_delay = std::chrono::minutes(10));

  bool threaded() const { return options_.threaded; }
  // Runs fn on the main thread and answers its result; on the main thread (always so in the
  // deterministic mode) it runs at once. Rethrows what fn throws; raises MainThreadGone when the
  // loop ended first.
  template <typename Fn>
  auto on_main(Fn fn) -> std::invoke_result_t<Fn&> {
    return wait_on_main(loop(), std::move(fn));
  }
  // Waits until done() holds, checking every millisecond of real time (deterministic mode: pumping
  // and moving virtual time to the next timer in between); false when `limit` of real time passed
  // first.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Threaded: ends the main loop's thread (what is queued, or posted later, is dropped unrun) and
  // then the runtime's threads (their queued work stays, unrun, until the platform goes). The
  // destructor does it too; a test calls it before it lets go of the App, so no other thread can
  // still be using the App when it goes and the runtime it refers to still exists.
  void shutdown();

  std::string stdout_text() const;
  std::string stderr_text() const;
  std::optional<int> exit_status() const;
  // The status the event loop was asked to end with (App::exit), if it was.
  std::optional<int> quit_status() const;
  // How often the program asked to be started afresh (Process::relaunch).
  int relaunches() const;
  // Makes every later relaunch fail with this text (none: succeed again).
  void fail_relaunch(std::optional<std::string> reason);
  std::map<std::string, std::string> environment() const;

  // Window records by label (the current window of that label, alive or not).
  std::optional<WindowRecord> window(const std::string& label) const;
  std::vector<std::string> window_labels() const;
  // The user clicks a window's close button.
  void user_close(const std::string& label);
  // The user minimises a window (it stays shown, without focus, until unminimize()).
  void user_minimize(const std::string& label);
  // Failure switch: while false, loads of outside addresses fail (no route, refused certificate).
  // Turned back on, it tells the windows the network came back, as the desktop's network monitor
  // does.
  void set_network_available(bool available);
  // The page in window `label` calls a command through the bridge. origin is the calling page's
  // address; empty stands for the window's own page served from the embedded assets. A call
  // from an embedded frame passes top_frame = false. Pumps the simulation (advancing virtual
  // time through pending timers) until the call is answered or nothing is left to run.
  InvokeAnswer invoke(const std::string& label, const std::string& origin, const std::string& command,
                      JsonValue args = JsonValue::object(), bool top_frame = true);
  // The same, with the answer held for later: for a command that waits on the user, whose
  // answer arrives after this returns.
  std::shared_ptr<const InvokeAnswer> invoke_held(const std::string& label, const std::string& origin,
                                                  const std::string& command, JsonValue args = JsonValue::object(),
                                                  bool top_frame = true);
  // A page in the window tries to navigate; answers whether the filter admitted it.
  bool navigate(const std::string& label, const std::string& url);

  const Options& options() const { return options_; }
  // The in-memory file set (only with memory_files).
  MemoryFiles* memory_files();

  struct Impl;

 private:
  Options options_;
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<SimPlatform> make_sim_platform(Options options);

// Files kept in memory, with seams to make reads or writes fail.
class MemoryFiles : public Files {
 public:
  Result<std::optional<std::string>> read(const std::filesystem::path& path, std::size_t max_bytes) override;
  Result<void> write_atomic(const std::filesystem::path& path, const std::string& content) override;
  Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  bool exists(const std::filesystem::path& path) override;
  // Memory writes make no temporaries, so every one present was put there by a test.
  std::size_t remove_stale_temporaries(const std::filesystem::path& path) override;

  void put(const std::filesystem::path& path, std::string content);
  std::optional<std::string> content(const std::filesystem::path& path) const;
  std::vector<std::filesystem::path> list() const;
  std::size_t write_count() const;
  void fail_reads_of(const std::filesystem::path& path, bool fail = true);
  void fail_writes(bool fail = true);
  void fail_renames(bool fail = true);

 private:
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, std::string> files_;
  std::map<std::filesystem::path, bool> failing_reads_;
  bool failing_writes_ = false;
  bool failing_renames_ = false;
  std::size_t writes_ = 0;
};

}  // namespace framework::sim
