#pragma once
// Where a web window of the running application is on the screen, for tests that point, click
// and type into it through the X server as a person would.
//
// Thread affinity: the driver thread of run_app_with_driver (the window is read on the main
// thread).

#include <optional>
#include <string>

#include "framework/app.hpp"

namespace wexlor::desktop {

struct ViewPlace {
  unsigned long xid = 0;  // the window's X window
  int x = 0;              // the web view's top-left corner on the screen
  int y = 0;
  int width = 0;  // the web view's size
  int height = 0;
};

// None when the application has no web window of that label or it is not mapped.
std::optional<ViewPlace> view_place(framework::App& app, const std::string& label);

}  // namespace wexlor::desktop
