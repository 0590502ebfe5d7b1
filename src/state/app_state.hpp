#pragma once
// The shell's shared state: one object registered with the application, reached by every command,
// handler and task through the application handle.
//
// Every field is its own reference-counted object with its own guard, so a task can keep one field
// after the command that started it has returned. No operation here holds two of these guards at
// once; the recording state's lock is never held while a state change is broadcast.
//
// Thread affinity: any thread. The mutexes are held only to read, replace or take out one value,
// never across a wait of the runtime or a wait on the main thread.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "framework/clock.hpp"
#include "framework/global_shortcut.hpp"
#include "framework/http.hpp"
#include "framework/runtime.hpp"
#include "state_machine.hpp"
#include "vocabulary/recording_mode.hpp"

// The window manager sits above the shared state (it reads the recording state through it), so
// the state holds it by a pointer to its declaration only.
namespace wexlor::window_manager {
class WindowManager;
}

namespace wexlor::state {

// The mode, its log names and its reading from a text are the settings record's.
using RecordingMode = vocabulary::settings::RecordingMode;
using vocabulary::settings::log_name;
using vocabulary::settings::recording_mode_from_text;

// A value behind its own mutex.
template <typename T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Stores value and answers the one it replaced.
  T replace(T value) {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::move(value));
  }
  // Leaves a default value behind.
  T take() { return replace(T{}); }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// The settings a recording's start needs.
struct RecordingConfig {
  bool show_pill = true;  // whether the pill window is shown when a recording starts
  bool operator==(const RecordingConfig&) const = default;
};

// The recording settings as loaded, with the instant they were loaded.
struct CachedRecordingConfig {
  framework::Clock::time_point loaded_at;
  RecordingConfig config;
};

// The recording-settings cache. Waiting for its lock suspends the task instead of blocking the
// thread; `entry` is read only under a read or write guard of `lock` and written only under a
// write guard. Never held while the settings store is opened.
struct RecordingConfigCache {
  framework::AsyncRwLock lock;
  std::optional<CachedRecordingConfig> entry;
};

// A client with `options`; options it cannot take give a client with every default instead, after
// the error record "Failed to create HTTP client with custom settings: ... Using default client.".
// AppState::create builds the shared client through it. Any thread.
std::shared_ptr<framework::HttpClient> build_http_client(const framework::HttpClientOptions& options);

struct AppState {
  // Builds every field with its starting value; never fails (a client that cannot take the custom
  // network settings is replaced by a default one, with one error record).
  static std::shared_ptr<AppState> create();

  // The stored manager, or none before setup stored one.
  std::shared_ptr<const window_manager::WindowManager> get_window_manager() const;
  // Replaces any earlier manager; holders of the old one keep working on its slots.
  void set_window_manager(std::shared_ptr<const window_manager::WindowManager> manager);

  std::shared_ptr<state_machine::UnifiedRecordingState> recording_state;
  // The recording shortcut as the global-shortcut service parsed it; kept even when its
  // registration failed.
  std::shared_ptr<Locked<std::optional<framework::Shortcut>>> recording_shortcut;
  // Held by a change of the recording shortcut from unregistering the old one to storing the new
  // one: two changes that interleave would each release the same old grab and leave one of the
  // new grabs unknown to the state, swallowing its chord until restart.
  std::shared_ptr<framework::AsyncRwLock> shortcut_change = std::make_shared<framework::AsyncRwLock>();
  std::shared_ptr<Locked<std::optional<framework::TaskHandle>>> transcription_task;
  // The running voice action's request, which a cancel of the action aborts.
  std::shared_ptr<Locked<std::optional<framework::TaskHandle>>> action_task;
  std::shared_ptr<Locked<RecordingMode>> recording_mode;
  std::shared_ptr<std::atomic<bool>> ptt_key_held;
  // A push-to-talk release that came before the start task reached Starting (so it stopped
  // nothing): the start task stops the recording as soon as it runs. Cleared by every press.
  std::shared_ptr<std::atomic<bool>> ptt_release_pending;
  // The separate push-to-talk shortcut, parsed; none when push-to-talk uses the recording shortcut.
  std::shared_ptr<Locked<std::optional<framework::Shortcut>>> ptt_shortcut;
  std::shared_ptr<std::atomic<bool>> cancel_requested;
  std::shared_ptr<std::atomic<bool>> escape_pressed_once;
  std::shared_ptr<Locked<std::optional<framework::TaskHandle>>> escape_timer_task;
  std::shared_ptr<Locked<std::shared_ptr<const window_manager::WindowManager>>> window_manager;
  std::shared_ptr<RecordingConfigCache> recording_config_cache;
  // Shareable between threads as it is; the orchestration client takes a copy per voice action.
  std::shared_ptr<framework::HttpClient> http_client;
};

}  // namespace wexlor::state
