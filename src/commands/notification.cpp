#include "commands/notification.hpp"

#include "framework/notifications.hpp"
#include "framework/platform.hpp"
#include "utils/unicode.hpp"

namespace wexlor::commands::notification {

framework::Task<framework::Result<void>> show_notification(framework::App& app, std::string title, std::string body) {
  // A page's texts reach the notification daemon, which may render escapes and controls.
  co_return app.platform().notifications().show(utils::unicode::strip_control_chars(title),
                                                utils::unicode::strip_control_chars(body));
}

framework::Task<bool> request_notification_permission(framework::App&) { co_return true; }

std::vector<command::Command> commands() {
  return {
      command::make("request_notification_permission", request_notification_permission),
      command::make("show_notification", show_notification, {"title", "body"}),
  };
}

}  // namespace wexlor::commands::notification
