#pragma once
// The system grants the application needs: microphone access (to record), accessibility trust
// (to synthesise key events) and notifications, each with its query and its request; and the
// automation probe, which finds out whether the paste fallback may drive the front application.
//
// Every backend answers truthfully for the system it runs on:
//   * linux: there are no per-application privacy grants, so a grant is what the desktop can do
//     now. Microphone: the audio host can open an input stream on its default input device.
//     Accessibility: the XTest extension is present on the display. Notifications: a
//     notification daemon answers on the session bus. Requests show no prompt (there is none to
//     show); a caller that re-queries after a request sees the current state. The automation
//     probe runs the paste fallback program in a read-only form that reports the window that
//     has the keyboard focus and types nothing.
//   * sim: every grant is a switch a test sets; requests can change it, and the probe's outcome
//     is whatever the test declared (see framework/sim_services.hpp).
//
// Thread affinity: any thread. Every call may block briefly (a query of the audio host, the X
// server or the session bus); probe_automation() blocks until the child program has ended, so
// call it from a blocking-pool thread.

#include <string>

#include "framework/result.hpp"

namespace framework {

// How the probe's child program ended.
struct ProbeExit {
  int exit_status = 0;      // 0: success; a signal counts as a non-zero status
  std::string stdout_text;  // as the program wrote it (bytes, not necessarily UTF-8)
  std::string stderr_text;  // likewise
};

class Permissions {
 public:
  virtual ~Permissions() = default;

  virtual bool microphone_granted() = 0;
  // Asks the system for microphone access and returns without waiting for the user's answer.
  virtual Result<void> request_microphone() = 0;

  virtual bool accessibility_trusted() = 0;
  // Shows the system's accessibility prompt where the system has one; returns at once.
  virtual void prompt_accessibility() = 0;

  virtual bool notifications_granted() = 0;
  // Asks for notification permission; the answer is whether notifications may be shown.
  virtual Result<bool> request_notifications() = 0;

  // Runs the read-only automation query to its end. An error means the program could not be
  // started at all; its text is the system's.
  virtual Result<ProbeExit> probe_automation() = 0;
};

}  // namespace framework
