#pragma once
// A backend: everything the portable framework needs from the system it runs on.
//
// Backends: "linux" (GTK 3 + WebKitGTK 4.1, XDG folders, the real process, made by
// framework/backends/linux/include/framework/linux_platform.hpp) and "sim" (an in-process
// simulation for tests, see framework/backends/sim/include/framework/sim.hpp).

#include <memory>
#include <string>

#include "framework/result.hpp"

namespace framework {

// The services are declared here only: a file includes the header of each service it uses.
class AudioInput;
class Autostart;
class Browser;
class Clipboard;
class Dialogs;
class EventLoop;
class Files;
class GlobalShortcuts;
class Installation;
class Keyboard;
class Keychain;
class Notifications;
class Panels;
class Paths;
class Permissions;
class Process;
class Programs;
class Runtime;
class SingleInstance;
class Tray;
class WindowSystem;

}  // namespace framework

namespace framework {

// Where the per-user data of an application lives on this system.
enum class UserDataLayout {
  // The XDG folders: configuration, data, cache and logs in folders of their own.
  Xdg,
  // The macOS layout: ~/Library folders, a preferences domain served by a daemon, and privacy
  // grants the system keeps per application.
  Library,
};

// What the platform can do, asked instead of comparing its name.
struct Capabilities {
  UserDataLayout data_layout = UserDataLayout::Xdg;
  // The web views render their pages (so a page may as well come from a development server);
  // false where windows are records that render nothing.
  bool renders_pages = true;
};

class Platform {
 public:
  virtual ~Platform() = default;
  virtual const char* name() const = 0;
  virtual EventLoop& loop() = 0;
  virtual WindowSystem& windows() = 0;
  virtual Paths& paths() = 0;
  virtual Process& process() = 0;
  virtual Files& files() = 0;
  virtual Keychain& keychain() = 0;
  // Created on first use.
  virtual Runtime& runtime() = 0;
  virtual Tray& tray() = 0;
  virtual Panels& panels() = 0;
  virtual SingleInstance& single_instance() = 0;
  virtual Autostart& autostart() = 0;
  // The default audio host (microphones).
  virtual AudioInput& audio_input() = 0;
  // The installed copy of the application, for the updater and restarts.
  virtual Installation& installation() = 0;
  virtual GlobalShortcuts& global_shortcuts() = 0;
  virtual Clipboard& clipboard() = 0;
  // Synthesised key events and the platform's trust for them.
  virtual Keyboard& keyboard() = 0;
  virtual Notifications& notifications() = 0;
  // The system grants (microphone, accessibility, notifications) and the automation probe.
  virtual Permissions& permissions() = 0;
  // The system's own programs, run to their end.
  virtual Programs& programs() = 0;
  // The user's default browser, for web and mail addresses.
  virtual Browser& browser() = 0;
  // Message dialogs asked for pages.
  virtual Dialogs& dialogs() = 0;
  // The operating system's name as the OS-information service reports it ("linux", "sim"; a sim
  // test may make it "macos").
  virtual std::string os_type() const = 0;
  // Any thread.
  virtual Capabilities capabilities() const = 0;
};

}  // namespace framework
