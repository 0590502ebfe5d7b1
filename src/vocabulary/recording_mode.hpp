#pragma once
// The recording mode: whether the recording shortcut starts and stops a recording with one press
// each or records while it is held, and the texts the store and the pages know it by. The settings
// record holds it (vocabulary/settings.hpp); the shared state holds the mode the shortcut handler
// acts on (state/app_state.hpp).
//
// Thread affinity: plain values and pure functions.

#include <optional>
#include <string>
#include <string_view>

namespace wexlor::vocabulary::settings {

enum class RecordingMode { Toggle = 0, PushToTalk };

// "toggle" or "push_to_talk".
std::string_view text_of(RecordingMode mode);
// "Toggle" or "PushToTalk".
std::string_view log_name(RecordingMode mode);
// The text "push_to_talk" selects push-to-talk; every other text, letter case included, toggle.
RecordingMode recording_mode_from_text(std::string_view text);

// The mode as the settings record holds it. A text that is neither mode's own counts as toggle
// but is kept as it came, so a record read and written back stores and sends the same text, and
// two records hold the same value exactly when their texts are the same bytes.
class RecordingModeSetting {
 public:
  RecordingModeSetting() = default;  // toggle
  explicit RecordingModeSetting(RecordingMode mode) : mode_(mode) {}
  static RecordingModeSetting from_text(std::string_view text);

  // The mode the program acts on.
  RecordingMode mode() const { return mode_; }
  // The mode when the text is one of the two modes' own; none for any other text, which selects
  // neither mode where the user picks one.
  std::optional<RecordingMode> exact() const;
  // The text it is stored and sent as.
  std::string text() const;

  bool operator==(const RecordingModeSetting&) const = default;

 private:
  RecordingMode mode_ = RecordingMode::Toggle;
  std::optional<std::string> other_text_;  // only a text that is neither mode's own
};

}  // namespace wexlor::vocabulary::settings
