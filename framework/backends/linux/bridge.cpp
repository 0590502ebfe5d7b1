// The command bridge between a page and the native side, and event delivery into pages.
//
// A page's script message handler would tell us nothing about who sent a message, so the
// privileged handler lives only in an isolated script world. A relay script in that world (one
// per frame) takes requests from the page's world over DOM events on its document, adds what
// only it can vouch for (the frame's address and whether it is the top frame) and forwards them;
// the page can reach neither the handler nor the relay's view of `location` and `window.top`.
//
// Request: the page's world dispatches "wexlor-bridge:invoke" on its document with the JSON text
// {id, cmd, args}. The relay posts {cmd, args, url, top} to the handler and answers with
// "wexlor-bridge:reply" carrying {id, ok, result | error}: result is the JSON text of the value,
// error the rejection text. Ids are 128-bit random values drawn in the page's world, so another
// frame cannot guess a pending call's id; DOM events of a document are only visible to scripts
// that can already script that document.

#include <string>

#include "backend.hpp"
#include "framework/logging.hpp"
#include "web_window.hpp"

namespace framework::linux_backend {

namespace {

constexpr const char* kBridgeLog = "framework::linux::bridge";
constexpr const char* kHandlerName = "wexlorBridge";
constexpr const char* kBridgeWorld = "wexlor-bridge";

// The page's side: the transport the page interface finds on window.__WEXLOR_INTERNALS__.
constexpr const char* kPageTransport = R"JS((function () {
  "use strict";
  var doc = document;
  var listen = EventTarget.prototype.addEventListener;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var Custom = CustomEvent;
  var parse = JSON.parse;
  var stringify = JSON.stringify;
  var random = crypto.getRandomValues.bind(crypto);
  var pending = new Map();
  function freshId() {
    var words = new Uint32Array(4);
    random(words);
    var id = "";
    for (var i = 0; i < words.length; i++) id += ("0000000" + words[i].toString(16)).slice(-8);
    return id;
  }
  listen.call(doc, "wexlor-bridge:reply", function (event) {
    var reply;
    try { reply = parse(event.detail); } catch (e) { return; }
    if (!reply || typeof reply.id !== "string") return;
    var call = pending.get(reply.id);
    if (!call) return;
    pending.delete(reply.id);
    if (reply.ok) {
      var value;
      try { value = parse(reply.result); } catch (e) { call.reject(String(e)); return; }
      call.resolve(value);
    } else {
      call.reject(String(reply.error));
    }
  });
  var transport = {
    invoke: function (cmd, args) {
      return new Promise(function (resolve, reject) {
        var id = freshId();
        var text;
        try { text = stringify({ id: id, cmd: String(cmd), args: args === undefined ? {} : args }); }
        catch (e) { reject("invalid args for command " + cmd + ": " + e); return; }
        pending.set(id, { resolve: resolve, reject: reject });
        dispatch.call(doc, new Custom("wexlor-bridge:invoke", { detail: text }));
      });
    },
  };
  var internals = window.__WEXLOR_INTERNALS__ || (window.__WEXLOR_INTERNALS__ = {});
  internals.transport = transport;
})();)JS";

// The isolated world's side.
constexpr const char* kRelay = R"JS((function () {
  "use strict";
  var handler = window.webkit.messageHandlers.wexlorBridge;
  var doc = document;
  function answer(reply) {
    doc.dispatchEvent(new CustomEvent("wexlor-bridge:reply", { detail: JSON.stringify(reply) }));
  }
  doc.addEventListener("wexlor-bridge:invoke", function (event) {
    var request;
    try { request = JSON.parse(event.detail); } catch (e) { return; }
    if (!request || typeof request.id !== "string" || typeof request.cmd !== "string") return;
    var id = request.id;
    var message = JSON.stringify({
      cmd: request.cmd,
      args: request.args,
      url: location.href,
      top: window.top === window,
    });
    handler.postMessage(message).then(
      function (result) { answer({ id: id, ok: true, result: String(result) }); },
      function (error) {
        var text = error && typeof error === "object" && "message" in error ? error.message : String(error);
        answer({ id: id, ok: false, error: text });
      });
  });
})();)JS";

using ScriptReplyPtr = OwnedPtr<WebKitScriptMessageReply, webkit_script_message_reply_unref>;
using UserScriptPtr = OwnedPtr<WebKitUserScript, webkit_user_script_unref>;

ScriptReplyPtr retain_reply(WebKitScriptMessageReply* reply) {
  return ScriptReplyPtr(reply ? webkit_script_message_reply_ref(reply) : nullptr);
}

// Answers one script message. The engine's objects (the reply, the script context its value came
// from) are taken and let go of on the main thread only, whichever thread answers and whichever
// holds the responder last: their counts are not for other threads to change, and an engine
// object finalized elsewhere corrupts the engine's state for the calls still in flight.
class ScriptReplyResponder final : public Responder {
 public:
  // Main thread (the script message's handler).
  ScriptReplyResponder(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(retain_reply(reply)), context_(retain(context)) {}

  ~ScriptReplyResponder() override {
    // A call nobody answered must not leave the page's promise pending for ever; answering hands
    // the engine's objects to the main thread.
    if (!answered()) reject("Command produced no answer");
  }

  ScriptReplyResponder(const ScriptReplyResponder&) = delete;
  ScriptReplyResponder& operator=(const ScriptReplyResponder&) = delete;

 protected:
  // Runs once (the base class sees to that), on any thread: the references move to the answer,
  // which the main thread sends and then releases. An idle source of the default context runs
  // on the thread that turns the loop; g_main_context_invoke would run it right here whenever
  // the loop is between iterations.
  void deliver(bool ok, std::string payload) override {
    struct Answer {
      ScriptReplyPtr reply;
      GObjectPtr<JSCContext> context;
      bool ok;
      std::string payload;
    };
    auto* answer = new Answer{std::move(reply_), std::move(context_), ok, std::move(payload)};
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* a = static_cast<Answer*>(data);
          if (a->ok) {
            auto value = adopt(jsc_value_new_string(a->context.get(), a->payload.c_str()));
            webkit_script_message_reply_return_value(a->reply.get(), value.get());
          } else {
            webkit_script_message_reply_return_error_message(a->reply.get(), a->payload.c_str());
          }
          return G_SOURCE_REMOVE;
        },
        answer, [](gpointer data) { delete static_cast<Answer*>(data); });
  }

 private:
  ScriptReplyPtr reply_;
  GObjectPtr<JSCContext> context_;
};

UserScriptPtr main_world_script(const std::string& source, WebKitUserContentInjectedFrames frames) {
  return UserScriptPtr(
      webkit_user_script_new(source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
}

// The manager keeps its own reference.
void add_script(WebKitUserContentManager* manager, UserScriptPtr script) {
  webkit_user_content_manager_add_script(manager, script.get());
}

}  // namespace

void install_page_bridge(WebKitUserContentManager* manager, const std::vector<std::string>& framework_scripts,
                         const std::vector<std::string>& initialization_scripts) {
  // Every frame gets the transport and the relay, so a frame's call is answered (with a
  // refusal) instead of hanging; the page interface and the window's own scripts are for the
  // top frame, the page the window shows.
  add_script(manager, UserScriptPtr(webkit_user_script_new_for_world(kRelay, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                                     kBridgeWorld, nullptr, nullptr)));
  add_script(manager, main_world_script(kPageTransport, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES));
  for (const std::string& source : framework_scripts) {
    add_script(manager, main_world_script(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME));
  }
  for (const std::string& source : initialization_scripts) {
    add_script(manager, main_world_script(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME));
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName, kBridgeWorld);
}

const char* page_bridge_signal() { return "script-message-with-reply-received::wexlorBridge"; }

std::optional<CommandCall> read_bridge_message(JSCValue* value, WebKitScriptMessageReply* reply,
                                               const std::string& label) {
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "malformed command message");
    return std::nullopt;
  }
  GCharPtr text(jsc_value_to_string(value));
  auto read = read_command_message(text.get());
  if (!read) {
    log::write(log::Level::Warn, kBridgeLog,
               "malformed command message from window " + label + ": " + read.error_text());
    webkit_script_message_reply_return_error_message(reply,
                                                     ("malformed command message: " + read.error_text()).c_str());
    return std::nullopt;
  }
  CommandCall call = std::move(*read);
  call.window = label;
  call.webview = label;
  call.responder = std::make_shared<ScriptReplyResponder>(reply, jsc_value_get_context(value));
  return call;
}

std::string page_event_script(const std::string& event, const JsonValue& payload) {
  const auto dump = [](const JsonValue& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
  return "(function(){var i=window.__WEXLOR_INTERNALS__;if(i&&typeof i.dispatchEvent===\"function\")i.dispatchEvent(" +
         dump(JsonValue(event)) + "," + dump(payload) + ");})();";
}

}  // namespace framework::linux_backend
