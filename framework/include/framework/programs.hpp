#pragma once
// Running the system's own programs to their end: the program is looked up on the search path,
// its standard input is empty, its standard output is discarded and its standard error kept
// (up to kProgramErrorLimit bytes) so a caller can tell why it failed.
//
//   * linux: a real child process; it inherits no descriptor of the application.
//   * sim: nothing runs; every run is recorded and answered with the outcome a test declared
//     for that program (exit status 0 when none was declared).
//
// Thread affinity: any thread. run() blocks the calling thread until the program has ended (call
// it from a task that may block, never from the main thread); run_async() is awaited without
// holding a runtime thread while the program runs, for a program that may wait on the user.

#include <cstddef>
#include <string>
#include <vector>

#include "framework/result.hpp"
#include "framework/task.hpp"

namespace framework {

inline constexpr std::size_t kProgramErrorLimit = 64 * 1024;

// How a program ended.
struct ProgramExit {
  int exit_status = 0;      // 0: success; ended by a signal: 128 + the signal's number
  std::string stderr_text;  // as the program wrote it (bytes, not necessarily UTF-8)
};

class Programs {
 public:
  virtual ~Programs() = default;
  // An error means the program could not be started; its text is the system's.
  virtual Result<ProgramExit> run(const std::string& program, const std::vector<std::string>& args) = 0;
  virtual Task<Result<ProgramExit>> run_async(const std::string& program, std::vector<std::string> args) = 0;
};

}  // namespace framework
