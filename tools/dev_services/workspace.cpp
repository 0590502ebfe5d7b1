/*
 * Serves one self-contained HTML page whose script does the whole sign-in in the browser, while
 * the server side only hands out constant text. A typed name becomes a session with a random token
 * and fixed workspace values; the script passes it through the bridge object on window to the
 * desktop application, then keeps it in local storage. A later load shows the stored session and
 * hands it over again. The service puts the page on two routes, and page_html gives the same text
 * without a server.
 */
#include "workspace.hpp"

#include <httplib.h>

namespace wexlor::dev_services::workspace {

namespace {

constexpr const char* kPage = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Wexlor workspace (development)</title>
<style>
  body { font: 15px/1.5 system-ui, sans-serif; margin: 0; background: #f4f5f7; color: #1d2330; }
  main { max-width: 28rem; margin: 12vh auto; background: #fff; padding: 2rem; border-radius: 12px;
         box-shadow: 0 4px 24px rgba(0,0,0,.08); }
  h1 { font-size: 1.3rem; margin: 0 0 .25rem; }
  p.note { color: #667; font-size: .85rem; margin-top: 0; }
  label { display: block; margin: 1rem 0 .25rem; font-weight: 600; }
  input { width: 100%; box-sizing: border-box; padding: .55rem .7rem; font: inherit; border: 1px solid #ccd;
          border-radius: 8px; }
  button { margin-top: 1rem; padding: .55rem 1.2rem; font: inherit; border: 0; border-radius: 8px;
           background: #3451d1; color: #fff; cursor: pointer; }
  button.secondary { background: #e6e8ef; color: #1d2330; }
  #status { margin-top: 1rem; min-height: 1.5em; }
  #status.error { color: #b3261e; }
  [hidden] { display: none !important; }
</style>
</head>
<body>
<main>
  <h1>Wexlor workspace</h1>
  <p class="note">Local development stand-in: no real accounts, any name signs in.</p>
  <form id="sign-in">
    <label for="name">Your name</label>
    <input id="name" name="name" autocomplete="off" required placeholder="Ada Lovelace">
    <button type="submit" id="sign-in-button">Sign in</button>
  </form>
  <section id="signed-in" hidden>
    <p>Signed in as <strong id="who"></strong> in workspace <strong id="workspace"></strong>.</p>
    <p class="note">The desktop app has your credentials: press the recording shortcut and speak.</p>
    <button type="button" class="secondary" id="sign-out">Sign out</button>
    <p class="note">Signing out here ends this page's session only. The desktop app keeps the
      credentials it was given (this page has no way to take them back) and goes on working with
      them; signing in again here replaces them.</p>
  </section>
  <div id="status" role="status"></div>
</main>
<script>
(function () {
  "use strict";
  var KEY = "wexlor-dev-session";
  var statusBox = document.getElementById("status");
  function say(text, isError) {
    statusBox.textContent = text;
    statusBox.className = isError ? "error" : "";
  }
  function bridge() {
    return window.__WEXLOR__ && typeof window.__WEXLOR__.invoke === "function" ? window.__WEXLOR__ : null;
  }
  function slug(name) {
    return name.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "") || "user";
  }
  function token() {
    var bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    return "dev-" + Array.prototype.map.call(bytes, function (b) { return ("0" + b.toString(16)).slice(-2); }).join("");
  }
  function show(session) {
    document.getElementById("sign-in").hidden = !!session;
    document.getElementById("signed-in").hidden = !session;
    if (session) {
      document.getElementById("who").textContent = session.name;
      document.getElementById("workspace").textContent = session.businessDomain;
    }
  }
  function load() {
    try { return JSON.parse(localStorage.getItem(KEY) || "null"); } catch (e) { return null; }
  }
  function hand_over(session) {
    var b = bridge();
    if (!b) return Promise.reject("This page is not running inside the Wexlor desktop app.");
    return b.invoke("set_mcp_credentials", {
      accessToken: session.accessToken,
      userId: session.userId,
      businessDomain: session.businessDomain,
      businessId: session.businessId
    });
  }
  document.getElementById("sign-in").addEventListener("submit", function (event) {
    event.preventDefault();
    var name = document.getElementById("name").value.trim();
    if (!name) { say("Type a name to sign in.", true); return; }
    var session = {
      name: name,
      accessToken: token(),
      userId: "user-" + slug(name),
      businessDomain: "dev.wexlor.localhost",
      businessId: "workspace-dev"
    };
    say("Signing in\u2026", false);
    hand_over(session).then(function () {
      localStorage.setItem(KEY, JSON.stringify(session));
      show(session);
      say("Signed in. Credentials handed to the desktop app.", false);
      document.title = "Wexlor workspace \u2013 signed in";
    }, function (error) {
      say("The desktop app refused the credentials: " + error, true);
    });
  });
  // The page may hand credentials over, never take them back: sign-out forgets the page's own
  // session and says so.
  document.getElementById("sign-out").addEventListener("click", function () {
    localStorage.removeItem(KEY);
    show(null);
    document.title = "Wexlor workspace (development)";
    say("Signed out of this page. The desktop app still has the credentials it was given.", false);
  });
  var session = load();
  show(session);
  // A reload signs the app in again with the session the page remembers.
  if (session) hand_over(session).then(function () { say("Signed in.", false); },
                                       function (error) { say(String(error), true); });
})();
</script>
</body>
</html>
)HTML";

}  // namespace

// Builds a new string on each call, so the caller owns its copy and may change it without
// affecting the served page.
std::string page_html() { return kPage; }

namespace {

class Workspace final : public Service {
 public:
  // The handler captures nothing and reads only the constant page, so one lambda can serve both
  // routes and concurrent requests need no lock.
  void mount(httplib::Server& server) override {
    const auto answer = [](const httplib::Request&, httplib::Response& res) {
      // Keeps the browser from storing the page, so a reload fetches the text of the running build
      // and not an older copy.
      res.set_header("Cache-Control", "no-store");
      res.set_content(kPage, "text/html; charset=utf-8");
    };
    server.Get("/", answer);
    server.Get("/index.html", answer);
  }
  // Browsers keep local storage per origin, so changing this name makes the page start without the
  // session it remembered under the old one.
  std::string host() const override { return "app.wexlor.localhost"; }
};

}  // namespace

std::unique_ptr<Service> create(const ServiceOptions& options) {
  // The empty list means that no option name counts as known; the check comes before the service
  // is built.
  options.check_known({});
  return std::make_unique<Workspace>();
}

}  // namespace wexlor::dev_services::workspace
