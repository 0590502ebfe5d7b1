/*
 * Simulates system permissions: for each grant it keeps the current state, a scripted answer or
 * failure, and the times of queries and requests. Most of the named methods reduce to query() and
 * request(), which note the time first, so failed requests are recorded too. The automation probe
 * stands apart, with a preset outcome and a count of its runs.
 */
#include <utility>

#include "framework/sim_services.hpp"

namespace framework::sim {

bool SimPermissions::query(Grant grant) {
  std::lock_guard lock(mutex_);
  auto& s = at(grant);
  s.queries.push_back(Clock::now());
  return s.granted;
}

Result<void> SimPermissions::request(Grant grant) {
  std::lock_guard lock(mutex_);
  auto& s = at(grant);
  s.requests.push_back(Clock::now());
  if (s.failure) return err(*s.failure);
  // Without a scripted answer the grant stays as it was. Success therefore means that the request
  // was made, not that it was granted.
  if (s.answer) s.granted = *s.answer;
  return {};
}

bool SimPermissions::microphone_granted() { return query(Grant::Microphone); }
Result<void> SimPermissions::request_microphone() { return request(Grant::Microphone); }
bool SimPermissions::accessibility_trusted() { return query(Grant::Accessibility); }

// Has no way to report an error, so a failure scripted for this grant is ignored here and a
// scripted answer still applies.
void SimPermissions::prompt_accessibility() {
  std::lock_guard lock(mutex_);
  auto& s = at(Grant::Accessibility);
  s.requests.push_back(Clock::now());
  if (s.answer) s.granted = *s.answer;
}

bool SimPermissions::notifications_granted() { return query(Grant::Notifications); }

Result<bool> SimPermissions::request_notifications() {
  // request() takes the lock itself, so it has to finish before the lock below is taken.
  if (auto r = request(Grant::Notifications); !r) return r.error();
  std::lock_guard lock(mutex_);
  return at(Grant::Notifications).granted;
}

Result<ProbeExit> SimPermissions::probe_automation() {
  std::lock_guard lock(mutex_);
  ++probe_runs_;
  return probe_;
}

void SimPermissions::set_granted(Grant grant, bool granted) {
  std::lock_guard lock(mutex_);
  at(grant).granted = granted;
}

// Unlike query(), leaves no entry in queries(), so a test's own look does not disturb the record.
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
