/*
 * Models windows as shared records that lightweight handles read and change, with no real view
 * behind them. Creating a window adds a record, and handles made later for the same label point to
 * that record. Most changes go through one helper that checks the thread and that the window is
 * alive, and logs the call. Closing asks the host's handler first and destroys the window unless
 * it objects; destroying only marks the record dead. Filters and handlers of the program run
 * without the shared mutex, since they may call back into a window.
 */
#include <utility>

#include "backend.hpp"
#include "framework/main_thread.hpp"

namespace framework::sim {

namespace {

// A handle of one window record, as the window system hands it out; a call on a window that was
// destroyed fails with "window `{label}` no longer exists".
class SimWindow final : public Window {
 public:
  SimWindow(const EventLoop& loop, std::shared_ptr<WindowShared> shared, std::shared_ptr<WindowRecord> record)
      : loop_(loop), shared_(std::move(shared)), record_(std::move(record)), label_(record_->description.label) {}

  const std::string& label() const override { return label_; }

  Result<void> show() override {
    auto shown = act("show", [](WindowRecord& r) { r.visible = true; });
    // Runs after act has released the mutex, because it locks again. A page that failed to load is
    // thus tried again whenever the window is shown.
    if (shown) reload_if_failed(shared_, record_);
    return shown;
  }
  Result<void> hide() override {
    return act("hide", [](WindowRecord& r) {
      r.visible = false;
      // A hidden window cannot keep the focus, and show does not give it back; set_focus has to be
      // called for that.
      r.focused = false;
    });
  }
  Result<void> center() override {
    return act("center", [this](WindowRecord& r) {
      // Without a monitor the position stays as it is, but the call is logged and succeeds.
      if (shared_->monitors.empty()) return;
      const auto& m = shared_->monitors.front();
      // Centres on the first monitor. For one at 0,0 with 1920 by 1080 and a window of 800 by 600,
      // this gives 560,240.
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
      // The lock covers only the check and the log entry; request_close takes the same mutex
      // itself and may run the host's handler.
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
    // Goes straight to destruction without a CloseRequested event, so the host cannot prevent it.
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
      // The window belongs to the monitor that contains its top left corner. Right and bottom
      // edges are excluded: with monitors of width 1920 side by side from 0, x = 1920 is on the
      // second.
      if (record_->position.x >= m.position.x && record_->position.x < m.position.x + m.size.width &&
          record_->position.y >= m.position.y && record_->position.y < m.position.y + m.size.height) {
        return std::optional<Monitor>(m);
      }
    }
    // Lying outside every monitor is a success with an empty value, not an error.
    return std::optional<Monitor>();
  }
  std::string url() const override {
    std::lock_guard lock(shared_->mutex);
    // Needs no live window: the record keeps its last address after destruction.
    return record_->url;
  }
  Result<void> eval(const std::string& script) override {
    return act("eval", [&script](WindowRecord& r) { r.evaluated.push_back(script); });
  }
  Result<void> emit_to_page(const std::string& event, const JsonValue& payload) override {
    expect_main_thread(loop_);
    std::lock_guard lock(shared_->mutex);
    if (!record_->alive) return err("window `" + label_ + "` no longer exists");
    // Page events have a list of their own and do not appear among the logged calls.
    record_->events.push_back({event, payload});
    return {};
  }
  bool is_alive() const override {
    std::lock_guard lock(shared_->mutex);
    return record_->alive;
  }

 private:
  // Common path for changes. The call is logged only if the window is alive, and fn runs with the
  // mutex held, so it must not take that mutex or call other window methods.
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
  std::shared_ptr<WindowShared> shared_;
  std::shared_ptr<WindowRecord> record_;
  // Has to stay declared after record_, because the constructor reads the label from the record_
  // member once the parameter has been moved into it. Being a copy, it can be returned by
  // reference without the lock.
  std::string label_;
};

}  // namespace

// Repeats a failed load of the current address. Windows that are dead or whose last load succeeded
// are left alone.
void reload_if_failed(const std::shared_ptr<WindowShared>& shared, const std::shared_ptr<WindowRecord>& record) {
  NavigationFilter filter;
  std::string url;
  {
    std::lock_guard lock(shared->mutex);
    if (!record->alive || !record->load_failed) return;
    filter = record->description.navigation_filter;
    url = record->url;
  }
  // The filter is a callback, so it works on copies taken under the lock and runs without it. An
  // empty filter admits everything.
  const bool admitted = !filter || filter(url);
  std::lock_guard lock(shared->mutex);
  if (!admitted) {
    // load_failed stays set after a refusal, so the next show asks the filter again.
    record->navigations_refused.push_back(url);
    return;
  }
  record->loads.push_back(url);
  // The attempt is listed either way; if the network is still down it counts as failed and a later
  // show retries.
  record->load_failed = shared->network_down;
}

void destroyed(const std::shared_ptr<WindowShared>& shared, const std::shared_ptr<WindowRecord>& record) {
  WindowEventHandler handler;
  {
    std::lock_guard lock(shared->mutex);
    // Makes destruction happen once: a second call, for example after the handler already
    // destroyed the window, sends no further event.
    if (!record->alive) return;
    record->alive = false;
    record->visible = false;
    handler = shared->host.on_window_event;
  }
  if (handler) {
    WindowEvent event{WindowEventKind::Destroyed, record->description.label};
    // Sent after the record is marked dead, so a handler that looks for the window no longer finds
    // it.
    handler(event);
  }
}

void request_close(const std::shared_ptr<WindowShared>& shared, const std::shared_ptr<WindowRecord>& record) {
  WindowEventHandler handler;
  {
    std::lock_guard lock(shared->mutex);
    handler = shared->host.on_window_event;
  }
  WindowEvent event{WindowEventKind::CloseRequested, record->description.label};
  if (handler) handler(event);
  // Read after the handler has run, which is its chance to keep the window open.
  if (!event.prevent_close) destroyed(shared, record);
}

SimWindows::SimWindows(const EventLoop& loop, std::shared_ptr<WindowShared> shared, const Options& options)
    : loop_(loop), shared_(std::move(shared)), options_(options) {}

void SimWindows::attach(WebviewHost host) {
  std::lock_guard lock(shared_->mutex);
  shared_->host = std::move(host);
}

Result<std::shared_ptr<Window>> SimWindows::create(const WindowDescription& description) {
  expect_main_thread(loop_);
  // Compares with the one label chosen to fail; creation of other windows goes on, and the failed
  // one leaves no record.
  if (options_.fail_window && *options_.fail_window == description.label) {
    return err("failed to create webview for window `" + description.label + "`");
  }
  auto record = std::make_shared<WindowRecord>();
  record->description = description;
  record->visible = description.visible;
  record->always_on_top = description.always_on_top;
  record->size = description.size;
  // App addresses are relative to the page origin: a value of "settings.html" becomes the origin
  // followed by "/settings.html". Other kinds are used as given.
  record->url = description.url.kind == WebviewUrl::Kind::App ? std::string(kPageOrigin) + "/" + description.url.value
                                                              : description.url.value;
  // The first load passes the navigation filter too; a refused one leaves the view blank.
  if (description.navigation_filter && !description.navigation_filter(record->url)) {
    record->navigations_refused.push_back(record->url);
    record->url = "about:blank";
  }
  {
    std::lock_guard lock(shared_->mutex);
    for (const auto& existing : shared_->records) {
      // Dead records stay in the list, so only a live window blocks a label and a destroyed one's
      // label can be reused.
      if (existing->alive && existing->description.label == description.label) {
        return err("a window with label `" + description.label + "` already exists");
      }
    }
    // A refused address counts as no load at all, so it can neither fail nor be retried by show.
    if (record->navigations_refused.empty()) {
      record->loads.push_back(record->url);
      // Only external addresses depend on the network; an app page loads even while it is down.
      record->load_failed = description.url.kind == WebviewUrl::Kind::External && shared_->network_down;
    }
    // An explicit position wins over centring. Without either, or without a monitor, the record
    // keeps its default position.
    if (description.position) {
      record->position = *description.position;
    } else if (description.center && !shared_->monitors.empty()) {
      const auto& m = shared_->monitors.front();
      record->position = {m.position.x + (m.size.width - record->size.width) / 2,
                          m.position.y + (m.size.height - record->size.height) / 2};
    }
    // A window created hidden does not get the focus, even if the description asks for it.
    record->focused = description.visible && description.focus;
    shared_->records.push_back(record);
  }
  return std::shared_ptr<Window>(std::make_shared<SimWindow>(loop_, shared_, record));
}

std::shared_ptr<Window> SimWindows::find(const std::string& label) {
  expect_main_thread(loop_);
  std::lock_guard lock(shared_->mutex);
  for (const auto& record : shared_->records) {
    // Skips dead records, so a reused label finds the new window. The handle is new, but the
    // record is shared with earlier handles.
    if (record->alive && record->description.label == label) return std::make_shared<SimWindow>(loop_, shared_, record);
  }
  return nullptr;
}

std::vector<std::shared_ptr<Window>> SimWindows::all() {
  expect_main_thread(loop_);
  std::lock_guard lock(shared_->mutex);
  std::vector<std::shared_ptr<Window>> out;
  for (const auto& record : shared_->records) {
    // Live windows come in order of creation, since records are only ever appended.
    if (record->alive) out.push_back(std::make_shared<SimWindow>(loop_, shared_, record));
  }
  return out;
}

std::vector<Monitor> SimWindows::monitors() {
  expect_main_thread(loop_);
  std::lock_guard lock(shared_->mutex);
  return shared_->monitors;
}

std::optional<Monitor> SimWindows::primary_monitor() {
  expect_main_thread(loop_);
  std::lock_guard lock(shared_->mutex);
  if (shared_->monitors.empty()) return std::nullopt;
  // The first monitor in the list counts as the primary one, the same that centring uses.
  return shared_->monitors.front();
}

}  // namespace framework::sim
