#pragma once
// An owned connection to the X server, closed when the owner lets go of it.

#include <memory>

#include <X11/Xlib.h>

namespace framework::linux_backend {

struct DisplayClose {
  void operator()(Display* display) const {
    if (display) XCloseDisplay(display);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayClose>;

}  // namespace framework::linux_backend
