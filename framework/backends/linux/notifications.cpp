#include <libnotify/notify.h>

#include <mutex>
#include <utility>

#include "gobject.hpp"
#include "input_services.hpp"

namespace framework::linux_backend {

namespace {

class LibnotifyNotifications final : public Notifications {
 public:
  explicit LibnotifyNotifications(std::string app_name) : app_name_(std::move(app_name)) {}

  Result<void> show(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mutex_);
    // The library stays initialised for the process: the permission queries share it.
    if (notify_is_initted() == FALSE && notify_init(app_name_.c_str()) == FALSE) {
      return err("cannot initialise the notification library");
    }
    auto notification = adopt(notify_notification_new(title.c_str(), body.c_str(), nullptr));
    if (!notification) return err("cannot create the notification");
    GError* raw_error = nullptr;
    const gboolean shown = notify_notification_show(notification.get(), &raw_error);
    GErrorPtr error(raw_error);
    if (!shown) return err(error ? error->message : "the notification was not shown");
    return ok();
  }

 private:
  std::mutex mutex_;
  std::string app_name_;
};

}  // namespace

std::unique_ptr<Notifications> make_libnotify_notifications(std::string app_name) {
  return std::make_unique<LibnotifyNotifications>(std::move(app_name));
}

}  // namespace framework::linux_backend
