// Credentials on the sim backend: the start-up load (with the move of an old access token into
// the keychain), the four commands, their events, and the failures of the store and keychain.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/auth.hpp"
#include "framework/app.hpp"
#include "framework/sim.hpp"
#include "support/log_capture.hpp"
#include "support/sim_app.hpp"
#include "vocabulary/auth.hpp"

namespace auth_test {

namespace auth = wexlor::vocabulary::auth;
using framework::JsonValue;
using framework::log::Level;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using wexlor::testing::LogCapture;
using wexlor::testing::SimDesktop;

// Expected log lines are built from this target plus a level and a text, so a line logged with the
// right words under another target or at another level does not match.
constexpr char kTarget[] = "wexlor_app_lib::commands::auth";
// Used twice: to configure the application's windows and to read back what each one received.
// sent() compares the entries at index 0 and 1, so there must be at least two labels, and a third
// would need its own comparison there.
const std::vector<std::string> kWindows = {"main", "dashboard"};

// One received event reduced to its name and boolean payload. The equality operator lets whole
// event sequences be compared as vectors, so order and number count as well as content.
struct Sent {
  std::string event;
  bool flag;
  bool operator==(const Sent&) const = default;
};

// Found by the test framework through the namespace of Sent, so a failed comparison prints, for
// example, auth-status-changed(false) and not the bytes of the struct.
std::ostream& operator<<(std::ostream& out, const Sent& sent) {
  return out << sent.event << "(" << (sent.flag ? "true" : "false") << ")";
}

std::string info(const std::string& message) { return LogCapture::line(kTarget, Level::Info, message); }
std::string warn(const std::string& message) { return LogCapture::line(kTarget, Level::Warn, message); }

// An application with two windows and the credentials holder registered, as the setup step
// leaves it; the start-up load runs only when a test starts it.
std::shared_ptr<framework::App> app_with_credentials_holder(framework::sim::SimPlatform& sim) {
  framework::AppContext context;
  context.config.identifier = "com.wexlor.desktop";
  for (const auto& label : kWindows) {
    framework::WindowDescription window;
    window.label = label;
    window.url = framework::WebviewUrl::app("index.html");
    context.config.windows.push_back(window);
  }
  auto app = wexlor::testing::run_app(sim, std::move(context));
  // A null result is passed on for the caller to assert on, because a fatal assertion cannot be
  // used in a function that returns a value.
  if (!app) return nullptr;
  // The holder has to be registered before a test starts the load or calls a command, since the
  // tests fetch this same object with try_state and compare what the code under test put into it.
  EXPECT_TRUE(app->manage(std::make_shared<auth::AuthState>()));
  return app;
}

// Gives each test one desktop, one log capture and one application. Members are destroyed in
// reverse order of declaration, so desktop_ stands first to outlive the application that runs on
// its platform; keep that order when adding members.
class Credentials : public ::testing::Test {
 protected:
  // Derived fixtures pass their own options here, because the desktop is built from them in the
  // constructor, before SetUp starts the application.
  explicit Credentials(framework::sim::Options options = {}) : desktop_(std::move(options)) {}

  // A fatal failure here keeps the test body from running, so tests can use app_ and state_
  // without checking them again.
  void SetUp() override {
    app_ = app_with_credentials_holder(sim());
    ASSERT_TRUE(app_);
    state_ = app_->try_state<auth::AuthState>();
  }

  // Releases the fixture's hold on the application while the desktop and the log capture are still
  // alive. state_ is a shared pointer of its own and stays valid until the fixture is destroyed.
  void TearDown() override { app_.reset(); }

  framework::sim::SimPlatform& sim() { return desktop_.platform(); }
  framework::App& app() { return *app_; }
  framework::sim::SimKeychain& keychain() { return sim().keychain(); }
  // The item is derived from the application, so this needs a live app_ and cannot be called after
  // TearDown.
  framework::KeychainItem token_item() { return auth::access_token_item(*app_); }
  std::filesystem::path auth_file() const { return desktop_.data_dir() / "auth"; }

  void write_auth_file(const std::string& content) { wexlor::testing::write_file(auth_file(), content); }
  // Parsing runs with exceptions switched off: invalid text yields a discarded value, which equals
  // no expected object, so the comparison fails instead of the test ending in an exception.
  nlohmann::json auth_file_json() const {
    return nlohmann::json::parse(wexlor::testing::read_file(auth_file()), nullptr, false);
  }

  // Spawning only queues the load; settle() lets it run to its end. Expectations about the load
  // hold only after both steps, and a test that needs something to happen in between makes the two
  // calls itself.
  void run_startup_load() {
    wexlor::commands::auth::spawn_stored_credentials_task(app());
    sim().settle();
  }

  // The credential events every window received, in order; the windows must agree.
  std::vector<Sent> sent() {
    std::vector<std::vector<Sent>> per_window;
    for (const auto& label : kWindows) {
      std::vector<Sent> events;
      const auto record = sim().window(label);
      for (const auto& e : record->events) {
        if (e.event == "mcp-credentials-changed" || e.event == "auth-status-changed") {
          EXPECT_TRUE(e.payload.is_boolean()) << e.event << " " << e.payload.dump();
          // The type is tested before the value is read, so a payload that is not a boolean is
          // reported by the expectation above and recorded as false, without get<bool>() throwing.
          events.push_back({e.event, e.payload.is_boolean() && e.payload.get<bool>()});
        }
      }
      per_window.push_back(std::move(events));
    }
    EXPECT_EQ(per_window[0], per_window[1]) << "every window hears every event";
    return per_window[0];
  }

  framework::Result<JsonValue> set(const JsonValue& args) { return call("set_mcp_credentials", args); }
  framework::Result<JsonValue> call(std::string_view command, const JsonValue& args = JsonValue::object()) {
    return wexlor::testing::call_command(app(), command, args);
  }

  std::vector<std::string> log_lines() const { return logs_.lines(); }
  // This is a plain substring search, so the secret must be a distinctive text such as tok-7f3a. A
  // token like "t" would be found in ordinary log words and fail the check for no reason.
  void expect_no_secret_logged(const std::string& secret) const {
    for (const auto& line : logs_.lines()) EXPECT_THAT(line, Not(HasSubstr(secret)));
  }

  SimDesktop desktop_;
  LogCapture logs_;
  std::shared_ptr<framework::App> app_;
  std::shared_ptr<auth::AuthState> state_;
};

const Sent kChangedTrue{"mcp-credentials-changed", true};
const Sent kChangedFalse{"mcp-credentials-changed", false};
const Sent kStatusTrue{"auth-status-changed", true};
const Sent kStatusFalse{"auth-status-changed", false};

// Command arguments use camel case keys, while the auth file and the answer of get_auth_tokens use
// snake case. Tests that need a bad argument start from this valid set and change a single key.
JsonValue credential_args(const std::string& token, const std::string& user, const std::string& domain,
                          const std::string& business) {
  return {{"accessToken", token}, {"userId", user}, {"businessDomain", domain}, {"businessId", business}};
}

TEST_F(Credentials, BeforeAnyCredentialsTheTokensAreFourNullsAndTheStatusIsFalse) {
  auto tokens = call("get_auth_tokens");
  ASSERT_TRUE(tokens.ok());
  // The answer is compared as text, so the order of the keys is checked too, and a missing value
  // must appear as null and not be left out.
  EXPECT_EQ(tokens->dump(), R"({"access_token":null,"user_id":null,"business_domain":null,"business_id":null})");
  EXPECT_EQ(call("get_auth_status")->dump(), "false");
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(Credentials, HandedOverCredentialsAreKeptAnnouncedAndAnsweredInOrder) {
  struct Case {
    const char* name;
    JsonValue args;
    const char* tokens_json;
  };
  const Case cases[] = {
      {"texts", credential_args("tok-7f3a", "user-1", "acme.wexlor.com", "biz-9"),
       R"({"access_token":"tok-7f3a","user_id":"user-1","business_domain":"acme.wexlor.com","business_id":"biz-9"})"},
      // Not validated: empty texts are stored and count as present.
      {"empty texts", credential_args("", "", "", ""),
       R"({"access_token":"","user_id":"","business_domain":"","business_id":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases run in one application, the second overwriting the first. The count is 0 before
    // the first hand-over and 2 before the second, so the slice below holds just the two events of
    // the current case.
    const auto before = sent().size();
    auto answer = set(c.args);
    ASSERT_TRUE(answer.ok()) << answer.error_text();
    EXPECT_TRUE(answer->is_null());
    EXPECT_EQ(call("get_auth_tokens")->dump(), c.tokens_json);
    EXPECT_EQ(call("get_auth_status")->dump(), "true");
    // Being signed in depends on the values being present, not on their having content: the second
    // case holds four empty strings and still counts.
    EXPECT_TRUE(auth::is_signed_in(state_->get_tokens()));

    // The file keeps the three identifiers; the token lives only in the keychain.
    const auto file = auth_file_json();
    // Comparing the whole object also proves that neither the token nor a marker of an unfinished
    // save stays in the file after a successful hand-over.
    EXPECT_EQ(file, nlohmann::json({{"user_id", c.args["userId"]},
                                    {"business_domain", c.args["businessDomain"]},
                                    {"business_id", c.args["businessId"]}}));
    EXPECT_EQ(keychain().secret(token_item()), c.args["accessToken"].get<std::string>());

    // Kept in a local because both iterators of the slice must come from the same vector; two
    // separate calls to sent() would return two unrelated ones.
    auto events = sent();
    EXPECT_EQ(std::vector<Sent>(events.begin() + static_cast<std::ptrdiff_t>(before), events.end()),
              (std::vector<Sent>{kChangedTrue, kStatusTrue}));
  }
  const auto lines = log_lines();
  EXPECT_THAT(lines, Contains(info("[MCP] set_mcp_credentials invoked from Wexlor webapp")));
  EXPECT_THAT(lines, Contains(info("[MCP] Credentials stored successfully")));
  expect_no_secret_logged("tok-7f3a");
}

TEST_F(Credentials, ArgumentsThatAreNotAllStringsAreRejectedBeforeAnythingChanges) {
  const std::string prefix = "invalid args `";
  struct Case {
    JsonValue args;
    std::string error;
  };
  // Each helper breaks one key of an otherwise valid set, so the error can only come from that
  // key.
  auto without = [](const char* key) {
    auto args = credential_args("t", "u", "d", "b");
    args.erase(key);
    return args;
  };
  auto with = [](const char* key, JsonValue value) {
    auto args = credential_args("t", "u", "d", "b");
    args[key] = std::move(value);
    return args;
  };
  // A missing key and an explicit null give different errors: the first is reported as a missing
  // required key, the second as a wrong type. With an empty object all four keys are missing and
  // the error names accessToken, so that one is checked first.
  const Case cases[] = {
      {without("businessId"),
       "invalid args `businessId` for command `set_mcp_credentials`: command set_mcp_credentials missing required key "
       "businessId"},
      {with("businessId", nullptr),
       "invalid args `businessId` for command `set_mcp_credentials`: invalid type: null, expected a string"},
      {with("userId", 42),
       "invalid args `userId` for command `set_mcp_credentials`: invalid type: integer `42`, expected a string"},
      {with("businessDomain", true),
       "invalid args `businessDomain` for command `set_mcp_credentials`: invalid type: boolean `true`, expected a "
       "string"},
      {JsonValue::object(),
       "invalid args `accessToken` for command `set_mcp_credentials`: command set_mcp_credentials missing required key "
       "accessToken"},
  };
  for (const auto& c : cases) {
    auto answer = set(c.args);
    ASSERT_FALSE(answer.ok()) << c.args.dump();
    EXPECT_EQ(answer.error_text(), c.error);
  }
  // Checked once after all the cases, because anything a rejected call had left in memory,
  // keychain, file or windows would still be there.
  EXPECT_EQ(state_->get_tokens(), auth::AuthTokens{});
  EXPECT_EQ(keychain().item_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(auth_file()));
  EXPECT_TRUE(sent().empty());
}

// Each argument has a bound for what it holds (the issue's 20 MB token was stored, 17-34 s per
// call); one byte past it is refused before anything changes, one byte under is taken.
TEST_F(Credentials, OverlongArgumentsAreRefusedBeforeAnythingChanges) {
  struct Case {
    const char* key;
    std::size_t limit;
    std::string error;
  };
  const Case cases[] = {
      {"accessToken", 16384, "accessToken is longer than 16384 bytes"},
      {"userId", 1024, "userId is longer than 1024 bytes"},
      {"businessDomain", 253, "businessDomain is longer than 253 bytes"},
      {"businessId", 1024, "businessId is longer than 1024 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto args = credential_args("t", "u", "d", "b");
    // One byte more than the limit, for example 254 for businessDomain. The filler is a
    // single-byte character, so the length of the string equals its size in bytes, which is what
    // the limits count.
    args[c.key] = std::string(c.limit + 1, 'x');
    auto answer = set(args);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error_text(), c.error);
  }
  EXPECT_EQ(state_->get_tokens(), auth::AuthTokens{});
  EXPECT_EQ(keychain().item_count(), 0u);
  EXPECT_TRUE(sent().empty());

  // All four values sit exactly at their limits together, which shows that the bounds are
  // inclusive and apply to each argument alone, not to their sum.
  auto at_limit =
      credential_args(std::string(16384, 't'), std::string(1024, 'u'), std::string(253, 'd'), std::string(1024, 'b'));
  EXPECT_TRUE(set(at_limit).ok());
}

// In the optional fields an absent value and an empty text mean different things: without a value
// the file or item is not created at all, while "" creates one that holds an empty text and can
// still be loaded.
struct LoadCase {
  const char* name;
  std::optional<std::string> file;            // the auth file before start-up
  std::optional<std::string> keychain_token;  // the keychain item before start-up
  std::optional<auth::AuthTokens> loaded;     // memory afterwards; none: stays empty
};

TEST(CredentialsAtStartUp, OnlyCompleteCredentialsAreTakenAndTheFlagIsAnnounced) {
  const char* complete = R"({"user_id":"u1","business_domain":"acme","business_id":"b1"})";
  // The business id is the only optional part: when it is absent or has the wrong type, such as 7,
  // the rest loads without it. A missing or mistyped business domain, a missing token or a
  // pending-save marker discards everything, even if the other values are fine.
  const LoadCase cases[] = {
      {"complete", complete, "tok", auth::AuthTokens{"tok", "u1", "acme", "b1"}},
      {"business id absent", R"({"user_id":"u1","business_domain":"acme"})", "tok",
       auth::AuthTokens{"tok", "u1", "acme", std::nullopt}},
      {"business id of another type", R"({"user_id":"u1","business_domain":"acme","business_id":7})", "tok",
       auth::AuthTokens{"tok", "u1", "acme", std::nullopt}},
      {"empty texts", R"({"user_id":"","business_domain":"","business_id":""})", "", auth::AuthTokens{"", "", "", ""}},
      {"business domain missing", R"({"user_id":"u1","business_id":"b1"})", "tok", std::nullopt},
      {"business domain a number", R"({"user_id":"u1","business_domain":5,"business_id":"b1"})", "tok", std::nullopt},
      {"no keychain item", complete, std::nullopt, std::nullopt},
      {"no file", std::nullopt, "tok", std::nullopt},
      {"unparsable file", "{not json", "tok", std::nullopt},
      // A save killed between its steps: the token may belong to another sign-in than the ids.
      {"interrupted save",
       R"({"user_id":"u2","business_domain":"acme","business_id":"b2","credentials_save_pending":true})", "tok-of-u1",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh desktop per case: the store reads its file once per process.
    SimDesktop desktop;
    auto app = app_with_credentials_holder(desktop.platform());
    ASSERT_TRUE(app);
    // File and keychain item are put in place after the application is built but before the load
    // is spawned, which is early enough because the store is first read by the load.
    if (c.file) wexlor::testing::write_file(desktop.data_dir() / "auth", *c.file);
    if (c.keychain_token) desktop.platform().keychain().put(auth::access_token_item(*app), *c.keychain_token);
    LogCapture logs;

    wexlor::commands::auth::spawn_stored_credentials_task(*app);
    desktop.platform().settle();

    EXPECT_EQ(app->try_state<auth::AuthState>()->get_tokens(), c.loaded.value_or(auth::AuthTokens{}));
    for (const auto& label : kWindows) {
      std::vector<bool> flags;
      const auto record = desktop.platform().window(label);
      for (const auto& e : record->events) {
        if (e.event == "mcp-credentials-changed") flags.push_back(e.payload.get<bool>());
      }
      // The expected list has exactly one element, so a load that announces nothing or announces
      // twice fails as well. A load that finds nothing still sends false.
      EXPECT_EQ(flags, std::vector<bool>{c.loaded.has_value()}) << label;
    }
    const auto lines = logs.lines();
    const auto refreshing = info("Loaded stored MCP credentials, refreshing tray menu");
    if (c.loaded) {
      EXPECT_THAT(lines, Contains(info("Loaded MCP credentials from store")));
      EXPECT_THAT(lines, Contains(refreshing));
    } else {
      EXPECT_THAT(lines, Not(Contains(refreshing)));
      EXPECT_THAT(lines, Not(Contains(info("Loaded MCP credentials from store"))));
    }
  }
}

TEST_F(Credentials, AnOldTokenInTheFileMovesIntoTheKeychainOnce) {
  write_auth_file(R"({"access_token":"old-tok","user_id":"u1","business_domain":"acme","business_id":"b1"})");
  run_startup_load();

  EXPECT_EQ(state_->get_tokens(), (auth::AuthTokens{"old-tok", "u1", "acme", "b1"}));
  EXPECT_EQ(keychain().secret(token_item()), "old-tok");
  EXPECT_EQ(auth_file_json(), nlohmann::json({{"user_id", "u1"}, {"business_domain", "acme"}, {"business_id", "b1"}}));
  // The load announces only the change of credentials; auth-status-changed belongs to the commands
  // that set and clear them.
  EXPECT_EQ(sent(), std::vector<Sent>{kChangedTrue});
  expect_no_secret_logged("old-tok");
}

TEST_F(Credentials, AKeychainItemWinsOverAnOldTokenInTheFileWhichIsDropped) {
  write_auth_file(R"({"access_token":"old-tok","user_id":"u1","business_domain":"acme"})");
  keychain().put(token_item(), "current-tok");
  run_startup_load();

  // The two tokens differ so that the result shows which source was used. The file's copy has to
  // go even though it was not used, or the token would stay on disk in plain text.
  EXPECT_EQ(state_->get_tokens().access_token, "current-tok");
  EXPECT_EQ(keychain().secret(token_item()), "current-tok");
  EXPECT_FALSE(auth_file_json().contains("access_token"));
}

TEST_F(Credentials, AnOldTokenIsUsedButKeptInTheFileWhileTheKeychainIsLocked) {
  write_auth_file(R"({"access_token":"old-tok","user_id":"u1","business_domain":"acme"})");
  keychain().set_locked();
  run_startup_load();

  EXPECT_EQ(state_->get_tokens(), (auth::AuthTokens{"old-tok", "u1", "acme", std::nullopt}));
  EXPECT_EQ(auth_file_json()["access_token"], "old-tok") << "kept for the next load to move";
  EXPECT_THAT(log_lines(), Contains(warn("Failed to move the access token into the keychain: the keychain is locked")));
  EXPECT_EQ(sent(), std::vector<Sent>{kChangedTrue});

  // The next start with a working keychain completes the move.
  keychain().set_locked(false);
  // Gives the second load the empty memory of a fresh start within the same application. The file
  // must stay untouched by this, since the old token still has to be moved out of it.
  state_->clear();
  run_startup_load();
  EXPECT_EQ(keychain().secret(token_item()), "old-tok");
  EXPECT_FALSE(auth_file_json().contains("access_token"));
}

TEST_F(Credentials, AnUnreachableKeychainAtStartUpLoadsNothingAndSaysSo) {
  write_auth_file(R"({"user_id":"u1","business_domain":"acme"})");
  keychain().set_unavailable();
  run_startup_load();

  EXPECT_EQ(state_->get_tokens(), auth::AuthTokens{});
  // An unreadable keychain counts as having no credentials, so the load completes and announces
  // false. This differs from a store that cannot be opened, after which no event is sent.
  EXPECT_EQ(sent(), std::vector<Sent>{kChangedFalse});
  EXPECT_THAT(log_lines(),
              Contains(warn("Failed to read the access token from the keychain: no keychain service is available")));
}

TEST_F(Credentials, CredentialsHandedOverDuringTheLoadSetTheAnnouncedFlag) {
  // Nothing stored, but the web app hands credentials over before the task gets to run.
  wexlor::commands::auth::spawn_stored_credentials_task(app());
  ASSERT_TRUE(set(credential_args("t", "u", "d", "b")).ok());
  sim().settle();
  // The first two events come from the command. The third is the load's own, sent later, and it is
  // true because credentials exist by the time the task runs.
  EXPECT_EQ(sent(), (std::vector<Sent>{kChangedTrue, kStatusTrue, kChangedTrue}));
}

TEST_F(Credentials, AnUnparsableFileIsReplacedByTheNextHandOver) {
  write_auth_file("{not json");
  run_startup_load();
  EXPECT_EQ(sent(), std::vector<Sent>{kChangedFalse});
  ASSERT_TRUE(set(credential_args("t", "u", "d", "b")).ok());
  EXPECT_EQ(auth_file_json(), nlohmann::json({{"user_id", "u"}, {"business_domain", "d"}, {"business_id", "b"}}));
}

TEST_F(Credentials, ClearingTwiceSucceedsAndAnnouncesFalseEachTime) {
  ASSERT_TRUE(set(credential_args("t", "u", "d", "b")).ok());
  for (int i = 0; i < 2; ++i) {
    auto answer = call("clear_auth");
    ASSERT_TRUE(answer.ok()) << answer.error_text();
    EXPECT_TRUE(answer->is_null());
  }
  EXPECT_EQ(sent(),
            (std::vector<Sent>{kChangedTrue, kStatusTrue, kChangedFalse, kStatusFalse, kChangedFalse, kStatusFalse}));
  EXPECT_EQ(state_->get_tokens(), auth::AuthTokens{});
  // Clearing leaves an empty object in the file and does not delete the file, so the second clear
  // works on a store that exists but holds nothing.
  EXPECT_EQ(auth_file_json(), nlohmann::json::object());
  EXPECT_EQ(keychain().item_count(), 0u);
  const auto lines = log_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), info("[MCP] Clearing credentials")), 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), info("[MCP] Credentials cleared")), 2);
}

TEST_F(Credentials, ClearWithStoreEmptiesMemoryFileAndKeychainWithoutEvents) {
  write_auth_file(R"({"access_token":"old","user_id":"u1","business_domain":"acme","business_id":"b1"})");
  keychain().put(token_item(), "tok");
  // Memory, file and keychain are filled directly and not through the command, so no events exist
  // beforehand and the empty list below speaks for clear_with_store alone. The file also carries
  // an old token, which must be removed with the ids.
  state_->set_tokens({"tok", "u1", "acme", "b1"});

  ASSERT_TRUE(state_->clear_with_store(app()).ok());
  EXPECT_EQ(state_->get_tokens(), auth::AuthTokens{});
  EXPECT_EQ(auth_file_json(), nlohmann::json::object());
  EXPECT_FALSE(keychain().secret(token_item()).has_value());
  EXPECT_TRUE(sent().empty());
  EXPECT_THAT(log_lines(), Contains(info("[MCP] Credentials cleared (memory + store)")));
}

// A refused hand-over leaves the previous sign-in whole, in memory and on disk, and says so in
// the log; a failed clear leaves nothing signed in.
TEST_F(Credentials, AFailingKeychainRejectsWithTheSaveTextAndKeepsThePreviousSignIn) {
  struct Case {
    const char* name;
    // A pointer to the member function that switches the failure on or off, so one loop body can
    // drive both kinds of failure. fail_writes gives storing and deleting their own texts, while a
    // locked keychain gives the same text for both.
    void (framework::sim::SimKeychain::*seam)(bool);
    std::string set_error;
    std::string clear_error;
  };
  const Case cases[] = {
      {"refused writes", &framework::sim::SimKeychain::fail_writes,
       "Failed to save auth store: the keychain refused to store the item",
       "Failed to save auth store: the keychain refused to delete the item"},
      {"locked", &framework::sim::SimKeychain::set_locked, "Failed to save auth store: the keychain is locked",
       "Failed to save auth store: the keychain is locked"},
  };
  const nlohmann::json first_ids = {{"user_id", "u0"}, {"business_domain", "d0"}, {"business_id", "b0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pass needs a working keychain for this first sign-in, which is why the failure is
    // switched off again at the end of the loop. It also restores what the failed clear of the
    // previous pass emptied.
    ASSERT_TRUE(set(credential_args("t0", "u0", "d0", "b0")).ok());
    const auto before = sent().size();
    (keychain().*c.seam)(true);
    auto answer = set(credential_args("t", "u", "d", "b"));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error_text(), c.set_error);
    EXPECT_EQ(state_->get_tokens(), (auth::AuthTokens{"t0", "u0", "d0", "b0"}));
    // The file must equal the earlier ids exactly, so a refused hand-over leaves neither the new
    // ids nor a pending-save marker behind.
    EXPECT_EQ(auth_file_json(), first_ids);
    EXPECT_EQ(keychain().secret(token_item()), "t0");
    EXPECT_THAT(log_lines(),
                Contains(LogCapture::line(kTarget, Level::Error, "[MCP] Failed to store credentials: " + c.set_error)));

    auto cleared = call("clear_auth");
    ASSERT_FALSE(cleared.ok());
    EXPECT_EQ(cleared.error_text(), c.clear_error);
    // Clearing does not roll back as setting does: the error is returned, yet memory and file are
    // emptied although the token could not be deleted.
    EXPECT_EQ(state_->get_tokens(), auth::AuthTokens{});
    EXPECT_EQ(auth_file_json(), nlohmann::json::object()) << "without ids the left token signs nobody in";
    EXPECT_EQ(sent().size(), before) << "a failed change announces nothing";
    (keychain().*c.seam)(false);
  }
}

class CredentialsOnFailingDisk : public Credentials {
 protected:
  CredentialsOnFailingDisk() : Credentials(memory_options()) {}
  // Static because it is called to build the argument for the base constructor, when no part of
  // the fixture exists yet.
  static framework::sim::Options memory_options() {
    framework::sim::Options options;
    options.memory_files = true;
    return options;
  }
};

TEST_F(CredentialsOnFailingDisk, AStoreThatCannotBeSavedRejectsBothChanges) {
  sim().memory_files()->fail_writes();
  auto answer = set(credential_args("t", "u", "d", "b"));
  ASSERT_FALSE(answer.ok());
  EXPECT_THAT(answer.error_text(), ::testing::StartsWith("Failed to save auth store: failed to write "));
  EXPECT_FALSE(call("get_auth_status")->get<bool>()) << "memory takes only a stored sign-in";
  // The count shows the order of a save: the file is written first, and its failure ends the save
  // before the keychain is touched.
  EXPECT_EQ(keychain().write_count(), 0u) << "no token without its ids";

  auto cleared = call("clear_auth");
  ASSERT_FALSE(cleared.ok());
  EXPECT_THAT(cleared.error_text(), ::testing::StartsWith("Failed to save auth store: failed to write "));
  EXPECT_TRUE(sent().empty());
}

// A save of a second sign-in that does not complete (the file or the keychain refuses its write,
// as when the process is killed between the two) leaves the next start one whole sign-in or none,
// never the token of one sign-in beside the ids of the other. The next start is a fresh desktop
// given what the first one stored: the auth file and the keychain item.
TEST(CredentialsAcrossARestart, ASaveThatDidNotCompleteLeavesOneWholeSignInOrNone) {
  struct Case {
    const char* name;
    // The lambdas below capture nothing, so they convert to plain function pointers and receive
    // the platform of the current case as their argument.
    void (*fail)(framework::sim::SimPlatform&);
  };
  const Case cases[] = {
      {"file writes fail", [](framework::sim::SimPlatform& sim) { sim.memory_files()->fail_writes(); }},
      {"keychain refuses writes", [](framework::sim::SimPlatform& sim) { sim.keychain().fail_writes(); }},
      {"keychain locked", [](framework::sim::SimPlatform& sim) { sim.keychain().set_locked(); }},
  };
  const auth::AuthTokens first{"tok-A", "user-A", "a.example", "biz-A"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    framework::sim::Options options;
    options.memory_files = true;
    SimDesktop before(options);
    auto app = app_with_credentials_holder(before.platform());
    ASSERT_TRUE(app);
    ASSERT_TRUE(wexlor::testing::call_command(*app, "set_mcp_credentials",
                                              credential_args("tok-A", "user-A", "a.example", "biz-A"))
                    .ok());
    c.fail(before.platform());
    EXPECT_FALSE(wexlor::testing::call_command(*app, "set_mcp_credentials",
                                               credential_args("tok-B", "user-B", "b.example", "biz-B"))
                     .ok());
    // Both values are taken before the application is released, since naming the keychain item
    // needs it. Either may be absent, and the second desktop is then started without it.
    const auto file = before.platform().memory_files()->content(before.data_dir() / "auth");
    const auto token = before.platform().keychain().secret(auth::access_token_item(*app));
    app.reset();

    SimDesktop after;
    auto restarted = app_with_credentials_holder(after.platform());
    ASSERT_TRUE(restarted);
    if (file) wexlor::testing::write_file(after.data_dir() / "auth", *file);
    if (token) after.platform().keychain().put(auth::access_token_item(*restarted), *token);
    wexlor::commands::auth::spawn_stored_credentials_task(*restarted);
    after.platform().settle();
    const auto loaded = restarted->try_state<auth::AuthState>()->get_tokens();
    // Whole token sets are compared, so a mixture such as tok-A with user-B equals neither side
    // and fails. Which of the two permitted outcomes occurs is left open.
    EXPECT_TRUE(loaded == first || loaded == auth::AuthTokens{})
        << "file " << file.value_or("(none)") << ", token " << token.value_or("(none)") << ", loaded user "
        << loaded.user_id.value_or("(none)") << " with token " << loaded.access_token.value_or("(none)");
  }
}

class CredentialsWithoutDataFolder : public Credentials {
 protected:
  CredentialsWithoutDataFolder() : Credentials(failing_paths()) {}
  static framework::sim::Options failing_paths() {
    framework::sim::Options options;
    options.fail_paths = "no home folder";
    return options;
  }
};

TEST_F(CredentialsWithoutDataFolder, AStoreThatCannotBeOpenedFailsTheLoadAndTheCommands) {
  run_startup_load();
  // Each layer puts its own text in front of the cause: the option's "no home folder" follows the
  // store's prefix, and the load adds another. The commands below return the store's text without
  // the load's prefix.
  EXPECT_THAT(log_lines(), Contains(warn("Failed to load auth tokens: Failed to open auth store: no home folder")));
  EXPECT_TRUE(sent().empty()) << "a failed load sends nothing";

  auto answer = set(credential_args("t", "u", "d", "b"));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error_text(), "Failed to open auth store: no home folder");
  auto cleared = call("clear_auth");
  ASSERT_FALSE(cleared.ok());
  EXPECT_EQ(cleared.error_text(), "Failed to open auth store: no home folder");
  // Covers both commands, so setting and clearing each open the store before they write to the
  // keychain.
  EXPECT_EQ(keychain().write_count(), 0u) << "nothing is touched after the store failed";
}

}  // namespace auth_test
