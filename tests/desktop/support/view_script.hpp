#pragma once
// Script run in a web view the desktop test holds on its own thread: the test reads what a page
// shows, or makes it act, and waits for the answer by turning the main loop.
//
// Thread affinity: main thread (the toolkit's, which the wait turns).

#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <string>

#include "framework/window.hpp"

namespace wexlor::desktop {

struct ValueUnref {
  void operator()(JSCValue* value) const { g_object_unref(value); }
};
// Owns a script's value (a reference the engine handed over).
using ScriptValue = std::unique_ptr<JSCValue, ValueUnref>;

// The web view of a window of the linux backend; none for any other window.
WebKitWebView* view_of(const std::shared_ptr<framework::Window>& window);
// The title its page shows ("" before it set one, and for any other window): the pages of some
// tests answer there.
std::string title_of(const std::shared_ptr<framework::Window>& window);

// Evaluates the script in the page's main world, turning the main loop until its value came or
// the timeout passed. None when the script threw, the engine gave no value, or no answer came.
ScriptValue evaluate_now(WebKitWebView* view, const std::string& script, std::chrono::milliseconds timeout);

}  // namespace wexlor::desktop
