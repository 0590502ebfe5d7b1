#pragma once
// The portable half of the single-instance service: the handover message, the lock and the
// Unix socket. The linux backend runs it in the runtime folder; tests run it in a temporary one.
//
// Wire format of a handover, all integers unsigned 32-bit big-endian:
//   "WXSI" version(=1) field_count { length bytes }*   then the owner answers one byte "A".
// The first field is the working directory, the rest are the arguments in order.
//
// Thread affinity: claim() blocks (at most the handover timeout) and belongs to start-up;
// serve() may be called from any thread.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "framework/paths.hpp"
#include "framework/result.hpp"
#include "framework/runtime.hpp"
#include "framework/single_instance.hpp"

namespace framework::instance_socket {

inline constexpr std::size_t kMaxMessageBytes = 1 << 20;
inline constexpr std::chrono::milliseconds kHandoverTimeout{3000};

std::string encode(const SecondLaunch& launch);
// Exactly one whole message: short, oversized or trailing bytes are errors.
Result<SecondLaunch> decode(std::string_view bytes);

// What the owning process holds: the locked lock file and the listening socket. Dropping the
// last reference stops listening, removes the socket file and releases the lock.
class Ownership;

struct Claim {
  InstanceRole role = InstanceRole::Primary;
  std::shared_ptr<Ownership> ownership;  // Primary only
};

// Takes the instance in folder (which must be private to the user), or hands ours to the
// process that has it and waits for its acknowledgement.
Result<Claim> claim(const std::filesystem::path& folder, const SecondLaunch& ours,
                    std::chrono::milliseconds handover_timeout = kHandoverTimeout);

// Accepts handovers on the runtime until the task is aborted: each connection is read on a task
// of its own (bounded in size and time), checked for the peer's uid, acknowledged, and passed
// to callback on that task. A bad message or another user's connection is logged and dropped.
// At most a few connections are read at a time (more are closed unread), and a flood of bad
// connections writes at most one record a second, each telling how many it stands for.
TaskHandle serve(Runtime& runtime, std::shared_ptr<Ownership> ownership, uid_t accepted_uid,
                 SecondInstanceCallback callback);

// The service over this socket in the folder paths.runtime_dir() names. this_launch tells what
// a second launch hands over (its arguments and working directory).
std::unique_ptr<SingleInstance> make_socket_single_instance(Paths& paths, std::function<Runtime&()> runtime,
                                                            std::function<SecondLaunch()> this_launch);

}  // namespace framework::instance_socket
