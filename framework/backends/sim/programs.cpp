/*
 * Answers program launches and browser opens from prepared results held in memory, and keeps a
 * list of what was asked. The blocking and the coroutine launch share one helper that records the
 * call and looks up its outcome, so they differ only in the awaited flag. Results have to be
 * prepared before the call they are meant for. State is guarded by the object's mutex, and the
 * list readers return copies.
 */
#include <utility>

#include "framework/sim_services.hpp"

namespace framework::sim {

Result<ProgramExit> SimPrograms::record(const std::string& program, const std::vector<std::string>& args,
                                        bool awaited) {
  std::lock_guard lock(mutex_);
  runs_.push_back({program, args, awaited});
  auto it = outcomes_.find(program);
  // Outcomes are keyed by program alone, so the arguments never change the answer; an unprepared
  // program gets a default ProgramExit.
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
  outcomes_.insert_or_assign(program, std::move(outcome));
}

std::vector<ProgramRunRecord> SimPrograms::runs() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

Result<void> SimBrowser::open(const std::string& address) {
  // The address check comes before the prepared failure, so a refused address returns the check's
  // own error and is not listed as opened.
  if (auto checked = check_browser_address(address); !checked) return checked;
  std::lock_guard lock(mutex_);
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
