/*
 * Maps each SendError to a string literal, with a fallback text for a value outside the enum.
 */
#include "audio/channel.hpp"

namespace wexlor::audio::channel {

const char* describe(SendError error) {
  switch (error) {
    case SendError::None:
      return "sent";
    case SendError::Disconnected:
      return "sending on a closed channel";
    case SendError::Full:
      return "channel full";
  }
  return "unknown";
}

}  // namespace wexlor::audio::channel
