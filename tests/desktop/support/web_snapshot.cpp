/*
 * Wraps the engine's asynchronous snapshot call in a C++ callback, and builds a waiting form on
 * top of it by turning the main loop. A picture changes hands by moves from the engine's finish
 * call to the caller, so it has one owner at a time.
 */
#include "support/web_snapshot.hpp"

#include <system_error>
#include <utility>

#include "support/pump.hpp"

namespace wexlor::desktop {

void request_snapshot(WebKitWebView* view, WebKitSnapshotOptions options,
                      std::function<void(Surface, const std::string& error)> done) {
  using Done = std::function<void(Surface, const std::string&)>;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, options, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        // The function was put on the heap to outlive request_snapshot; owning it here frees it
        // after its single call.
        std::unique_ptr<Done> held(static_cast<Done*>(data));
        GError* error = nullptr;
        Surface surface(webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error));
        std::string why;
        if (error != nullptr) {
          why = error->message;
          // The message belongs to the error, so it is copied into why first.
          g_error_free(error);
        }
        (*held)(std::move(surface), why);
      },
      new Done(std::move(done)));
}

Surface snapshot_now(WebKitWebView* view, WebKitSnapshotOptions options, std::chrono::milliseconds timeout,
                     std::string& why) {
  // Shared with the callback, which may still come after a timeout.
  struct Wait {
    bool done = false;
    Surface surface;
    std::string why;
  };
  auto wait = std::make_shared<Wait>();
  request_snapshot(view, options, [wait](Surface surface, const std::string& error) {
    wait->surface = std::move(surface);
    wait->why = error;
    wait->done = true;
  });
  // On a timeout the caller's why keeps its former text.
  if (!pump_until([&] { return wait->done; }, timeout)) return nullptr;
  why = wait->why;
  return std::move(wait->surface);
}

void save_png(cairo_surface_t* surface, const std::filesystem::path& png) {
  // With an error code the call reports a failure there instead of throwing.
  std::error_code ignored;
  std::filesystem::create_directories(png.parent_path(), ignored);
  cairo_surface_write_to_png(surface, png.c_str());
}

}  // namespace wexlor::desktop
