#pragma once
// Outcome toasts: an application-wide event that the toast page turns into a message, the `toast`
// panel shown without taking focus, and a detached task that hides the panel again after the given
// time. The dictation steps and the delivery step show theirs through here.
//
// Thread affinity: any thread; returns at once. The window requests run on the main thread
// (posted) and the hide task waits on the runtime, so the wait follows the framework clock
// (virtual time on the sim). Takes no lock.

#include <cstdint>
#include <string_view>

#include "framework/app.hpp"
#include "vocabulary/events.hpp"

namespace wexlor::commands::audio {

inline constexpr std::uint64_t kRecordingErrorToastMs = 2500;
inline constexpr std::uint64_t kStopToastMs = 2000;
inline constexpr std::uint64_t kTranscriptionToastMs = 2500;

// Sends `event` with a null payload, shows the toast and hides it `duration_ms` later. Failures
// are dropped: a refused event still shows the toast; without a toast window nothing else happens.
void show_toast_feedback(framework::App& app, std::string_view event, std::uint64_t duration_ms);
// The same with `text` as the payload (a JSON string).
void show_toast_feedback(framework::App& app, std::string_view event, std::string_view text, std::uint64_t duration_ms);

}  // namespace wexlor::commands::audio
