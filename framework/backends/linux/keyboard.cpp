// Key synthesis through XTest, on a display connection of its own so the blocking pool can send
// events without touching GDK's connection, which belongs to the main thread.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <glib.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "backend.hpp"
#include "framework/main_thread.hpp"
#include "gobject.hpp"
#include "input_services.hpp"
#include "x11_display.hpp"

namespace framework::linux_backend {

namespace {

// How long the end of a grab watch waits for the main thread to answer it. The main thread turns
// its loop between short tasks; this bound only ends the wait when the loop is stuck.
constexpr std::chrono::milliseconds kGrabAnswerWait{2000};

// Invalid UTF-8 in a child's output becomes U+FFFD.
std::string valid_utf8(const char* data, std::size_t size) {
  GCharPtr fixed(g_utf8_make_valid(data, static_cast<gssize>(size)));
  return fixed ? std::string(fixed.get()) : std::string();
}

// Main thread. The keyboard focus as a paste target, from GDK's connection: GDK knows every
// window of this process by its id, the inner ones too, so a focus anywhere inside one of them is
// this application's. A focus that follows the pointer, or sits on the root window, names no
// window: keys then reach whatever lies under the pointer, which is not a text field anyone chose.
Result<PasteTarget> focus_as_paste_target() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return err("no X display to ask for the keyboard focus");
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  const ::Window root = DefaultRootWindow(xdisplay);
  // The focus window or one of its ancestors can be destroyed while they are walked.
  gdk_x11_display_error_trap_push(display);
  ::Window focus = None;
  int revert = 0;
  XGetInputFocus(xdisplay, &focus, &revert);
  PasteTarget target = PasteTarget::NoWindow;
  bool walked = true;
  if (focus != None && focus != PointerRoot && focus != root) {
    target = PasteTarget::OtherApplication;
    for (::Window at = focus; at != None && at != root;) {
      if (gdk_x11_window_lookup_for_display(display, at) != nullptr) {
        target = PasteTarget::OwnWindow;
        break;
      }
      ::Window root_of = None;
      ::Window parent = None;
      ::Window* children = nullptr;
      unsigned int count = 0;
      if (XQueryTree(xdisplay, at, &root_of, &parent, &children, &count) == 0) {
        walked = false;
        break;
      }
      if (children != nullptr) XFree(children);
      at = parent;
    }
  }
  const int error = gdk_x11_display_error_trap_pop(display);
  if (error != 0 || !walked) return err("the window with the keyboard focus went away while it was asked about");
  return target;
}

class XTestKeyboard final : public Keyboard {
 public:
  XTestKeyboard(std::shared_ptr<GrabWitness> witness, EventLoop* loop) : witness_(std::move(witness)), loop_(loop) {}

  PasteChord paste_chord() const override { return PasteChord{"ShiftLeft", "Shift", "Insert"}; }

  ~XTestKeyboard() override {
    std::lock_guard lock(mutex_);
    if (!display_) return;
    for (KeyCode keycode : unrepeated_) set_repeat(display_.get(), keycode, AutoRepeatModeOn);
    XSync(display_.get(), False);
  }

  Result<void> send(const KeyEvent& event) override {
    std::lock_guard lock(mutex_);
    Display* display = connection();
    if (display == nullptr) return err(open_error_);
    const KeySym keysym = keysym_for_code(event.code);
    if (keysym == 0) return err("no X key symbol for " + event.code);
    const KeyCode keycode = XKeysymToKeycode(display, keysym);
    if (keycode == 0) return err("no key of the keyboard produces " + event.code);
    const bool press = event.action == KeyAction::Press;
    // The X server repeats a key held past its repeat delay, and the time from this press to its
    // release is this thread's: a process held up between them (a loaded machine) would paste the
    // text again and again. A key held by this service does not repeat.
    if (press) hold_without_repeat(display, keycode);
    if (XTestFakeKeyEvent(display, keycode, press ? True : False, CurrentTime) == 0) {
      if (press) let_repeat(display, keycode);
      return err("the X server refused the synthetic " + std::string(press ? "press" : "release") + " of " +
                 event.code);
    }
    if (!press) let_repeat(display, keycode);
    XSync(display, False);
    if (watch_ && press) watch_->pressed.emplace(keycode, event.code);
    return ok();
  }

  Result<void> begin_grab_watch() override {
    std::lock_guard lock(mutex_);
    watch_.reset();
    const unsigned long window = witness_ ? witness_->window() : 0;
    if (window == 0) return ok();  // no shortcut grab in this process
    Display* display = connection();
    if (display == nullptr) return err(open_error_);
    watch_.emplace(Watch{++watches_, window, {}});
    if (auto marked = mark(display, kGrabWatchBegin); !marked) {
      watch_.reset();
      return marked;
    }
    return ok();
  }

  Result<std::vector<std::string>> end_grab_watch() override {
    std::optional<Watch> watch;
    {
      std::lock_guard lock(mutex_);
      if (!watch_) return std::vector<std::string>{};
      Display* display = connection();
      if (display == nullptr) return err(open_error_);
      // After the key events of this connection: the grab's owner sees it after what they caused.
      auto marked = mark(display, kGrabWatchEnd);
      watch = std::move(watch_);
      watch_.reset();
      if (!marked) return marked.error();
    }
    auto taken = witness_->wait_for_end(watch->number, kGrabAnswerWait);
    if (!taken)
      return err("the shortcut grab did not answer within " + std::to_string(kGrabAnswerWait.count()) + " ms");
    std::vector<std::string> codes;
    for (unsigned int keycode : *taken) {
      // Keys the user pressed under the grab are not ours to report.
      auto it = watch->pressed.find(static_cast<KeyCode>(keycode));
      if (it != watch->pressed.end()) codes.push_back(it->second);
    }
    return codes;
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

  Result<PasteTarget> paste_target() override {
    if (loop_ == nullptr) return err("no main loop to ask for the keyboard focus on");
    try {
      return wait_on_main(*loop_, [] {
        // A focus window that went away has handed the focus on: ask about the new one.
        auto target = focus_as_paste_target();
        for (int again = 0; !target && again < 2; ++again) target = focus_as_paste_target();
        return target;
      });
    } catch (const MainThreadGone& gone) {
      return err(gone.what());
    }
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
  struct Watch {
    long number = 0;
    unsigned long window = 0;
    std::map<KeyCode, std::string> pressed;  // the presses sent during the watch
  };

  // mutex_ held. A client message to the witness' window, in order with this connection's keys.
  Result<void> mark(Display* display, long kind) {
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = watch_->window;
    message.xclient.message_type = XInternAtom(display, kGrabWatchAtom, False);
    message.xclient.format = 32;
    message.xclient.data.l[0] = kind;
    message.xclient.data.l[1] = watch_->number;
    if (XSendEvent(display, watch_->window, False, NoEventMask, &message) == 0) {
      return err("cannot send the grab watch mark");
    }
    XFlush(display);
    return ok();
  }

  static void set_repeat(Display* display, KeyCode keycode, int mode) {
    XKeyboardControl control{};
    control.key = keycode;
    control.auto_repeat_mode = mode;
    XChangeKeyboardControl(display, KBKey | KBAutoRepeatMode, &control);
  }

  // mutex_ held. Turns the key's repeat off until let_repeat, when it repeats now.
  void hold_without_repeat(Display* display, KeyCode keycode) {
    if (unrepeated_.contains(keycode)) return;
    XKeyboardState state{};
    XGetKeyboardControl(display, &state);
    const bool repeats = state.global_auto_repeat == AutoRepeatModeOn &&
                         (static_cast<unsigned char>(state.auto_repeats[keycode / 8]) & (1U << (keycode % 8))) != 0;
    if (!repeats) return;
    set_repeat(display, keycode, AutoRepeatModeOff);
    unrepeated_.insert(keycode);
  }

  // mutex_ held. The key repeats again as it did before hold_without_repeat.
  void let_repeat(Display* display, KeyCode keycode) {
    if (unrepeated_.erase(keycode) == 0) return;
    set_repeat(display, keycode, AutoRepeatModeOn);
  }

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
  std::shared_ptr<GrabWitness> witness_;
  EventLoop* loop_ = nullptr;
  std::optional<Watch> watch_;
  long watches_ = 0;
  std::set<KeyCode> unrepeated_;  // held by this service, their repeat turned off meanwhile
};

}  // namespace

std::unique_ptr<Keyboard> make_xtest_keyboard(std::shared_ptr<GrabWitness> witness, EventLoop* loop) {
  return std::make_unique<XTestKeyboard>(std::move(witness), loop);
}

}  // namespace framework::linux_backend
