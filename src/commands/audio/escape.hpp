#pragma once
// Escape as a temporary global shortcut for the double-press cancel: taken when a recording
// starts, given back when it stops or is cancelled.
//
// Thread affinity: runtime tasks; the grabs are taken and released on the main thread, which the
// task awaits, and a grab is taken only while its recording is still open there (see
// commands/audio/session.hpp), so an end that came first leaves nothing held. Failures are logged
// only: the recording goes on without the cancel.

#include <cstdint>
#include <memory>

#include "framework/app.hpp"
#include "framework/task.hpp"
#include "vocabulary/recorder.hpp"

namespace wexlor::commands::audio {

// Escape for the double-press cancel, held until the recording stops or is cancelled.
framework::Task<void> register_escape(framework::App& app,
                                      std::shared_ptr<vocabulary::recorder::RecorderState> recorder,
                                      std::uint64_t session);

// Which end releases Escape: the two write their log records differently.
enum class EscapeRelease { Stop, Cancel };

// Unregisters the Escape shortcuts a recording holds and forgets a first Escape press.
framework::Task<void> release_escape(std::shared_ptr<framework::App> app, EscapeRelease which);

}  // namespace wexlor::commands::audio
