/*
 * Shows desktop notifications through libnotify. Each call to show initialises the library if the
 * process has not done so yet, builds a new notification with an optional icon and desktop-entry
 * hint, and sends it off, turning a failure at any of the checked steps into an error result.
 */
#include <libnotify/notify.h>

#include <mutex>
#include <utility>

#include "gobject.hpp"
#include "input_services.hpp"

namespace framework::linux_backend {

namespace {

class LibnotifyNotifications final : public Notifications {
 public:
  LibnotifyNotifications(std::string app_name, std::string icon, std::string desktop_entry)
      : app_name_(std::move(app_name)), icon_(std::move(icon)), desktop_entry_(std::move(desktop_entry)) {}

  Result<void> show(const std::string& title, const std::string& body) override {
    // Two threads calling show on this object must not both find the library uninitialised and
    // start it twice.
    std::lock_guard lock(mutex_);
    // The library stays initialised for the process: the permission queries share it.
    if (notify_is_initted() == FALSE && notify_init(app_name_.c_str()) == FALSE) {
      return err("cannot initialise the notification library");
    }
    auto notification =
        adopt(notify_notification_new(title.c_str(), body.c_str(), icon_.empty() ? nullptr : icon_.c_str()));
    if (!notification) return err("cannot create the notification");
    if (!desktop_entry_.empty()) {
      // The new variant is a floating reference that the hint takes over, so nothing here releases
      // it.
      notify_notification_set_hint(notification.get(), "desktop-entry", g_variant_new_string(desktop_entry_.c_str()));
    }
    GError* raw_error = nullptr;
    // On failure the library allocates the error and leaves it to the caller, hence the owner that
    // takes it right after.
    const gboolean shown = notify_notification_show(notification.get(), &raw_error);
    GErrorPtr error(raw_error);
    if (!shown) return err(error ? error->message : "the notification was not shown");
    return ok();
  }

 private:
  std::mutex mutex_;
  std::string app_name_;
  std::string icon_;
  std::string desktop_entry_;
};

}  // namespace

std::unique_ptr<Notifications> make_libnotify_notifications(std::string app_name, std::string icon,
                                                            std::string desktop_entry) {
  return std::make_unique<LibnotifyNotifications>(std::move(app_name), std::move(icon), std::move(desktop_entry));
}

}  // namespace framework::linux_backend
