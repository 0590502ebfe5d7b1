#pragma once
// The linux backend's tray, panels, single instance, launch at login, dialogs and system grants. Private to the
// backend.

#include <memory>
#include <string>

#include "framework/audio_input.hpp"
#include "framework/autostart.hpp"
#include "framework/dialogs.hpp"
#include "framework/event_loop.hpp"
#include "framework/files.hpp"
#include "framework/panels.hpp"
#include "framework/paths.hpp"
#include "framework/permissions.hpp"
#include "framework/runtime.hpp"
#include "framework/single_instance.hpp"
#include "framework/tray.hpp"

namespace framework::linux_backend {

// Ayatana AppIndicator items; icons go to owner-only files in the runtime folder.
std::unique_ptr<Tray> make_indicator_tray(EventLoop& loop, Paths& paths, std::string identifier);

// Panels for the GTK web windows of this backend.
std::unique_ptr<Panels> make_gtk_panels(const EventLoop& loop);

// The Unix-socket single instance in the runtime folder; a second launch hands over the
// process's own command line (without the program) and working directory.
std::unique_ptr<SingleInstance> make_unix_single_instance(Paths& paths, std::function<Runtime&()> runtime);

// The XDG autostart entry <config home>/autostart/<identifier>.desktop for this executable.
std::unique_ptr<Autostart> make_xdg_autostart(Paths& paths, Files& files, std::string identifier,
                                              std::string product_name);

// Modal GTK message dialogs.
std::unique_ptr<Dialogs> make_gtk_dialogs();

// The grants as this desktop has them: an openable input stream on the audio host, XTest on the
// display of that name (empty: $DISPLAY), a notification daemon answering libnotify under the
// application's name.
std::unique_ptr<Permissions> make_desktop_permissions(AudioInput& audio, std::string display_name,
                                                      std::string app_name);

}  // namespace framework::linux_backend
