/*
 * Starts a script on the main thread and blocks the driver thread until the engine's callback
 * delivers its result as text through a promise. The other helpers build on that text, so failures
 * reach them as ordinary strings.
 */
#include "page_script.hpp"

#include <future>
#include <memory>

#include "support/app_driver.hpp"
#include "web_window.hpp"

namespace wexlor::desktop {

std::string run_in_page(framework::App& app, const std::string& label, const std::string& body,
                        std::chrono::seconds timeout) {
  using Promise = std::shared_ptr<std::promise<std::string>>;
  auto answer = std::make_shared<std::promise<std::string>>();
  auto settled = answer->get_future();
  const bool started = on_main(app, [&] {
    auto window = std::dynamic_pointer_cast<framework::linux_backend::GtkWebWindow>(app.get_window(label));
    if (!window) return false;
    webkit_web_view_call_async_javascript_function(
        window->web_view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
          // Takes back the heap-allocated shared_ptr passed as user data, so it is freed on both
          // paths. The promise itself stays valid even if the waiting call has timed out.
          std::unique_ptr<Promise> promise(static_cast<Promise*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (value == nullptr) {
            (*promise)->set_value(std::string("error: ") + (error != nullptr ? error->message : "no value"));
            if (error != nullptr) g_error_free(error);
            return;
          }
          // The conversion gives a null pointer for undefined, which has no JSON form; g_free
          // accepts that null.
          char* json = jsc_value_to_json(value, 0);
          (*promise)->set_value(json != nullptr ? json : "null");
          g_free(json);
          g_object_unref(value);
        },
        new Promise(answer));
    return true;
  });
  if (!started) return "error: no window " + label;
  if (settled.wait_for(timeout) != std::future_status::ready) return "error: no answer";
  return settled.get();
}

framework::JsonValue page_value(framework::App& app, const std::string& label, const std::string& body,
                                std::chrono::seconds timeout) {
  // With exceptions turned off, text such as "error: no answer" gives a discarded value instead of
  // throwing.
  auto parsed = framework::JsonValue::parse(run_in_page(app, label, body, timeout), nullptr, false);
  return parsed.is_discarded() ? framework::JsonValue("unreadable") : parsed;
}

// Dumping the text as JSON quotes and escapes it for the script: say "hi" becomes "say \"hi\"". A
// failed script yields "unreadable", which is not equal to true, so the answer is false.
bool page_shows(framework::App& app, const std::string& label, const std::string& text) {
  return page_value(app, label,
                    "return document.body.innerText.includes(" + framework::JsonValue(text).dump() + ");") == true;
}

}  // namespace wexlor::desktop
