/*
 * Records questions and keeps their callbacks until a test answers them, oldest first. Callbacks
 * run on the thread that triggers them, after the mutex is released, so they may ask again.
 */
#include <utility>

#include "framework/sim_services.hpp"

namespace framework::sim {

void SimDialogs::ask(Question question, std::function<void(Result<bool>)> done) {
  std::optional<std::string> failure;
  {
    std::lock_guard lock(mutex_);
    questions_.push_back(std::move(question));
    // Taking the failure clears it, so just one question fails; that question is still recorded
    // but never becomes open.
    failure = std::exchange(fail_next_, std::nullopt);
    if (!failure) {
      open_.push_back(std::move(done));
      return;
    }
  }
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
    // False means no question was waiting.
    if (open_.empty()) return false;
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

}  // namespace framework::sim
