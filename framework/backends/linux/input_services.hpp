#pragma once
// The linux backend's global shortcuts, clipboard, key synthesis and notifications. Private to the
// backend.

#include <memory>
#include <string>

#include "framework/clipboard.hpp"
#include "framework/event_loop.hpp"
#include "framework/global_shortcut.hpp"
#include "framework/keyboard.hpp"
#include "framework/notifications.hpp"

namespace framework::linux_backend {

// Passive key grabs on the root window of GDK's default display (GTK must be initialised).
std::unique_ptr<GlobalShortcuts> make_x11_global_shortcuts();

// The CLIPBOARD selection through GTK, worked on the main thread of loop.
std::unique_ptr<Clipboard> make_gtk_clipboard(EventLoop& loop);

// XTest on a display connection of its own, opened on first use from DISPLAY.
std::unique_ptr<Keyboard> make_xtest_keyboard();

// libnotify, initialised with app_name on first use.
// icon: an icon name or an absolute path (application_icon), shown with every notification;
// desktop_entry: the application's desktop entry name, by which the desktop groups them.
std::unique_ptr<Notifications> make_libnotify_notifications(std::string app_name, std::string icon,
                                                            std::string desktop_entry);

// The X keysym for a key code name ("KeyA", "Space", "ControlLeft", ...), 0 when unknown.
unsigned long keysym_for_code(const std::string& code);

}  // namespace framework::linux_backend
