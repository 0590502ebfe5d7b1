#pragma once
// A moment given by its calendar date and time of day in UTC, for tests that fix the clock.

#include <chrono>

namespace wexlor::testing {

inline std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

}  // namespace wexlor::testing
