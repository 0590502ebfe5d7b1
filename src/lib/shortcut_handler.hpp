#pragma once
// The one handler of every global shortcut the application registers: the recording shortcut,
// the separate push-to-talk shortcut, and Escape while a recording runs. It decides from the
// recording mode, the shortcut and the recording state whether to start, stop, or count an Escape
// press toward the double Escape that cancels; the work itself runs in runtime tasks.
//
// Two gaps between a press and the start reaching Starting are closed here: a push-to-talk
// release that arrives before the start has got that far is remembered and stops the recording
// as soon as it is running; and in toggle mode a second start that loses the race to the first
// ("Already recording") is only logged, leaving the running recording alone.
//
// A press that will not record (the last dictation is still being stopped, transcribed or
// typed, or a voice action runs) is told to the user at once with the `recording-refused` toast,
// before they speak into nothing.
//
// Thread affinity: the handler runs on the main thread (the global-shortcut service calls it
// there) and never waits; it holds each AppState lock only to copy a value or swap a handle.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "framework/app.hpp"
#include "framework/global_shortcut.hpp"
#include "vocabulary/events.hpp"

namespace wexlor::lib {

inline constexpr std::string_view kShortcutTarget = "wexlor_app_lib::lib::shortcut_handler";
inline constexpr char kEscFirstPressText[] = "Press ESC again to cancel";
// A second Escape within this time of the first cancels.
inline constexpr auto kEscapeWindow = std::chrono::seconds(3);
inline constexpr auto kEscapeToastTime = std::chrono::seconds(2);
// The refused press's toast while the last dictation is stopped, transcribed or typed.
inline constexpr char kRefusedWhileDictationText[] = "Not recording - still finishing your last dictation";
// The same while a voice action runs or shows its outcome.
inline constexpr char kRefusedWhileActionText[] = "Not recording - an action is still running";
inline constexpr std::uint64_t kRefusedToastMs = 2500;

// Main thread. Never fails toward the service.
void handle_global_shortcut(framework::App& app, const framework::ShortcutEvent& event);

// Makes handle_global_shortcut the global-shortcut service's handler.
void install_shortcut_handler(framework::App& app);

}  // namespace wexlor::lib
