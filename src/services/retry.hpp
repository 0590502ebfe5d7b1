#pragma once
// Running an operation again after a failure, with a doubling back-off.
//
// Thread affinity: with_retry runs as a task on the application's runtime; its waits are
// asynchronous sleeps on the framework clock (virtual on sim), so aborting the awaiting task ends
// it at the back-off as at any other await point.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "framework/result.hpp"
#include "framework/runtime.hpp"
#include "utils/format.hpp"
#include "utils/log.hpp"

namespace wexlor::services::retry {

inline constexpr std::string_view kTarget = "wexlor_app_lib::services::retry";
inline constexpr std::chrono::milliseconds kFirstBackoff{500};

// The last failure, kept whole (its kind and where it was made), and how many attempts were made.
template <typename E>
struct RetryError {
  E last;
  std::uint32_t attempts = 0;

  // "<last failure's display text> (after <attempts> attempts)".
  std::string display_text() const {
    return last.display_text() + " (after " + std::to_string(attempts) + " attempts)";
  }
};

// The wait before attempt n + 1, after attempt n (from 1) failed: 500 ms, 1 s, 2 s, ...
inline std::chrono::milliseconds backoff_after(std::uint32_t attempt) {
  return kFirstBackoff * (std::uint64_t{1} << (attempt - 1));
}

namespace detail {
template <typename R>
struct ResultValue;
template <typename T, typename E>
struct ResultValue<framework::Result<T, E>> {
  using type = T;
  using error = E;
};
// T and E of the Task<Result<T, E>> that Operation answers.
template <typename Operation>
using RetryResult = ResultValue<typename std::invoke_result_t<Operation&>::value_type>;
template <typename Operation>
using RetryValue = typename RetryResult<Operation>::type;
template <typename Operation>
using RetryFailure = typename RetryResult<Operation>::error;
}  // namespace detail

// Runs operation() up to retries + 1 times, until it succeeds. operation answers a
// Task<framework::Result<T, E>> where E has display_text(); every failure is retried alike, whatever
// its kind. Name the operation before awaiting this (see Runtime::spawn_blocking on g++ 12).
template <typename Operation>
auto with_retry(framework::Runtime& runtime, Operation operation, std::uint32_t retries)
    -> framework::Task<framework::Result<detail::RetryValue<Operation>, RetryError<detail::RetryFailure<Operation>>>> {
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto outcome = co_await operation();
    if (outcome.ok()) co_return std::move(outcome).value();
    const std::string failure = outcome.error().display_text();
    if (attempt > retries) {
      log_warn(kTarget, "Operation failed after " + std::to_string(attempt) + " attempts: " + failure);
      co_return RetryError<detail::RetryFailure<Operation>>{outcome.error(), attempt};
    }
    const auto delay = backoff_after(attempt);
    log_info(kTarget, "Attempt " + std::to_string(attempt) + " failed: " + failure + ". Retrying in " +
                          utils::format_duration(delay) + "...");
    co_await runtime.sleep(delay);
  }
}

}  // namespace wexlor::services::retry
