#pragma once
// Delivery of a finished transcript: ordinary dictation is typed at the cursor, the bare wake
// phrase is answered with a hint, and a command after the wake phrase runs as a voice action
// through the orchestration service while the toast shows its progress. Every path returns the
// recording state to Idle: at once for dictation and the bare phrase, three seconds after the end
// of a voice action.
//
// Thread affinity: the tasks run detached on the runtime; window requests are sent to the main
// thread. No lock is held across a wait. The delayed reset belongs to the dictation that started
// it: when a newer recording has begun by then, it leaves the recording state, the pill and the
// toast to that recording.
//
// Log records carry the target "wexlor_app_lib::commands::audio".

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commands/text.hpp"
#include "framework/app.hpp"
#include "framework/clock.hpp"
#include "framework/result.hpp"
#include "framework/runtime.hpp"
#include "services/wake_word.hpp"
#include "vocabulary/events.hpp"

namespace wexlor::commands::delivery {

inline constexpr std::uint64_t kToastDurationMs = 2500;
inline constexpr auto kTypingPause = std::chrono::milliseconds(50);
inline constexpr auto kResetDelay = std::chrono::seconds(3);

inline constexpr char kBarePhraseText[] = "Please provide a command after 'Hey Kuv'";
inline constexpr char kNoPermissionText[] = "Text copied - grant permission to auto-paste";
inline constexpr char kPasteFailedText[] = "Paste failed - text in clipboard";
inline constexpr char kNotLoggedInText[] = "Not logged in. Please log in to Wexlor first.";
inline constexpr char kSessionInvalidText[] = "Login session invalid. Please log in to Wexlor again.";
inline constexpr char kSessionExpiredText[] = "Session expired. Please re-login to Wexlor.";
// A fault inside the delivery: shown, and the state Error until the delayed reset.
inline constexpr char kDeliveryFailedText[] = "Delivery failed";
// What a dictation's insertion wait answers when the dictation is cancelled meanwhile
// (ErrorKind::Aborted).
inline constexpr char kDictationCancelledText[] = "Dictation cancelled";

// The refusal of an insertion while another one runs.
inline constexpr const char* kInsertionBusyText = text::kInsertionBusyError;

// What delivery relies on from outside, so tests can run it against their own services.
struct DeliveryOptions {
  // The orchestration service's base address (a deployment setting of the build).
  std::string orchestrator_base_url;
  // Types text at the cursor of the front application; on failure the error text, with the text
  // left on the clipboard where it could be put there.
  std::function<framework::Task<framework::Result<void>>(framework::App&, std::string)> insert_text;
  // Puts text on the clipboard.
  std::function<framework::Result<void>(framework::App&, const std::string&)> copy_to_clipboard;
  // How long a dictation waits for an insertion that is running before it gives up, and how
  // often it tries again meanwhile.
  framework::Clock::duration insertion_wait = std::chrono::seconds(3);
  framework::Clock::duration insertion_retry = std::chrono::milliseconds(100);
};

// The build's own text services and orchestration address.
DeliveryOptions default_options();

// The delivery task body. AppState, AuthState and the ActionStateManager must be registered.
framework::Task<void> deliver_transcript(std::shared_ptr<framework::App> app, std::string transcript,
                                         services::wake_word::WakeWordResult result, DeliveryOptions options);

// Starts deliver_transcript detached: nobody can stop it but the action's cancellation flag.
void spawn_delivery(framework::App& app, std::string transcript, services::wake_word::WakeWordResult result,
                    DeliveryOptions options);

// Three seconds after a voice action ended: the action state back to Idle, the recording state
// Idle and the toast hidden, unless a recording newer than `recordings_started` has begun.
framework::Task<void> reset_action_after_delay(std::shared_ptr<framework::App> app, std::uint64_t recordings_started);

}  // namespace wexlor::commands::delivery
