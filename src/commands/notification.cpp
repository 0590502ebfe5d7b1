#include "commands/notification.hpp"

#include <deque>
#include <mutex>
#include <utility>

#include "framework/clock.hpp"
#include "framework/notifications.hpp"
#include "framework/platform.hpp"
#include "utils/log.hpp"
#include "utils/unicode.hpp"

namespace wexlor::commands::notification {

namespace {

// The notifications the page showed lately. Lock held only to look and note.
struct PageNotificationRate {
  std::mutex mutex;
  std::deque<framework::Clock::time_point> shown;  // within the last window, oldest first
  bool dropping = false;                           // the current burst was recorded already
};

// True when the page may show one more now; a burst of refusals writes one record.
bool admit_page_notification(framework::App& app) {
  app.manage(std::make_shared<PageNotificationRate>());  // the first caller's stays
  auto rate = app.try_state<PageNotificationRate>();
  const auto now = framework::Clock::now();
  std::lock_guard lock(rate->mutex);
  while (!rate->shown.empty() && now - rate->shown.front() >= kPageNotificationWindow) rate->shown.pop_front();
  if (rate->shown.size() < kPageNotificationLimit) {
    rate->shown.push_back(now);
    rate->dropping = false;
    return true;
  }
  if (!rate->dropping) {
    rate->dropping = true;
    log_warn(kTarget, "Dropping notifications from the web app: more than " + std::to_string(kPageNotificationLimit) +
                          " in " + std::to_string(kPageNotificationWindow.count()) + " s");
  }
  return false;
}

framework::Task<framework::Result<void>> show_page_notification(framework::App& app, std::string title,
                                                                std::string body) {
  if (!admit_page_notification(app)) co_return framework::err(std::string(kNotificationDroppedText));
  co_return co_await show_notification(app, std::move(title), std::move(body));
}

}  // namespace

framework::Task<framework::Result<void>> show_notification(framework::App& app, std::string title, std::string body) {
  // A page's texts reach the notification daemon, which may render escapes and controls.
  co_return app.platform().notifications().show(utils::unicode::strip_control_chars(title),
                                                utils::unicode::strip_control_chars(body));
}

framework::Task<bool> request_notification_permission(framework::App&) { co_return true; }

std::vector<framework::command::Command> commands() {
  return {
      framework::command::make("request_notification_permission", request_notification_permission),
      framework::command::make("show_notification", show_page_notification, {"title", "body"}),
  };
}

}  // namespace wexlor::commands::notification
