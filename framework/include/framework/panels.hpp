#pragma once
// Floating panels: a window that floats above others without becoming the active window, such
// as an indicator or a notification strip.
//
// Linux: a utility window that does not take the focus when shown or clicked, kept above other
// windows, on every workspace and out of the taskbar and pager. Convert before the window is
// first shown: window managers read most of these hints when a window is mapped.
// Sim: a flag on the window record.
//
// Thread affinity: main thread only.

#include <memory>

#include "framework/result.hpp"
#include "framework/window.hpp"

namespace framework {

class Panels {
 public:
  virtual ~Panels() = default;
  // Fails when the window is gone or does not belong to this backend.
  virtual Result<void> convert(Window& window) = 0;
  // What a converted window is on this platform, as records name it ("a keep-above utility
  // window" on Linux).
  virtual const char* kind() const = 0;
};

}  // namespace framework
