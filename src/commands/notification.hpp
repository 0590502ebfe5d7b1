#pragma once
// System notifications for the pages and the application's own messages, and the notification
// permission request.
//
// Thread affinity: any thread (runtime tasks).

#include "framework/app.hpp"
#include "framework/result.hpp"

namespace wexlor::commands::notification {

inline constexpr char kTarget[] = "wexlor_app_lib::commands::notification";

// Answers true: showing a notification needs no grant the application could ask for, and a
// user who turned notifications off is not asked again. Logs nothing, shows nothing.
bool request_notification_permission(framework::App& app);

}  // namespace wexlor::commands::notification
