#include "commands/notification.hpp"

#include <utility>

namespace wexlor::commands::notification {

framework::Result<void> show_notification(framework::App& app, std::string title, std::string body) {
  return app.platform().notifications().show(std::move(title), std::move(body));
}

bool request_notification_permission(framework::App&) { return true; }

}  // namespace wexlor::commands::notification
