#pragma once
// Outcome toasts of the dictation pipeline: an application-wide event that the toast page turns
// into a message, the `toast` panel shown without taking focus, and a detached task that hides the
// panel again after the given time.
//
// Thread affinity: any thread; returns at once. The window requests run on the main thread (at
// once when called there, posted otherwise) and the hide task waits on the runtime, so the wait
// follows the framework clock (virtual time on the sim).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace framework {
class App;
}

namespace wexlor::audio::feedback {

// Sends `event` with a null payload, shows the toast and hides it `duration_ms` later. Failures
// are dropped: a refused event still shows the toast; without a toast window nothing else happens.
void show_toast_feedback(framework::App& app, std::string_view event, std::uint64_t duration_ms);
// The same with `text` as the payload (a JSON string).
void show_toast_feedback(framework::App& app, std::string_view event, std::string_view text, std::uint64_t duration_ms);

}  // namespace wexlor::audio::feedback
