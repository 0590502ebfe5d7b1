#pragma once
// Commands from pages to native code, and events from native code to pages.
//
// A page calls a named command with one JSON object of arguments; the framework checks the call
// against the access-check authority (refusal: "Command <name> not allowed by ACL"), then hands
// it to the application's invoke handler. A handler that does not know the name answers false and
// the framework rejects the call with "Command <name> not found". Every call is answered exactly
// once, with a JSON value or a plain-text error.
//
// Events carry a name and a JSON payload and reach the listeners of every window.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/json_reader.hpp"
#include "framework/result.hpp"

namespace framework {

class App;

// Payloads and results keep their members in insertion order.
using JsonValue = nlohmann::ordered_json;

// Who made a call, as the framework established it (a page cannot forge these).
struct CallOrigin {
  bool local = true;  // a page served from the embedded assets
  std::string url;    // the calling page's address
  bool top_frame = true;
};

// The origin of a page at this address: local when it is on the page scheme's origin
// ("wexlor://localhost"), otherwise remote with the address.
CallOrigin call_origin_of(const std::string& url, bool top_frame);

// Answers one call exactly once; later answers are ignored. Any thread.
class Responder {
 public:
  virtual ~Responder() = default;
  void resolve(JsonValue value);
  void reject(std::string text);
  bool answered() const { return answered_.load(); }

 protected:
  // ok: payload is the JSON text of the result; otherwise it is the error text.
  virtual void deliver(bool ok, std::string payload) = 0;

 private:
  std::atomic<bool> answered_{false};
};

struct CommandCall {
  std::string command;
  JsonValue args = JsonValue::object();
  std::string window;   // label of the calling window
  std::string webview;  // label of the calling web view (the window's label here)
  CallOrigin origin;
  std::shared_ptr<Responder> responder;
};

// The framework's own service commands, answered by the App after the access check. Listening
// is kept by the page interface; these calls give the check its say and hand out listener ids.
inline constexpr const char* kEventListenCommand = "event.listen";      // {event, target, handler} → id
inline constexpr const char* kEventUnlistenCommand = "event.unlisten";  // {event, eventId} → null

// A page's call as its transport posts it: the JSON text {"cmd": name, "args": object or null,
// "url": the page's address, "top": whether the top frame calls}, which comes from the page and
// is read with these bounds before anything else looks at it. The arguments may be nested 62
// levels (the message itself takes one, the arguments object another) and hold a store's worth.
inline constexpr JsonBounds kCommandMessageBounds{64, 4 * 1024 * 1024};
// Fills command, args and origin; the error says why the text is not such a message.
Result<CommandCall> read_command_message(std::string_view text);

// The framework's texts.
std::string command_not_found_text(const std::string& command);    // "Command <name> not found"
std::string command_not_allowed_text(const std::string& command);  // "Command <name> not allowed by ACL"

}  // namespace framework
