#pragma once
// A task that runs another to its end and drops its answer, for spawning a command's body on the
// runtime when the test only looks at what it did.

#include <utility>

#include "framework/task.hpp"

namespace wexlor::testing {

template <typename T>
framework::Task<void> discard(framework::Task<T> task) {
  (void)co_await std::move(task);
}

}  // namespace wexlor::testing
