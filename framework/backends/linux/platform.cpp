#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include <gtk/gtk.h>

#include "audio_backend.hpp"
#include "backend.hpp"
#include "desktop_services.hpp"
#include "framework/autostart.hpp"
#include "framework/linux_installation.hpp"
#include "framework/linux_platform.hpp"
#include "framework/logging.hpp"
#include "framework/platform.hpp"
#include "input_services.hpp"
#include "web_window.hpp"

namespace framework {

namespace linux_backend {
namespace {

constexpr std::size_t kRuntimeWorkers = 4;

// This process's program file; empty when the kernel does not say (the icon is then named).
std::filesystem::path own_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

// The web engine creates its folders and files with the umask's modes (0755 and 0644): they
// hold cookies, storage and cached pages of the signed-in workspace, so they are made
// owner-only before the engine first uses them, together with the application's own folders
// above them (which an older start may have left open).
std::optional<WebDataFolders> web_data_folders(Paths& paths) {
  auto data = paths.app_data_dir();
  auto cache = paths.app_cache_dir();
  auto web_data = paths.web_data_dir();
  auto web_cache = paths.web_cache_dir();
  if (!data || !cache || !web_data || !web_cache) return std::nullopt;
  WebDataFolders folders{*web_data, *web_cache};
  for (const auto& folder : {*data, folders.data, *cache, folders.cache}) {
    if (auto made = make_private_folder(folder); !made) {
      log::write(log::Level::Warn, "framework::linux::platform",
                 "the web engine's folders could not be made private: " + made.error_text());
    }
  }
  return folders;
}

// The display GTK opened, so the grants ask the same X server even if $DISPLAY changes later.
std::string display_name() {
  GdkDisplay* display = gdk_display_get_default();
  const char* name = display != nullptr ? gdk_display_get_name(display) : nullptr;
  return name != nullptr ? name : "";
}

class LinuxPlatform final : public Platform {
 public:
  LinuxPlatform(const LinuxOptions& options, std::unique_ptr<AudioInput> audio_input)
      : paths_(make_xdg_paths(options.identifier)),
        process_(make_linux_process()),
        files_(make_disk_files()),
        keychain_(make_secret_service_keychain(options.identifier)),
        windows_(loop_, web_data_folders(*paths_)),
        tray_(make_indicator_tray(loop_, *paths_, options.identifier)),
        panels_(make_gtk_panels(loop_)),
        single_instance_(make_unix_single_instance(*paths_, [this]() -> Runtime& { return runtime(); })),
        autostart_(make_xdg_autostart(*paths_, *files_, options.identifier, options.product_name)),
        audio_input_(std::move(audio_input)),
        grab_witness_(std::make_shared<GrabWitness>()),
        global_shortcuts_(make_x11_global_shortcuts(grab_witness_)),
        clipboard_(make_gtk_clipboard(loop_)),
        keyboard_(make_xtest_keyboard(grab_witness_, &loop_)),
        notifications_(
            make_libnotify_notifications(options.product_name.empty() ? options.identifier : options.product_name,
                                         application_icon(own_executable(), options.identifier), options.identifier)),
        permissions_(make_desktop_permissions(
            *audio_input_, display_name(), options.product_name.empty() ? options.identifier : options.product_name)),
        installation_(make_linux_installation()),
        programs_(make_child_programs()),
        browser_(make_desktop_browser()),
        dialogs_(make_gtk_dialogs()) {}

  ~LinuxPlatform() override {
    // The runtime's workers may still post to the loop or touch windows: they stop first.
    std::lock_guard lock(runtime_mutex_);
    runtime_.reset();
  }

  const char* name() const override { return "linux"; }
  EventLoop& loop() override { return loop_; }
  WindowSystem& windows() override { return windows_; }
  Paths& paths() override { return *paths_; }
  Process& process() override { return *process_; }
  Files& files() override { return *files_; }
  Keychain& keychain() override { return *keychain_; }

  Runtime& runtime() override {
    std::lock_guard lock(runtime_mutex_);
    if (!runtime_) {
      Runtime::Options options;
      options.driver = Runtime::Driver::Threaded;
      // The application's tasks mostly wait (on the network, timers, the main thread); CPU work
      // runs on threads of its own (audio, encoding). A few workers cover the calls that block
      // one (a stop waiting for its recorder, a cancel waiting behind it), and every idle thread
      // beyond them costs the process its stack and allocator arena.
      options.worker_threads = kRuntimeWorkers;
      runtime_ = std::make_unique<Runtime>(options);
    }
    return *runtime_;
  }

  Tray& tray() override { return *tray_; }
  Panels& panels() override { return *panels_; }
  SingleInstance& single_instance() override { return *single_instance_; }
  Autostart& autostart() override { return *autostart_; }
  AudioInput& audio_input() override { return *audio_input_; }
  GlobalShortcuts& global_shortcuts() override { return *global_shortcuts_; }
  Clipboard& clipboard() override { return *clipboard_; }
  Keyboard& keyboard() override { return *keyboard_; }
  Notifications& notifications() override { return *notifications_; }
  Permissions& permissions() override { return *permissions_; }
  Installation& installation() override { return *installation_; }
  Programs& programs() override { return *programs_; }
  Browser& browser() override { return *browser_; }
  Dialogs& dialogs() override { return *dialogs_; }

  std::string os_type() const override { return "linux"; }
  Capabilities capabilities() const override { return {UserDataLayout::Xdg, true}; }

 private:
  GtkEventLoop loop_;
  std::unique_ptr<Paths> paths_;
  std::unique_ptr<Process> process_;
  std::unique_ptr<Files> files_;
  std::unique_ptr<Keychain> keychain_;
  GtkWindowSystem windows_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<Panels> panels_;
  std::unique_ptr<SingleInstance> single_instance_;
  std::unique_ptr<Autostart> autostart_;
  std::unique_ptr<AudioInput> audio_input_;
  std::shared_ptr<GrabWitness> grab_witness_;  // tells the key synthesis what the shortcuts' grabs took
  std::unique_ptr<GlobalShortcuts> global_shortcuts_;
  std::unique_ptr<Clipboard> clipboard_;
  std::unique_ptr<Keyboard> keyboard_;
  std::unique_ptr<Notifications> notifications_;
  std::unique_ptr<Permissions> permissions_;
  std::unique_ptr<Installation> installation_;
  std::unique_ptr<Programs> programs_;
  std::unique_ptr<Browser> browser_;
  std::unique_ptr<Dialogs> dialogs_;
  std::mutex runtime_mutex_;
  std::unique_ptr<Runtime> runtime_;
};

}  // namespace
}  // namespace linux_backend

Result<std::unique_ptr<Platform>> make_linux_platform(const LinuxOptions& options) {
  // Before the toolkit starts its first threads.
  linux_backend::configure_allocator();
  // Global shortcuts and synthetic paste speak X11; under Wayland the session's XWayland serves.
  gdk_set_allowed_backends("x11");
  if (g_get_prgname() == nullptr) g_set_prgname(program_invocation_short_name);
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");  // NOLINT(concurrency-mt-unsafe): start-up, one thread
    std::string where = display != nullptr && *display != '\0' ? std::string("display \"") + display + "\""
                                                               : std::string("a display (DISPLAY is not set)");
    return err("cannot open " + where + ": the desktop backend needs an X11 session");
  }
  // The sound module loads on a thread of its own from here on, beside the platform's making and
  // the program's configuration. Not before the toolkit's start: that start loads modules of its
  // own, and each of its loads waited for the dynamic loader while the module's libraries were
  // being mapped and bound on the other thread.
  auto audio_input = linux_backend::make_rtaudio_input();
  return std::unique_ptr<Platform>(std::make_unique<linux_backend::LinuxPlatform>(options, std::move(audio_input)));
}

}  // namespace framework
