/*
 * Takes a picture of a web window by starting the snapshot on the main thread and waiting on the
 * driver thread for its size. A shared request carries the path in and the size out.
 */
#include "page_photo.hpp"

#include <cairo.h>

#include <future>
#include <memory>

#include "support/app_driver.hpp"
#include "support/web_snapshot.hpp"
#include "web_window.hpp"

namespace wexlor::desktop {

namespace {

struct Request {
  std::filesystem::path png;
  std::promise<std::pair<int, int>> size;
};

}  // namespace

std::pair<int, int> photograph_page(framework::App& app, const std::string& label, const std::filesystem::path& png,
                                    std::chrono::seconds timeout) {
  // Shared with the callback, because a picture arriving after the timeout still writes its file
  // and sets the promise when this call has already returned.
  auto request = std::make_shared<Request>();
  request->png = png;
  auto size = request->size.get_future();
  const bool started = on_main(app, [&] {
    auto window = std::dynamic_pointer_cast<framework::linux_backend::GtkWebWindow>(app.get_window(label));
    if (!window) return false;
    request_snapshot(window->web_view(), WEBKIT_SNAPSHOT_OPTIONS_NONE, [request](Surface surface, const std::string&) {
      if (!surface) {
        request->size.set_value({0, 0});
        return;
      }
      save_png(surface.get(), request->png);
      request->size.set_value(
          {cairo_image_surface_get_width(surface.get()), cairo_image_surface_get_height(surface.get())});
    });
    return true;
  });
  // A missing window is tested first: nobody would set the promise then, and waiting would only
  // use up the timeout.
  if (!started || size.wait_for(timeout) != std::future_status::ready) return {0, 0};
  return size.get();
}

}  // namespace wexlor::desktop
