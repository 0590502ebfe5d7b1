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

#include <filesystem>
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

// The XDG desktop entry that starts executable (an absolute path) with no arguments, shown with
// icon (an icon name or an absolute path; no Icon key when empty).
std::string autostart_desktop_entry(const std::string& name, const std::string& executable,
                                    const std::string& icon = "");
// The application's icon for desktop entries and notifications: the file installed beside the
// executable (<prefix>/share/icons/hicolor/256x256/apps/<identifier>.png for <prefix>/bin/...)
// when it is there, else the icon name <identifier>, which the desktop's icon theme resolves.
std::string application_icon(const std::filesystem::path& executable, const std::string& identifier);
// Whether entry text (as read from an autostart file) would start anything at login.
bool autostart_entry_enabled(const std::string& entry);

}  // namespace framework
