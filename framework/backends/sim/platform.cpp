/*
 * Assembles the simulated desktop from its parts and gives tests the means to drive it.
 * Unthreaded, pump() runs the ready work of the loop and the runtime, and advance(), settle() and
 * wait_until() move the clock from timer to timer and pump in between. Threaded, the loop has its
 * own thread and the runtime a pool, and time passes for real. invoke() and invoke_held() build on
 * this to carry a page's command to the registered handler and collect the answer. Window records
 * are shared with the window system under shared->mutex.
 */
#include <algorithm>
#include <thread>
#include <utility>

#include "backend.hpp"
#include "framework/main_thread.hpp"
#include "framework/sim.hpp"

namespace framework::sim {

// Members are built in the order of declaration and destroyed in reverse, so loop and shared must
// stay ahead of the windows, the tray and the process, which are given them.
struct SimPlatform::Impl {
  explicit Impl(const Options& options)
      : shared(std::make_shared<WindowShared>()),
        windows(loop, shared, options),
        paths(options.root, options.identifier, options.fail_paths),
        installation(options.update_target, options.installed_version) {
    shared->monitors = options.monitors;
    auto env = options.env;
    // emplace() leaves an existing entry alone, so a HOME given in the options wins over the root.
    env.emplace("HOME", options.root.string());
    process = std::make_unique<SimProcess>(std::move(env), options.cwd.empty() ? options.root : options.cwd, loop);
    if (options.memory_files) {
      memory = std::make_unique<MemoryFiles>();
    } else {
      disk = make_disk_files();
    }
  }

  Result<void> mark_panel(const std::string& label) {
    expect_main_thread(loop);
    // latest() locks the same mutex and must return before the lock below. Whether the window is
    // still alive is then read under that lock.
    auto record = latest(label);
    std::lock_guard lock(shared->mutex);
    if (!record || !record->alive) return err("window `" + label + "` no longer exists");
    record->panel = true;
    record->calls.emplace_back("make_panel");
    return ok();
  }

  std::shared_ptr<WindowRecord> latest(const std::string& label) {
    std::lock_guard lock(shared->mutex);
    // Searched from the newest, because a record can outlast its window and a label can be used
    // again: of two records labelled main, the later one is found.
    for (auto it = shared->records.rbegin(); it != shared->records.rend(); ++it) {
      if ((*it)->description.label == label) return *it;
    }
    return nullptr;
  }

  SimLoop loop;
  std::shared_ptr<WindowShared> shared;
  SimWindows windows;
  SimPaths paths;
  std::unique_ptr<SimProcess> process;
  std::unique_ptr<MemoryFiles> memory;
  std::unique_ptr<Files> disk;
  SimKeychain keychain;
  SimTray tray{loop};
  SimPanels panels{[this](const std::string& label) { return mark_panel(label); }};
  std::unique_ptr<SimSingleInstance> single_instance;  // needs the platform's runtime
  SimAutostart autostart;
  SimAudioInput audio_input;
  SimGlobalShortcuts global_shortcuts;
  SimClipboard clipboard;
  SimKeyboard keyboard;
  SimNotifications notifications;
  SimPermissions permissions;
  SimPrograms programs;
  SimBrowser browser;
  SimDialogs dialogs;
  mutable std::mutex os_type_mutex;
  std::string os_type = "sim";
  SimInstallation installation;
  std::once_flag runtime_once;
  std::unique_ptr<Runtime> runtime;
};

SimPlatform::SimPlatform(Options options) : options_(std::move(options)) {
  // Threaded mode sleeps in real time, so it overrules a wish for virtual time. The destructor
  // reads the corrected value when it decides whether to restore the clock.
  if (options_.threaded) options_.virtual_time = false;
  // Comes before Impl is built, so that its parts start out on the virtual clock.
  if (options_.virtual_time) Clock::use_virtual_time();
  impl_ = std::make_unique<Impl>(options_);
  // The runtime is handed over as a callback, so it need not exist yet; runtime() creates it when
  // asked.
  impl_->single_instance =
      std::make_unique<SimSingleInstance>([this]() -> Runtime& { return runtime(); },
                                          [this] {
                                            return SecondLaunch{{}, impl_->process->current_dir().string()};
                                          });
  // Comes last, so that the parts a job on this thread may touch already exist.
  if (options_.threaded) impl_->loop.start_thread();
}

SimPlatform::~SimPlatform() {
  shutdown();
  // The runtime's pending tasks may refer to anything above; end it first.
  impl_->runtime.reset();
  impl_.reset();
  if (options_.virtual_time) Clock::use_real_time();
}

void SimPlatform::shutdown() {
  // The main thread first: a worker waiting for it is then released (its job dropped) and can
  // finish, so the pool's threads can be joined.
  impl_->loop.stop_thread();
  // Looks at the pointer, since runtime() would create a runtime only to stop it.
  if (options_.threaded && impl_->runtime) impl_->runtime->stop();
}

EventLoop& SimPlatform::loop() { return impl_->loop; }
WindowSystem& SimPlatform::windows() { return impl_->windows; }
Paths& SimPlatform::paths() { return impl_->paths; }
Process& SimPlatform::process() { return *impl_->process; }
// Exactly one of memory and disk is set, chosen when Impl is built; memory_files() gives null for
// files on disk.
Files& SimPlatform::files() {
  if (impl_->memory) return *impl_->memory;
  return *impl_->disk;
}
MemoryFiles* SimPlatform::memory_files() { return impl_->memory.get(); }
SimKeychain& SimPlatform::keychain() { return impl_->keychain; }
SimTray& SimPlatform::tray() { return impl_->tray; }
SimPanels& SimPlatform::panels() { return impl_->panels; }
SimSingleInstance& SimPlatform::single_instance() { return *impl_->single_instance; }
SimAutostart& SimPlatform::autostart() { return impl_->autostart; }
SimDialogs& SimPlatform::dialogs() { return impl_->dialogs; }
SimAudioInput& SimPlatform::audio_input() { return impl_->audio_input; }
SimInstallation& SimPlatform::installation() { return impl_->installation; }
SimGlobalShortcuts& SimPlatform::global_shortcuts() { return impl_->global_shortcuts; }
SimClipboard& SimPlatform::clipboard() { return impl_->clipboard; }
SimKeyboard& SimPlatform::keyboard() { return impl_->keyboard; }
SimNotifications& SimPlatform::notifications() { return impl_->notifications; }
SimPermissions& SimPlatform::permissions() { return impl_->permissions; }
SimPrograms& SimPlatform::programs() { return impl_->programs; }
SimBrowser& SimPlatform::browser() { return impl_->browser; }

std::string SimPlatform::os_type() const {
  std::lock_guard lock(impl_->os_type_mutex);
  return impl_->os_type;
}

Capabilities SimPlatform::capabilities() const {
  std::lock_guard lock(impl_->os_type_mutex);
  // Only the exact name macos selects the Library layout; other names, the initial sim among them,
  // get Xdg.
  return {impl_->os_type == "macos" ? UserDataLayout::Library : UserDataLayout::Xdg, false};
}

void SimPlatform::set_os_type(std::string name) {
  std::lock_guard lock(impl_->os_type_mutex);
  impl_->os_type = std::move(name);
}

// Creates the runtime on first use, and call_once keeps two threads from both doing so. pump(),
// advance() and settle() test the pointer instead, so driving the platform does not create one.
Runtime& SimPlatform::runtime() {
  std::call_once(impl_->runtime_once, [this] {
    if (options_.threaded) {
      // A small pool still runs tasks truly in parallel on any machine.
      impl_->runtime = std::make_unique<Runtime>(Runtime::Options{Runtime::Driver::Threaded, 4, 2});
    } else {
      impl_->runtime =
          std::make_unique<Runtime>(Runtime::Options{Runtime::Driver::Manual, 0, 0, std::chrono::milliseconds(30'000)});
    }
  });
  return *impl_->runtime;
}

void SimPlatform::pump() {
  if (options_.threaded) {
    try {
      // Waits for an empty job to run on the main thread. Tasks in the runtime's pool are not
      // waited for.
      on_main([] {});
    } catch (const MainThreadGone&) {
      // The loop has ended: nothing queued will run any more.
    }
    return;
  }
  for (;;) {
    std::size_t ran = impl_->loop.pump();
    // Either side may queue work for the other, so the rounds go on until one runs nothing or the
    // loop has a quit status.
    if (impl_->runtime) ran += impl_->runtime->pump();
    if (ran == 0 || impl_->loop.quit_status()) return;
  }
}

void SimPlatform::advance(Clock::duration delay) {
  if (options_.threaded) {
    std::this_thread::sleep_for(delay);
    pump();
    return;
  }
  const auto target = Clock::now() + delay;
  pump();
  // Goes from timer to timer rather than straight to the target, so that each fires at its own
  // time and may set another. From 0 with a delay of 100 ms, a timer at 30 that re-arms for 60 ms
  // later stops the clock at 30, 90 and finally 100.
  for (;;) {
    if (!impl_->runtime) break;
    auto next = impl_->runtime->next_deadline();
    if (!next || *next > target) break;
    // A timer that is already overdue must not turn the clock back.
    if (*next > Clock::now()) Clock::set(*next);
    impl_->runtime->advance(Clock::duration::zero());
    pump();
    // The same deadline still due after a pass means that no progress was made, and the loop would
    // otherwise never end.
    if (impl_->runtime->next_deadline() == next && *next <= Clock::now()) break;
  }
  // A job may itself have moved the clock beyond the target, and it must not go back.
  if (Clock::now() < target) Clock::set(target);
  pump();
}

// Unthreaded, returns true once no timer is left and false when the next one lies beyond
// max_delay, counted from the call. A timer that keeps re-arming thus ends in false. Threaded mode
// pumps once and returns true without looking at timers.
bool SimPlatform::settle(Clock::duration max_delay) {
  if (options_.threaded) {
    pump();
    return true;
  }
  const auto limit = Clock::now() + max_delay;
  for (;;) {
    pump();
    if (!impl_->runtime) return true;
    auto next = impl_->runtime->next_deadline();
    if (!next) return true;
    if (*next > limit) return false;
    advance(std::max(Clock::duration::zero(), *next - Clock::now()));
  }
}

bool SimPlatform::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // Measured on the steady clock, not on Clock: an hour of virtual timers can pass in a moment and
  // should not use up the limit. The condition is tested before the deadline, so even a limit of
  // zero tests it once.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (!options_.threaded) pump();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!options_.threaded && impl_->runtime) {
      if (auto next = impl_->runtime->next_deadline()) {
        advance(std::max(Clock::duration::zero(), *next - Clock::now()));
        continue;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string SimPlatform::stdout_text() const { return impl_->process->out(); }
std::string SimPlatform::stderr_text() const { return impl_->process->err(); }
std::optional<int> SimPlatform::exit_status() const { return impl_->process->exit_status(); }
std::optional<int> SimPlatform::quit_status() const { return impl_->loop.quit_status(); }
int SimPlatform::relaunches() const { return impl_->process->relaunches(); }
void SimPlatform::fail_relaunch(std::optional<std::string> reason) { impl_->process->fail_relaunch(std::move(reason)); }
std::map<std::string, std::string> SimPlatform::environment() const { return impl_->process->env(); }

std::optional<WindowRecord> SimPlatform::window(const std::string& label) const {
  auto record = impl_->latest(label);
  if (!record) return std::nullopt;
  // Taken again for the copy, since latest() has released it; the caller gets a snapshot that
  // later changes do not reach.
  std::lock_guard lock(impl_->shared->mutex);
  return *record;
}

std::vector<std::string> SimPlatform::window_labels() const {
  std::lock_guard lock(impl_->shared->mutex);
  std::vector<std::string> labels;
  for (const auto& record : impl_->shared->records) {
    if (record->alive) labels.push_back(record->description.label);
  }
  return labels;
}

void SimPlatform::user_close(const std::string& label) {
  auto record = impl_->latest(label);
  if (!record || !record->alive) return;
  request_close(impl_->shared, record);
}

void SimPlatform::set_network_available(bool available) {
  std::vector<std::shared_ptr<WindowRecord>> records;
  {
    std::lock_guard lock(impl_->shared->mutex);
    impl_->shared->network_down = !available;
    if (!available) return;
    // Copied so that the reloads run without the lock; the shared pointers keep the records alive
    // meanwhile. Going offline needs none of this and only sets the flag.
    records = impl_->shared->records;
  }
  for (const auto& record : records) reload_if_failed(impl_->shared, record);
}

void SimPlatform::user_minimize(const std::string& label) {
  auto record = impl_->latest(label);
  if (!record) return;
  std::lock_guard lock(impl_->shared->mutex);
  if (!record->alive) return;
  record->minimized = true;
  record->focused = false;
}

namespace {

// Guards every InvokeAnswer while a responder may write it from another thread (threaded mode).
std::mutex g_answers_mutex;

// Keeps the one answer a call gets for the test to read.
class CapturingResponder final : public Responder {
 public:
  explicit CapturingResponder(std::shared_ptr<InvokeAnswer> answer) : answer_(std::move(answer)) {}
  // As the desktop's bridge does: a call dropped without an answer is refused, so that the page
  // is not left waiting for ever.
  ~CapturingResponder() override {
    // Has to happen in this destructor: when the base's runs, answer_ and the deliver() defined
    // here are already gone.
    if (!answered()) reject("Command produced no answer");
  }
  CapturingResponder(const CapturingResponder&) = delete;
  CapturingResponder& operator=(const CapturingResponder&) = delete;

 protected:
  // The payload is JSON text on success and plain error text on failure, so only the first is
  // parsed.
  void deliver(bool ok, std::string payload) override {
    std::lock_guard lock(g_answers_mutex);
    answer_->answered = true;
    answer_->ok = ok;
    if (ok) {
      answer_->value = JsonValue::parse(payload);
    } else {
      answer_->error = std::move(payload);
    }
  }

 private:
  std::shared_ptr<InvokeAnswer> answer_;
};

}  // namespace

InvokeAnswer SimPlatform::invoke(const std::string& label, const std::string& origin, const std::string& command,
                                 JsonValue args, bool top_frame) {
  auto answer = invoke_held(label, origin, command, std::move(args), top_frame);
  if (options_.threaded) {
    // The answer is written by whichever thread ends the command.
    (void)wait_until(
        [&] {
          std::lock_guard lock(g_answers_mutex);
          return answer->answered;
        },
        std::chrono::seconds(30));
    // Also reached when the wait runs out, and the copy then shows a call without an answer. The
    // lock keeps a late answer from being written during the copy.
    std::lock_guard lock(g_answers_mutex);
    return *answer;
  }
  return *answer;
}

std::shared_ptr<const InvokeAnswer> SimPlatform::invoke_held(const std::string& label, const std::string& origin,
                                                             const std::string& command, JsonValue args,
                                                             bool top_frame) {
  auto answer = std::make_shared<InvokeAnswer>();
  std::function<void(CommandCall)> on_call;
  {
    std::lock_guard lock(impl_->shared->mutex);
    // Copied out so that the handler runs without the lock, and a command that reaches the window
    // records can take it.
    on_call = impl_->shared->host.on_call;
  }
  // With no handler registered the answer stays open: no responder has been made that could refuse
  // it.
  if (!on_call) return answer;
  CommandCall call;
  call.command = command;
  call.args = std::move(args);
  call.window = label;
  call.webview = label;
  // An empty origin stands for the application's own page; other text is classified by
  // call_origin_of().
  call.origin =
      origin.empty() ? CallOrigin{true, std::string(kPageOrigin) + "/", top_frame} : call_origin_of(origin, top_frame);
  // Shares ownership of the answer, so a command can still write it after this method has
  // returned.
  call.responder = std::make_shared<CapturingResponder>(answer);
  if (options_.threaded) {
    // The bridge hands calls over on the main thread; the answer comes from wherever the command
    // ends. The held form returns at once.
    on_main([&on_call, &call] { on_call(std::move(call)); });
    return answer;
  }
  on_call(std::move(call));
  pump();
  // Work of the command that waits on timers: follow virtual time until answered or idle (a
  // timer that keeps re-arming itself ends the wait after ten virtual minutes).
  const auto limit = Clock::now() + std::chrono::minutes(10);
  // May end without an answer, when no timer is left, the next one is past the limit or the loop
  // has quit. The caller holds the same object, so an answer given during a later pump still shows
  // up in it.
  while (!answer->answered && impl_->runtime && !impl_->loop.quit_status()) {
    auto next = impl_->runtime->next_deadline();
    if (!next || *next > limit) break;
    advance(std::max(Clock::duration::zero(), *next - Clock::now()));
  }
  return answer;
}

bool SimPlatform::navigate(const std::string& label, const std::string& url) {
  auto record = impl_->latest(label);
  if (!record) return false;
  NavigationFilter filter;
  {
    std::lock_guard lock(impl_->shared->mutex);
    if (!record->alive) return false;
    // Copied so that the filter is called without the lock and may itself use the platform.
    // Without a filter every address is admitted; a refused one is noted and leaves the window's
    // url unchanged.
    filter = record->description.navigation_filter;
  }
  const bool admitted = !filter || filter(url);
  std::lock_guard lock(impl_->shared->mutex);
  if (admitted) {
    record->url = url;
  } else {
    record->navigations_refused.push_back(url);
  }
  return admitted;
}

std::unique_ptr<SimPlatform> make_sim_platform(Options options) {
  return std::make_unique<SimPlatform>(std::move(options));
}

}  // namespace framework::sim
