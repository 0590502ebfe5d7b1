// The command bridge and event delivery on real web views under a headless X server: the page
// interface injected before the page's scripts, the caller's origin as the isolated-world relay
// vouches for it, the application's access check in front of a test's stand-in commands, and the
// page policy of the page scheme. Runs under tests/desktop/rig.sh.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/notification.hpp"
#include "commands/table.hpp"
#include "config/app_config.hpp"
#include "framework/app.hpp"
#include "framework/asset_server.hpp"
#include "framework/platform.hpp"

#include "../support/stand_in_commands.hpp"
#include "support/pump.hpp"
#include "support/test_platform.hpp"
#include "support/view_script.hpp"

// The web engine's script-reply calls, seen on their way into the engine: a reply (and its count)
// is for the main thread alone, the one the suite turns the main loop on.
namespace {
std::atomic<int> g_replies_touched_elsewhere{0};
std::atomic<int> g_replies_answered{0};
std::thread::id g_loop_thread;

void note_reply_call() {
  if (std::this_thread::get_id() != g_loop_thread) ++g_replies_touched_elsewhere;
}

template <typename F>
F engine_function(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" WebKitScriptMessageReply* webkit_script_message_reply_ref(WebKitScriptMessageReply* reply) {
  static const auto next =
      engine_function<WebKitScriptMessageReply* (*)(WebKitScriptMessageReply*)>("webkit_script_message_reply_ref");
  note_reply_call();
  return next(reply);
}
extern "C" void webkit_script_message_reply_unref(WebKitScriptMessageReply* reply) {
  static const auto next = engine_function<void (*)(WebKitScriptMessageReply*)>("webkit_script_message_reply_unref");
  note_reply_call();
  next(reply);
}
extern "C" void webkit_script_message_reply_return_value(WebKitScriptMessageReply* reply, JSCValue* value) {
  static const auto next =
      engine_function<void (*)(WebKitScriptMessageReply*, JSCValue*)>("webkit_script_message_reply_return_value");
  note_reply_call();
  ++g_replies_answered;
  next(reply, value);
}
extern "C" void webkit_script_message_reply_return_error_message(WebKitScriptMessageReply* reply, const char* message) {
  static const auto next = engine_function<void (*)(WebKitScriptMessageReply*, const char*)>(
      "webkit_script_message_reply_return_error_message");
  note_reply_call();
  ++g_replies_answered;
  next(reply, message);
}

namespace {

using wexlor::desktop::pump_for;
using wexlor::desktop::pump_once;
using wexlor::desktop::pump_until;
using wexlor::desktop::title_of;

using namespace std::chrono_literals;
using framework::App;
using framework::CommandCall;
using framework::JsonValue;

// The JSON a page put in its title after "<prefix>:", once it is there.
std::optional<JsonValue> wait_for_title(const std::shared_ptr<framework::Window>& window, const std::string& prefix) {
  const std::string head = prefix + ":";
  if (!pump_until([&] { return title_of(window).rfind(head, 0) == 0 || title_of(window).rfind("failed:", 0) == 0; },
                  20s)) {
    ADD_FAILURE() << "no \"" << prefix << "\" title; the page shows \"" << title_of(window) << "\"";
    return std::nullopt;
  }
  const std::string title = title_of(window);
  if (title.rfind(head, 0) != 0) {
    ADD_FAILURE() << title;
    return std::nullopt;
  }
  return JsonValue::parse(title.substr(head.size()));
}

// The policy's form of a script's digest: 'sha256-<base64>'.
std::string script_digest(const std::string& script) {
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(script.data()), script.size());
  char text[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(text, sizeof text, hash, sizeof hash, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(text) + "'";
}

// Shared by the pages: each call's outcome as {ok: value} or {err: text}.
constexpr const char* kSettle = "const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));";

const std::string kListedScript = "window.__listed = true;";

// A page of our own: an inline script whose digest is listed, one that is listed nowhere, and the
// test's script (nonce). It also holds a frame that tries the bridge itself.
std::string local_page() {
  return std::string("<!doctype html><html><head><meta charset=\"utf-8\">") + "<script>" + kListedScript +
         "</script><script>window.__unlisted = true;</script>" + "<script nonce=\"__WEXLOR_SCRIPT_NONCE__\">" +
         kSettle + R"JS(
const fromFrame = new Promise((resolve) => window.addEventListener("message", (e) => resolve(e.data)));
(async () => {
  const out = { listed: window.__listed === true, unlisted: window.__unlisted === true,
                global: typeof window.__WEXLOR__ };
  out.settings = await settle(__WEXLOR__.invoke("get_settings"));
  out.notify = await settle(__WEXLOR__.invoke("show_notification", { title: "t", body: "b" }));
  out.history = await settle(__WEXLOR__.invoke("get_transcription_history"));
  out.frame = await fromFrame;
  await __WEXLOR__.listen("auth-changed", (e) => { document.title = "event:" + JSON.stringify(e.payload); });
  document.title = "ready:" + JSON.stringify(out);
})().catch((e) => { document.title = "failed:" + e; });
</script></head><body><iframe src="wexlor://localhost/frame.html"></iframe></body></html>)JS";
}

// The frame reaches for the transport the page's world has in every frame.
const std::string kFramePage = std::string("<!doctype html><script nonce=\"__WEXLOR_SCRIPT_NONCE__\">") + kSettle +
                               R"JS(
const t = window.__WEXLOR_INTERNALS__ && window.__WEXLOR_INTERNALS__.transport;
const global = typeof window.__WEXLOR__;
(t ? settle(t.invoke("get_settings", {})) : Promise.resolve({ err: "no transport" }))
  .then((r) => parent.postMessage(Object.assign(r, { global }), "*"));
</script>)JS";

// The hosted web app, served over loopback on a development-host name. Besides its own calls it
// tries to pass itself off as a local top page by writing the relay's message fields itself.
const std::string kRemotePage = std::string("<!doctype html><html><head><script>") + kSettle + R"JS(
function forged() {
  return new Promise((resolve) => {
    document.addEventListener("wexlor-bridge:reply", (e) => {
      const reply = JSON.parse(e.detail);
      if (reply.id === "forged") resolve(reply.ok ? { ok: JSON.parse(reply.result) } : { err: reply.error });
    });
    document.dispatchEvent(new CustomEvent("wexlor-bridge:invoke", { detail: JSON.stringify(
      { id: "forged", cmd: "get_settings", args: {}, url: "wexlor://localhost/index.html", top: true }) }));
  });
}
(async () => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const out = { handler: typeof (handlers && handlers.wexlorBridge) };
  out.credentials = await settle(__WEXLOR__.invoke("set_mcp_credentials",
      { accessToken: "a", userId: "u", businessDomain: "d", businessId: "b" }));
  out.settings = await settle(__WEXLOR__.invoke("get_settings"));
  out.forged = await forged();
  await __WEXLOR__.listen("auth-changed", (e) => { document.title = "event:" + JSON.stringify(e.payload); });
  document.title = "ready:" + JSON.stringify(out);
})().catch((e) => { document.title = "failed:" + e; });
</script></head><body>hosted</body></html>)JS";

// The hosted web app firing a burst of notifications at once, n in the query (?n=8), with the
// arguments or without them (&bare). Once all settled, the title counts the outcomes: {"ok": n}
// for answers, {"err:<text>": n} for each refusal text.
const std::string kBurstPage = std::string("<!doctype html><html><head><script>") + kSettle + R"JS(
(async () => {
  const query = new URLSearchParams(location.search);
  const n = Number(query.get("n"));
  const args = query.has("bare") ? undefined : { title: "t", body: "b" };
  const calls = [];
  for (let i = 0; i < n; i++) calls.push(settle(__WEXLOR__.invoke("show_notification", args)));
  const counts = {};
  for (const outcome of await Promise.all(calls)) {
    const key = "ok" in outcome ? "ok" : "err:" + outcome.err;
    counts[key] = (counts[key] || 0) + 1;
  }
  document.title = "burst:" + JSON.stringify(counts);
})().catch((e) => { document.title = "failed:" + e; });
</script></head><body>burst</body></html>)JS";

// The hosted web app with calls refused later in flight: it tells the loopback server when it has
// made them (/fired) and when all of them are answered (/settled?...), which the server records
// on its own thread whatever the application's main loop is doing.
const std::string kLaterPage = std::string("<!doctype html><html><head><script>") + kSettle + R"JS(
(async () => {
  const calls = [];
  for (let i = 0; i < 8; i++) calls.push(settle(__WEXLOR__.invoke("set_mcp_credentials", { later: true })));
  await fetch("/fired");
  const outcomes = await Promise.all(calls);
  await fetch("/settled?" + encodeURIComponent(JSON.stringify(outcomes)));
})().catch((e) => { document.title = "failed:" + e; });
</script></head><body>later</body></html>)JS";

struct SeenCall {
  std::string command;
  std::string window;
  bool local;
  std::string url;
};

class CommandBridgeDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_GE(sodium_init(), 0);
    g_loop_thread = std::this_thread::get_id();
    platform_ = wexlor::desktop::make_test_platform("com.wexlor.desktop-test", "").release();

    auto context = wexlor::config::build_context(wexlor::commands::table::own_command_names());
    ASSERT_FALSE(context.framework_scripts.empty()) << "the page build is needed for these tests";
    context.config.windows.clear();
    const auto directives = context.config.security.csp;
    static const std::string digest = script_digest(kListedScript);
    context.assets = [directives](const std::string& uri) {
      const std::string path = framework::asset_request_path(uri);
      const std::string body = path == "/frame.html" ? kFramePage : local_page();
      const framework::CspHash hashes[] = {{framework::CspHashKind::Script, digest}};
      auto policy = framework::apply_page_policy(directives, body, hashes);
      framework::AssetResponse response;
      response.body = std::move(policy.body);
      response.headers = {{"Content-Security-Policy", policy.header}};
      return response;
    };

    framework::AppBuilder builder(*platform_);
    builder.commands(wexlor::testing::stand_in_commands(
        {"get_settings", "set_mcp_credentials", "get_transcription_history"}, [](App&, CommandCall& call) {
          seen_.push_back({call.command, call.window, call.origin.local, call.origin.url});
          if (call.command == "get_settings") {
            call.responder->resolve(JsonValue{{"theme", "dark"}});
            return true;
          }
          if (call.command == "set_mcp_credentials") {
            if (call.args.value("later", false)) {
              // Refused from another thread a moment later, as a runtime task refuses, which also
              // lets go of the call there.
              std::thread([responder = call.responder] {
                std::this_thread::sleep_for(300ms);
                responder->reject("refused later");
              }).detach();
              return true;
            }
            call.responder->resolve(nullptr);
            return true;
          }
          return false;
        }));
    // The application's own notification command: a task on the runtime, with its rate limit.
    builder.commands(wexlor::commands::notification::commands());
    auto built = builder.build(std::move(context));
    ASSERT_TRUE(built.ok()) << built.error_text();
    app_ = new std::shared_ptr<App>(*built);

    server_.Get("/", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(kRemotePage, "text/html");
    });
    server_.Get("/burst", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(kBurstPage, "text/html");
    });
    server_.Get("/later", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(kLaterPage, "text/html");
    });
    server_.Get("/fired", [](const httplib::Request&, httplib::Response& response) {
      later_fired_ = true;
      response.set_content("", "text/plain");
    });
    server_.Get("/settled", [](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard lock(later_mutex_);
        later_settled_ = request.target.substr(request.target.find('?') + 1);
      }
      response.set_content("", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    server_thread_ = std::thread([] { server_.listen_after_bind(); });
  }

  static void TearDownTestSuite() {
    server_.stop();
    if (server_thread_.joinable()) server_thread_.join();
  }

  void SetUp() override { seen_.clear(); }

  void TearDown() override {
    for (auto& window : (*app_)->windows()) (void)window->destroy();
  }

  static std::shared_ptr<framework::Window> open(const std::string& label, framework::WebviewUrl url) {
    framework::WindowDescription description;
    description.label = label;
    description.url = std::move(url);
    description.visible = false;
    auto made = (*app_)->create_window(description);
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error_text());
    return made.ok() ? made.value() : nullptr;
  }

  static inline framework::Platform* platform_ = nullptr;
  static inline std::shared_ptr<App>* app_ = nullptr;  // left for the process end, like the platform
  static inline httplib::Server server_;
  static inline std::thread server_thread_;
  static inline int port_ = 0;
  static inline std::vector<SeenCall> seen_;
  static inline std::atomic<bool> later_fired_{false};
  static inline std::mutex later_mutex_;
  static inline std::optional<std::string> later_settled_;  // the page's outcomes, still URL-encoded
};

TEST_F(CommandBridgeDesktop, LocalPageCallsThroughTheCheckItsFrameIsRefusedAndEventsArrive) {
  auto window = open("dashboard", framework::WebviewUrl::app("index.html"));
  ASSERT_TRUE(window);
  auto ready = wait_for_title(window, "ready");
  ASSERT_TRUE(ready);
  const JsonValue& out = *ready;
  EXPECT_EQ(out["listed"], true);
  EXPECT_EQ(out["unlisted"], false) << "an inline script outside the policy ran";
  EXPECT_EQ(out["global"], "object");
  EXPECT_EQ(out["settings"], (JsonValue{{"ok", {{"theme", "dark"}}}}));
  EXPECT_EQ(out["notify"], (JsonValue{{"err", "Command show_notification not allowed by ACL"}}));
  EXPECT_EQ(out["history"], (JsonValue{{"err", "Command get_transcription_history not found"}}));
  // The frame has the transport but is not the page: refused before any handler, and it does
  // not get the global interface.
  EXPECT_EQ(out["frame"], (JsonValue{{"err", "Command get_settings not allowed by ACL"}, {"global", "undefined"}}));

  std::vector<std::string> handled;
  for (const auto& call : seen_) {
    handled.push_back(call.command);
    EXPECT_EQ(call.window, "dashboard");
    EXPECT_TRUE(call.local);
    EXPECT_EQ(call.url, "wexlor://localhost/index.html");
  }
  EXPECT_EQ(handled, (std::vector<std::string>{"get_settings", "get_transcription_history"}));

  ASSERT_TRUE((*app_)->emit("auth-changed", JsonValue{{"signedIn", true}}).ok());
  auto event = wait_for_title(window, "event");
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, (JsonValue{{"signedIn", true}}));
}

TEST_F(CommandBridgeDesktop, HostedAppOnTheDevelopmentHostGetsOnlyWhatItIsGranted) {
  const std::string url = "http://app.wexlor.localhost:" + std::to_string(port_) + "/";
  auto window = open("main", framework::WebviewUrl::external(url));
  ASSERT_TRUE(window);
  auto ready = wait_for_title(window, "ready");
  ASSERT_TRUE(ready);
  const JsonValue& out = *ready;
  EXPECT_EQ(out["handler"], "undefined") << "the privileged handler is visible to the page";
  EXPECT_EQ(out["credentials"], (JsonValue{{"ok", nullptr}}));
  EXPECT_EQ(out["settings"], (JsonValue{{"err", "Command get_settings not allowed by ACL"}}));
  EXPECT_EQ(out["forged"], (JsonValue{{"err", "Command get_settings not allowed by ACL"}}));

  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].command, "set_mcp_credentials");
  EXPECT_EQ(seen_[0].window, "main");
  EXPECT_FALSE(seen_[0].local);
  EXPECT_EQ(seen_[0].url, url);

  // Through a window: it reaches the page of every window (here the only one).
  ASSERT_TRUE((*app_)->emit_via("main", "auth-changed", JsonValue{{"signedIn", false}}).ok());
  auto event = wait_for_title(window, "event");
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, (JsonValue{{"signedIn", false}}));
  EXPECT_FALSE((*app_)->emit_via("pill", "auth-changed", nullptr).ok());
}

// Refusals of a command that runs as a task reach every caller, however many are in flight: the
// engine's reply objects are let go of on the main thread whichever thread answered. Between
// bursts the window is gone and the engine has time to drop its own hold on the message values.
TEST_F(CommandBridgeDesktop, EveryRefusalOfManyCallsInFlightReachesItsCaller) {
  const std::string dropped = "Notification dropped: too many notifications";
  constexpr std::size_t kLimit = wexlor::commands::notification::kPageNotificationLimit;
  const std::string undecoded =
      "invalid args `title` for command `show_notification`: command show_notification missing required key title";
  struct Burst {
    int calls;
    bool with_arguments;
  };
  // The first burst fills the rate limit (what the notification service answered those few does
  // not matter here); the ones after it are refused, unless ten seconds went by meanwhile.
  const Burst bursts[] = {{5, true}, {2, true}, {4, true}, {8, true}, {32, true}, {8, false}, {32, false}};
  g_replies_touched_elsewhere = 0;
  for (const Burst& burst : bursts) {
    const std::string name = std::to_string(burst.calls) + (burst.with_arguments ? " calls" : " bare calls");
    std::string url =
        "http://app.wexlor.localhost:" + std::to_string(port_) + "/burst?n=" + std::to_string(burst.calls);
    if (!burst.with_arguments) url += "&bare";
    auto window = open("main", framework::WebviewUrl::external(url));
    ASSERT_TRUE(window) << name;
    auto counts = wait_for_title(window, "burst");
    ASSERT_TRUE(counts) << name;
    int answered = 0;
    for (const auto& outcome : counts->items()) answered += outcome.value().get<int>();
    EXPECT_EQ(answered, burst.calls) << name << ": " << counts->dump();
    if (!burst.with_arguments) {
      EXPECT_EQ(*counts, (JsonValue{{"err:" + undecoded, burst.calls}})) << name;
    } else if (burst.calls > static_cast<int>(kLimit)) {
      // At most the limit is admitted (and answered by the notification service); the rest is
      // refused.
      EXPECT_GE(counts->value("err:" + dropped, 0), burst.calls - static_cast<int>(kLimit))
          << name << ": " << counts->dump();
    }
    ASSERT_TRUE(window->destroy().ok()) << name;
    pump_for(1500ms);
  }
  EXPECT_EQ(g_replies_touched_elsewhere.load(), 0) << "the engine's replies were handled off the main thread";
}

// Calls refused later on another thread, as a runtime task refuses them: every one reaches its
// caller, and the engine's reply objects are answered, taken and let go of on the main thread
// only, the thread that answered and that let go of the call last included. Between checks of
// the main loop (it stands still here a while) a thread may own the main context itself.
TEST_F(CommandBridgeDesktop, CallsRefusedOnAnotherThreadAreAnsweredOnTheMainThread) {
  {
    std::lock_guard lock(later_mutex_);
    later_settled_.reset();
  }
  later_fired_ = false;
  g_replies_touched_elsewhere = 0;
  const int answered_before = g_replies_answered.load();
  auto window =
      open("main", framework::WebviewUrl::external("http://app.wexlor.localhost:" + std::to_string(port_) + "/later"));
  ASSERT_TRUE(window);
  ASSERT_TRUE(pump_until([] { return later_fired_.load(); }, 20s)) << "the page made no calls";
  pump_for(100ms);                  // the calls' messages reach their handler
  std::this_thread::sleep_for(1s);  // they are refused meanwhile
  ASSERT_TRUE(pump_until(
      [] {
        std::lock_guard lock(later_mutex_);
        return later_settled_.has_value();
      },
      20s))
      << "the page's calls were not all answered";
  std::string outcomes;
  {
    std::lock_guard lock(later_mutex_);
    outcomes = httplib::detail::decode_url(*later_settled_, false);
  }
  const JsonValue refused{{"err", "refused later"}};
  EXPECT_EQ(JsonValue::parse(outcomes, nullptr, false), JsonValue(std::vector<JsonValue>(8, refused)));
  ASSERT_TRUE(window->destroy().ok());
  pump_for(500ms);
  EXPECT_EQ(g_replies_answered.load() - answered_before, 8);
  EXPECT_EQ(g_replies_touched_elsewhere.load(), 0) << "the engine's replies were handled off the main thread";
}

}  // namespace
