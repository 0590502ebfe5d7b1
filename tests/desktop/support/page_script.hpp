#pragma once
// Runs script in a page of the running application, as the page's own code would: an async
// function body evaluated in the page's main world (where the page interface lives).
//
// Thread affinity: the driver thread of run_app_with_driver (the script starts on the main thread
// and the call waits for its answer).

#include <chrono>
#include <string>

#include "framework/app.hpp"

namespace wexlor::desktop {

// The function's value as JSON text ("null" for undefined), "error: ..." when the script failed,
// "error: no window <label>" without that web window, "error: no answer" after timeout.
std::string run_in_page(framework::App& app, const std::string& label, const std::string& body,
                        std::chrono::seconds timeout = std::chrono::seconds(20));

// run_in_page's answer read as JSON; the string "unreadable" when it is not JSON (an error).
framework::JsonValue page_value(framework::App& app, const std::string& label, const std::string& body,
                                std::chrono::seconds timeout = std::chrono::seconds(20));

// Whether the page's visible text (document.body.innerText) holds `text`.
bool page_shows(framework::App& app, const std::string& label, const std::string& text);

}  // namespace wexlor::desktop
