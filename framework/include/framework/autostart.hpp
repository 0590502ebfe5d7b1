#pragma once
// Launch at login for the current user: the application's own executable, started with no
// arguments when the user's session begins.
//
// Linux: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/<identifier>.desktop (the config
// home defaults to ~/.config), written atomically and owner-only. An entry the user switched off
// (Hidden=true, or X-GNOME-Autostart-enabled=false) counts as not enabled.
// Sim: a flag, with seams that make each operation fail.
//
// Thread affinity: any thread; the operations touch only the file system.

#include <string>

#include "framework/result.hpp"

namespace framework {

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Result<bool> is_enabled() = 0;
  virtual Result<void> enable() = 0;
  // Removing an entry that does not exist succeeds.
  virtual Result<void> disable() = 0;
};

// The XDG desktop entry that starts executable (an absolute path) with no arguments.
std::string autostart_desktop_entry(const std::string& name, const std::string& executable);
// Whether entry text (as read from an autostart file) would start anything at login.
bool autostart_entry_enabled(const std::string& entry);

}  // namespace framework
