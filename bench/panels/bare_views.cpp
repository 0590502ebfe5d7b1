// The yardstick for the application's footprint: a bare GTK program with five web views at the
// application's window sizes (dashboard, onboarding, main, pill, toast), each on an empty page,
// hidden like the application's windows at rest except `main`. With --related the views after the
// first share its web process, as the application's local pages do.
//
// Usage: bench_panels_bare_views [--related]   (ends on SIGTERM or SIGINT)

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace {

struct View {
  int width;
  int height;
  bool shown;
};

constexpr View kViews[] = {{900, 700, false}, {900, 700, false}, {1200, 800, true}, {120, 50, false}, {400, 48, false}};

gboolean quit(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const bool related = argc > 1 && std::strcmp(argv[1], "--related") == 0;
  WebKitWebView* first = nullptr;
  for (const View& v : kViews) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), v.width, v.height);
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager, "related-view",
                                              related ? first : nullptr, nullptr));
    g_object_unref(manager);
    if (first == nullptr) first = view;
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    webkit_web_view_load_html(view, "<!doctype html><title>empty</title>", "about:blank");
    if (v.shown) {
      gtk_widget_show(window);
    } else {
      gtk_widget_realize(window);
    }
  }
  g_unix_signal_add(SIGTERM, quit, nullptr);
  g_unix_signal_add(SIGINT, quit, nullptr);
  gtk_main();
  return 0;
}
