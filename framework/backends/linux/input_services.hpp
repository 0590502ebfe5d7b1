#pragma once
// The linux backend's global shortcuts, clipboard, key synthesis and notifications. Private to the
// backend.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/clipboard.hpp"
#include "framework/event_loop.hpp"
#include "framework/global_shortcut.hpp"
#include "framework/keyboard.hpp"
#include "framework/notifications.hpp"

namespace framework::linux_backend {

// Which synthesised key presses the global shortcuts' grab took. The key synthesis marks the start
// and the end of a watch with client messages to a window of the shortcuts; the shortcuts see the
// marks and the keys their grab takes on GDK's connection in the X server's order, so the answer
// to the end mark covers exactly the keys sent between the two.
//
// Thread affinity: opened, closed and marked on the main thread (the shortcuts' event filter);
// window and wait_for_end on the key synthesis' thread, never the main one.
class GrabWitness {
 public:
  // The window the marks go to (0: none, nobody answers).
  void open(unsigned long window);
  void close() { open(0); }
  unsigned long window() const;

  void begin(long number);
  void took_press(unsigned int keycode);
  void end(long number);

  // The key codes taken in watch `number` once its end mark was seen; nothing after `bound`.
  std::optional<std::vector<unsigned int>> wait_for_end(long number, std::chrono::milliseconds bound);

 private:
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  unsigned long window_ = 0;
  std::optional<long> watching_;
  std::vector<unsigned int> taken_;
  std::optional<long> ended_number_;
  std::vector<unsigned int> ended_taken_;
};

// The client message type of the marks, and their kinds (the message's first long; the second is
// the watch's number).
inline constexpr char kGrabWatchAtom[] = "_WEXLOR_GRAB_WATCH";
inline constexpr long kGrabWatchBegin = 1;
inline constexpr long kGrabWatchEnd = 2;

// Passive key grabs on the root window of GDK's default display (GTK must be initialised). The
// witness, when given, hears which other keys the grabs took.
std::unique_ptr<GlobalShortcuts> make_x11_global_shortcuts(std::shared_ptr<GrabWitness> witness = nullptr);

// The CLIPBOARD selection through GTK, worked on the main thread of loop.
std::unique_ptr<Clipboard> make_gtk_clipboard(EventLoop& loop);

// XTest on a display connection of its own, opened on first use from DISPLAY. Without a witness
// (or before its shortcuts opened it) no grab is watched and none is reported. The keyboard focus
// is asked on GDK's connection on the main thread of loop; without a loop paste_target fails.
std::unique_ptr<Keyboard> make_xtest_keyboard(std::shared_ptr<GrabWitness> witness = nullptr,
                                              EventLoop* loop = nullptr);

// libnotify, initialised with app_name on first use.
// icon: an icon name or an absolute path (application_icon), shown with every notification;
// desktop_entry: the application's desktop entry name, by which the desktop groups them.
std::unique_ptr<Notifications> make_libnotify_notifications(std::string app_name, std::string icon,
                                                            std::string desktop_entry);

// The X keysym for a key code name ("KeyA", "Space", "ControlLeft", ...), 0 when unknown.
unsigned long keysym_for_code(const std::string& code);

}  // namespace framework::linux_backend
