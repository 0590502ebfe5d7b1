#include <system_error>

#include "desktop_services.hpp"

namespace framework::linux_backend {

namespace fs = std::filesystem;

namespace {

class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(Paths& paths, Files& files, std::string identifier, std::string product_name)
      : paths_(paths),
        files_(files),
        identifier_(std::move(identifier)),
        name_(product_name.empty() ? identifier_ : std::move(product_name)) {}

  Result<bool> is_enabled() override {
    auto path = entry_path();
    if (!path) return path.error();
    // A desktop entry is a few lines; anything near this size is not ours.
    constexpr std::size_t kEntryMaxBytes = 64 * 1024;
    auto content = files_.read(*path, kEntryMaxBytes);
    if (!content) return content.error();
    return content->has_value() && autostart_entry_enabled(**content);
  }

  Result<void> enable() override {
    auto path = entry_path();
    if (!path) return path.error();
    std::error_code error;
    // The session starts whatever file this names; a path inside a removed build tree would be
    // useless, so it is resolved now.
    fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (error) return err("cannot determine the executable: " + error.message());
    return files_.write_atomic(
        *path, autostart_desktop_entry(name_, executable.string(), application_icon(executable, identifier_)));
  }

  Result<void> disable() override {
    auto path = entry_path();
    if (!path) return path.error();
    std::error_code error;
    fs::remove(*path, error);
    if (error) return err("cannot remove " + path->string() + ": " + error.message());
    return ok();
  }

 private:
  // The application's config folder is <config home>/<identifier>; autostart entries live in
  // <config home>/autostart.
  Result<fs::path> entry_path() {
    auto config = paths_.app_config_dir();
    if (!config) return config.error();
    return config->parent_path() / "autostart" / (identifier_ + ".desktop");
  }

  Paths& paths_;
  Files& files_;
  std::string identifier_;
  std::string name_;
};

}  // namespace

std::unique_ptr<Autostart> make_xdg_autostart(Paths& paths, Files& files, std::string identifier,
                                              std::string product_name) {
  return std::make_unique<XdgAutostart>(paths, files, std::move(identifier), std::move(product_name));
}

}  // namespace framework::linux_backend
