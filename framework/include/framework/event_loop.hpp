#pragma once
// The main thread's event loop and posting work to it.
//
// The main thread runs the toolkit's loop (GTK on linux, a pumped queue on sim). Other threads
// post to it; the main thread never waits on work that needs the main thread.

#include <functional>
#include <optional>

namespace framework {

class EventLoop {
 public:
  virtual ~EventLoop() = default;

  // Queues job to run on the main thread, in posting order. Any thread.
  virtual void post(std::function<void()> job) = 0;

  virtual bool is_main_thread() const = 0;

  // Main thread only. Calls on_ready once the loop turns, before any other queued job, then runs
  // until quit(); answers the status given to quit(). On sim, run() returns as soon as the queue
  // is empty (answering nothing) or quit() was called; the test pumps further with the backend's
  // own controls.
  virtual std::optional<int> run(std::function<void()> on_ready) = 0;

  // Ends run() with this status. Any thread.
  virtual void quit(int status) = 0;
};

}  // namespace framework
