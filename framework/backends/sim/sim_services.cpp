/*
 * Simulates panels, the single-instance claim, dialogs, launch at login, system grants, program
 * runs and the browser with state in memory. A caller first prepares failures or answers through
 * the setters, then lets the program use the service, then reads back copies of what was recorded.
 * Each class guards its own state with a mutex, and where a stored callback belongs to the program
 * it is run or handed on after the lock is released. Second launches go to the runtime as tasks,
 * while dialog answers call back directly.
 */
#include <utility>

#include "framework/sim_services.hpp"

namespace framework::sim {

// ---- panels ---------------------------------------------------------------------------------

SimPanels::SimPanels(std::function<Result<void>(const std::string& label)> mark) : mark_(std::move(mark)) {}

Result<void> SimPanels::convert(Window& window) {
  {
    // The prepared failure for a label comes before the check that the window is alive. The lock
    // ends with this block, so mark_ runs without it.
    std::lock_guard lock(mutex_);
    auto it = failures_.find(window.label());
    if (it != failures_.end()) return err(it->second);
  }
  if (!window.is_alive()) return err("window `" + window.label() + "` no longer exists");
  return mark_(window.label());
}

void SimPanels::fail_for(const std::string& label, std::string text) {
  std::lock_guard lock(mutex_);
  failures_[label] = std::move(text);
}

// ---- single instance ------------------------------------------------------------------------

SimSingleInstance::SimSingleInstance(std::function<Runtime&()> runtime, std::function<SecondLaunch()> this_launch)
    : runtime_(std::move(runtime)), this_launch_(std::move(this_launch)) {}

// Settles the role once. A prepared failure comes first, then a repeated claim is refused, and
// only then does the other instance matter.
Result<InstanceRole> SimSingleInstance::claim(SecondInstanceCallback on_second_launch) {
  std::lock_guard lock(mutex_);
  if (failure_) return err(*failure_);
  if (primary_) return err("the single instance was already claimed");
  if (other_running_) {
    // As secondary, this launch is handed over and the callback is dropped. primary_ stays false,
    // so a later claim can still succeed once the other instance is marked as not running.
    handed_over_.push_back(this_launch_());
    return InstanceRole::Secondary;
  }
  primary_ = true;
  callback_ = std::move(on_second_launch);
  return InstanceRole::Primary;
}

void SimSingleInstance::set_other_instance_running(bool running) {
  std::lock_guard lock(mutex_);
  other_running_ = running;
}

void SimSingleInstance::fail_claim(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

std::vector<SecondLaunch> SimSingleInstance::handed_over() const {
  std::lock_guard lock(mutex_);
  return handed_over_;
}

bool SimSingleInstance::is_primary() const {
  std::lock_guard lock(mutex_);
  return primary_;
}

bool SimSingleInstance::second_launch(SecondLaunch launch) {
  SecondInstanceCallback callback;
  {
    std::lock_guard lock(mutex_);
    // Only a primary can receive a second launch; false tells the caller that nothing was
    // delivered.
    if (!primary_) return false;
    callback = callback_;
  }
  if (callback) {
    // The callback runs as a runtime task, not inside this call, so true does not mean it has
    // finished. The closure owns both callback and launch and needs nothing from this object when
    // it runs.
    runtime_().spawn(std::function<void()>([callback, launch = std::move(launch)]() mutable { callback(launch); }));
  }
  return true;
}

// ---- message dialogs ------------------------------------------------------------------------

void SimDialogs::ask(Question question, std::function<void(Result<bool>)> done) {
  std::optional<std::string> failure;
  {
    std::lock_guard lock(mutex_);
    // Recorded whether or not the question then fails, so questions() can hold more items than
    // were ever open.
    questions_.push_back(std::move(question));
    // Taking the failure out makes it apply to one question only; the next one stays open as
    // usual.
    failure = std::exchange(fail_next_, std::nullopt);
    if (!failure) {
      open_.push_back(std::move(done));
      return;
    }
  }
  // A failed question is answered before ask returns, outside the lock, so done may ask again.
  done(err(*failure));
}

std::vector<Question> SimDialogs::questions() const {
  std::lock_guard lock(mutex_);
  return questions_;
}

std::size_t SimDialogs::open_questions() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

bool SimDialogs::answer(bool yes) {
  std::function<void(Result<bool>)> done;
  {
    std::lock_guard lock(mutex_);
    if (open_.empty()) return false;
    // Answers go to the oldest open question first. It leaves the list before its callback runs,
    // so open_questions() no longer counts it there and the callback may ask a new question.
    done = std::move(open_.front());
    open_.erase(open_.begin());
  }
  done(yes);
  return true;
}

void SimDialogs::fail_next(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  fail_next_ = std::move(text);
}

// ---- launch at login ------------------------------------------------------------------------

Result<bool> SimAutostart::is_enabled() {
  std::lock_guard lock(mutex_);
  // Logged before the failure check, as in enable and disable, so calls() shows attempts in order
  // whatever their result.
  calls_.emplace_back("is_enabled");
  if (fail_is_enabled_) return err(*fail_is_enabled_);
  return enabled_;
}

Result<void> SimAutostart::enable() {
  std::lock_guard lock(mutex_);
  calls_.emplace_back("enable");
  if (fail_enable_) return err(*fail_enable_);
  enabled_ = true;
  return ok();
}

Result<void> SimAutostart::disable() {
  std::lock_guard lock(mutex_);
  calls_.emplace_back("disable");
  if (fail_disable_) return err(*fail_disable_);
  enabled_ = false;
  return ok();
}

void SimAutostart::set_enabled(bool enabled) {
  std::lock_guard lock(mutex_);
  // Changes the state without a log entry and without regard to prepared failures, unlike enable
  // and disable.
  enabled_ = enabled;
}

bool SimAutostart::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

void SimAutostart::fail_is_enabled(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  fail_is_enabled_ = std::move(text);
}

void SimAutostart::fail_enable(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  fail_enable_ = std::move(text);
}

void SimAutostart::fail_disable(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  fail_disable_ = std::move(text);
}

std::vector<std::string> SimAutostart::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace framework::sim

namespace framework::sim {

// ---- system grants --------------------------------------------------------------------------

bool SimPermissions::query(Grant grant) {
  // Locks for the lookup of the per-grant state and for its update, so the public wrappers call
  // this without holding the mutex.
  std::lock_guard lock(mutex_);
  auto& s = at(grant);
  s.queries.push_back(Clock::now());
  return s.granted;
}

Result<void> SimPermissions::request(Grant grant) {
  std::lock_guard lock(mutex_);
  auto& s = at(grant);
  // The time is noted before the failure check, so refused requests count too.
  s.requests.push_back(Clock::now());
  if (s.failure) return err(*s.failure);
  // Without a prepared answer the request succeeds but the grant keeps its value, like a prompt
  // the user has not answered yet.
  if (s.answer) s.granted = *s.answer;
  return {};
}

bool SimPermissions::microphone_granted() { return query(Grant::Microphone); }
Result<void> SimPermissions::request_microphone() { return request(Grant::Microphone); }
bool SimPermissions::accessibility_trusted() { return query(Grant::Accessibility); }

void SimPermissions::prompt_accessibility() {
  std::lock_guard lock(mutex_);
  auto& s = at(Grant::Accessibility);
  s.requests.push_back(Clock::now());
  // Applies the prepared answer as request does, but does not consult a prepared failure, as there
  // is no result to carry it.
  if (s.answer) s.granted = *s.answer;
}

bool SimPermissions::notifications_granted() { return query(Grant::Notifications); }

Result<bool> SimPermissions::request_notifications() {
  // request locks and unlocks by itself, so the lock below is taken only after it returns. The
  // grant is then read afresh, and a request without a prepared answer reports the earlier value.
  if (auto r = request(Grant::Notifications); !r) return r.error();
  std::lock_guard lock(mutex_);
  return at(Grant::Notifications).granted;
}

Result<ProbeExit> SimPermissions::probe_automation() {
  std::lock_guard lock(mutex_);
  // Each run counts, and the same prepared outcome is returned until it is replaced.
  ++probe_runs_;
  return probe_;
}

void SimPermissions::set_granted(Grant grant, bool granted) {
  std::lock_guard lock(mutex_);
  at(grant).granted = granted;
}

bool SimPermissions::granted(Grant grant) const {
  std::lock_guard lock(mutex_);
  return at(grant).granted;
}

void SimPermissions::answer_requests(Grant grant, std::optional<bool> answer) {
  std::lock_guard lock(mutex_);
  at(grant).answer = answer;
}

void SimPermissions::fail_requests(Grant grant, std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  at(grant).failure = std::move(text);
}

void SimPermissions::set_probe_outcome(Result<ProbeExit> outcome) {
  std::lock_guard lock(mutex_);
  probe_ = std::move(outcome);
}

std::vector<Clock::time_point> SimPermissions::queries(Grant grant) const {
  std::lock_guard lock(mutex_);
  return at(grant).queries;
}

std::vector<Clock::time_point> SimPermissions::requests(Grant grant) const {
  std::lock_guard lock(mutex_);
  return at(grant).requests;
}

std::size_t SimPermissions::probe_runs() const {
  std::lock_guard lock(mutex_);
  return probe_runs_;
}

}  // namespace framework::sim

namespace framework::sim {

// Notes the run and finds its outcome under one lock, so the order in runs() is the order in which
// calls were answered.
Result<ProgramExit> SimPrograms::record(const std::string& program, const std::vector<std::string>& args,
                                        bool awaited) {
  std::lock_guard lock(mutex_);
  runs_.push_back({program, args, awaited});
  auto it = outcomes_.find(program);
  // An outcome stays in place after use, so repeated runs of a program get the same one; without
  // any, the default ProgramExit is returned.
  if (it == outcomes_.end()) return ProgramExit{};
  return it->second;
}

Result<ProgramExit> SimPrograms::run(const std::string& program, const std::vector<std::string>& args) {
  return record(program, args, false);
}

Task<Result<ProgramExit>> SimPrograms::run_async(const std::string& program, std::vector<std::string> args) {
  auto outcome = record(program, args, true);
  co_return outcome;
}

void SimPrograms::set_outcome(const std::string& program, Result<ProgramExit> outcome) {
  std::lock_guard lock(mutex_);
  // Replaces an earlier outcome for the same program, where a plain insert would keep the old one.
  outcomes_.insert_or_assign(program, std::move(outcome));
}

std::vector<ProgramRunRecord> SimPrograms::runs() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

Result<void> SimBrowser::open(const std::string& address) {
  if (auto checked = check_browser_address(address); !checked) return checked;
  std::lock_guard lock(mutex_);
  // Stays in force for later opens until fail_opens is given a null text; failed opens are not
  // listed.
  if (failure_) return err(*failure_);
  opened_.push_back(address);
  return ok();
}

std::vector<std::string> SimBrowser::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void SimBrowser::fail_opens(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

}  // namespace framework::sim
