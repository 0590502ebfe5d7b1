// The pages' updater and restart commands on the sim desktop: through the access check, to the
// loopback update host, into the sim installation.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "commands/table.hpp"
#include "config/app_config.hpp"
#include "framework/updater_service.hpp"
#include "support/sim_app.hpp"
#include "support/update_server.hpp"

namespace updater_service_test {

using framework::JsonValue;

// Shared between call() and the responder it hands out. Either `value` or `error` is filled,
// depending on `ok`; while `answered` is false the other fields still hold their defaults and mean
// nothing.
struct Answer {
  bool answered = false;
  bool ok = false;
  JsonValue value;
  std::string error;
};

// Holds a share of the Answer, not a reference to a local of call(), so a reply that arrives after
// call() has given up still writes into live memory.
class Capture final : public framework::Responder {
 public:
  explicit Capture(std::shared_ptr<Answer> answer) : answer_(std::move(answer)) {}

 protected:
  void deliver(bool ok, std::string payload) override {
    answer_->ok = ok;
    if (ok) {
      answer_->value = JsonValue::parse(payload);
    } else {
      answer_->error = std::move(payload);
    }
    // Set last, after the payload is stored, because call() stops polling as soon as it sees this
    // flag and then copies the record.
    answer_->answered = true;
  }

 private:
  std::shared_ptr<Answer> answer_;
};

class UpdaterCommands : public ::testing::Test {
 protected:
  // The endpoint and key have to be in the context before run_app takes it. Reading
  // offer_updates() here and not in a constructor lets a derived fixture's override take effect.
  void SetUp() override {
    auto context = wexlor::testing::product_context();
    context.config.plugins["updater"]["endpoints"] = JsonValue::array({server_.url("/latest.json")});
    // The same key pair signs the packages in the tests, so a signature made with key_ is one the
    // app under test accepts.
    context.config.plugins["updater"]["pubkey"] = key_.configured();
    // Creates the configured windows; the sim's loop then runs dry.
    app_ = wexlor::testing::run_app(desktop_.platform(), std::move(context), [this](framework::AppBuilder& builder) {
      builder.service(framework::updater_service(
          {.allow_insecure_loopback = true, .offer_updates = offer_updates(), .http = nullptr}));
    });
    ASSERT_TRUE(app_);
  }

  virtual bool offer_updates() const { return true; }

  // Calls a command as the page in window `label` would, and waits (in real time: the update host
  // is a real server) for the answer.
  Answer call(const std::string& label, const std::string& command, JsonValue args = JsonValue::object(),
              const std::string& remote_origin = "") {
    auto answer = std::make_shared<Answer>();
    framework::CommandCall c;
    c.command = command;
    c.args = std::move(args);
    c.window = label;
    c.webview = label;
    // With no remote address the call counts as coming from the app's own page. Otherwise the
    // origin is derived from the address, which is what makes the access check refuse it.
    c.origin =
        remote_origin.empty() ? framework::CallOrigin{true, "", true} : framework::call_origin_of(remote_origin, true);
    c.responder = std::make_shared<Capture>(answer);
    app_->handle_call(std::move(c));
    // The 20 seconds only bound a hang; a normal answer ends the loop within a pump or two of its
    // arrival. The steady clock keeps a change of the system time from stretching or cutting the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!answer->answered && std::chrono::steady_clock::now() < deadline) {
      desktop_.platform().pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(answer->answered) << command << " got no answer";
    // On a timeout the expectation above has already failed the test, and the caller gets the
    // default record, whose `ok` is false.
    return *answer;
  }

  // Members are destroyed in reverse order, so the app goes first, while the desktop, the update
  // host and the key it was started with still exist.
  wexlor::testing::SimDesktop desktop_;
  wexlor::testing::UpdateServer server_;
  wexlor::testing::SigningKey key_;
  std::shared_ptr<framework::App> app_;
};

TEST_F(UpdaterCommands, TheDashboardChecksInstallsAndRestarts) {
  const std::string package(100'000, 'p');
  server_.serve("/pkg.tar.gz", package);
  server_.serve("/latest.json", wexlor::testing::update_manifest("1.0.4", server_.url("/pkg.tar.gz"),
                                                                 key_.package_signature(package, "1.0.4")));

  auto found = call("dashboard", "updater.check");
  ASSERT_TRUE(found.ok) << found.error;
  EXPECT_EQ(found.value["version"], "1.0.4");
  EXPECT_EQ(found.value["currentVersion"], "1.0.3");
  EXPECT_EQ(found.value["body"], "Fixes");
  EXPECT_EQ(found.value["date"], "2026-12-01T10:00:00Z");
  // The notes reach the page once, as `body`, not a second time inside the raw manifest.
  EXPECT_EQ(found.value["rawJson"]["version"], "1.0.4");
  EXPECT_FALSE(found.value["rawJson"].contains("notes")) << found.value["rawJson"].dump();
  ASSERT_TRUE(found.value["rid"].is_number_unsigned());
  // Kept as JSON and passed back unchanged: the test relies on its being an unsigned number but
  // not on its value.
  const auto rid = found.value["rid"];

  auto installed = call("dashboard", "updater.download_and_install", {{"rid", rid}});
  ASSERT_TRUE(installed.ok) << installed.error;
  EXPECT_EQ(installed.value, nullptr);
  EXPECT_EQ(desktop_.platform().installation().installed(), (std::vector<std::string>{"1.0.4"}));

  // One more pump before the window's record is read, so progress events still queued at the time
  // of the answer are counted too.
  desktop_.platform().pump();
  std::vector<std::string> kinds;
  std::uint64_t received = 0;
  const auto dashboard = desktop_.platform().window("dashboard");
  ASSERT_TRUE(dashboard);
  for (const auto& event : dashboard->events) {
    if (event.event != "updater-download-progress") continue;
    EXPECT_EQ(event.payload["rid"], rid);
    kinds.push_back(event.payload["event"]);
    // The chunk lengths are added up because the number and size of chunks depend on the
    // transport; only their sum, 100,000 bytes here, is fixed.
    if (kinds.back() == "Progress") received += event.payload["data"]["chunkLength"].get<std::uint64_t>();
    if (kinds.back() == "Started") {
      EXPECT_EQ(event.payload["data"]["contentLength"], package.size());
    }
  }
  // The least a download can report is one Started, one Progress and one Finished.
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds.front(), "Started");
  EXPECT_EQ(kinds.back(), "Finished");
  EXPECT_EQ(received, package.size());

  // The restart goes ahead: this run ends, so the page gets no answer.
  auto restarted = desktop_.platform().invoke("dashboard", "", "process.restart");
  desktop_.platform().pump();
  EXPECT_FALSE(restarted.answered);
  EXPECT_EQ(desktop_.platform().relaunches(), 1);
  EXPECT_EQ(desktop_.platform().quit_status(), 0);
}

TEST_F(UpdaterCommands, NothingNewerAnswersNullAndBadCallsAreRefused) {
  // The same version as the running one, so the check succeeds with null. The package address and
  // signature are placeholders that no step gets far enough to use.
  server_.serve("/latest.json", wexlor::testing::update_manifest("1.0.3", "https://h/p", "c2ln"));
  auto none = call("dashboard", "updater.check");
  ASSERT_TRUE(none.ok) << none.error;
  EXPECT_EQ(none.value, nullptr);

  // A download that fails its signature is refused and never reaches the installation.
  const std::string package(1000, 'p');
  server_.serve("/pkg.tar.gz", package);
  // Signs 1,001 bytes while the host serves 1,000, so the signature is well formed and from the
  // right key but belongs to other content.
  server_.serve("/latest.json", wexlor::testing::update_manifest("1.0.4", server_.url("/pkg.tar.gz"),
                                                                 key_.signature_of(package + "x")));
  // The check is made from `onboarding` and the rid is then used from `dashboard`. The errors
  // expected below show that the rid is found there, so it is not tied to the window that asked.
  auto found = call("onboarding", "updater.check");
  ASSERT_TRUE(found.ok) << found.error;
  const auto rid = found.value["rid"];

  struct Case {
    std::string label;
    std::string command;
    JsonValue args;
    std::string origin;
    std::string error;
  };
  // The order matters: the install comes first, while nothing has been downloaded for this rid.
  // The two calls with a remote origin must fail in the access check, before the command itself
  // can check or restart anything.
  const Case cases[] = {
      {"dashboard", "updater.install", {{"rid", rid}}, "", "the update " + rid.dump() + " is not downloaded"},
      {"dashboard", "updater.download_and_install", {{"rid", 999}}, "", "no update with rid 999"},
      {"dashboard",
       "updater.download",
       {{"rid", rid}},
       "",
       "The update's signature is not valid: the signature does not match the package"},
      {"main", "updater.check", JsonValue::object(), "https://app.wexlor.com/",
       "Command updater.check not allowed by ACL"},
      {"main", "process.restart", JsonValue::object(), "https://app.wexlor.com/",
       "Command process.restart not allowed by ACL"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.label, c.command, c.args, c.origin);
    EXPECT_FALSE(answer.ok) << c.command;
    EXPECT_EQ(answer.error, c.error) << c.command;
  }
  auto missing = call("dashboard", "updater.download", JsonValue::object());
  EXPECT_FALSE(missing.ok);
  // Only the name of the missing argument is required in the message; the rest of the wording is
  // left open.
  EXPECT_NE(missing.error.find("rid"), std::string::npos) << missing.error;
  EXPECT_TRUE(desktop_.platform().installation().installed().empty());
  EXPECT_EQ(desktop_.platform().relaunches(), 0);
}

// A build without an update key is built with updates switched off.
class UpdaterCommandsWithoutUpdates : public UpdaterCommands {
 protected:
  // SetUp reads this while building the service, so it has to be an override and not something a
  // test body sets, which would come too late.
  bool offer_updates() const override { return false; }
};

TEST_F(UpdaterCommandsWithoutUpdates, NoUpdateIsOfferedWhateverTheHostPublishes) {
  const std::string package(1000, 'p');
  server_.serve("/pkg.tar.gz", package);
  // A newer version with a valid signature, the same offer the first test installs. Only the
  // switch can therefore account for the null answer.
  server_.serve("/latest.json", wexlor::testing::update_manifest("1.0.4", server_.url("/pkg.tar.gz"),
                                                                 key_.package_signature(package, "1.0.4")));
  auto found = call("dashboard", "updater.check");
  ASSERT_TRUE(found.ok) << found.error;
  EXPECT_TRUE(found.value.is_null()) << found.value.dump();
  EXPECT_TRUE(desktop_.platform().installation().installed().empty());
}

}  // namespace updater_service_test
