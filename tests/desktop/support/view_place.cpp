/*
 * Reads a window's X id and its web view's rectangle in a single call on the main thread. The
 * view's corner is the top-level's origin on the screen plus the view's offset inside it.
 */
#include "view_place.hpp"

#include <gtk/gtk.h>

#include <memory>

#include "support/app_driver.hpp"
#include "web_window.hpp"

// Last: the X headers it pulls in define macros (None, Bool) that the headers above use as names.
#include <gdk/gdkx.h>

namespace wexlor::desktop {

std::optional<ViewPlace> view_place(framework::App& app, const std::string& label) {
  return on_main(app, [&]() -> std::optional<ViewPlace> {
    auto window = std::dynamic_pointer_cast<framework::linux_backend::GtkWebWindow>(app.get_window(label));
    if (!window) return std::nullopt;
    GtkWidget* view = GTK_WIDGET(window->web_view());
    GtkWidget* top = GTK_WIDGET(window->gtk_window());
    GdkWindow* gdk = gtk_widget_get_window(top);
    // A widget that is not realized has no GdkWindow, and an unmapped one shows nothing to click.
    if (gdk == nullptr || !gtk_widget_get_mapped(top)) return std::nullopt;
    ViewPlace place;
    place.xid = gdk_x11_window_get_xid(gdk);
    gdk_window_get_origin(gdk, &place.x, &place.y);
    int dx = 0;
    int dy = 0;
    gtk_widget_translate_coordinates(view, top, 0, 0, &dx, &dy);
    // An origin of (100, 50) and a view 30 pixels below the window's top give (100, 80).
    place.x += dx;
    place.y += dy;
    place.width = gtk_widget_get_allocated_width(view);
    place.height = gtk_widget_get_allocated_height(view);
    return place;
  });
}

}  // namespace wexlor::desktop
