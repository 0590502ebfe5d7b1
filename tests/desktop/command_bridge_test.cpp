// The command bridge and event delivery on real web views under a headless X server: the page
// interface injected before the page's scripts, the caller's origin as the isolated-world relay
// vouches for it, the application's access check in front of a test's stand-in commands, and the
// page policy of the page scheme. Runs under tests/desktop/rig.sh.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/table.hpp"
#include "config/app_config.hpp"
#include "framework/app.hpp"
#include "framework/asset_server.hpp"
#include "framework/platform.hpp"

#include "../support/stand_in_commands.hpp"
#include "support/pump.hpp"
#include "support/test_platform.hpp"
#include "support/view_script.hpp"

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
            call.responder->resolve(nullptr);
            return true;
          }
          return false;
        }));
    auto built = builder.build(std::move(context));
    ASSERT_TRUE(built.ok()) << built.error_text();
    app_ = new std::shared_ptr<App>(*built);

    server_.Get("/", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(kRemotePage, "text/html");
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

}  // namespace
