#include "commands/notification.hpp"

namespace wexlor::commands::notification {

framework::Task<bool> request_notification_permission(framework::App&) { co_return true; }

std::vector<command::Command> commands() {
  return {command::make("request_notification_permission", request_notification_permission)};
}

}  // namespace wexlor::commands::notification
