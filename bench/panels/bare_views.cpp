// The yardstick for the application's footprint: a bare GTK program with five web views at the
// application's window sizes (dashboard, onboarding, main, pill, toast), each on an empty page,
// hidden like the application's windows at rest except `main`. With --pages and --main-url the
// same views show the application's real pages instead, which tells what the pages themselves
// cost in any host apart from what the application's own host adds.
//
// Usage: bench_panels_bare_views [--related | --app-layout] [--local-gl=never] [--local-jit=off]
//                                [--pages=DIR [--page=NAME]... [--answers=FILE] [--isolated-world]] [--main-url=URL]
//                                [--describe-pages]
//   (no layout option)  each view in its own web process
//   --related           the views after the first share its web process
//   --app-layout        the application's own layout: the four local pages (dashboard,
//                       onboarding, pill, toast) share one web process, `main` has its own
//   --local-gl=never    the local pages never use hardware-accelerated compositing (the views
//                       sharing the first one's process, or all but `main` without a layout)
//   --local-jit=off     the first local page's web process starts with its script engine's
//                       compilers off (JSC_useJIT=false), which the application no longer does
//   --pages=DIR         the local views show the built pages in DIR (dashboard index.html, then
//                       onboarding.html, pill.html, toast.html), served from there on the
//                       application's page scheme (wexlor://localhost/...), since the pages load
//                       their modules by absolute path. Nothing else of the application's host is
//                       there: no native side answers the pages' calls (without --answers no
//                       transport is installed, so the page interface refuses each call at once),
//                       no other script is injected, no content security policy is sent.
//   --page=NAME         with --pages, only the named local views (dashboard, onboarding, pill,
//                       toast; repeatable) show their page, the others stay empty
//   --answers=FILE      with --pages, each page shown gets a transport that answers the commands
//                       named in FILE (a JSON object: command name to its answer) with those
//                       answers, inside the page, and refuses every other; this is the one script
//                       injected then
//   --isolated-world    with --pages, each page shown also gets a script world of its own with a
//                       message handler and a listener on the page's document (the shape of a
//                       host's relay to its native side; nothing is sent through it)
//   --main-url=URL      `main` shows URL instead of an empty page
//   --describe-pages    once every page has loaded (and DESCRIBE_DELAY_MS more), prints for each
//                       view one line on what its page holds (elements, visible text, the errors
//                       its scripts raised); this adds a small error-recording script to every
//                       page, so runs that measure memory leave it out
// Prints "views created" on standard output once every view is made and its page asked for, and
// "pages loaded" once every view's page has finished loading. Ends on SIGTERM or SIGINT. Whether
// compositing is on at all is the environment's choice (WEBKIT_DISABLE_COMPOSITING_MODE).

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct View {
  const char* name;
  int width;
  int height;
  bool shown;
  bool local;        // one of the application's own pages; `main` shows a remote one
  const char* page;  // the built page a local view shows with --pages
};

constexpr std::array<View, 5> kViews = {{{"dashboard", 900, 700, false, true, "index.html"},
                                         {"onboarding", 900, 700, false, true, "onboarding.html"},
                                         {"main", 1200, 800, true, false, nullptr},
                                         {"pill", 120, 50, false, true, "pill.html"},
                                         {"toast", 400, 48, false, true, "toast.html"}}};

// The application serves its pages on this scheme and origin; the pages ask for their modules and
// style sheets by absolute path below it.
constexpr const char* kScheme = "wexlor";
constexpr const char* kOrigin = "wexlor://localhost";
constexpr guint kDescribeDelayMs = 3000;

// Records what a page's scripts throw or leave unhandled, for --describe-pages only.
constexpr const char* kErrorRecorder = R"JS((function () {
  var seen = (window.__barePageErrors = []);
  window.addEventListener("error", function (e) { seen.push(String(e.message)); });
  window.addEventListener("unhandledrejection", function (e) { seen.push("unhandled: " + String(e.reason)); });
  var log = console.error;
  console.error = function () {
    seen.push("logged: " + Array.prototype.map.call(arguments, String).join(" "));
    return log.apply(console, arguments);
  };
})();)JS";

// The transport the page interface finds on window.__WEXLOR_INTERNALS__, answering from a fixed
// table of JSON answers by command name (ANSWERS is put in its place) and refusing every other
// command as the application refuses one it does not know. It answers inside the page: no
// message reaches this program.
constexpr const char* kFixedAnswers = R"JS((function () {
  var answers = ANSWERS;
  var internals = window.__WEXLOR_INTERNALS__ || (window.__WEXLOR_INTERNALS__ = {});
  internals.transport = {
    invoke: function (cmd) {
      if (!Object.prototype.hasOwnProperty.call(answers, cmd)) return Promise.reject("Command " + cmd + " not found");
      return Promise.resolve(JSON.parse(JSON.stringify(answers[cmd])));
    },
  };
})();)JS";

// With --isolated-world: a script world apart from the page's, holding a message handler and a
// listener on the page's document, the shape of a host's relay between a page and its native
// side. Nothing is ever sent through it.
constexpr const char* kWorld = "bench-relay";
constexpr const char* kWorldHandler = "benchRelay";
constexpr const char* kWorldListener = R"JS((function () {
  var handler = window.webkit.messageHandlers.benchRelay;
  document.addEventListener("bench-relay:send", function (event) { handler.postMessage(String(event.detail)); });
})();)JS";

// One line on a page: element count, visible text length and its start, errors seen.
constexpr const char* kDescription = R"JS((function () {
  var text = document.body ? document.body.innerText.replace(/\s+/g, " ").trim() : "";
  var errors = window.__barePageErrors || [];
  return "elements " + document.getElementsByTagName("*").length + ", text " + text.length + " chars \"" +
      text.slice(0, 160) + "\", errors " + errors.length + (errors.length ? ": " + errors.slice(0, 8).join(" | ") : "");
})())JS";

std::string g_pages_dir;
std::string g_answers_script;
int g_loading = 0;
bool g_describe = false;
std::vector<std::pair<const char*, WebKitWebView*>> g_views;

gboolean quit(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

const char* mime_type_of(std::string_view path) {
  constexpr std::array<std::pair<std::string_view, const char*>, 9> kTypes = {{{".html", "text/html"},
                                                                               {".js", "text/javascript"},
                                                                               {".css", "text/css"},
                                                                               {".svg", "image/svg+xml"},
                                                                               {".png", "image/png"},
                                                                               {".json", "application/json"},
                                                                               {".woff2", "font/woff2"},
                                                                               {".ico", "image/x-icon"},
                                                                               {".wasm", "application/wasm"}}};
  for (const auto& [ending, type] : kTypes) {
    if (path.ends_with(ending)) return type;
  }
  return "application/octet-stream";
}

void refuse(WebKitURISchemeRequest* request, const char* why) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Answers wexlor://localhost/PATH with the file DIR/PATH (an empty path is the dashboard's
// index.html); a path that climbs out of DIR is refused.
void serve_page_file(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  if (path.find("..") != std::string::npos) {
    refuse(request, "outside the pages folder");
    return;
  }
  const std::string file = g_pages_dir + path;
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(file.c_str(), &contents, &length, nullptr)) {
    refuse(request, "no such page file");
    return;
  }
  GBytes* bytes = g_bytes_new_take(contents, length);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  webkit_uri_scheme_response_set_content_type(response, mime_type_of(path));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", kOrigin);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers over
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void print_description(GObject* view, GAsyncResult* result, gpointer name) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view));
  if (value == nullptr) {
    std::printf("page %s (%s): not readable: %s\n", static_cast<const char*>(name), uri ? uri : "",
                error ? error->message : "?");
    if (error) g_error_free(error);
  } else {
    gchar* text = jsc_value_to_string(value);
    std::printf("page %s (%s): %s\n", static_cast<const char*>(name), uri ? uri : "", text);
    g_free(text);
    g_object_unref(value);
  }
  std::fflush(stdout);
}

gboolean describe_pages(gpointer) {
  for (const auto& [name, view] : g_views) {
    webkit_web_view_evaluate_javascript(view, kDescription, -1, nullptr, nullptr, nullptr, print_description,
                                        const_cast<char*>(name));
  }
  return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || g_loading == 0) return;
  if (--g_loading > 0) return;
  std::puts("pages loaded");
  std::fflush(stdout);
  if (g_describe) g_timeout_add(kDescribeDelayMs, describe_pages, nullptr);
}

std::string_view value_of(std::string_view arg, std::string_view name) {
  return arg.starts_with(name) ? arg.substr(name.size()) : std::string_view();
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  bool related = false;
  bool app_layout = false;
  bool local_gl_never = false;
  bool local_jit_off = false;
  bool isolated_world = false;
  std::string main_url;
  std::vector<std::string> only_pages;
  std::string answers_file;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    related = related || arg == "--related";
    app_layout = app_layout || arg == "--app-layout";
    local_gl_never = local_gl_never || arg == "--local-gl=never";
    local_jit_off = local_jit_off || arg == "--local-jit=off";
    isolated_world = isolated_world || arg == "--isolated-world";
    g_describe = g_describe || arg == "--describe-pages";
    if (auto dir = value_of(arg, "--pages="); !dir.empty()) g_pages_dir = dir;
    if (auto url = value_of(arg, "--main-url="); !url.empty()) main_url = url;
    if (auto page = value_of(arg, "--page="); !page.empty()) only_pages.emplace_back(page);
    if (auto file = value_of(arg, "--answers="); !file.empty()) answers_file = file;
  }
  if (!answers_file.empty()) {
    gchar* answers = nullptr;
    if (!g_file_get_contents(answers_file.c_str(), &answers, nullptr, nullptr)) {
      std::fprintf(stderr, "cannot read %s\n", answers_file.c_str());
      return 2;
    }
    g_answers_script = kFixedAnswers;
    g_answers_script.replace(g_answers_script.find("ANSWERS"), std::strlen("ANSWERS"), answers);
    g_free(answers);
  }
  while (g_pages_dir.size() > 1 && g_pages_dir.back() == '/') g_pages_dir.pop_back();
  if (!g_pages_dir.empty()) {
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, kScheme, serve_page_file, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  }
  const bool jit_was_set = std::getenv("JSC_useJIT") != nullptr;
  WebKitWebView* first = nullptr;
  WebKitWebView* first_local = nullptr;
  for (const View& v : kViews) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), v.width, v.height);
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    if (g_describe) {
      WebKitUserScript* recorder =
          webkit_user_script_new(kErrorRecorder, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(manager, recorder);
      webkit_user_script_unref(recorder);
    }
    const bool wanted =
        only_pages.empty() || std::find(only_pages.begin(), only_pages.end(), v.name) != only_pages.end();
    const bool shows_page = v.local && !g_pages_dir.empty() && wanted;
    if (shows_page && !g_answers_script.empty()) {
      WebKitUserScript* transport =
          webkit_user_script_new(g_answers_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(manager, transport);
      webkit_user_script_unref(transport);
    }
    if (shows_page && isolated_world) {
      WebKitUserScript* listener =
          webkit_user_script_new_for_world(kWorldListener, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, nullptr, nullptr);
      webkit_user_content_manager_add_script(manager, listener);
      webkit_user_script_unref(listener);
      webkit_user_content_manager_register_script_message_handler_with_reply(manager, kWorldHandler, kWorld);
    }
    WebKitSettings* settings = webkit_settings_new();
    if (local_gl_never && v.local) {
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    WebKitWebView* joins = nullptr;
    if (related) joins = first;
    if (app_layout && v.local) joins = first;
    // The engine starts a view's web process while the view is made and its first page asked for.
    const bool starts_local_process = v.local && first_local == nullptr && local_jit_off && !jit_was_set;
    if (starts_local_process) setenv("JSC_useJIT", "false", 1);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, "user-content-manager",
                                              manager, "related-view", joins, nullptr));
    g_object_unref(manager);
    g_object_unref(settings);
    if (first == nullptr) first = view;
    if (v.local && first_local == nullptr) first_local = view;
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    g_views.emplace_back(v.name, view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    ++g_loading;
    if (shows_page) {
      webkit_web_view_load_uri(view, (std::string(kOrigin) + "/" + v.page).c_str());
    } else if (!v.local && !main_url.empty()) {
      webkit_web_view_load_uri(view, main_url.c_str());
    } else {
      webkit_web_view_load_html(view, "<!doctype html><title>empty</title>", "about:blank");
    }
    if (starts_local_process) unsetenv("JSC_useJIT");
    if (v.shown) {
      gtk_widget_show(window);
    } else {
      gtk_widget_realize(window);
    }
  }
  std::puts("views created");
  std::fflush(stdout);
  g_unix_signal_add(SIGTERM, quit, nullptr);
  g_unix_signal_add(SIGINT, quit, nullptr);
  gtk_main();
  return 0;
}
