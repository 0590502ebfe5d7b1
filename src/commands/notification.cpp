#include "commands/notification.hpp"

namespace wexlor::commands::notification {

bool request_notification_permission(framework::App&) { return true; }

}  // namespace wexlor::commands::notification
