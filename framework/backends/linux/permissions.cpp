// The system grants on a Linux desktop. There is no per-application privacy store: each grant is
// what the desktop can do right now, queried afresh every time (see framework/permissions.hpp).

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <sys/wait.h>

#include <X11/Xlib.h>
#include <glib.h>
#include <libnotify/notify.h>

#include "desktop_services.hpp"
#include "framework/permissions.hpp"
#include "gobject.hpp"
#include "x11_display.hpp"

namespace framework::linux_backend {

namespace {

// The program the paste fallback runs, asked only which window has the keyboard focus: it
// reaches the same X server the same way a paste would, but sends no key. "-f" reports the focus
// window itself instead of hunting for its client, which fails on a display without a window
// manager (the focus is then the root's PointerRoot).
constexpr const char* kProbeProgram = "xdotool";
constexpr const char* kProbeQuery = "getwindowfocus";
constexpr const char* kProbeFocusItself = "-f";

class LinuxPermissions final : public Permissions {
 public:
  LinuxPermissions(AudioInput& audio, std::string display_name, std::string app_name)
      : audio_(audio), display_name_(std::move(display_name)), app_name_(std::move(app_name)) {}

  bool microphone_granted() override {
    auto device = audio_.default_input_device();
    if (!device) return false;
    auto format = device->default_input_format();
    if (!format) return false;
    // Opening the stream is the question; it is closed again before any buffer is delivered.
    auto stream = device->build_input_stream(
        *format, [](const InputBuffer&) {}, [](const std::string&) {});
    return stream.ok();
  }

  // No prompt exists; the caller's re-query sees whether a device can be opened by then.
  Result<void> request_microphone() override { return {}; }

  bool accessibility_trusted() override {
    // A connection of its own: the toolkit's belongs to the main thread, and this runs anywhere.
    DisplayPtr display(XOpenDisplay(display_name_.empty() ? nullptr : display_name_.c_str()));
    if (!display) return false;
    int opcode = 0;
    int event = 0;
    int error = 0;
    return XQueryExtension(display.get(), "XTEST", &opcode, &event, &error) != 0;
  }

  void prompt_accessibility() override {}

  bool notifications_granted() override {
    if (!initialised()) return false;
    gchar* name = nullptr;
    gchar* vendor = nullptr;
    gchar* version = nullptr;
    gchar* spec = nullptr;
    // Asks the daemon on the session bus; false when none answers.
    const bool answered = notify_get_server_info(&name, &vendor, &version, &spec) != FALSE;
    const GCharPtr owned[] = {GCharPtr(name), GCharPtr(vendor), GCharPtr(version), GCharPtr(spec)};
    return answered;
  }

  // Nothing to ask for: a desktop shows every notification the daemon accepts.
  Result<bool> request_notifications() override { return true; }

  Result<ProbeExit> probe_automation() override {
    gchar* argv[] = {const_cast<gchar*>(kProbeProgram), const_cast<gchar*>(kProbeQuery),
                     const_cast<gchar*>(kProbeFocusItself), nullptr};
    gchar* out = nullptr;
    gchar* errs = nullptr;
    gint wait_status = 0;
    GError* raw_error = nullptr;
    const gboolean started = g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &errs,
                                          &wait_status, &raw_error);
    GCharPtr out_owner(out);
    GCharPtr errs_owner(errs);
    GErrorPtr error(raw_error);
    if (!started) return err(error ? error->message : std::string("the program could not be started"));
    ProbeExit exit;
    exit.stdout_text = out != nullptr ? out : "";
    exit.stderr_text = errs != nullptr ? errs : "";
    if (WIFEXITED(wait_status)) {
      exit.exit_status = WEXITSTATUS(wait_status);
    } else {
      exit.exit_status = 128 + (WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0);
    }
    return exit;
  }

 private:
  bool initialised() {
    std::call_once(notify_once_, [this] { notify_ready_ = notify_init(app_name_.c_str()) != FALSE; });
    return notify_ready_ || notify_is_initted() != FALSE;
  }

  AudioInput& audio_;
  std::string display_name_;
  std::string app_name_;
  std::once_flag notify_once_;
  bool notify_ready_ = false;
};

}  // namespace

std::unique_ptr<Permissions> make_desktop_permissions(AudioInput& audio, std::string display_name,
                                                      std::string app_name) {
  return std::make_unique<LinuxPermissions>(audio, std::move(display_name), std::move(app_name));
}

}  // namespace framework::linux_backend
