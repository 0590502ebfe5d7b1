#include "commands/audio/feedback.hpp"

#include <chrono>
#include <memory>
#include <string>

#include "config/windows.hpp"
#include "framework/clock.hpp"
#include "framework/runtime.hpp"

namespace wexlor::commands::audio {

namespace {

// Each toast owns its hide: a later toast neither cancels nor postpones it, and a closed window
// leaves it nothing to do.
framework::Task<void> hide_toast_after(std::shared_ptr<framework::App> app, std::uint64_t duration_ms) {
  const framework::Clock::duration delay = std::chrono::duration_cast<framework::Clock::duration>(
      std::chrono::seconds(duration_ms / 1000) + std::chrono::nanoseconds((duration_ms % 1000) * 1'000'000));
  co_await app->runtime().sleep(delay);
  app->dispatch([app] {
    if (auto toast = app->get_window(config::windows::kToast)) (void)toast->hide();
  });
}

void send_toast(framework::App& app, std::string_view event, framework::JsonValue payload, std::uint64_t duration_ms) {
  (void)app.emit(std::string(event), payload);
  std::shared_ptr<framework::App> handle = app.shared_from_this();
  app.dispatch([handle, duration_ms] {
    auto toast = handle->get_window(config::windows::kToast);
    if (!toast) return;
    (void)toast->show();
    // Detached on purpose: the handle is dropped and nothing can cancel the hide.
    (void)handle->runtime().spawn(hide_toast_after(handle, duration_ms));
  });
}

}  // namespace

void show_toast_feedback(framework::App& app, std::string_view event, std::uint64_t duration_ms) {
  send_toast(app, event, framework::JsonValue(nullptr), duration_ms);
}

void show_toast_feedback(framework::App& app, std::string_view event, std::string_view text,
                         std::uint64_t duration_ms) {
  send_toast(app, event, framework::JsonValue(std::string(text)), duration_ms);
}

}  // namespace wexlor::commands::audio
