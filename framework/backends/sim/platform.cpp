#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "framework/main_thread.hpp"
#include "framework/paths.hpp"
#include "framework/process.hpp"
#include "framework/sim.hpp"

namespace framework::sim {

namespace {

// The sim's main-thread queue. Deterministic mode: the thread that made it is the main thread and
// the queue runs only when the test pumps it. Threaded mode (start_thread): a thread of its own
// waits for jobs and runs them as they come, like a toolkit's loop.
class SimLoop final : public EventLoop {
 public:
  SimLoop() : main_thread_(std::this_thread::get_id()) {}
  ~SimLoop() override { stop_thread(); }

  void post(std::function<void()> job) override {
    {
      std::lock_guard lock(mutex_);
      if (!dropping()) {
        jobs_.push_back(std::move(job));
        wake_.notify_one();
        return;
      }
    }
    // The threaded loop has ended: the job is dropped unrun (outside the lock: dropping settles
    // whoever waits for it).
    job = nullptr;
  }

  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_.load(); }

  std::optional<int> run(std::function<void()> on_ready) override {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_front(std::move(on_ready));
      wake_.notify_one();
    }
    if (threaded_) return std::nullopt;  // the loop's own thread turns it
    pump();
    return quit_status();
  }

  void quit(int status) override {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      if (!quit_status_) quit_status_ = status;
      if (threaded_) dropped.swap(jobs_);
      wake_.notify_one();
    }
  }

  // Deterministic mode: runs queued jobs until none is left or the loop was quit; answers how
  // many ran.
  std::size_t pump() {
    std::size_t ran = 0;
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(mutex_);
        if (quit_status_ || jobs_.empty()) return ran;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
      ++ran;
    }
  }

  std::optional<int> quit_status() const {
    std::lock_guard lock(mutex_);
    return quit_status_;
  }

  // Threaded mode: the main thread from now on is a thread of the loop's own.
  void start_thread() {
    std::promise<void> started;
    auto ready = started.get_future();
    {
      std::lock_guard lock(mutex_);
      threaded_ = true;
    }
    thread_ = std::thread([this, &started] {
      main_thread_.store(std::this_thread::get_id());
      started.set_value();
      serve();
    });
    ready.wait();
  }

  // Ends the loop's thread; jobs still queued, and any posted later, are dropped unrun.
  void stop_thread() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      if (!thread_.joinable()) return;
      stopping_ = true;
      wake_.notify_one();
    }
    thread_.join();
    std::lock_guard lock(mutex_);
    dropped.swap(jobs_);
  }

 private:
  bool dropping() const { return threaded_ && (stopping_ || quit_status_); }  // mutex_ held

  void serve() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || (!quit_status_ && !jobs_.empty()); });
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::atomic<std::thread::id> main_thread_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::optional<int> quit_status_;
  bool threaded_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

class SimProcess final : public Process {
 public:
  SimProcess(std::map<std::string, std::string> env, std::filesystem::path cwd, SimLoop& loop)
      : env_(std::move(env)), cwd_(std::move(cwd)), loop_(loop) {}

  std::optional<std::string> get_env(const std::string& name) override {
    std::lock_guard lock(mutex_);
    auto it = env_.find(name);
    if (it == env_.end()) return std::nullopt;
    return it->second;
  }
  void set_env(const std::string& name, const std::string& value) override {
    std::lock_guard lock(mutex_);
    env_[name] = value;
  }
  void unset_env(const std::string& name) override {
    std::lock_guard lock(mutex_);
    env_.erase(name);
  }
  void write_stdout(std::string_view text) override {
    std::lock_guard lock(mutex_);
    stdout_.append(text);
  }
  void write_stderr(std::string_view text) override {
    std::lock_guard lock(mutex_);
    stderr_.append(text);
  }
  std::filesystem::path current_dir() override { return cwd_; }
  void exit(int status) override {
    {
      std::lock_guard lock(mutex_);
      if (!exit_status_) exit_status_ = status;
    }
    loop_.quit(status);
  }
  Result<void> relaunch() override {
    std::lock_guard lock(mutex_);
    ++relaunches_;
    if (relaunch_failure_) return framework::err(*relaunch_failure_);
    return ok();
  }
  void fail_relaunch(std::optional<std::string> reason) {
    std::lock_guard lock(mutex_);
    relaunch_failure_ = std::move(reason);
  }

  int relaunches() const {
    std::lock_guard lock(mutex_);
    return relaunches_;
  }
  std::string out() const {
    std::lock_guard lock(mutex_);
    return stdout_;
  }
  std::string err() const {
    std::lock_guard lock(mutex_);
    return stderr_;
  }
  std::optional<int> exit_status() const {
    std::lock_guard lock(mutex_);
    return exit_status_;
  }
  std::map<std::string, std::string> env() const {
    std::lock_guard lock(mutex_);
    return env_;
  }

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

class SimPaths final : public Paths {
 public:
  SimPaths(std::filesystem::path root, std::string identifier, std::optional<std::string> failure)
      : root_(std::move(root)), id_(std::move(identifier)), failure_(std::move(failure)) {}
  Result<std::filesystem::path> home_dir() override { return pick(root_); }
  Result<std::filesystem::path> app_data_dir() override { return pick(root_ / ".local" / "share" / id_); }
  Result<std::filesystem::path> app_log_dir() override { return pick(root_ / ".local" / "share" / id_ / "logs"); }
  Result<std::filesystem::path> app_cache_dir() override { return pick(root_ / ".cache" / id_); }
  Result<std::filesystem::path> app_config_dir() override { return pick(root_ / ".config" / id_); }
  Result<std::filesystem::path> runtime_dir() override { return pick(root_ / ".run" / id_); }

 private:
  Result<std::filesystem::path> pick(std::filesystem::path path) const {
    if (failure_) return err(*failure_);
    return path;
  }

  std::filesystem::path root_;
  std::string id_;
  std::optional<std::string> failure_;
};

}  // namespace

struct SimPlatform::Impl {
  // Window records shared by the window objects and the test controls. Guarded by mutex; the
  // handlers are called without it held.
  struct Shared {
    std::mutex mutex;
    std::vector<std::shared_ptr<WindowRecord>> records;  // every window ever created, in order
    WebviewHost host;
    std::vector<Monitor> monitors;
    bool network_down = false;  // outside addresses fail to load meanwhile
  };

  // Loads a window's page again when its last load failed, through its navigation filter, as the
  // real backends do when the window is shown and when the network comes back. Mutex not held.
  static void reload_if_failed(const std::shared_ptr<Shared>& shared, const std::shared_ptr<WindowRecord>& record) {
    NavigationFilter filter;
    std::string url;
    {
      std::lock_guard lock(shared->mutex);
      if (!record->alive || !record->load_failed) return;
      filter = record->description.navigation_filter;
      url = record->url;
    }
    const bool admitted = !filter || filter(url);
    std::lock_guard lock(shared->mutex);
    if (!admitted) {
      record->navigations_refused.push_back(url);
      return;
    }
    record->loads.push_back(url);
    record->load_failed = shared->network_down;
  }

  class SimWindow final : public Window {
   public:
    SimWindow(const EventLoop& loop, std::shared_ptr<Shared> shared, std::shared_ptr<WindowRecord> record)
        : loop_(loop), shared_(std::move(shared)), record_(std::move(record)), label_(record_->description.label) {}

    const std::string& label() const override { return label_; }

    Result<void> show() override {
      auto shown = act("show", [](WindowRecord& r) { r.visible = true; });
      if (shown) reload_if_failed(shared_, record_);
      return shown;
    }
    Result<void> hide() override {
      return act("hide", [](WindowRecord& r) {
        r.visible = false;
        r.focused = false;
      });
    }
    Result<void> center() override {
      return act("center", [this](WindowRecord& r) {
        if (shared_->monitors.empty()) return;
        const auto& m = shared_->monitors.front();
        r.position = {m.position.x + (m.size.width - r.size.width) / 2,
                      m.position.y + (m.size.height - r.size.height) / 2};
      });
    }
    Result<void> set_focus() override {
      return act("focus", [](WindowRecord& r) { r.focused = true; });
    }
    Result<void> unminimize() override {
      return act("unminimize", [](WindowRecord& r) { r.minimized = false; });
    }
    Result<void> set_always_on_top(bool on_top) override {
      return act("set_always_on_top", [on_top](WindowRecord& r) { r.always_on_top = on_top; });
    }
    Result<void> set_content_protected(bool is_protected) override {
      return act("set_content_protected", [is_protected](WindowRecord& r) { r.content_protected = is_protected; });
    }
    Result<void> close() override {
      {
        std::lock_guard lock(shared_->mutex);
        if (!record_->alive) return err("window `" + label_ + "` no longer exists");
        record_->calls.emplace_back("close");
      }
      request_close(shared_, record_);
      return {};
    }
    Result<void> destroy() override {
      {
        std::lock_guard lock(shared_->mutex);
        if (!record_->alive) return err("window `" + label_ + "` no longer exists");
        record_->calls.emplace_back("destroy");
      }
      destroyed(shared_, record_);
      return {};
    }
    Result<bool> is_visible() const override {
      expect_main_thread(loop_);
      std::lock_guard lock(shared_->mutex);
      if (!record_->alive) return err("window `" + label_ + "` no longer exists");
      return record_->visible;
    }
    Result<LogicalPosition> outer_position() const override {
      expect_main_thread(loop_);
      std::lock_guard lock(shared_->mutex);
      if (!record_->alive) return err("window `" + label_ + "` no longer exists");
      return record_->position;
    }
    Result<LogicalSize> inner_size() const override {
      expect_main_thread(loop_);
      std::lock_guard lock(shared_->mutex);
      if (!record_->alive) return err("window `" + label_ + "` no longer exists");
      return record_->size;
    }
    Result<void> set_position(LogicalPosition position) override {
      return act("set_position", [position](WindowRecord& r) { r.position = position; });
    }
    Result<void> set_size(LogicalSize size) override {
      return act("set_size", [size](WindowRecord& r) { r.size = size; });
    }
    Result<std::optional<Monitor>> current_monitor() const override {
      expect_main_thread(loop_);
      std::lock_guard lock(shared_->mutex);
      if (!record_->alive) return err("window `" + label_ + "` no longer exists");
      for (const auto& m : shared_->monitors) {
        if (record_->position.x >= m.position.x && record_->position.x < m.position.x + m.size.width &&
            record_->position.y >= m.position.y && record_->position.y < m.position.y + m.size.height) {
          return std::optional<Monitor>(m);
        }
      }
      return std::optional<Monitor>();
    }
    std::string url() const override {
      std::lock_guard lock(shared_->mutex);
      return record_->url;
    }
    Result<void> eval(const std::string& script) override {
      return act("eval", [&script](WindowRecord& r) { r.evaluated.push_back(script); });
    }
    Result<void> emit_to_page(const std::string& event, const JsonValue& payload) override {
      expect_main_thread(loop_);
      std::lock_guard lock(shared_->mutex);
      if (!record_->alive) return err("window `" + label_ + "` no longer exists");
      record_->events.push_back({event, payload});
      return {};
    }
    bool is_alive() const override {
      std::lock_guard lock(shared_->mutex);
      return record_->alive;
    }

   private:
    template <typename Fn>
    Result<void> act(const char* call, Fn fn) {
      expect_main_thread(loop_);
      std::lock_guard lock(shared_->mutex);
      if (!record_->alive) return err("window `" + label_ + "` no longer exists");
      record_->calls.emplace_back(call);
      fn(*record_);
      return {};
    }

    const EventLoop& loop_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<WindowRecord> record_;
    std::string label_;
  };

  static void destroyed(const std::shared_ptr<Shared>& shared, const std::shared_ptr<WindowRecord>& record) {
    WindowEventHandler handler;
    {
      std::lock_guard lock(shared->mutex);
      if (!record->alive) return;
      record->alive = false;
      record->visible = false;
      handler = shared->host.on_window_event;
    }
    if (handler) {
      WindowEvent event{WindowEventKind::Destroyed, record->description.label};
      handler(event);
    }
  }

  static void request_close(const std::shared_ptr<Shared>& shared, const std::shared_ptr<WindowRecord>& record) {
    WindowEventHandler handler;
    {
      std::lock_guard lock(shared->mutex);
      handler = shared->host.on_window_event;
    }
    WindowEvent event{WindowEventKind::CloseRequested, record->description.label};
    if (handler) handler(event);
    if (!event.prevent_close) destroyed(shared, record);
  }

  class SimWindows final : public WindowSystem {
   public:
    SimWindows(const EventLoop& loop, std::shared_ptr<Shared> shared, const Options& options)
        : loop_(loop), shared_(std::move(shared)), options_(options) {}

    void attach(WebviewHost host) override {
      std::lock_guard lock(shared_->mutex);
      shared_->host = std::move(host);
    }

    Result<std::shared_ptr<Window>> create(const WindowDescription& description) override {
      expect_main_thread(loop_);
      if (options_.fail_window && *options_.fail_window == description.label) {
        return err("failed to create webview for window `" + description.label + "`");
      }
      auto record = std::make_shared<WindowRecord>();
      record->description = description;
      record->visible = description.visible;
      record->always_on_top = description.always_on_top;
      record->size = description.size;
      record->url = description.url.kind == WebviewUrl::Kind::App
                        ? std::string(kPageOrigin) + "/" + description.url.value
                        : description.url.value;
      // The first load passes the navigation filter too; a refused one leaves the view blank.
      if (description.navigation_filter && !description.navigation_filter(record->url)) {
        record->navigations_refused.push_back(record->url);
        record->url = "about:blank";
      }
      {
        std::lock_guard lock(shared_->mutex);
        for (const auto& existing : shared_->records) {
          if (existing->alive && existing->description.label == description.label) {
            return err("a window with label `" + description.label + "` already exists");
          }
        }
        if (record->navigations_refused.empty()) {
          record->loads.push_back(record->url);
          record->load_failed = description.url.kind == WebviewUrl::Kind::External && shared_->network_down;
        }
        if (description.position) {
          record->position = *description.position;
        } else if (description.center && !shared_->monitors.empty()) {
          const auto& m = shared_->monitors.front();
          record->position = {m.position.x + (m.size.width - record->size.width) / 2,
                              m.position.y + (m.size.height - record->size.height) / 2};
        }
        record->focused = description.visible && description.focus;
        shared_->records.push_back(record);
      }
      return std::shared_ptr<Window>(std::make_shared<SimWindow>(loop_, shared_, record));
    }

    std::shared_ptr<Window> find(const std::string& label) override {
      expect_main_thread(loop_);
      std::lock_guard lock(shared_->mutex);
      for (const auto& record : shared_->records) {
        if (record->alive && record->description.label == label)
          return std::make_shared<SimWindow>(loop_, shared_, record);
      }
      return nullptr;
    }

    std::vector<std::shared_ptr<Window>> all() override {
      expect_main_thread(loop_);
      std::lock_guard lock(shared_->mutex);
      std::vector<std::shared_ptr<Window>> out;
      for (const auto& record : shared_->records) {
        if (record->alive) out.push_back(std::make_shared<SimWindow>(loop_, shared_, record));
      }
      return out;
    }

    std::vector<Monitor> monitors() override {
      expect_main_thread(loop_);
      std::lock_guard lock(shared_->mutex);
      return shared_->monitors;
    }

    std::optional<Monitor> primary_monitor() override {
      expect_main_thread(loop_);
      std::lock_guard lock(shared_->mutex);
      if (shared_->monitors.empty()) return std::nullopt;
      return shared_->monitors.front();
    }

   private:
    const EventLoop& loop_;
    std::shared_ptr<Shared> shared_;
    const Options& options_;
  };

  explicit Impl(const Options& options)
      : shared(std::make_shared<Shared>()),
        windows(loop, shared, options),
        paths(options.root, options.identifier, options.fail_paths),
        installation(options.update_target, options.installed_version) {
    shared->monitors = options.monitors;
    auto env = options.env;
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
    auto record = latest(label);
    std::lock_guard lock(shared->mutex);
    if (!record || !record->alive) return err("window `" + label + "` no longer exists");
    record->panel = true;
    record->calls.emplace_back("make_panel");
    return ok();
  }

  std::shared_ptr<WindowRecord> latest(const std::string& label) {
    std::lock_guard lock(shared->mutex);
    for (auto it = shared->records.rbegin(); it != shared->records.rend(); ++it) {
      if ((*it)->description.label == label) return *it;
    }
    return nullptr;
  }

  SimLoop loop;
  std::shared_ptr<Shared> shared;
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
  if (options_.threaded) options_.virtual_time = false;
  if (options_.virtual_time) Clock::use_virtual_time();
  impl_ = std::make_unique<Impl>(options_);
  impl_->single_instance =
      std::make_unique<SimSingleInstance>([this]() -> Runtime& { return runtime(); },
                                          [this] {
                                            return SecondLaunch{{}, impl_->process->current_dir().string()};
                                          });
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
  if (options_.threaded && impl_->runtime) impl_->runtime->stop();
}

EventLoop& SimPlatform::loop() { return impl_->loop; }
WindowSystem& SimPlatform::windows() { return impl_->windows; }
Paths& SimPlatform::paths() { return impl_->paths; }
Process& SimPlatform::process() { return *impl_->process; }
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
  return {impl_->os_type == "macos" ? UserDataLayout::Library : UserDataLayout::Xdg, false};
}

void SimPlatform::set_os_type(std::string name) {
  std::lock_guard lock(impl_->os_type_mutex);
  impl_->os_type = std::move(name);
}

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
      on_main([] {});
    } catch (const MainThreadGone&) {
      // The loop has ended: nothing queued will run any more.
    }
    return;
  }
  for (;;) {
    std::size_t ran = impl_->loop.pump();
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
  for (;;) {
    if (!impl_->runtime) break;
    auto next = impl_->runtime->next_deadline();
    if (!next || *next > target) break;
    if (*next > Clock::now()) Clock::set(*next);
    impl_->runtime->advance(Clock::duration::zero());
    pump();
    if (impl_->runtime->next_deadline() == next && *next <= Clock::now()) break;
  }
  if (Clock::now() < target) Clock::set(target);
  pump();
}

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
  Impl::request_close(impl_->shared, record);
}

void SimPlatform::set_network_available(bool available) {
  std::vector<std::shared_ptr<WindowRecord>> records;
  {
    std::lock_guard lock(impl_->shared->mutex);
    impl_->shared->network_down = !available;
    if (!available) return;
    records = impl_->shared->records;
  }
  for (const auto& record : records) Impl::reload_if_failed(impl_->shared, record);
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
    if (!answered()) reject("Command produced no answer");
  }
  CapturingResponder(const CapturingResponder&) = delete;
  CapturingResponder& operator=(const CapturingResponder&) = delete;

 protected:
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
    on_call = impl_->shared->host.on_call;
  }
  if (!on_call) return answer;
  CommandCall call;
  call.command = command;
  call.args = std::move(args);
  call.window = label;
  call.webview = label;
  call.origin =
      origin.empty() ? CallOrigin{true, std::string(kPageOrigin) + "/", top_frame} : call_origin_of(origin, top_frame);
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
