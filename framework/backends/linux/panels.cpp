#include "desktop_services.hpp"
#include "framework/main_thread.hpp"
#include "web_window.hpp"

namespace framework::linux_backend {

namespace {

class GtkPanels final : public Panels {
 public:
  explicit GtkPanels(const EventLoop& loop) : loop_(loop) {}

  const char* kind() const override { return "a keep-above utility window"; }

  Result<void> convert(Window& window) override {
    expect_main_thread(loop_);
    auto* web_window = dynamic_cast<GtkWebWindow*>(&window);
    if (web_window == nullptr) return err("window `" + window.label() + "` is not a window of this desktop");
    if (!web_window->is_alive()) return err("window `" + window.label() + "` was destroyed");
    GtkWindow* gtk = web_window->gtk_window();
    // A utility window: window managers keep it out of the alt-tab order and give it no
    // taskbar button of its own.
    gtk_window_set_type_hint(gtk, GDK_WINDOW_TYPE_HINT_UTILITY);
    // Showing or clicking it must leave the keyboard with the application the user types in.
    gtk_window_set_accept_focus(gtk, FALSE);
    gtk_window_set_focus_on_map(gtk, FALSE);
    gtk_window_set_keep_above(gtk, TRUE);
    gtk_window_stick(gtk);
    gtk_window_set_skip_taskbar_hint(gtk, TRUE);
    gtk_window_set_skip_pager_hint(gtk, TRUE);
    return ok();
  }

 private:
  const EventLoop& loop_;
};

}  // namespace

std::unique_ptr<Panels> make_gtk_panels(const EventLoop& loop) { return std::make_unique<GtkPanels>(loop); }

}  // namespace framework::linux_backend
