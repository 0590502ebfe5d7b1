/*
 * Opens a web address in the user's browser in two attempts: GTK's own handler lookup first, then
 * a spawned xdg-open. An address that check_browser_address rejects reaches neither. The first
 * attempt's error text is held back, so a double failure reports both causes in one message.
 */
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "backend.hpp"
#include "framework/browser.hpp"

namespace framework::linux_backend {

namespace {

class DesktopBrowser final : public Browser {
 public:
  Result<void> open(const std::string& address) override {
    if (auto checked = check_browser_address(address); !checked) return checked;
    GError* shown_raw = nullptr;
    if (gtk_show_uri_on_window(nullptr, address.c_str(), GDK_CURRENT_TIME, &shown_raw)) return ok();
    const GErrorPtr shown(shown_raw);
    const std::string desktop_text = shown ? shown->message : "no handler";
    // Without a handler registered with the desktop's application database (a bare window
    // manager), the freedesktop opener still knows the user's browser.
    const gchar* argv[] = {"xdg-open", address.c_str(), nullptr};
    GError* spawned_raw = nullptr;
    // The call returns once the child is started, so ok() speaks for the launch and not for what
    // xdg-open then does. The address is an argument of its own, with no shell to parse it.
    if (g_spawn_async(
            nullptr, const_cast<gchar**>(argv), nullptr,
            static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
            nullptr, nullptr, nullptr, &spawned_raw)) {
      return ok();
    }
    const GErrorPtr spawned(spawned_raw);
    const std::string spawn_text = spawned ? spawned->message : "cannot start xdg-open";
    return err("cannot open " + address + ": " + desktop_text + "; " + spawn_text);
  }
};

}  // namespace

std::unique_ptr<Browser> make_desktop_browser() { return std::make_unique<DesktopBrowser>(); }

}  // namespace framework::linux_backend
