/*
 * Converts between the mode and its texts, with text_of as the single source of the stored
 * spellings that parsing compares against.
 */
#include "vocabulary/recording_mode.hpp"

namespace wexlor::vocabulary::settings {

std::string_view text_of(RecordingMode mode) {
  return mode == RecordingMode::PushToTalk ? std::string_view("push_to_talk") : std::string_view("toggle");
}

std::string_view log_name(RecordingMode mode) {
  switch (mode) {
    case RecordingMode::Toggle:
      return "Toggle";
    case RecordingMode::PushToTalk:
      return "PushToTalk";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "Toggle";
}

RecordingMode recording_mode_from_text(std::string_view text) {
  return text == text_of(RecordingMode::PushToTalk) ? RecordingMode::PushToTalk : RecordingMode::Toggle;
}

RecordingModeSetting RecordingModeSetting::from_text(std::string_view text) {
  RecordingModeSetting setting(recording_mode_from_text(text));
  // "toggle" matches its mode's own text and leaves other_text_ empty; "Toggle" also selects
  // toggle but is kept, so exact() gives none and text() returns "Toggle".
  if (text != text_of(setting.mode_)) setting.other_text_ = std::string(text);
  return setting;
}

std::optional<RecordingMode> RecordingModeSetting::exact() const {
  if (other_text_) return std::nullopt;
  return mode_;
}

std::string RecordingModeSetting::text() const { return other_text_ ? *other_text_ : std::string(text_of(mode_)); }

}  // namespace wexlor::vocabulary::settings
