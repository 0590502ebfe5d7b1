/*
 * Reads and writes clipboard text through GTK on the main thread. The public methods hand their
 * work as a lambda to on_main, which passes it to wait_on_main and brings its Result back to the
 * caller. The display is looked up anew on each call, so no GTK pointer is kept here, and a
 * missing display becomes an error.
 */
#include <gtk/gtk.h>

#include <utility>

#include "framework/main_thread.hpp"
#include "gobject.hpp"
#include "input_services.hpp"

namespace framework::linux_backend {

namespace {

class GtkClipboardService final : public Clipboard {
 public:
  explicit GtkClipboardService(EventLoop& loop) : loop_(loop) {}

  Result<void> open() override {
    return on_main([]() -> Result<void> {
      if (clipboard() == nullptr) return err("no display to reach the clipboard through");
      return ok();
    });
  }

  Result<void> set_text(const std::string& text) override {
    // Capturing the caller's string by reference holds because the caller waits for the lambda's
    // result.
    return on_main([&text]() -> Result<void> {
      GtkClipboard* board = clipboard();
      if (board == nullptr) return err("no display to reach the clipboard through");
      // GTK keeps a copy and answers other applications' requests from the main loop.
      gtk_clipboard_set_text(board, text.data(), static_cast<gint>(text.size()));
      return ok();
    });
  }

  Result<void> set_primary_text(const std::string& text) override {
    return on_main([&text]() -> Result<void> {
      GdkDisplay* display = gdk_display_get_default();
      if (display == nullptr) return err("no display to reach the clipboard through");
      gtk_clipboard_set_text(gtk_clipboard_get_for_display(display, GDK_SELECTION_PRIMARY), text.data(),
                             static_cast<gint>(text.size()));
      return ok();
    });
  }

  Result<std::string> text() override {
    return on_main([]() -> Result<std::string> {
      GtkClipboard* board = clipboard();
      if (board == nullptr) return err("no display to reach the clipboard through");
      // GTK runs the main loop while it waits for the owner of the clipboard, so other events and
      // jobs can run before this returns. Null means that no text could be had.
      GCharPtr content(gtk_clipboard_wait_for_text(board));
      if (!content) return err("the clipboard holds no text");
      return std::string(content.get());
    });
  }

 private:
  static GtkClipboard* clipboard() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return nullptr;
    return gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  }

  // Turns MainThreadGone into an error Result, so callers have one way of failing to handle.
  template <typename Fn>
  auto on_main(Fn fn) -> decltype(fn()) {
    try {
      return wait_on_main(loop_, std::move(fn));
    } catch (const MainThreadGone& gone) {
      return err(gone.what());
    }
  }

  EventLoop& loop_;
};

}  // namespace

std::unique_ptr<Clipboard> make_gtk_clipboard(EventLoop& loop) { return std::make_unique<GtkClipboardService>(loop); }

}  // namespace framework::linux_backend
