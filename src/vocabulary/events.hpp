#pragma once
// Every event the native side sends to the pages: its name, written once here, with the C++ type
// of its payload, from which both the JSON the pages receive and the TypeScript type the pages'
// contract module declares are derived (framework::typescript). A module that sends an event names
// it through these constants and builds its payload with payload(), so a payload of another shape
// does not compile; the builder of each record stays beside the state it reads (named in the
// comment above the event).
//
// Thread affinity: constants and pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "framework/command_types.hpp"
#include "framework/ipc.hpp"
#include "state_machine.hpp"

namespace wexlor::vocabulary::events {

// An event's name with the type of its payload. It converts to the name's text implicitly, so the
// senders and the event service take it wherever they take a name.
template <typename Payload>
struct Event {
  const char* name;

  constexpr operator const char*() const { return name; }
  constexpr operator std::string_view() const { return name; }
  operator std::string() const { return name; }

  friend bool operator==(const Event& event, std::string_view text) { return text == event.name; }
};

struct TranscriptionCompletePayload {
  std::string model;
  std::string text;
  static constexpr auto fields() {
    using framework::typescript::field;
    return std::tuple{field("model", &TranscriptionCompletePayload::model),
                      field("text", &TranscriptionCompletePayload::text)};
  }
};

struct ToolPayload {
  std::string tool_name;
  static constexpr auto fields() {
    return std::tuple{framework::typescript::field("tool_name", &ToolPayload::tool_name)};
  }
};

struct ActionErrorPayload {
  std::string step_name;
  std::string details;
  static constexpr auto fields() {
    using framework::typescript::field;
    return std::tuple{field("step_name", &ActionErrorPayload::step_name),
                      field("details", &ActionErrorPayload::details)};
  }
};

struct HotkeyRegistrationFailedPayload {
  std::string error;
  std::string hotkey;
  std::string suggestion;
  static constexpr auto fields() {
    using framework::typescript::field;
    return std::tuple{field("error", &HotkeyRegistrationFailedPayload::error),
                      field("hotkey", &HotkeyRegistrationFailedPayload::hotkey),
                      field("suggestion", &HotkeyRegistrationFailedPayload::suggestion)};
  }
};

struct TestEventPayload {
  std::string message;
  std::string timestamp;
  static constexpr auto fields() {
    using framework::typescript::field;
    return std::tuple{field("message", &TestEventPayload::message), field("timestamp", &TestEventPayload::timestamp)};
  }
};

// The payload of an event the pages listen to but this build never sends.
struct NeverSent {
  static constexpr std::string_view kTypeScript = "unknown";
};

// A toast's text, or null for the toast's own words.
using ToastText = std::optional<std::string>;

// The recording state: state_machine::recording_state_payload.
inline constexpr Event<state_machine::RecordingStatePayload> kRecordingStateChanged{"recording-state-changed"};
inline constexpr Event<double> kAudioLevel{"audio-level"};  // the pill's level meter, 0 to 1
inline constexpr Event<void> kRecordingStarted{"recording-started"};
inline constexpr Event<std::string> kAiAccessRequired{"ai-access-required"};
inline constexpr Event<void> kAudioDeviceChanged{"audio-device-changed"};
// Outcome toasts (commands::audio::show_toast_feedback) and the pill's transcription steps.
inline constexpr Event<ToastText> kRecordingError{"recording-error"};
inline constexpr Event<ToastText> kRecordingNoSpeech{"recording-no-speech"};
inline constexpr Event<ToastText> kRecordingTooShort{"recording-too-short"};
inline constexpr Event<ToastText> kRecordingStoppedSilence{"recording-stopped-silence"};
inline constexpr Event<void> kTranscriptionStarted{"transcription-started"};
inline constexpr Event<ToastText> kTranscriptionError{"transcription-error"};
inline constexpr Event<std::string> kTranscriptionEmpty{"transcription-empty"};
// commands::debug (test_transcription_event).
inline constexpr Event<TranscriptionCompletePayload> kTranscriptionComplete{"transcription-complete"};
inline constexpr Event<ToastText> kPasteError{"paste-error"};
inline constexpr Event<ToastText> kInfo{"info"};
inline constexpr Event<std::string> kEscFirstPress{"esc-first-press"};
// A shortcut press that starts no recording because the last dictation or action is not done.
inline constexpr Event<std::string> kRecordingRefused{"recording-refused"};
// Voice actions: services::action_state (tool_payload, error_payload).
inline constexpr Event<std::string> kActionStarted{"action-started"};
inline constexpr Event<ToolPayload> kActionTool{"action-tool"};
inline constexpr Event<ToolPayload> kActionToolDone{"action-tool-done"};
inline constexpr Event<std::string> kActionComplete{"action-complete"};
inline constexpr Event<ActionErrorPayload> kActionError{"action-error"};
inline constexpr Event<void> kActionCancelled{"action-cancelled"};
// Credentials: the signed-in flag.
inline constexpr Event<bool> kCredentialsChanged{"mcp-credentials-changed"};
inline constexpr Event<bool> kAuthStatusChanged{"auth-status-changed"};
// Permissions.
inline constexpr Event<void> kMicrophoneGranted{"microphone-granted"};
inline constexpr Event<void> kMicrophoneDenied{"microphone-denied"};
inline constexpr Event<void> kAccessibilityGranted{"accessibility-granted"};
inline constexpr Event<void> kAccessibilityDenied{"accessibility-denied"};
// The tray, the settings record and the shell; the registration failure: lib::startup_shortcuts,
// the test event: commands::debug.
inline constexpr Event<void> kTrayCheckUpdates{"tray-check-updates"};
inline constexpr Event<std::string> kTrayActionError{"tray-action-error"};
inline constexpr Event<void> kSettingsChanged{"settings-changed"};
inline constexpr Event<HotkeyRegistrationFailedPayload> kHotkeyRegistrationFailed{"hotkey-registration-failed"};
inline constexpr Event<void> kAppReset{"app-reset"};
inline constexpr Event<TestEventPayload> kTestEvent{"test-event"};
// Listened to by the pages although this build never sends them.
inline constexpr Event<NeverSent> kRecordingTimeout{"recording-timeout"};
inline constexpr Event<NeverSent> kNoSpeechDetected{"no-speech-detected"};
inline constexpr Event<NeverSent> kNavigateToSettings{"navigate-to-settings"};
inline constexpr Event<NeverSent> kSttError{"stt-error"};

// The JSON the pages receive for the event: the record it declares, in the record's field order.
template <typename Payload>
framework::JsonValue payload(const Event<Payload>& /*event*/, const std::type_identity_t<Payload>& value) {
  static_assert(!std::is_same_v<Payload, NeverSent>, "this build never sends the event");
  return framework::typescript::json_of(value);
}
inline framework::JsonValue payload(const Event<void>& /*event*/) { return framework::JsonValue(nullptr); }

// One row per event for the pages' contract module: the name and its payload's TypeScript type.
struct EventDescription {
  std::string_view name;
  std::string (*payload_type)();
};

template <typename Payload>
constexpr EventDescription describe(const Event<Payload>& event) {
  return {event.name, &framework::typescript::type_of<Payload>};
}

inline constexpr EventDescription kEvents[] = {
    describe(kRecordingStateChanged),
    describe(kAudioLevel),
    describe(kRecordingStarted),
    describe(kAiAccessRequired),
    describe(kAudioDeviceChanged),
    describe(kRecordingError),
    describe(kRecordingNoSpeech),
    describe(kRecordingTooShort),
    describe(kRecordingStoppedSilence),
    describe(kTranscriptionStarted),
    describe(kTranscriptionError),
    describe(kTranscriptionEmpty),
    describe(kTranscriptionComplete),
    describe(kPasteError),
    describe(kInfo),
    describe(kEscFirstPress),
    describe(kRecordingRefused),
    describe(kActionStarted),
    describe(kActionTool),
    describe(kActionToolDone),
    describe(kActionComplete),
    describe(kActionError),
    describe(kActionCancelled),
    describe(kCredentialsChanged),
    describe(kAuthStatusChanged),
    describe(kMicrophoneGranted),
    describe(kMicrophoneDenied),
    describe(kAccessibilityGranted),
    describe(kAccessibilityDenied),
    describe(kTrayCheckUpdates),
    describe(kTrayActionError),
    describe(kSettingsChanged),
    describe(kHotkeyRegistrationFailed),
    describe(kAppReset),
    describe(kTestEvent),
    describe(kRecordingTimeout),
    describe(kNoSpeechDetected),
    describe(kNavigateToSettings),
    describe(kSttError),
};

}  // namespace wexlor::vocabulary::events
