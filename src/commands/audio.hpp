#pragma once
// The pages' queries on the recording pipeline.
//
// Thread affinity: get_current_recording_state is answered on the main thread by the dispatcher;
// it takes only the recording state's lock, briefly.

#include <optional>
#include <string>

#include "framework/app.hpp"
#include "framework/ipc.hpp"
#include "framework/result.hpp"
#include "lib/args.hpp"

namespace wexlor::commands::audio {

struct RecordingStateResponse {
  std::string state;                 // the page name of the current state
  std::optional<std::string> error;  // always none in this answer

  // {"state": ..., "error": ...} in this key order.
  framework::JsonValue to_json() const;
};

// The current recording state, for a page that has just mounted and missed the broadcasts.
framework::Result<framework::JsonValue> get_current_recording_state(framework::App& app, const lib::Args& args);

}  // namespace wexlor::commands::audio
