#pragma once
// System notifications for the hosted web app and the application's own messages, and the
// notification permission request.
//
// The title and body are shown without their control characters (tab and line feed stay).
// Failure texts: show_notification answers the notification service's error text unchanged.
//
// Thread affinity: any thread (runtime tasks); showing blocks for the round trip to the desktop's
// notification daemon.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/command.hpp"
#include "framework/result.hpp"
#include "framework/task.hpp"

namespace wexlor::commands::notification {

inline constexpr char kTarget[] = "wexlor_app_lib::commands::notification";

// Shows one notification with exactly this title and body (an empty title stays empty). Logs
// nothing: callers log or pass the failure on. Calls are independent; nothing is merged.
framework::Task<framework::Result<void>> show_notification(framework::App& app, std::string title, std::string body);

// The command show_notification is how the hosted web app turns its notifications into system
// ones; a page that fires them in a loop must not bury the desktop. At most kPageNotificationLimit
// in any kPageNotificationWindow (a person reads no more); the excess is refused with
// kNotificationDroppedText and each burst of refusals writes one warning. The application's own
// notifications (show_notification called directly) are not counted.
inline constexpr std::size_t kPageNotificationLimit = 5;
inline constexpr std::chrono::seconds kPageNotificationWindow{10};
inline constexpr char kNotificationDroppedText[] = "Notification dropped: too many notifications";

// Answers true: showing a notification needs no grant the application could ask for, and a
// user who turned notifications off is not asked again. Logs nothing, shows nothing.
framework::Task<bool> request_notification_permission(framework::App& app);

// The module's commands, for the command table.
std::vector<framework::command::Command> commands();

}  // namespace wexlor::commands::notification
