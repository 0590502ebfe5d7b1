#pragma once
// System notifications for the hosted web app and the application's own messages, and the
// notification permission request.
//
// The title and body are shown without their control characters (tab and line feed stay).
// Failure texts: show_notification answers the notification service's error text unchanged.
//
// Thread affinity: any thread (runtime tasks); showing blocks for the round trip to the desktop's
// notification daemon.

#include <string>

#include <vector>

#include "commands/command.hpp"
#include "framework/app.hpp"
#include "framework/result.hpp"
#include "framework/task.hpp"

namespace wexlor::commands::notification {

inline constexpr char kTarget[] = "wexlor_app_lib::commands::notification";

// Shows one notification with exactly this title and body (an empty title stays empty). Logs
// nothing: callers log or pass the failure on. Calls are independent; nothing is merged.
framework::Task<framework::Result<void>> show_notification(framework::App& app, std::string title, std::string body);

// Answers true: showing a notification needs no grant the application could ask for, and a
// user who turned notifications off is not asked again. Logs nothing, shows nothing.
framework::Task<bool> request_notification_permission(framework::App& app);

// The module's commands, for the command table.
std::vector<command::Command> commands();

}  // namespace wexlor::commands::notification
