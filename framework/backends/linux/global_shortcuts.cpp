// Global shortcuts as passive grabs on the X root window. GDK's error trap catches the BadAccess a
// grab held by another client raises; left untrapped, Xlib's default handler would end the process.

#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>
#include <vector>

#include "backend.hpp"
#include "input_services.hpp"

namespace framework::linux_backend {

namespace {

// The modifiers that tell shortcuts apart. Lock bits stay out: Control with Num Lock on Mod2
// arrives as 4 | 16 = 20, and masking brings it back to 4, the mask stored in the entry.
constexpr unsigned int kShortcutModifierMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

unsigned int x_modifiers(std::uint8_t modifiers) {
  unsigned int mask = 0;
  if ((modifiers & kModifierShift) != 0) mask |= ShiftMask;
  if ((modifiers & kModifierControl) != 0) mask |= ControlMask;
  if ((modifiers & kModifierAlt) != 0) mask |= Mod1Mask;
  if ((modifiers & kModifierSuper) != 0) mask |= Mod4Mask;
  return mask;
}

// The modifier bit the Num Lock key sets on this display (usually Mod2).
unsigned int num_lock_mask(Display* display) {
  unsigned int mask = 0;
  const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
  XModifierKeymap* map = XGetModifierMapping(display);
  if (map == nullptr) return Mod2Mask;
  for (int modifier = 0; modifier < 8; ++modifier) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      // The map holds eight rows of max_keypermod keycodes, one row per modifier bit, so a match
      // in row 4 gives 1 << 4 = 16, which is Mod2Mask. Unused slots hold 0, so a keyboard without
      // Num Lock (keycode 0) would match them if it were not ruled out first.
      if (num_lock != 0 && map->modifiermap[modifier * map->max_keypermod + k] == num_lock) {
        mask = 1U << static_cast<unsigned int>(modifier);
      }
    }
  }
  XFreeModifiermap(map);
  return mask != 0 ? mask : Mod2Mask;
}

// Registering a shortcut places its grabs and adds an entry; GDK then passes X events to on_event,
// which hands root window keys to on_key to find the entry and call the handler. With a witness,
// the object also owns an unmapped window whose client messages mark the start and end of a watch,
// during which presses that belong to no shortcut are recorded.
class X11GlobalShortcuts final : public GlobalShortcuts {
 public:
  explicit X11GlobalShortcuts(std::shared_ptr<GrabWitness> witness) : witness_(std::move(witness)) {
    gdk_display_ = gdk_display_get_default();
    display_ = GDK_DISPLAY_XDISPLAY(gdk_display_);
    root_ = DefaultRootWindow(display_);
    Bool supported = False;
    // A held key then repeats presses only, and the release comes once, when it is let go.
    XkbSetDetectableAutoRepeat(display_, True, &supported);
    // X matches a grab's modifiers exactly, so a shortcut needs one grab for each state of the two
    // locks. With Num Lock on Mod2 the variants are 0, 2, 16 and 18.
    lock_variants_ = {0U, LockMask, num_lock_mask(display_), LockMask | num_lock_mask(display_)};
    // A null window makes the filter see the events of all windows. It holds a raw this, so the
    // destructor removes it with the same function and pointer before anything else.
    gdk_window_add_filter(nullptr, &X11GlobalShortcuts::on_event, this);
    if (witness_) {
      // Client messages sent with no event mask go to the window's creator: this connection.
      watch_atom_ = XInternAtom(display_, kGrabWatchAtom, False);
      XSetWindowAttributes attributes{};
      watch_window_ =
          XCreateWindow(display_, root_, -1, -1, 1, 1, 0, CopyFromParent, InputOnly, nullptr, 0, &attributes);
      XSync(display_, False);  // the window exists before the key synthesis learns its id
      witness_->open(watch_window_);
    }
  }

  ~X11GlobalShortcuts() override {
    gdk_window_remove_filter(nullptr, &X11GlobalShortcuts::on_event, this);
    for (const auto& entry : entries_) ungrab(entry);
    if (witness_) {
      witness_->close();
      XDestroyWindow(display_, watch_window_);
    }
  }

  Result<void> register_shortcut(const Shortcut& shortcut) override {
    // X raises no error when a client repeats its own grab, so a duplicate has to be found here.
    if (find(shortcut) != entries_.end()) {
      return err("shortcut " + shortcut.to_string() + " is already registered");
    }
    const KeySym keysym = keysym_for_code(shortcut.key);
    if (keysym == 0) return err("no X key symbol for " + shortcut.key);
    const KeyCode keycode = XKeysymToKeycode(display_, keysym);
    // Keycode 0 is AnyKey to XGrabKey: going on with it would grab the whole keyboard for these
    // modifiers.
    if (keycode == 0) return err("no key of the keyboard produces " + shortcut.key);
    Entry entry{shortcut, keycode, x_modifiers(shortcut.modifiers), false};

    gdk_x11_display_error_trap_push(gdk_display_);
    for (unsigned int variant : lock_variants_) {
      XGrabKey(display_, keycode, entry.mask | variant, root_, False, GrabModeAsync, GrabModeAsync);
    }
    const int error = gdk_x11_display_error_trap_pop(gdk_display_);  // syncs with the server
    if (error != 0) {
      ungrab(entry);  // the variants that were granted
      if (error == BadAccess) {
        return err("shortcut " + shortcut.to_string() + " is already registered by another application");
      }
      return err("the X server refused the grab of " + shortcut.to_string() + " (X error " + std::to_string(error) +
                 ")");
    }
    entries_.push_back(entry);
    return ok();
  }

  Result<void> unregister_shortcut(const Shortcut& shortcut) override {
    auto it = find(shortcut);
    if (it == entries_.end()) return err("shortcut " + shortcut.to_string() + " is not registered");
    ungrab(*it);
    entries_.erase(it);
    return ok();
  }

  bool is_registered(const Shortcut& shortcut) const override {
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.shortcut == shortcut; });
  }

  void set_handler(ShortcutHandler handler) override { handler_ = std::move(handler); }

 private:
  struct Entry {
    Shortcut shortcut;
    KeyCode keycode = 0;
    unsigned int mask = 0;
    bool held = false;
  };

  std::vector<Entry>::iterator find(const Shortcut& shortcut) {
    return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.shortcut == shortcut; });
  }

  void ungrab(const Entry& entry) {
    gdk_x11_display_error_trap_push(gdk_display_);
    for (unsigned int variant : lock_variants_) XUngrabKey(display_, entry.keycode, entry.mask | variant, root_);
    gdk_x11_display_error_trap_pop_ignored(gdk_display_);
  }

  static GdkFilterReturn on_event(GdkXEvent* native, GdkEvent* /*event*/, gpointer data) {
    auto* self = static_cast<X11GlobalShortcuts*>(data);
    auto* xevent = static_cast<XEvent*>(native);
    if (xevent->type == ClientMessage && self->witness_ && xevent->xclient.window == self->watch_window_ &&
        xevent->xclient.message_type == self->watch_atom_ && xevent->xclient.format == 32) {
      const long kind = xevent->xclient.data.l[0];
      const long number = xevent->xclient.data.l[1];
      if (kind == kGrabWatchBegin) self->witness_->begin(number);
      if (kind == kGrabWatchEnd) self->witness_->end(number);
      return GDK_FILTER_REMOVE;
    }
    if (xevent->type != KeyPress && xevent->type != KeyRelease) return GDK_FILTER_CONTINUE;
    const XKeyEvent& key = xevent->xkey;
    if (key.window != self->root_) return GDK_FILTER_CONTINUE;
    bool handled = false;
    guarded([&] { handled = self->on_key(key); });
    // A key of no shortcut reaches the root window here only through one of the grabs while its
    // shortcut is held: it never reached the focused window.
    if (!handled && key.type == KeyPress && self->witness_) self->witness_->took_press(key.keycode);
    return handled ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
  }

  // Answers whether the event belongs to a shortcut and should go no further. For Ctrl+A, the
  // first press of A sets held and sends Pressed, repeats are swallowed, and the release of A
  // sends Released even if Ctrl went up before it.
  bool on_key(const XKeyEvent& key) {
    std::optional<ShortcutEvent> event;
    for (auto& entry : entries_) {
      if (entry.keycode != key.keycode) continue;
      if (key.type == KeyPress) {
        // Several shortcuts may share a key with different modifiers, so a mismatch moves on to
        // the next entry.
        if ((key.state & kShortcutModifierMask) != entry.mask) continue;
        if (entry.held) return true;  // key repeat
        entry.held = true;
        event = ShortcutEvent{entry.shortcut, ShortcutState::Pressed};
      } else {
        // The release counts whatever modifiers are still down: users often let go of them first.
        if (!entry.held) continue;
        entry.held = false;
        event = ShortcutEvent{entry.shortcut, ShortcutState::Released};
      }
      break;
    }
    // The handler runs after the loop and on a copied event, so it may register or unregister
    // shortcuts without upsetting the iteration.
    if (!event) return false;
    auto handler = handler_;  // the handler may replace itself
    if (handler) handler(*event);
    return true;
  }

  GdkDisplay* gdk_display_ = nullptr;
  Display* display_ = nullptr;
  ::Window root_ = 0;
  std::array<unsigned int, 4> lock_variants_{};
  std::vector<Entry> entries_;
  ShortcutHandler handler_;
  std::shared_ptr<GrabWitness> witness_;
  Atom watch_atom_ = 0;
  ::Window watch_window_ = 0;
};

}  // namespace

// Starts afresh for a new window id; 0 means that there is no window to send watch messages to.
void GrabWitness::open(unsigned long window) {
  std::lock_guard lock(mutex_);
  window_ = window;
  watching_.reset();
  taken_.clear();
  if (window == 0) ended_.notify_all();  // nobody will answer a waiting watch
}

unsigned long GrabWitness::window() const {
  std::lock_guard lock(mutex_);
  return window_;
}

void GrabWitness::begin(long number) {
  std::lock_guard lock(mutex_);
  watching_ = number;
  taken_.clear();
}

void GrabWitness::took_press(unsigned int keycode) {
  std::lock_guard lock(mutex_);
  if (watching_) taken_.push_back(keycode);
}

void GrabWitness::end(long number) {
  {
    std::lock_guard lock(mutex_);
    ended_number_ = number;
    // Presses count only for the watch that is open: begin(7), a press of keycode 38, end(7)
    // leaves {38}, while end(8) in its place leaves an empty list under number 8.
    ended_taken_ = watching_ == number ? taken_ : std::vector<unsigned int>{};
    watching_.reset();
    taken_.clear();
  }
  // Notifies after the lock is released, so a woken waiter can take the mutex at once.
  ended_.notify_all();
}

// Blocks for at most bound, with the mutex released meanwhile so that end() can get in. An empty
// list means the watch ended and nothing was taken; nullopt means no answer, through timeout or a
// closed window. Only the latest end is kept, so a number that a later end has replaced is no
// longer found.
std::optional<std::vector<unsigned int>> GrabWitness::wait_for_end(long number, std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  const bool ended = ended_.wait_for(lock, bound, [&] { return ended_number_ == number || window_ == 0; });
  if (!ended || ended_number_ != number) return std::nullopt;
  return ended_taken_;
}

std::unique_ptr<GlobalShortcuts> make_x11_global_shortcuts(std::shared_ptr<GrabWitness> witness) {
  return std::make_unique<X11GlobalShortcuts>(std::move(witness));
}

}  // namespace framework::linux_backend
