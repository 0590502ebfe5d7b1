#pragma once
// Every event the native side sends to the pages: its name, written once here, and the shape of
// its payload as the pages receive it (a TypeScript type, from which the pages' contract module
// is generated). A module that sends an event names it through this table; the payload builder
// stays beside the state it reads (the one builder of each payload is named in the table's
// comment).
//
// Thread affinity: constants only.

#include <string_view>

namespace wexlor::vocabulary::events {

// The recording state: state_machine::recording_state_payload.
inline constexpr char kRecordingStateChanged[] = "recording-state-changed";
inline constexpr char kAudioLevel[] = "audio-level";  // the pill's level meter, 0 to 1
inline constexpr char kRecordingStarted[] = "recording-started";
inline constexpr char kAiAccessRequired[] = "ai-access-required";
inline constexpr char kAudioDeviceChanged[] = "audio-device-changed";
// Outcome toasts (commands::audio::show_toast_feedback) and the pill's transcription steps.
inline constexpr char kRecordingError[] = "recording-error";
inline constexpr char kRecordingNoSpeech[] = "recording-no-speech";
inline constexpr char kRecordingTooShort[] = "recording-too-short";
inline constexpr char kRecordingStoppedSilence[] = "recording-stopped-silence";
inline constexpr char kTranscriptionStarted[] = "transcription-started";
inline constexpr char kTranscriptionError[] = "transcription-error";
inline constexpr char kTranscriptionEmpty[] = "transcription-empty";
inline constexpr char kTranscriptionComplete[] = "transcription-complete";
inline constexpr char kPasteError[] = "paste-error";
inline constexpr char kInfo[] = "info";
inline constexpr char kEscFirstPress[] = "esc-first-press";
// A shortcut press that starts no recording because the last dictation or action is not done.
inline constexpr char kRecordingRefused[] = "recording-refused";
// Voice actions: services::action_state (tool_payload, error_payload).
inline constexpr char kActionStarted[] = "action-started";
inline constexpr char kActionTool[] = "action-tool";
inline constexpr char kActionToolDone[] = "action-tool-done";
inline constexpr char kActionComplete[] = "action-complete";
inline constexpr char kActionError[] = "action-error";
inline constexpr char kActionCancelled[] = "action-cancelled";
// Credentials: the signed-in flag.
inline constexpr char kCredentialsChanged[] = "mcp-credentials-changed";
inline constexpr char kAuthStatusChanged[] = "auth-status-changed";
// Permissions.
inline constexpr char kMicrophoneGranted[] = "microphone-granted";
inline constexpr char kMicrophoneDenied[] = "microphone-denied";
inline constexpr char kAccessibilityGranted[] = "accessibility-granted";
inline constexpr char kAccessibilityDenied[] = "accessibility-denied";
// The tray, the settings record and the shell.
inline constexpr char kTrayCheckUpdates[] = "tray-check-updates";
inline constexpr char kTrayActionError[] = "tray-action-error";
inline constexpr char kSettingsChanged[] = "settings-changed";
inline constexpr char kHotkeyRegistrationFailed[] = "hotkey-registration-failed";
inline constexpr char kAppReset[] = "app-reset";
inline constexpr char kTestEvent[] = "test-event";
// Listened to by the pages although this build never sends them.
inline constexpr char kRecordingTimeout[] = "recording-timeout";
inline constexpr char kNoSpeechDetected[] = "no-speech-detected";
inline constexpr char kNavigateToSettings[] = "navigate-to-settings";
inline constexpr char kSttError[] = "stt-error";

struct Event {
  std::string_view name;
  // The payload as the pages receive it, in TypeScript; `RecordingStateName` is the union of the
  // recording states' page names.
  std::string_view payload;
};

inline constexpr Event kEvents[] = {
    {kRecordingStateChanged, "{ error: string | null; state: RecordingStateName }"},
    {kAudioLevel, "number"},
    {kRecordingStarted, "null"},
    {kAiAccessRequired, "string"},
    {kAudioDeviceChanged, "null"},
    {kRecordingError, "string | null"},
    {kRecordingNoSpeech, "string | null"},
    {kRecordingTooShort, "string | null"},
    {kRecordingStoppedSilence, "string | null"},
    {kTranscriptionStarted, "null"},
    {kTranscriptionError, "string | null"},
    {kTranscriptionEmpty, "string"},
    {kTranscriptionComplete, "{ model: string; text: string }"},
    {kPasteError, "string | null"},
    {kInfo, "string | null"},
    {kEscFirstPress, "string"},
    {kRecordingRefused, "string"},
    {kActionStarted, "string"},
    {kActionTool, "{ tool_name: string }"},
    {kActionToolDone, "{ tool_name: string }"},
    {kActionComplete, "string"},
    {kActionError, "{ step_name: string; details: string }"},
    {kActionCancelled, "null"},
    {kCredentialsChanged, "boolean"},
    {kAuthStatusChanged, "boolean"},
    {kMicrophoneGranted, "null"},
    {kMicrophoneDenied, "null"},
    {kAccessibilityGranted, "null"},
    {kAccessibilityDenied, "null"},
    {kTrayCheckUpdates, "null"},
    {kTrayActionError, "string"},
    {kSettingsChanged, "null"},
    {kHotkeyRegistrationFailed, "{ error: string; hotkey: string; suggestion: string }"},
    {kAppReset, "null"},
    {kTestEvent, "{ message: string; timestamp: string }"},
    {kRecordingTimeout, "unknown"},
    {kNoSpeechDetected, "unknown"},
    {kNavigateToSettings, "unknown"},
    {kSttError, "unknown"},
};

}  // namespace wexlor::vocabulary::events
