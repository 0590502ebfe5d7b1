#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include <gtk/gtk.h>

#include "audio_backend.hpp"
#include "backend.hpp"
#include "desktop_services.hpp"
#include "framework/linux_installation.hpp"
#include "framework/platform.hpp"
#include "web_window.hpp"

namespace framework {

namespace linux_backend {
namespace {

std::optional<WebDataFolders> web_data_folders(Paths& paths) {
  auto data = paths.app_data_dir();
  auto cache = paths.app_cache_dir();
  if (!data || !cache) return std::nullopt;
  return WebDataFolders{*data / "webview", *cache / "webview"};
}

class LinuxPlatform final : public Platform {
 public:
  explicit LinuxPlatform(const LinuxOptions& options)
      : paths_(make_xdg_paths(options.identifier)),
        process_(make_linux_process()),
        files_(make_disk_files()),
        keychain_(make_secret_service_keychain(options.identifier)),
        windows_(web_data_folders(*paths_)),
        tray_(make_indicator_tray(loop_, *paths_, options.identifier)),
        panels_(make_gtk_panels()),
        single_instance_(make_unix_single_instance(*paths_, [this]() -> Runtime& { return runtime(); })),
        autostart_(make_xdg_autostart(*paths_, *files_, options.identifier, options.product_name)),
        audio_input_(make_rtaudio_input()),
        installation_(make_linux_installation()) {}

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
      runtime_ = std::make_unique<Runtime>(options);
    }
    return *runtime_;
  }

  Tray& tray() override { return *tray_; }
  Panels& panels() override { return *panels_; }
  SingleInstance& single_instance() override { return *single_instance_; }
  Autostart& autostart() override { return *autostart_; }
  AudioInput& audio_input() override { return *audio_input_; }
  Installation& installation() override { return *installation_; }

  std::string os_type() const override { return "linux"; }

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
  std::unique_ptr<Installation> installation_;
  std::mutex runtime_mutex_;
  std::unique_ptr<Runtime> runtime_;
};

}  // namespace
}  // namespace linux_backend

Result<std::unique_ptr<Platform>> make_linux_platform(const LinuxOptions& options) {
  // Global shortcuts and synthetic paste speak X11; under Wayland the session's XWayland serves.
  gdk_set_allowed_backends("x11");
  if (g_get_prgname() == nullptr) g_set_prgname(program_invocation_short_name);
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");  // NOLINT(concurrency-mt-unsafe): start-up, one thread
    std::string where = display != nullptr && *display != '\0' ? std::string("display \"") + display + "\""
                                                               : std::string("a display (DISPLAY is not set)");
    return err("cannot open " + where + ": the desktop backend needs an X11 session");
  }
  return std::unique_ptr<Platform>(std::make_unique<linux_backend::LinuxPlatform>(options));
}

}  // namespace framework
