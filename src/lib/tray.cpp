/*
 * Builds the tray menu from the stored settings and the current input devices, and turns a picked
 * item's id back into an action. The ids are the only link between the two halves: build_tray_menu
 * writes them and handle_tray_menu_event compares them, so both must change together. Window and
 * quit items act at once, the update item only emits an event, and microphone and mode items spawn
 * tasks that go through the settings commands. Failures in these tasks are logged, and a failed
 * change is also emitted to the pages.
 */
#include "lib/tray.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "commands/settings.hpp"
#include "config/windows.hpp"
#include "framework/audio_input.hpp"
#include "framework/logging.hpp"
#include "framework/platform.hpp"
#include "utils/log.hpp"
#include "vocabulary/auth.hpp"
#include "vocabulary/settings.hpp"
#include "vocabulary/tray_menu.hpp"

namespace wexlor::lib {

namespace {

constexpr const char* kTarget = "wexlor_app_lib::tray";
// Starts the id of each microphone item. The device name follows it unchanged, so cutting the
// prefix off gives the name back.
constexpr std::string_view kMicrophonePrefix = "microphone_";

void tray_info(const std::string& message) { log_info(kTarget, message); }
void tray_warn(const std::string& message) { log_warn(kTarget, message); }
void tray_error(const std::string& message) { log_error(kTarget, message); }

// The stored record; the defaults when the store cannot be opened.
vocabulary::settings::Settings stored_settings(framework::App& app) {
  auto stored = vocabulary::settings::load(app);
  return stored ? std::move(*stored) : vocabulary::settings::Settings::defaults();
}

// Names of the devices that can record. A device whose name cannot be read is left out, and a
// failed listing gives an empty list, which build_tray_menu treats like a machine without
// microphones.
std::vector<std::string> input_device_names(framework::App& app) {
  std::vector<std::string> names;
  auto devices = app.platform().audio_input().devices();
  if (!devices) return names;
  for (const auto& device : *devices) {
    if (!device->supports_input()) continue;
    if (auto name = device->name()) names.push_back(*name);
  }
  return names;
}

// Does nothing when the window does not exist. Showing comes before focusing because a hidden
// window cannot take the focus; the result of either step is ignored.
void show_and_focus(framework::App& app, const std::string& label) {
  auto window = app.get_window(label);
  if (!window) return;
  (void)window->show();
  (void)window->set_focus();
}

// Emits to the pages. A failure is logged and goes no further, so callers need not handle it.
void send(framework::App& app, const char* event, const framework::JsonValue& payload) {
  if (auto sent = app.emit(event, payload); !sent) {
    tray_warn(std::string("Failed to emit ") + event + " event: " + sent.error_text());
  }
}

}  // namespace

// Puts the menu together from scratch on each call, so check marks and titles follow the store at
// that moment. `signed_in` affects the two submenus only; the plain items are the same either way.
framework::Result<framework::Menu> build_tray_menu(framework::App& app, bool signed_in) {
  using framework::MenuItem;
  using vocabulary::settings::RecordingMode;
  const auto stored = stored_settings(app);
  const auto& selected = stored.selected_microphone;
  const auto devices = input_device_names(app);

  std::vector<MenuItem> items;
  // Without a device the whole submenu is left out, the "System Default" entry included.
  if (!devices.empty()) {
    std::vector<MenuItem> microphones;
    microphones.push_back(MenuItem::check("microphone_default", "System Default", !selected.has_value()));
    for (const auto& name : devices) {
      // At most the entries equal to the stored name are checked. With "USB Mic" stored but only
      // "Built-in" connected, no entry is checked, "System Default" included, while the submenu
      // title still reads "Microphone: USB Mic".
      microphones.push_back(
          MenuItem::check(std::string(kMicrophonePrefix) + name, name, selected && *selected == name));
    }
    items.push_back(MenuItem::submenu("microphones", "Microphone: " + (selected ? *selected : std::string("Default")),
                                      std::move(microphones), signed_in));
  }

  const auto mode = stored.recording_mode.exact();
  items.push_back(MenuItem::submenu(
      "recording_mode", "Recording Mode",
      {MenuItem::check("recording_mode_toggle", "Toggle", mode == RecordingMode::Toggle),
       MenuItem::check("recording_mode_push_to_talk", "Push-to-Talk", mode == RecordingMode::PushToTalk)},
      signed_in));
  items.push_back(MenuItem::separator());
  items.push_back(MenuItem::item("open_wexlor", "Open Wexlor"));
  items.push_back(MenuItem::item("app_dashboard", "App Dashboard"));
  items.push_back(MenuItem::item("check_updates", "Check for Updates"));
  items.push_back(MenuItem::separator());
  items.push_back(MenuItem::item("quit", "Quit Wexlor"));
  return framework::Menu::build(std::move(items));
}

// A missing AuthState counts as signed out.
bool is_signed_in(framework::App& app) {
  auto auth_state = app.try_state<vocabulary::auth::AuthState>();
  return auth_state && vocabulary::auth::is_signed_in(auth_state->get_tokens());
}

// Exact ids are compared first and the microphone prefix last. An id that matches nothing is only
// logged. The spawned tasks get shared ownership of the App, since they go on after this function
// has returned.
void handle_tray_menu_event(framework::App& app, const std::string& item_id) {
  tray_info("Tray menu event: " + item_id);
  if (item_id == "open_wexlor") {
    show_and_focus(app, config::windows::kMain);
  } else if (item_id == "app_dashboard") {
    show_and_focus(app, config::windows::kDashboard);
  } else if (item_id == "check_updates") {
    send(app, vocabulary::events::kTrayCheckUpdates, framework::JsonValue(nullptr));
  } else if (item_id == "quit") {
    app.exit(0);
  } else if (item_id == "microphone_default") {
    // No name stands for the system default. This id also begins with the microphone prefix, so it
    // has to be matched whole before the prefix branch is reached.
    app.runtime().spawn(set_tray_microphone_task(app.shared_from_this(), std::nullopt));
  } else if (item_id == "recording_mode_toggle") {
    app.runtime().spawn(
        set_tray_recording_mode_task(app.shared_from_this(), vocabulary::settings::RecordingMode::Toggle));
  } else if (item_id == "recording_mode_push_to_talk") {
    app.runtime().spawn(
        set_tray_recording_mode_task(app.shared_from_this(), vocabulary::settings::RecordingMode::PushToTalk));
  } else if (item_id.starts_with(kMicrophonePrefix)) {
    // For example, "microphone_USB Mic" gives "USB Mic".
    auto name = item_id.substr(kMicrophonePrefix.size());
    if (name != "default") app.runtime().spawn(set_tray_microphone_task(app.shared_from_this(), std::move(name)));
  }
}

// Pressing and releasing the button are separate events. Only the release of the left button
// counts, so one click brings the window up once.
void handle_tray_icon_event(framework::App& app, const framework::TrayIconEvent& event) {
  if (event.kind == framework::TrayIconEvent::Kind::Click && event.button == framework::MouseButton::Left &&
      event.state == framework::MouseButtonState::Up) {
    show_and_focus(app, config::windows::kMain);
  }
}

// The parameters are taken by value because the coroutine outlives the call that spawned it;
// references to the handler's locals would dangle after the first suspension. An empty
// `device_name` selects the system default.
framework::Task<void> set_tray_microphone_task(std::shared_ptr<framework::App> app,
                                               std::optional<std::string> device_name) {
  // The name is not moved away here, because the messages after the await still need it.
  auto setting = commands::settings::set_audio_device(*app, device_name);
  auto result = co_await std::move(setting);
  if (result) {
    tray_info("Microphone changed from tray to: " + (device_name ? *device_name : std::string("System Default")));
    co_return;
  }
  tray_error((device_name ? "Failed to set microphone from tray: " : "Failed to set default microphone from tray: ") +
             result.error_text());
  send(*app, vocabulary::events::kTrayActionError,
       framework::JsonValue("Failed to change microphone: " + result.error_text()));
}

// Changes one field by reading the whole record, replacing the mode and saving the record again,
// so the other settings are written back as they were read. If reading fails the task ends there,
// before anything is saved.
framework::Task<void> set_tray_recording_mode_task(std::shared_ptr<framework::App> app,
                                                   vocabulary::settings::RecordingMode mode) {
  auto reading = commands::settings::get_settings(*app);
  auto record = co_await std::move(reading);
  if (!record) {
    tray_error("Failed to get settings for mode change: " + record.error_text());
    co_return;
  }
  record->recording_mode = vocabulary::settings::RecordingModeSetting(mode);
  auto saving = commands::settings::save_settings(*app, std::move(*record));
  auto saved = co_await std::move(saving);
  if (!saved) {
    tray_error("Failed to save recording mode from tray: " + saved.error_text());
    send(*app, vocabulary::events::kTrayActionError,
         framework::JsonValue("Failed to change recording mode: " + saved.error_text()));
    co_return;
  }
  // Must come after the save: the menu builder reads the mode from the store, so an earlier
  // rebuild would still check the old entry. A failed rebuild is only a warning, as the mode
  // itself is saved and the pages still have to hear of it.
  if (auto tray = vocabulary::tray_menu::update_tray_menu(*app); !tray) {
    tray_warn("Failed to refresh tray after mode change: " + tray.error_text());
  }
  send(*app, vocabulary::events::kSettingsChanged, framework::JsonValue(nullptr));
}

// Hands over the function, not a finished menu, so each rebuild reads the settings and devices
// anew.
void register_tray_menu(framework::App& app) {
  vocabulary::tray_menu::register_tray_menu_builder(app, build_tray_menu);
}

}  // namespace wexlor::lib
