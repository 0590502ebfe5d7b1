#pragma once
// The one recorder and the recording in progress, shared by the recording commands, the
// shortcut handler and the settings (a device change ends a recording): registered by the setup
// step, reached through App::try_state<RecorderState>().
//
// Thread affinity: any thread, under the locks below. The recorder calls run on the blocking pool
// under `mutex` (a stop holds it for up to 5 s of polling plus the encoding).

#include <cstdint>
#include <mutex>
#include <utility>

#include "audio/recorder.hpp"
#include "framework/audio_input.hpp"

namespace wexlor::vocabulary::recorder {

// The one recorder. Hold `mutex` for the whole of every recorder call.
//
// Beside it, the recording in progress (the "session"): from the start's move to Starting until
// the first end of it (a stop, a push-to-talk release, a cancel, a device change, a start failure,
// the capture ending by itself) it is open; a start goes on acquiring the capture, the pill and
// Escape only while it is. The session fields are read and changed under `session_mutex`, held
// for no wait and no recorder call; a state change may be made under it. Lock order: `mutex`
// before `session_mutex`.
struct RecorderState {
  explicit RecorderState(framework::AudioInput& input, wexlor::audio::recorder::AudioRecorder::Options options = {})
      : recorder(input, std::move(options)) {}
  std::mutex mutex;
  wexlor::audio::recorder::AudioRecorder recorder;

  std::mutex session_mutex;
  std::uint64_t session = 0;       // the newest recording's number
  bool session_open = false;       // begun and not yet ended
  bool session_recording = false;  // reached Recording
  // Main thread only: whether a recording holds the Escape grabs now.
  bool escape_held = false;
};

}  // namespace wexlor::vocabulary::recorder
