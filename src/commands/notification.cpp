#include "commands/notification.hpp"

#include <utility>

#include "framework/notifications.hpp"
#include "framework/platform.hpp"

namespace wexlor::commands::notification {

framework::Task<framework::Result<void>> show_notification(framework::App& app, std::string title, std::string body) {
  co_return app.platform().notifications().show(std::move(title), std::move(body));
}

framework::Task<bool> request_notification_permission(framework::App&) { co_return true; }

std::vector<command::Command> commands() {
  return {
      command::make("request_notification_permission", request_notification_permission),
      command::make("show_notification", show_notification, {"title", "body"}),
  };
}

}  // namespace wexlor::commands::notification
