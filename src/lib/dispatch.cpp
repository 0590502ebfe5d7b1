#include "lib/dispatch.hpp"

#include "commands/audio.hpp"
#include "commands/auth.hpp"
#include "commands/logs.hpp"
#include "commands/notification.hpp"
#include "commands/permissions.hpp"
#include "commands/window.hpp"
#include "framework/panic.hpp"

namespace wexlor::lib {

namespace {

CommandResult get_log_directory(framework::App& app, const Args&) {
  auto folder = commands::logs::get_log_directory(app);
  if (!folder) return folder.error();
  return framework::JsonValue(*folder);
}

CommandResult set_mcp_credentials(framework::App& app, const Args& args) {
  auto decoded = commands::auth::decode_set_mcp_credentials_args(args);
  if (!decoded) return decoded.error();
  return commands::auth::set_mcp_credentials(app, *decoded);
}
CommandResult clear_auth(framework::App& app, const Args&) { return commands::auth::clear_auth(app); }
CommandResult get_auth_status(framework::App& app, const Args&) { return commands::auth::get_auth_status(app); }
CommandResult get_auth_tokens(framework::App& app, const Args&) { return commands::auth::get_auth_tokens(app); }

framework::Task<CommandResult> check_microphone_permission(framework::App& app, Args) {
  co_return framework::JsonValue(co_await commands::permissions::check_microphone_permission(app));
}
framework::Task<CommandResult> check_accessibility_permission(framework::App& app, Args) {
  co_return framework::JsonValue(co_await commands::permissions::check_accessibility_permission(app));
}
framework::Task<CommandResult> request_microphone_permission(framework::App& app, Args) {
  co_return framework::JsonValue(co_await commands::permissions::request_microphone_permission(app));
}
framework::Task<CommandResult> request_accessibility_permission(framework::App& app, Args) {
  co_return framework::JsonValue(co_await commands::permissions::request_accessibility_permission(app));
}
framework::Task<CommandResult> test_automation_permission(framework::App& app, Args) {
  auto granted = co_await commands::permissions::test_automation_permission(app);
  if (!granted) co_return granted.error();
  co_return framework::JsonValue(*granted);
}

CommandResult request_notification_permission(framework::App& app, const Args&) {
  return framework::JsonValue(commands::notification::request_notification_permission(app));
}

void answer(framework::Responder& responder, CommandResult result) {
  if (result) {
    responder.resolve(std::move(result).value());
  } else {
    responder.reject(result.error_text());
  }
}

// The call's task: a panic inside a handler still answers the page before the task ends.
framework::Task<void> run_command(framework::App& app, const Route& route, framework::CommandCall call) {
  try {
    Args args(call.command, call.args);
    if (route.async) {
      answer(*call.responder, co_await route.async(app, std::move(args)));
    } else {
      answer(*call.responder, route.sync(app, args));
    }
  } catch (const framework::TaskAborted&) {
    call.responder->reject("command aborted");
    throw;
  } catch (...) {
    auto info = framework::panic_info_from(std::current_exception());
    call.responder->reject(info.message.value_or("Unknown panic payload"));
    throw;
  }
}

}  // namespace

const std::array<Route, 38>& command_routes() {
  static const std::array<Route, 38> routes{{
      {"get_current_recording_state", true, commands::audio::get_current_recording_state},
      {"get_action_state", true},
      {"is_action_active", true},
      {"show_pill_widget", false, nullptr, commands::window::show_pill_widget},
      {"hide_pill_widget", false, nullptr, commands::window::hide_pill_widget},
      {"close_pill_widget", false, commands::window::close_pill_widget},
      {"hide_toast_window", false, commands::window::hide_toast_window},
      {"focus_main_window", false, commands::window::focus_main_window},
      {"update_tray_menu"},
      {"get_settings"},
      {"save_settings"},
      {"set_audio_device"},
      {"set_global_shortcut"},
      {"set_mcp_credentials", false, set_mcp_credentials},
      {"clear_auth", false, clear_auth},
      {"get_auth_status", false, get_auth_status},
      {"get_auth_tokens", false, get_auth_tokens},
      {"start_recording"},
      {"stop_recording"},
      {"cancel_recording"},
      {"get_audio_devices", false, commands::audio::get_audio_devices},
      {"get_current_audio_device", false, commands::audio::get_current_audio_device},
      {"insert_text"},
      {"copy_text_to_clipboard"},
      {"check_accessibility_permission", false, nullptr, check_accessibility_permission},
      {"cancel_action"},
      {"complete_onboarding"},
      {"show_onboarding_window"},
      {"request_accessibility_permission", false, nullptr, request_accessibility_permission},
      {"check_microphone_permission", false, nullptr, check_microphone_permission},
      {"request_microphone_permission", false, nullptr, request_microphone_permission},
      {"request_notification_permission", false, request_notification_permission},
      {"test_automation_permission", false, nullptr, test_automation_permission},
      {"show_notification"},
      {"get_log_directory", false, get_log_directory},
      {"reset_app_data"},
      {"debug_transcription_flow"},
      {"test_transcription_event"},
  }};
  return routes;
}

bool dispatch_command(framework::App& app, framework::CommandCall& call) {
  // No command name is shorter than 10 or longer than 32 characters.
  if (call.command.size() < 10 || call.command.size() > 32) return false;
  const Route* route = nullptr;
  for (const auto& r : command_routes()) {
    if (r.name == call.command) {
      route = &r;
      break;
    }
  }
  if (!route || !route->built()) return false;
  if (route->now) {
    Args args(call.command, call.args);
    answer(*call.responder, route->sync(app, args));
    return true;
  }
  app.runtime().spawn(run_command(app, *route, std::move(call)));
  return true;
}

}  // namespace wexlor::lib
