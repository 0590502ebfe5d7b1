// Key synthesis through XTest, on a display connection of its own so the blocking pool can send
// events without touching GDK's connection, which belongs to the main thread.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <glib.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "backend.hpp"
#include "gobject.hpp"
#include "input_services.hpp"

namespace framework::linux_backend {

namespace {

struct DisplayClose {
  void operator()(Display* display) const {
    if (display) XCloseDisplay(display);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayClose>;

// Invalid UTF-8 in a child's output becomes U+FFFD.
std::string valid_utf8(const char* data, std::size_t size) {
  GCharPtr fixed(g_utf8_make_valid(data, static_cast<gssize>(size)));
  return fixed ? std::string(fixed.get()) : std::string();
}

class XTestKeyboard final : public Keyboard {
 public:
  PasteChord paste_chord() const override { return PasteChord{"ShiftLeft", "Shift", "Insert"}; }

  Result<void> send(const KeyEvent& event) override {
    std::lock_guard lock(mutex_);
    Display* display = connection();
    if (display == nullptr) return err(open_error_);
    const KeySym keysym = keysym_for_code(event.code);
    if (keysym == 0) return err("no X key symbol for " + event.code);
    const KeyCode keycode = XKeysymToKeycode(display, keysym);
    if (keycode == 0) return err("no key of the keyboard produces " + event.code);
    const bool press = event.action == KeyAction::Press;
    if (XTestFakeKeyEvent(display, keycode, press ? True : False, CurrentTime) == 0) {
      return err("the X server refused the synthetic " + std::string(press ? "press" : "release") + " of " +
                 event.code);
    }
    XSync(display, False);
    return ok();
  }

  Result<bool> any_key_held(const std::vector<std::string>& except) override {
    std::lock_guard lock(mutex_);
    Display* display = connection();
    if (display == nullptr) return err(open_error_);
    std::array<char, 32> keys{};
    XQueryKeymap(display, keys.data());
    for (const auto& code : except) {
      const KeySym keysym = keysym_for_code(code);
      const KeyCode keycode = keysym == 0 ? 0 : XKeysymToKeycode(display, keysym);
      if (keycode != 0) keys[keycode / 8] = static_cast<char>(keys[keycode / 8] & ~(1U << (keycode % 8)));
    }
    for (char byte : keys) {
      if (byte != 0) return true;
    }
    return false;
  }

  std::string paste_fallback_name() const override { return "xdotool"; }

  PasteFallbackResult run_paste_fallback() override {
    const gchar* argv[] = {"xdotool", "key", "--clearmodifiers", "shift+Insert", nullptr};
    gchar* out = nullptr;
    gchar* error_out = nullptr;
    gint status = 0;
    GError* raw_error = nullptr;
    const gboolean spawned = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                                          nullptr, &out, &error_out, &status, &raw_error);
    GErrorPtr error(raw_error);
    GCharPtr out_owner(out);
    GCharPtr err_owner(error_out);
    if (!spawned) return {PasteFallbackResult::Outcome::NotStarted, error ? error->message : "cannot start xdotool"};
    if (g_spawn_check_wait_status(status, nullptr)) return {PasteFallbackResult::Outcome::Succeeded, {}};
    const std::size_t size = error_out != nullptr ? std::strlen(error_out) : 0;
    return {PasteFallbackResult::Outcome::Failed, valid_utf8(error_out != nullptr ? error_out : "", size)};
  }

 private:
  // mutex_ held.
  Display* connection() {
    if (!display_ && open_error_.empty()) {
      display_.reset(XOpenDisplay(nullptr));
      if (!display_) open_error_ = "cannot open the X display for key synthesis";
    }
    return display_.get();
  }

  std::mutex mutex_;
  DisplayPtr display_;
  std::string open_error_;
};

}  // namespace

std::unique_ptr<Keyboard> make_xtest_keyboard() { return std::make_unique<XTestKeyboard>(); }

}  // namespace framework::linux_backend
