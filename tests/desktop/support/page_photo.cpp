#include "page_photo.hpp"

#include <cairo.h>

#include <future>
#include <memory>

#include "support/app_driver.hpp"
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
  auto request = std::make_shared<Request>();
  request->png = png;
  auto size = request->size.get_future();
  const bool started = on_main(app, [&] {
    auto window = std::dynamic_pointer_cast<framework::linux_backend::GtkWebWindow>(app.get_window(label));
    if (!window) return false;
    webkit_web_view_get_snapshot(
        window->web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Request>> held(static_cast<std::shared_ptr<Request>*>(data));
          auto& asked = **held;
          GError* error = nullptr;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (surface == nullptr) {
            if (error != nullptr) g_error_free(error);
            asked.size.set_value({0, 0});
            return;
          }
          std::error_code ignored;
          std::filesystem::create_directories(asked.png.parent_path(), ignored);
          cairo_surface_write_to_png(surface, asked.png.c_str());
          asked.size.set_value({cairo_image_surface_get_width(surface), cairo_image_surface_get_height(surface)});
          cairo_surface_destroy(surface);
        },
        new std::shared_ptr<Request>(request));
    return true;
  });
  if (!started || size.wait_for(timeout) != std::future_status::ready) return {0, 0};
  return size.get();
}

}  // namespace wexlor::desktop
