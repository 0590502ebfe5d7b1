/*
 * Makes the engine's asynchronous script call read like a plain one: it starts the script, then
 * turns the main loop until the callback has filled a record that both sides share. The window
 * helpers reach the web view by a cast that gives null for other windows.
 */
#include "support/view_script.hpp"

#include <utility>

#include "support/pump.hpp"
#include "web_window.hpp"

namespace wexlor::desktop {

WebKitWebView* view_of(const std::shared_ptr<framework::Window>& window) {
  auto gtk = std::dynamic_pointer_cast<framework::linux_backend::GtkWebWindow>(window);
  return gtk ? gtk->web_view() : nullptr;
}

std::string title_of(const std::shared_ptr<framework::Window>& window) {
  WebKitWebView* view = view_of(window);
  const char* title = view != nullptr ? webkit_web_view_get_title(view) : nullptr;
  return title != nullptr ? title : "";
}

ScriptValue evaluate_now(WebKitWebView* view, const std::string& script, std::chrono::milliseconds timeout) {
  // Shared with the callback, which may still come after a timeout.
  struct Wait {
    bool done = false;
    ScriptValue value;
  };
  using Held = std::shared_ptr<Wait>;
  auto wait = std::make_shared<Wait>();
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back the heap-held shared pointer passed as user data, so it is freed when the
        // callback returns.
        std::unique_ptr<Held> held(static_cast<Held*>(data));
        GError* error = nullptr;
        (*held)->value.reset(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error));
        if (error != nullptr) g_error_free(error);
        (*held)->done = true;
      },
      new Held(wait));
  // A timeout drops only this side's share; the callback's share keeps the record alive.
  if (!pump_until([&] { return wait->done; }, timeout)) return nullptr;
  return std::move(wait->value);
}

}  // namespace wexlor::desktop
