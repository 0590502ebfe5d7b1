#pragma once
// The application object as its commands, services and backends see it: windows, the main
// thread, shared state, events, the command registry and the run. framework/app.hpp builds it
// (and is what a program includes); this face knows neither the framework's own service tables
// nor the command rows' shape, so those may name the App without closing a circle of includes.
//
// App::run() turns the event loop: when the loop is ready the framework creates the configured
// windows (hidden), then runs the setup step once, on the main thread, before any other event.

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "framework/config.hpp"
#include "framework/ipc.hpp"
#include "framework/result.hpp"
#include "framework/window.hpp"

namespace framework {

// Declared only: a file that reaches a platform service, the runtime or the stores includes
// framework/platform.hpp, the service's own header, runtime.hpp or store.hpp.
class Platform;
class Runtime;
class StoreService;
namespace command {
struct Command;  // framework/command.hpp
}

// The framework's name as error texts give it.
inline constexpr const char* kFrameworkName = "wexlor-framework";

class App;

enum class RunEventKind { Ready, Reopen, ExitRequested, Exit };

struct RunEvent {
  RunEventKind kind = RunEventKind::Ready;
  bool has_visible_windows = false;  // Reopen
  int exit_status = 0;               // ExitRequested, Exit
  // Reopen: what the user did, as records say it ("Application launched again").
  const char* reopen_cause = "";
};

using SetupHook = std::function<Result<void>(App&)>;
using AppWindowEventHandler = std::function<void(App&, WindowEvent&)>;
using RunEventHandler = std::function<void(App&, RunEvent&)>;

struct ServiceRegistration {
  std::string name;
  // Runs while the app is built; an error fails the build.
  std::function<Result<void>(App&)> init;
};

class App : public std::enable_shared_from_this<App> {
 public:
  Platform& platform() { return platform_; }
  Runtime& runtime();
  // The key-value store service, created on first use.
  StoreService& stores();
  const AppContext& context() const { return context_; }
  const PackageInfo& package_info() const { return context_.package; }
  const std::vector<std::string>& services() const { return service_names_; }

  // ---- windows (main thread) ----
  Result<std::shared_ptr<Window>> create_window(const WindowDescription& description);
  std::shared_ptr<Window> get_window(const std::string& label);
  std::vector<std::shared_ptr<Window>> windows();
  // Whether a window with this label was created and not destroyed yet. Any thread: it waits for
  // nothing, so a task can ask without a trip to the main thread.
  bool has_live_window(const std::string& label) const;

  // ---- main thread: the one way in, from any thread ----
  // dispatch() queues job for the main thread and returns; called on the main thread it still
  // queues (the job runs after the current one). A panic inside it ends the process (status 101).
  // dispatch_and_wait() (below) runs fn on the main thread and answers its result.
  void dispatch(std::function<void()> job);
  bool on_main_thread() const;

  // ---- shared state, reachable by type ----
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    return state_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value))).second;
  }
  template <typename T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // Runs fn on the main thread and waits for its answer; on the main thread it runs at once. It is
  // framework::wait_on_main (main_thread.hpp): for the blocking pool and threads of one's own,
  // refused on a runtime worker (tasks await framework::await_on_main); a job the loop drops
  // raises MainThreadGone. Never call it from work the main thread is itself waiting for.
  template <typename Fn>
  auto dispatch_and_wait(Fn fn, std::source_location where = std::source_location::current()) -> decltype(fn());

  // ---- events (any thread) ----
  // Sends an event to the listeners of every window.
  Result<void> emit(const std::string& event, const JsonValue& payload);
  // Sends an event through the window with this label: fails when no such window exists (or it
  // is gone); otherwise the event reaches the listeners of every window, like emit().
  Result<void> emit_via(const std::string& label, const std::string& event, const JsonValue& payload);

  // ---- commands (main thread) ----
  // Entry of the backends' bridges: runs the access check, then answers the call with the row the
  // command registry holds for its name, with the framework's texts when the check refuses it or
  // no row (or a row without a handler) has the name. A call from an embedded frame
  // is refused like a caller no grant covers: a frame is never taken for the page around it.
  // A handler that throws is a panic: the hook reports it and the call is rejected with
  // "Command <name> panicked"; the exception never reaches the event loop.
  void handle_call(CommandCall call);

  // ---- the command registry ----
  // Every command a page may call has one row here (framework/command.hpp): the framework's own
  // page services (page_services.hpp), the rows the builder was given (the application's
  // commands) and the rows a service's init adds (the updater's). Rows are added only while the
  // app is built; the registry is read-only afterwards, so calls read it without a lock. A name
  // registered twice fails the build.
  Result<void> add_command(command::Command row);
  // The row registered under this name, or null.
  const command::Command* find_command(std::string_view name) const;

  // Ends the event loop with this status; the process then exits with it. Any thread.
  void exit(int status);
  // Ends the event loop with status 0 and starts the program afresh with the same arguments once
  // the Exit run event and the store writes have run, as after any quit; the new start finds
  // nothing of this run in its way. When the program cannot be started, answers why, and the
  // application runs on. Any thread.
  Result<void> restart();

  // Main thread. Turns the event loop (see the file comment). On a real backend it never
  // returns: the process ends from inside with the status given to exit(). On sim it returns
  // when the simulated loop has nothing left to do, or after exit() (recorded by the sim).
  void run(RunEventHandler on_run_event);

  // Delivers a run event to the handler (used by backends for Reopen).
  void deliver_run_event(RunEvent& event);

  ~App();

 private:
  friend class AppBuilder;
  App(Platform& platform, AppContext context);
  void on_ready();
  // Runs a main-thread job; a panic inside it ends the process with status 101.
  void run_main_job(const std::function<void()>& job);
  // dispatch_and_wait's wait, kept out of this header with the runtime it checks.
  void wait_on_main_thread(const std::function<void()>& job, std::source_location where);
  void handle_window_event(WindowEvent& event);
  AssetResponse serve(const std::string& uri, const std::string& label);
  // Main thread: hands the event to the page of every live window.
  void deliver_to_pages(const std::string& event, const JsonValue& payload);
  // Answers the call with its registered row; false for a name without a row or a handler.
  bool answer_registered_command(CommandCall& call);

  Platform& platform_;
  AppContext context_;
  std::once_flag stores_once_;
  std::unique_ptr<StoreService> stores_;
  std::vector<std::string> service_names_;
  SetupHook setup_;
  AppWindowEventHandler window_event_handler_;
  RunEventHandler run_event_handler_;
  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
  // Labels of the live windows, so other threads can tell whether emit_via has a window to go
  // through. Written on the main thread only; guarded by labels_mutex_ (never held with
  // state_mutex_).
  mutable std::mutex labels_mutex_;
  std::set<std::string> live_labels_;
  // Development builds with the development server up: its address, and the windows whose
  // local page it serves (guarded by labels_mutex_).
  std::optional<std::string> dev_pages_;
  std::set<std::string> dev_page_windows_;
  std::map<std::string, std::shared_ptr<const command::Command>, std::less<>> commands_;
};

template <typename Fn>
auto App::dispatch_and_wait(Fn fn, std::source_location where) -> decltype(fn()) {
  using R = decltype(fn());
  if constexpr (std::is_void_v<R>) {
    wait_on_main_thread([&fn] { fn(); }, where);
  } else {
    std::optional<R> answer;
    wait_on_main_thread([&fn, &answer] { answer.emplace(fn()); }, where);
    return std::move(*answer);
  }
}

}  // namespace framework
