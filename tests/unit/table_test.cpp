// The command table as the single source of the dispatcher's names, the permission manifest's
// own commands and the capabilities' grants; and the pages' calls.

#include "commands/table.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "config/capabilities.hpp"
#include "config/permissions.hpp"

namespace table_test {

namespace table = wexlor::commands::table;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

// The dispatcher's 38 names.
const std::vector<std::string_view> kDispatcherNames = {
    "get_current_recording_state",
    "get_action_state",
    "is_action_active",
    "show_pill_widget",
    "hide_pill_widget",
    "close_pill_widget",
    "hide_toast_window",
    "focus_main_window",
    "update_tray_menu",
    "get_settings",
    "save_settings",
    "set_audio_device",
    "set_global_shortcut",
    "set_mcp_credentials",
    "clear_auth",
    "get_auth_status",
    "get_auth_tokens",
    "start_recording",
    "stop_recording",
    "cancel_recording",
    "get_audio_devices",
    "get_current_audio_device",
    "insert_text",
    "copy_text_to_clipboard",
    "check_accessibility_permission",
    "cancel_action",
    "complete_onboarding",
    "show_onboarding_window",
    "request_accessibility_permission",
    "check_microphone_permission",
    "request_microphone_permission",
    "request_notification_permission",
    "test_automation_permission",
    "show_notification",
    "get_log_directory",
    "reset_app_data",
    "debug_transcription_flow",
    "test_transcription_event",
};

// The manifest's 47 own command names, in identifier order.
const std::vector<std::string_view> kOwnNames = {
    "cancel_action",
    "cancel_recording",
    "check_accessibility_permission",
    "check_microphone_permission",
    "cleanup_old_transcriptions",
    "clear_all_transcriptions",
    "clear_auth",
    "close_pill_widget",
    "complete_onboarding",
    "copy_image_to_clipboard",
    "copy_text_to_clipboard",
    "debug_transcription_flow",
    "delete_transcription_entry",
    "export_transcriptions",
    "focus_main_window",
    "get_action_state",
    "get_audio_devices",
    "get_auth_status",
    "get_auth_tokens",
    "get_current_audio_device",
    "get_current_recording_state",
    "get_log_directory",
    "get_settings",
    "get_transcription_history",
    "hide_pill_widget",
    "hide_toast_window",
    "insert_text",
    "is_action_active",
    "open_logs_folder",
    "request_accessibility_permission",
    "request_microphone_permission",
    "request_notification_permission",
    "reset_app_data",
    "save_image_to_file",
    "save_settings",
    "save_transcription",
    "set_audio_device",
    "set_global_shortcut",
    "set_mcp_credentials",
    "show_notification",
    "show_onboarding_window",
    "show_pill_widget",
    "start_recording",
    "stop_recording",
    "test_automation_permission",
    "test_transcription_event",
    "update_tray_menu",
};

// The expected lists are written out by hand, so a new command fails here until it is added to
// them. All 38 dispatcher names also appear among the 47 own names; the other nine, such as
// export_transcriptions, are granted without being dispatched.
TEST(CommandTable, HoldsTheDispatcherNamesTheNowCommandsAndTheGrantedOnlyNames) {
  EXPECT_THAT(table::dispatcher_names(), UnorderedElementsAreArray(kDispatcherNames));
  // Unlike the dispatcher names above, which may come in any order, these must match position by
  // position, so a new entry in kOwnNames has to go at its sorted place.
  EXPECT_THAT(table::own_command_names(), ElementsAreArray(kOwnNames));

  std::vector<std::string_view> now;
  for (const auto& row : table::rows()) {
    if (row.now) now.push_back(row.name);
    // The equality works both ways: a dispatched row with an empty module fails, and so does a row
    // that names a module without being dispatched.
    EXPECT_EQ(row.dispatched, !row.module.empty()) << row.name << ": a dispatcher name belongs to a module";
  }
  EXPECT_THAT(now, UnorderedElementsAreArray({"get_current_recording_state", "get_action_state", "is_action_active"}));

  // Granted by the permissions, unknown to the dispatcher.
  EXPECT_EQ(table::find("get_transcription_history"), nullptr);
  EXPECT_EQ(table::find("Clear_auth"), nullptr) << "names compare case-sensitively";
  // A fatal check, because the next line dereferences the pointer and find gives null for a name
  // it does not hold.
  ASSERT_NE(table::find("clear_auth"), nullptr);
  EXPECT_EQ(table::find("clear_auth")->module, "commands::auth");
}

// The same name list feeds both the manifests and the authority, and each result is compared with
// kOwnNames rather than with that list, so a mistake in the table cannot confirm itself.
TEST(CommandTable, ManifestAndCapabilitiesAgreeWithTheTable) {
  const auto names = table::own_command_names();
  const auto manifests = wexlor::config::permission_manifests(names);
  // Stops the test here, since calling front() on an empty container below would be undefined.
  ASSERT_FALSE(manifests.empty());
  std::set<std::string> expected;
  for (const auto name : kOwnNames) {
    std::string id(name);
    // Identifiers use hyphens where command names use underscores: clear_auth gives
    // allow-clear-auth and deny-clear-auth. The 47 names therefore make 94 expected identifiers.
    std::replace(id.begin(), id.end(), '_', '-');
    expected.insert("allow-" + id);
    expected.insert("deny-" + id);
  }
  std::set<std::string> own;
  // The first manifest has to be the one with the own commands, as no other is looked at. Its
  // identifiers go into a set, so their order there does not matter.
  for (const auto& permission : manifests.front().permissions) own.insert(permission.identifier);
  EXPECT_EQ(own, expected);

  // Every own name is granted to some caller, and the grants name no other own command.
  auto authority = wexlor::config::build_command_authority(names);
  ASSERT_TRUE(authority.ok()) << authority.error_text();
  // A set, so that a command appears once however the authority lists its grants.
  std::set<std::string_view> granted;
  for (const auto& [command, grants] : authority->allowed()) {
    // No own name contains a dot, so dotted commands are left out of the comparison. A granted
    // name without a dot that kOwnNames lacks still fails below.
    if (command.find('.') == std::string::npos) granted.insert(command);
  }
  EXPECT_THAT(granted, UnorderedElementsAreArray(kOwnNames));
}

}  // namespace table_test
