#pragma once
// The sim backend's global shortcuts, clipboard, key synthesis and notifications, with the
// controls and records tests use. Reached through SimPlatform (framework/sim.hpp).
//
// Thread affinity: like the interfaces. The controls are for the test's thread, which plays the
// main thread; a shortcut handler they trigger runs on it before the control returns.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/clipboard.hpp"
#include "framework/clock.hpp"
#include "framework/global_shortcut.hpp"
#include "framework/keyboard.hpp"
#include "framework/notifications.hpp"

namespace framework::sim {

class SimGlobalShortcuts final : public GlobalShortcuts {
 public:
  Result<Shortcut> parse(std::string_view text) const override;
  Result<void> register_shortcut(const Shortcut& shortcut) override;
  Result<void> unregister_shortcut(const Shortcut& shortcut) override;
  bool is_registered(const Shortcut& shortcut) const override;
  void set_handler(ShortcutHandler handler) override;

  // ---- controls ----
  // The user presses the keys of a registered shortcut: the handler gets a press, unless the
  // shortcut is held down already (key repeat gives no second press). False when nothing was
  // delivered.
  bool press(const Shortcut& shortcut);
  // The user lets go: the handler gets a release when the shortcut was held.
  bool release(const Shortcut& shortcut);
  // Parses text and presses (or releases) it; false when it does not parse either.
  bool press(std::string_view text);
  bool release(std::string_view text);
  // While set, registering fails with this text: every shortcut, or only `only`.
  void fail_registration(std::optional<std::string> text, std::optional<Shortcut> only = std::nullopt);
  // While set, registering raises an exception instead of answering, as a crashing backend would:
  // a std::runtime_error carrying the text, or, with an empty optional inside, a value that
  // carries no text at all. Reset with std::nullopt.
  void panic_on_registration(std::optional<std::optional<std::string>> message);
  // While set, parsing exactly this text fails with `error`.
  void fail_parse(std::string text, std::optional<std::string> error);
  // While set, unregistering fails with this text (the shortcut stays registered).
  void fail_unregistration(std::optional<std::string> text);
  // The next unregistering raises a std::runtime_error with this text (once; the shortcut stays
  // registered), as a crashing backend would.
  void panic_on_next_unregistration(std::string text);
  // The registered shortcuts, in registration order.
  std::vector<Shortcut> registered() const;
  // "register Control+Shift+Space", "unregister Escape", ... for every call, failed ones too.
  std::vector<std::string> calls() const;

 private:
  struct Entry {
    Shortcut shortcut;
    bool held = false;
  };
  bool deliver(const Shortcut& shortcut, ShortcutState state);

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  ShortcutHandler handler_;
  std::optional<std::string> fail_all_;
  std::vector<std::pair<Shortcut, std::string>> fail_only_;
  std::optional<std::string> fail_unregister_;
  std::optional<std::string> panic_unregister_;
  std::optional<std::optional<std::string>> panic_register_;
  std::map<std::string, std::string> fail_parse_;
  std::vector<std::string> calls_;
};

class SimClipboard final : public Clipboard {
 public:
  Result<void> open() override;
  Result<void> set_text(const std::string& text) override;
  Result<std::string> text() override;
  Result<void> set_primary_text(const std::string& text) override;

  // ---- controls ----
  std::optional<std::string> content() const;  // bypasses the switches
  std::optional<std::string> primary() const;  // the primary selection, set by set_primary_text only
  void put(std::string text);
  void fail_open(std::optional<std::string> text);
  void fail_set(std::optional<std::string> text);
  void fail_read(std::optional<std::string> text);
  std::size_t set_count() const;  // successful set_text() calls

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> content_;
  std::optional<std::string> primary_;
  std::optional<std::string> fail_open_;
  std::optional<std::string> fail_set_;
  std::optional<std::string> fail_read_;
  std::size_t sets_ = 0;
};

class SimKeyboard final : public Keyboard {
 public:
  // Shift+Insert, like linux.
  PasteChord paste_chord() const override;
  Result<void> send(const KeyEvent& event) override;
  // True while the test holds keys (see hold_keys); `except` is not consulted: the test's keys
  // are the user's, never the chord's own.
  Result<bool> any_key_held(const std::vector<std::string>& except) override;
  Result<void> begin_grab_watch() override;
  // The presses the grab took since begin_grab_watch (see press_shortcut_at_send).
  Result<std::vector<std::string>> end_grab_watch() override;
  // OtherApplication unless the test moved the focus (set_paste_target) or made the query fail.
  Result<PasteTarget> paste_target() override;
  std::string paste_fallback_name() const override { return "sim-paste"; }
  PasteFallbackResult run_paste_fallback() override;

  // ---- controls ----
  // The events sent successfully that reached the focused window, in order.
  std::vector<KeyEvent> events() const;
  // The events sent successfully that this application's grab took instead, in order.
  std::vector<KeyEvent> taken() const;
  // The send() call with this index (0 = the first since the start) fails with text.
  void fail_event(std::size_t index, std::string text);
  // While set, every send() fails with this text.
  void fail_events(std::optional<std::string> text);
  std::size_t send_attempts() const;  // every send() call, failed ones included
  // How the next fallback runs end (Succeeded by default).
  void set_fallback_result(PasteFallbackResult result);
  // While set, the fallback raises an exception with this text (an unexpected fault).
  void fallback_throws(std::optional<std::string> text);
  std::size_t fallback_runs() const;
  // The user holds keys from now on, until release_keys or, when given, until the framework
  // clock reaches `until`.
  void hold_keys(std::optional<Clock::time_point> until = std::nullopt);
  void release_keys();
  // The user presses keys just as the send() with this index is made, holding them until `until`
  // (several calls add several presses).
  void hold_keys_at_send(std::size_t index, Clock::time_point until);
  // The same with this application's shortcut: from that send() on, until `until`, its grab takes
  // every key sent, which so never reaches the focused window.
  void press_shortcut_at_send(std::size_t index, Clock::time_point until);
  // While set, begin_grab_watch fails with this text.
  void fail_grab_watch(std::optional<std::string> text);
  // How often any_key_held was asked.
  std::size_t held_queries() const;
  // The keyboard focus moves: from now on a paste would reach this target.
  void set_paste_target(PasteTarget target);
  // While set, paste_target fails with this text.
  void fail_paste_target(std::optional<std::string> text);

 private:
  mutable std::mutex mutex_;
  bool held_ = false;
  std::optional<Clock::time_point> held_until_;
  std::size_t held_queries_ = 0;
  struct Press {
    std::size_t index = 0;
    Clock::time_point until;
    bool grabbed = false;
  };
  std::vector<Press> presses_;
  std::optional<Clock::time_point> grab_until_;
  bool watching_ = false;
  std::vector<std::string> watch_taken_;
  std::optional<std::string> fail_watch_;
  PasteTarget target_ = PasteTarget::OtherApplication;
  std::optional<std::string> fail_target_;
  std::vector<KeyEvent> events_;
  std::vector<KeyEvent> taken_;
  std::map<std::size_t, std::string> failing_;
  std::optional<std::string> fail_all_;
  std::size_t attempts_ = 0;
  PasteFallbackResult fallback_{PasteFallbackResult::Outcome::Succeeded, {}};
  std::optional<std::string> fallback_throws_;
  std::size_t fallback_runs_ = 0;
};

struct ShownNotification {
  std::string title;
  std::string body;
  bool operator==(const ShownNotification& other) const = default;
};

class SimNotifications final : public Notifications {
 public:
  Result<void> show(const std::string& title, const std::string& body) override;

  // ---- controls ----
  std::vector<ShownNotification> shown() const;  // the successful ones
  void fail(std::optional<std::string> text);
  // While set, showing raises a std::runtime_error with this text, as a crashing backend would.
  void throw_on_show(std::optional<std::string> text);

 private:
  mutable std::mutex mutex_;
  std::vector<ShownNotification> shown_;
  std::optional<std::string> fail_;
  std::optional<std::string> throw_;
};

}  // namespace framework::sim
