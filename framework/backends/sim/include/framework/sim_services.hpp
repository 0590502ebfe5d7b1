#pragma once
// The sim backend's tray, panels, single instance, launch at login and system grants, with the controls and
// records tests use. Reached through SimPlatform (framework/sim.hpp).
//
// Thread affinity: like the interfaces; the controls are for the test's thread, which plays the
// main thread, and handlers they trigger run on it before the control returns.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/autostart.hpp"
#include "framework/browser.hpp"
#include "framework/clock.hpp"
#include "framework/dialogs.hpp"
#include "framework/event_loop.hpp"
#include "framework/panels.hpp"
#include "framework/permissions.hpp"
#include "framework/programs.hpp"
#include "framework/runtime.hpp"
#include "framework/single_instance.hpp"
#include "framework/tray.hpp"

namespace framework::sim {

struct TrayRecord {
  std::string id;
  bool alive = true;
  std::uint32_t icon_width = 0;
  std::uint32_t icon_height = 0;
  bool icon_is_template = false;
  std::string tooltip;
  bool menu_on_left_click = true;
  Menu menu;                    // the menu shown now
  std::vector<Menu> menus_set;  // every menu the item was given, the first one included
};

class SimTray final : public Tray {
 public:
  explicit SimTray(EventLoop& loop);
  ~SimTray() override;

  Result<std::shared_ptr<TrayItem>> create(TrayItemOptions options) override;
  std::shared_ptr<TrayItem> find(const std::string& id) override;
  Result<void> remove(const std::string& id) override;

  // ---- controls ----
  std::optional<TrayRecord> record(const std::string& id) const;
  // The user picks a menu item: answers false (and nothing is delivered) when the item is not in
  // the current menu or cannot be picked (disabled, or inside a disabled submenu).
  bool activate_menu_item(const std::string& tray_id, const std::string& item_id);
  // The pointer does something on the icon; the event's tray_id is filled in. False when no such
  // item exists.
  bool icon_event(const std::string& tray_id, TrayIconEvent event);
  // A left click: press, then release.
  bool click_icon(const std::string& tray_id, MouseButton button = MouseButton::Left);
  // Makes the next create() fail with this text.
  void fail_next_create(std::string text);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class SimPanels final : public Panels {
 public:
  // mark records the conversion on the window record of this label.
  explicit SimPanels(std::function<Result<void>(const std::string& label)> mark);

  Result<void> convert(Window& window) override;
  const char* kind() const override { return "a simulated floating panel"; }

  // ---- controls ----
  // Makes the conversion of the window with this label fail with text.
  void fail_for(const std::string& label, std::string text);

 private:
  std::function<Result<void>(const std::string&)> mark_;
  std::mutex mutex_;
  std::map<std::string, std::string> failures_;
};

class SimSingleInstance final : public SingleInstance {
 public:
  // this_launch: what this process would hand over when another instance runs.
  SimSingleInstance(std::function<Runtime&()> runtime, std::function<SecondLaunch()> this_launch);

  Result<InstanceRole> claim(SecondInstanceCallback on_second_launch) override;

  // ---- controls ----
  // Another process of the same user owns the instance already: claim() hands over to it.
  void set_other_instance_running(bool running);
  void fail_claim(std::optional<std::string> text);
  // What claim() handed to the other instance.
  std::vector<SecondLaunch> handed_over() const;
  bool is_primary() const;
  // The user starts the application again. Answers whether this process took the launch over;
  // the callback then runs on a runtime task (pump to run it).
  bool second_launch(SecondLaunch launch);

 private:
  std::function<Runtime&()> runtime_;
  std::function<SecondLaunch()> this_launch_;
  mutable std::mutex mutex_;
  bool other_running_ = false;
  std::optional<std::string> failure_;
  std::vector<SecondLaunch> handed_over_;
  bool primary_ = false;
  SecondInstanceCallback callback_;
};

class SimAutostart final : public Autostart {
 public:
  Result<bool> is_enabled() override;
  Result<void> enable() override;
  Result<void> disable() override;

  // ---- controls ----
  void set_enabled(bool enabled);
  bool enabled() const;
  // Seams: make the operation fail with this text (nullopt clears).
  void fail_is_enabled(std::optional<std::string> text);
  void fail_enable(std::optional<std::string> text);
  void fail_disable(std::optional<std::string> text);
  // Names of the operations called, in order ("is_enabled", "enable", "disable").
  std::vector<std::string> calls() const;

 private:
  mutable std::mutex mutex_;
  bool enabled_ = false;
  std::optional<std::string> fail_is_enabled_;
  std::optional<std::string> fail_enable_;
  std::optional<std::string> fail_disable_;
  std::vector<std::string> calls_;
};

// Message dialogs a test answers: each question waits, open, until the test answers it (the
// answer is handed over on the test's thread, which stands for the main thread).
class SimDialogs final : public Dialogs {
 public:
  void ask(Question question, std::function<void(Result<bool>)> done) override;

  // ---- controls ----
  // Every question asked, in order.
  std::vector<Question> questions() const;
  std::size_t open_questions() const;
  // Answers the oldest open question: true for yes, false for no or a dialog closed without an
  // answer. False when no question is open.
  bool answer(bool yes);
  // Seam: the next question fails with this text instead of being shown (nullopt clears).
  void fail_next(std::optional<std::string> text);

 private:
  mutable std::mutex mutex_;
  std::vector<Question> questions_;
  std::vector<std::function<void(Result<bool>)>> open_;
  std::optional<std::string> fail_next_;
};

// The system grants as switches. All start refused, as on a system where the user has not been
// asked yet; a request leaves a grant as it is unless the test declared what the user answers.
// Every query is recorded with the virtual instant it was made at, so tests can check how often
// and when a caller asked.
class SimPermissions final : public Permissions {
 public:
  enum class Grant { Microphone, Accessibility, Notifications };

  bool microphone_granted() override;
  Result<void> request_microphone() override;
  bool accessibility_trusted() override;
  void prompt_accessibility() override;
  bool notifications_granted() override;
  Result<bool> request_notifications() override;
  Result<ProbeExit> probe_automation() override;

  // ---- controls ----
  void set_granted(Grant grant, bool granted);
  bool granted(Grant grant) const;
  // What the user answers to the next requests of this grant: the grant takes this value when
  // it is requested (none: a request changes nothing).
  void answer_requests(Grant grant, std::optional<bool> answer);
  // Makes requests of this grant fail with the text (none: succeed again). A failing request
  // changes nothing. The accessibility prompt has no failure to report and ignores it.
  void fail_requests(Grant grant, std::optional<std::string> text);
  // The probe's outcome: how the program ended, or the text of a failure to start it. Until set,
  // the probe fails to start with "automation probe not configured".
  void set_probe_outcome(Result<ProbeExit> outcome);

  // The virtual instants of every query and request of a grant, in order.
  std::vector<Clock::time_point> queries(Grant grant) const;
  std::vector<Clock::time_point> requests(Grant grant) const;
  std::size_t probe_runs() const;

 private:
  struct Switch {
    bool granted = false;
    std::optional<bool> answer;
    std::optional<std::string> failure;
    std::vector<Clock::time_point> queries;
    std::vector<Clock::time_point> requests;
  };
  bool query(Grant grant);
  Result<void> request(Grant grant);
  Switch& at(Grant grant) { return switches_[static_cast<int>(grant)]; }
  const Switch& at(Grant grant) const { return switches_[static_cast<int>(grant)]; }

  mutable std::mutex mutex_;
  Switch switches_[3];
  Result<ProbeExit> probe_ = err("automation probe not configured");
  std::size_t probe_runs_ = 0;
};

// One program run as SimPrograms recorded it.
struct ProgramRunRecord {
  std::string program;
  std::vector<std::string> args;
  bool awaited = false;  // run_async (true) or run (false)
  bool operator==(const ProgramRunRecord&) const = default;
};

// Runs nothing: records each run and answers the outcome declared for the program.
class SimPrograms final : public Programs {
 public:
  Result<ProgramExit> run(const std::string& program, const std::vector<std::string>& args) override;
  Task<Result<ProgramExit>> run_async(const std::string& program, std::vector<std::string> args) override;

  // ---- controls ----
  // How every later run of this program ends: its exit, or the text of a failure to start it.
  void set_outcome(const std::string& program, Result<ProgramExit> outcome);
  std::vector<ProgramRunRecord> runs() const;

 private:
  Result<ProgramExit> record(const std::string& program, const std::vector<std::string>& args, bool awaited);

  mutable std::mutex mutex_;
  std::map<std::string, Result<ProgramExit>> outcomes_;
  std::vector<ProgramRunRecord> runs_;
};

// Opens nothing: records every address it admitted.
class SimBrowser final : public Browser {
 public:
  Result<void> open(const std::string& address) override;

  // ---- controls ----
  std::vector<std::string> opened() const;
  // Makes later admitted opens fail with this text (none: succeed again).
  void fail_opens(std::optional<std::string> text);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::optional<std::string> failure_;
};

}  // namespace framework::sim
