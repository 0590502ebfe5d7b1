// The orchestration client on a started sim desktop against a loopback server: the request body,
// the status handling, and the event stream read chunk by chunk with the splits the server chose.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/http.hpp"
#include "framework/sim.hpp"
#include "services/action_state.hpp"
#include "services/orchestrator.hpp"
#include "services/orchestrator/client.hpp"
#include "state/app_state.hpp"
#include "support/closed_port.hpp"
#include "support/dev_services_process.hpp"
#include "support/event_stream_server.hpp"
#include "support/raw_peer.hpp"
#include "support/shell_app.hpp"
#include "support/sim_app.hpp"

namespace orchestrator_client_test {

using wexlor::testing::closed_port;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using wexlor::services::action_state::ActionPhase;
using wexlor::services::action_state::ActionStateManager;
using wexlor::services::orchestrator::ErrorKind;
using wexlor::services::orchestrator::OrchestratorConfig;
using wexlor::services::orchestrator::client::OrchestratorClient;
using wexlor::services::orchestrator::client::parse_sse_event;
using wexlor::testing::sse;
using wexlor::testing::StreamScript;

using Json = nlohmann::json;

// The payload is written by nlohmann::json, which sorts keys, so "delta" comes before "type" in
// the text that the split cases below cut up.
std::string event(const Json& value) { return sse(value.dump()); }
std::string created() { return event({{"type", "response.created"}}); }
std::string completed() { return event({{"type", "response.completed"}}); }
std::string delta(const std::string& text) { return event({{"type", "response.output_text.delta"}, {"delta", text}}); }
// Carries the whole text of a part. The client puts it in place of the deltas so far: "Hel", "lo"
// and then a part "Hi" gives "Hi".
std::string part_done(const std::string& text) {
  return event({{"type", "response.content_part.done"}, {"part", {{"text", text}}}});
}
std::string tool_start(const std::string& name) {
  return event({{"type", "response.mcp_call.in_progress"}, {"call", {{"name", name}}}});
}
// Takes the call object as it is, so a case can leave out the name or the status and see what the
// client falls back on.
std::string tool_end(const Json& call) { return event({{"type", "response.mcp_call.completed"}, {"call", call}}); }
std::string failed(const Json& response) { return event({{"type", "response.failed"}, {"response", response}}); }
std::string item_done(const Json& item) { return event({{"type", "response.output_item.done"}, {"item", item}}); }

// The pieces go out in order as the case lists them. Without a second argument the server closes
// the stream properly, which leaves the end rule to decide the outcome.
StreamScript script_of(std::vector<std::string> pieces, StreamScript::End end = StreamScript::End::Close) {
  StreamScript script;
  script.pieces = std::move(pieces);
  script.end = end;
  return script;
}

// These values appear again in the expected request bodies, so both have to change together.
// Without a business id the body has no "businessId" key at all.
OrchestratorConfig signed_in(std::optional<std::string> business_id = std::nullopt) {
  return OrchestratorConfig::from_mcp_credentials("tok-123", "user-7", "acme.wexlor.com", std::move(business_id))
      .value();
}

// What one action leaves behind in the three places a caller or page can see: the returned result,
// the state's phase and the events sent to the toast window.
struct Outcome {
  std::string text;  // "ok: <message>" or the error's display text
  std::optional<ErrorKind> kind;
  std::vector<std::string> events;  // the action events after action-started, "event payload"
  ActionPhase phase;
};

// A started app that can run many actions in turn. Each run resets the action state and picks up
// the toast's events where the last run stopped, so table tests can share one shell.
class Shell : public wexlor::testing::ShellApp {
 public:
  Shell() : ShellApp(Start::Whole) {}

  std::shared_ptr<framework::HttpClient> shared_http() { return ShellApp::state().http_client; }

  // One action the way the delivery task runs it: phase Processing, then the request.
  Outcome run(const std::string& base_url, std::shared_ptr<framework::HttpClient> http = nullptr,
              OrchestratorConfig config = signed_in(), bool cancel_first = false) {
    auto state = state_;
    // Clears what the previous run left, such as a final phase, before this action starts. The
    // cancellation below has to come after it, so that the client finds it still set.
    state->reset();
    state->set_phase(ActionPhase::processing(), app());
    if (cancel_first) state->cancel();
    // Tests that need their own time limit pass a client; the others use the shell's shared one.
    const OrchestratorClient client(base_url, http ? http : shared_http());
    std::string command = "add milk";
    // Blocks this thread until the request is over, so anything that has to happen during the
    // stream, like the cancellation test's cancel, must come from the server's side.
    auto result = app().runtime().block_on(
        client.execute_action_streaming_with_state(std::move(command), std::move(config), app(), state));
    // Lets the app handle what is still queued, so the last events are in the toast's record
    // before it is read.
    sim().pump();
    Outcome outcome;
    outcome.text = result.ok() ? "ok: " + result->message : result.error().message;
    if (!result.ok()) outcome.kind = result.error().orchestrator_kind;
    outcome.phase = state->get_phase();
    auto record = sim().window("toast");
    // Starts behind the events of earlier runs: if the first run left the record at 4 entries, the
    // second reads from index 4. With no toast record the loop doesn't run and the list stays
    // empty.
    for (std::size_t i = seen_; record && i < record->events.size(); ++i) {
      const auto& e = record->events[i];
      // rfind with position 0 can match at the start alone, so this is a prefix test. The start
      // event is left out because it belongs to the setup above and not to the client's work.
      if (e.event.rfind("action-", 0) == 0 && e.event != "action-started") {
        outcome.events.push_back(e.event + " " + e.payload.dump());
      }
    }
    if (record) seen_ = record->events.size();
    return outcome;
  }

  // The action's state (the shell's shared state is ShellApp::state()).
  std::shared_ptr<ActionStateManager> state() { return state_; }

 private:
  std::shared_ptr<ActionStateManager> state_ = std::make_shared<ActionStateManager>();
  // Index of the first toast event not yet reported; it belongs to the shell because the record
  // keeps growing over its runs.
  std::size_t seen_ = 0;
};

// Events are compared as text, so the key order counts: ordered_json keeps step_name before
// details, where plain Json would sort details first.
std::string error_event(const std::string& step, const std::string& details) {
  return "action-error " + nlohmann::ordered_json({{"step_name", step}, {"details", details}}).dump();
}
std::string tool_event(const std::string& kind, const std::string& name) {
  return kind + " " + Json({{"tool_name", name}}).dump();
}
// The payload is a bare JSON string, so the quotes are part of the text: action-complete "Hello".
std::string complete_event(const std::string& message) { return "action-complete " + Json(message).dump(); }

// ---- the request ----

TEST(OrchestratorConfig, RefusesUnusableCredentials) {
  struct Case {
    const char* token;
    const char* domain;
    const char* error;
  };
  // The second row lacks both values and still reports the domain, which shows that the domain is
  // checked before the token.
  const Case cases[] = {
      {"tok", "", "Configuration error: Business domain not available"},
      {"", "", "Configuration error: Business domain not available"},
      {"", "acme.wexlor.com", "Configuration error: Access token not available"},
  };
  for (const Case& c : cases) {
    auto config = OrchestratorConfig::from_mcp_credentials(c.token, "u", c.domain, std::nullopt);
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().orchestrator_kind, ErrorKind::Configuration);
    EXPECT_EQ(config.error().message, c.error);
  }
  // An empty user id is no reason to refuse: it is accepted and kept as an empty string.
  auto empty_user = OrchestratorConfig::from_mcp_credentials("tok", "", "acme.wexlor.com", std::nullopt);
  ASSERT_TRUE(empty_user.ok());
  EXPECT_EQ(empty_user->user_id, "");
}

// Bodies are compared as raw text, which fixes the key order as well as the values. With a
// business id the "businessId" key sits between "task" and "userId".
TEST(OrchestratorClient, SendsTheBodyInItsKeyOrderAndNoCredentialHeader) {
  Shell shell;
  wexlor::testing::EventStreamServer server;
  server.set_script(script_of({delta("ok")}));
  EXPECT_EQ(shell.run(server.base_url(), nullptr, signed_in()).text, "ok: ok");
  EXPECT_EQ(shell.run(server.base_url(), nullptr, signed_in("biz-9")).text, "ok: ok");

  EXPECT_THAT(
      server.bodies(),
      ElementsAre(R"({"query":"add milk","task":"add milk","userId":"user-7","businessDomain":"acme.wexlor.com",)"
                  R"("accessToken":"tok-123","isProperClient":true})",
                  R"({"query":"add milk","task":"add milk","businessId":"biz-9","userId":"user-7",)"
                  R"("businessDomain":"acme.wexlor.com","accessToken":"tok-123","isProperClient":true})"));
  EXPECT_THAT(server.content_types(), ElementsAre("application/json", "application/json"));
  // The access token travels in the body's accessToken field, so no header may carry a credential
  // as well.
  for (const auto& name : server.header_names()) {
    EXPECT_NE(name, "Authorization");
    EXPECT_NE(name, "Cookie");
  }
}

// ---- statuses and send failures ----

TEST(OrchestratorClient, NonSuccessStatusesSetTheirPhaseAndError) {
  // error is the text returned to the caller and phase_text the one the pages show. They differ on
  // purpose in the table: the server's body can be part of the first but doesn't appear in the
  // second.
  struct Case {
    int status;
    const char* body;
    ErrorKind kind;
    const char* error;
    const char* phase_text;
  };
  // 401 passes the body on as it is and 403 puts "Access denied: " before it. 404 and 429 have
  // fixed texts that drop the body, 500 and 502 share "Server error", and the remaining codes name
  // the status with its reason phrase.
  const Case cases[] = {
      {401, "expired", ErrorKind::Auth, "Auth error: expired", "Authentication failed"},
      {403, "", ErrorKind::Auth, "Auth error: Access denied: ", "Authentication failed"},
      {403, "forbidden", ErrorKind::Auth, "Auth error: Access denied: forbidden", "Authentication failed"},
      {404, "no such thing", ErrorKind::ActionFailed, "Action failed: Orchestrator endpoint not found",
       "Service not found"},
      {429, "slow down", ErrorKind::ActionFailed, "Action failed: Rate limited - try again later",
       "Rate limited - try again later"},
      {500, "", ErrorKind::ActionFailed, "Action failed: Server error: ", "Server error"},
      {502, "bad gateway", ErrorKind::ActionFailed, "Action failed: Server error: bad gateway", "Server error"},
      {400, "bad", ErrorKind::ActionFailed, "Action failed: HTTP 400 Bad Request: bad", "HTTP error 400 Bad Request"},
      {418, "", ErrorKind::ActionFailed, "Action failed: HTTP 418 I'm a teapot: ", "HTTP error 418 I'm a teapot"},
  };
  Shell shell;
  wexlor::testing::EventStreamServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    StreamScript script;
    script.status = c.status;
    script.content_type = "text/plain";
    // An empty body is sent as no piece at all, so the answer ends right after its headers.
    if (*c.body) script.pieces = {c.body};
    server.set_script(script);
    const Outcome outcome = shell.run(server.base_url());
    EXPECT_EQ(outcome.text, c.error);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.phase, ActionPhase::error(c.phase_text));
    // The step is called "Action" because no tool had started when the request failed.
    EXPECT_THAT(outcome.events, ElementsAre(error_event("Action", c.phase_text)));
  }
}

TEST(OrchestratorClient, UnreachableServiceIsANetworkError) {
  Shell shell;
  const Outcome outcome = shell.run("http://127.0.0.1:" + std::to_string(closed_port()));
  EXPECT_EQ(outcome.kind, ErrorKind::Network);
  EXPECT_THAT(outcome.text, StartsWith("Network error: "));
  EXPECT_THAT(outcome.text, HasSubstr("127.0.0.1"));  // the transport's own description follows
  ASSERT_EQ(outcome.phase.kind, ActionPhase::Kind::Error);
  // For a network error the phase repeats the whole text, prefix included; in the status cases
  // above the phase has a shorter text of its own.
  EXPECT_EQ(outcome.phase.text, outcome.text);
}

// The cancellation is found before anything is sent: the script would have answered "never", but
// the server's list of bodies stays empty.
TEST(OrchestratorClient, CancelledBeforeTheRequestSendsNothing) {
  Shell shell;
  wexlor::testing::EventStreamServer server;
  server.set_script(script_of({delta("never")}));
  const Outcome outcome = shell.run(server.base_url(), nullptr, signed_in(), /*cancel_first=*/true);
  EXPECT_EQ(outcome.text, "Action failed: Action cancelled");
  EXPECT_EQ(outcome.phase, ActionPhase::error("Cancelled"));
  EXPECT_THAT(outcome.events, ElementsAre(error_event("Action", "Cancelled")));
  EXPECT_THAT(server.bodies(), IsEmpty());
}

// ---- the event stream ----

struct StreamCase {
  const char* name;
  // What the server writes, piece by piece; a case about splits cuts one line over several
  // entries.
  std::vector<std::string> pieces;
  std::string outcome;
  std::vector<std::string> events;
};

// The streams here all end with a proper close, and the expectations follow one rule. Text without
// a failure completes with that text. No text, but a started tool that didn't just fail, completes
// as "Done". A failure reported for the response or an output item ends in an error, with the text
// so far if there is some. When nothing useful came, it is an error saying that there was no
// response.
std::vector<StreamCase> stream_cases() {
  const std::string hello = delta("Hello");
  const std::string grusse = delta("Grüße");  // "ü" is two bytes
  // Finds the first byte of "ü" (C3 BC in UTF-8) and cuts behind it, so one chunk ends in C3 and
  // the next begins with BC. Decoding chunk by chunk would spoil the letter. The search works
  // because dump() leaves non-ASCII text unescaped.
  const auto split_in_u = grusse.find("\xC3\xBC") + 1;
  const std::string no_response = "Action failed - no response from server";
  // The "line rules" case gives "XZ". Leading spaces are ignored, so X counts; "Data:" with a
  // capital does not. "data:" without a space counts, so Z does, and a last line that lacks its
  // line feed is dropped. In the "skipped whole" case one bad field discards its event along with
  // a good delta: a doubled key, a negative or quoted step_n, a wrong type deep inside. What
  // remains is "keep" and "!".
  return {
      {"deltas are joined",
       {created(), delta("Hel"), delta("lo"), completed(), sse("[DONE]")},
       "ok: Hello",
       {complete_event("Hello")}},
      {"a finished content part replaces the deltas",
       {delta("Hel"), delta("lo"), part_done("Hi")},
       "ok: Hi",
       {complete_event("Hi")}},
      {"a data line split across chunks is read once",
       {hello.substr(0, 20), hello.substr(20, 9), hello.substr(29)},
       "ok: Hello",
       {complete_event("Hello")}},
      {"a character split across chunks is kept",
       {grusse.substr(0, split_in_u), grusse.substr(split_in_u)},
       "ok: Grüße",
       {complete_event("Grüße")}},
      {"CR LF line ends",
       {"data: {\"type\":\"response.output_text.delta\",\"delta\":\"crlf\"}\r\n\r\n"},
       "ok: crlf",
       {complete_event("crlf")}},
      {"lines after [DONE] are still read", {delta("A"), sse("[DONE]"), delta("B")}, "ok: AB", {complete_event("AB")}},
      {"line rules",
       {"   " + delta("X"), "Data: {\"type\":\"response.output_text.delta\",\"delta\":\"lower case only\"}\n",
        "event: response.output_text.delta\n", "id: 7\nretry: 5\n: comment\n",
        "data:{\"type\":\"response.output_text.delta\",\"delta\":\"Z\"}\n",
        "data: {\"type\":\"response.output_text.delta\",\"delta\":\"no line feed\"}"},
       "ok: XZ",
       {complete_event("XZ")}},
      {"unreadable payloads are skipped whole",
       {delta("keep"), sse(R"({"type":"response.output_text.delta","type":"x","delta":"dup"})"),
        sse(R"({"type":"response.output_text.delta","delta":"neg","step_n":-1})"),
        sse(R"({"type":"response.output_text.delta","delta":"text","step_n":"1"})"),
        sse(R"({"type":"response.output_text.delta","delta":"wrong","is_step":1})"),
        sse(R"({"type":"response.output_text.delta","delta":"deep","item":{"content":[{"text":5}]}})"), sse("not json"),
        sse(R"({"type":"","delta":"empty type"})"),
        sse(R"({"type":"response.output_text.delta","delta":"!","step_n":4})")},
       "ok: keep!",
       {complete_event("keep!")}},
      {"nothing but created and completed",
       {created(), completed()},
       "Action failed: " + no_response,
       {error_event("Action", no_response)}},
      {"a started tool without text is done",
       {tool_start("createTask")},
       "ok: Done",
       {tool_event("action-tool", "createTask"), complete_event("Done")}},
      {"a completed call alone is no tool call",
       {tool_end({{"name", "x"}, {"status", "completed"}})},
       "Action failed: " + no_response,
       {tool_event("action-tool-done", "x"), error_event("Action", no_response)}},
      {"a completed call without a name takes the started one",
       {tool_start("create_task"), tool_end({{"status", "completed"}})},
       "ok: Done",
       {tool_event("action-tool", "create_task"), tool_event("action-tool-done", "create_task"),
        complete_event("Done")}},
      {"a completed call with no name at all",
       {tool_end({{"status", "completed"}}), delta("ok")},
       "ok: ok",
       {tool_event("action-tool-done", ""), complete_event("ok")}},
      {"a tool whose only call failed, with no text, did nothing: an error, not Done",
       {tool_start("createTask"), tool_end({{"name", "createTask"}, {"status", "failed"}})},
       "Action failed: ",
       {tool_event("action-tool", "createTask"), error_event("Creating task", "Action failed")}},
      {"a failed call is only logged",
       {tool_start("x"), tool_end({{"name", "x"}, {"status", "failed"}}), tool_end({{"name", "x"}}), delta("fine")},
       "ok: fine",
       {tool_event("action-tool", "x"), complete_event("fine")}},
      {"response.failed takes the response text first",
       {delta("No task "), delta("found"), failed({{"error", {{"message", "server says"}}}})},
       "Action failed: No task found",
       {error_event("Action", "No task found")}},
      {"response.failed with the service's message",
       {failed({{"error", {{"message", "Quota exceeded"}}}})},
       "Action failed: ",
       {error_event("Action", "Quota exceeded")}},
      {"response.failed without any text",
       {failed({{"status", "failed"}})},
       "Action failed: ",
       {error_event("Action", "Unknown error")}},
      {"a tool started after the failure moves the phase, the end marks it failed again",
       {failed({{"error", {{"message", "x"}}}}), tool_start("retryTool")},
       "Action failed: ",
       {error_event("Action", "x"), tool_event("action-tool", "retryTool"),
        error_event("retry tool", "Action failed")}},
      {"a failed output item ends in Error with the text",
       {delta("Partial"), item_done({{"status", "failed"}})},
       "Action failed: Partial",
       {error_event("Action", "Partial")}},
      {"a failed output item without text ends in Error",
       {tool_start("fetchData"), item_done({{"status", "failed"}})},
       "Action failed: ",
       {tool_event("action-tool", "fetchData"), error_event("Fetching data", "Action failed")}},
      {"a finished output item fills an empty answer with its first entry",
       {item_done({{"status", "completed"}, {"content", {{{"text", "From item"}}, {{"text", "ignored"}}}}})},
       "ok: From item",
       {complete_event("From item")}},
      {"a finished output item leaves an answer alone",
       {delta("A"), item_done({{"status", "completed"}, {"content", {{{"text", "B"}}}}})},
       "ok: A",
       {complete_event("A")}},
  };
}

// One shell and one server serve the whole table, so a case also shows that nothing of the one
// before it leaks in.
TEST(EventStream, LineRulesEventsAndTheEndRule) {
  Shell shell;
  wexlor::testing::EventStreamServer server;
  for (const StreamCase& c : stream_cases()) {
    SCOPED_TRACE(c.name);
    server.set_script(script_of(c.pieces));
    const Outcome outcome = shell.run(server.base_url());
    EXPECT_EQ(outcome.text, c.outcome);
    // The list must match exactly. On errors the step name comes from the last started tool:
    // createTask reads "Creating task", fetchData "Fetching data", and retryTool, split into its
    // words, "retry tool". Without a tool it is "Action".
    EXPECT_THAT(outcome.events, ElementsAreArray(c.events));
  }
}

// Text that arrived before the cut isn't passed off as an answer: the action fails, and the
// partial text goes to the log.
TEST(EventStream, ACutConnectionFailsTheActionAndLogsThePartialText) {
  Shell shell;
  wexlor::testing::EventStreamServer server;
  server.set_script(script_of({created(), delta("Partial ans")}, StreamScript::End::Cut));
  const Outcome outcome = shell.run(server.base_url());
  // Just the start is checked, since the rest is the transport's own description of the failure.
  EXPECT_THAT(outcome.text, StartsWith("Action failed: Stream interrupted: "));
  EXPECT_EQ(outcome.kind, ErrorKind::ActionFailed);
  // The pages get a fixed sentence here, without the transport's wording that the returned error
  // carries.
  EXPECT_EQ(outcome.phase, ActionPhase::error("Connection lost before the action finished"));
  EXPECT_THAT(outcome.events, ElementsAre(error_event("Action", "Connection lost before the action finished")));
  EXPECT_THAT(shell.log_text(), HasSubstr("[ORCHESTRATOR] Stream read error: "));
  EXPECT_THAT(shell.log_text(), HasSubstr("partial response: Partial ans"));
}

// A connection that fails after the service's last word lost nothing: the end rule decides, as for
// a stream the service closed. Before that word the same cut is an interruption (above).
TEST(EventStream, ACutAfterTheServicesLastWordIsNoInterruption) {
  Shell shell;
  wexlor::testing::EventStreamServer server;
  // Either ending, response.completed or [DONE], is enough to count as the last word; the third
  // case has both and a tool call before them.
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"after response.completed", {created(), delta("Added milk"), completed()}},
      {"after [DONE]", {created(), delta("Added milk"), sse("[DONE]")}},
      {"after both", {created(), tool_start("create_task"), delta("Added milk"), completed(), sse("[DONE]")}},
  };
  for (const auto& [name, pieces] : cases) {
    SCOPED_TRACE(name);
    server.set_script(script_of(pieces, StreamScript::End::Cut));
    const Outcome outcome = shell.run(server.base_url());
    EXPECT_EQ(outcome.text, "ok: Added milk");
    EXPECT_EQ(outcome.phase, ActionPhase::complete("Added milk"));
    ASSERT_FALSE(outcome.events.empty());
    // Looks at the last event alone, because the third case also sends an action-tool event before
    // it.
    EXPECT_EQ(outcome.events.back(), complete_event("Added milk"));
  }
  // The cut is still logged as a read error; what must not follow is the step that turns it into
  // an interruption. The log covers the three runs together, as they share the shell.
  EXPECT_THAT(shell.log_text(), HasSubstr("[ORCHESTRATOR] Stream read error: "));
  EXPECT_THAT(shell.log_text(), ::testing::Not(HasSubstr("Stream interrupted")));
}

// The service's texts reach the phase, the pages and the log as the same short excerpt, however
// long the service made them; the final answer of a completed action is its own.
TEST(EventStream, TheServicesTextsArePassedOnAsExcerpts) {
  // The first 200 characters and then the full length: excerpt('t', 100'000) is 200 t's followed
  // by "... [cut, 100000 bytes]".
  const auto excerpt = [](char c, std::size_t n) {
    return std::string(200, c) + "... [cut, " + std::to_string(n) + " bytes]";
  };
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string outcome;
    std::vector<std::string> events;
  };
  // The tool name is cut in both of its events, also where the completed call has no name and
  // takes the started one's. The last case is the exception to the cutting: a completed answer of
  // 500,000 bytes arrives whole.
  const std::vector<Case> cases = {
      {"a tool name of 100,000 bytes",
       {tool_start(std::string(100'000, 't')), tool_end({{"status", "completed"}}), delta("Added")},
       "ok: Added",
       {tool_event("action-tool", excerpt('t', 100'000)), tool_event("action-tool-done", excerpt('t', 100'000)),
        complete_event("Added")}},
      {"a failure message of 500,000 bytes",
       {failed({{"error", {{"message", std::string(500'000, 'e')}}}})},
       "Action failed: ",
       {error_event("Action", excerpt('e', 500'000))}},
      {"an answer of 500,000 bytes that failed",
       {delta(std::string(500'000, 'd')), failed({{"status", "failed"}})},
       "Action failed: " + excerpt('d', 500'000),
       {error_event("Action", excerpt('d', 500'000))}},
      {"a failed tool's status of 100,000 bytes",
       {tool_start("create_task"), tool_end({{"status", std::string(100'000, 's')}}), delta("Partly")},
       "ok: Partly",
       {tool_event("action-tool", "create_task"), complete_event("Partly")}},
      {"an answer of 500,000 bytes that completed",
       {delta(std::string(500'000, 'a'))},
       "ok: " + std::string(500'000, 'a'),
       {complete_event(std::string(500'000, 'a'))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh shell for each case, so the log measured below holds the output of that one case.
    Shell shell;
    wexlor::testing::EventStreamServer server;
    server.set_script(script_of(c.pieces));
    const Outcome outcome = shell.run(server.base_url());
    EXPECT_EQ(outcome.text, c.outcome);
    EXPECT_THAT(outcome.events, ElementsAreArray(c.events));
    // 64 KiB is less than the shortest long text in the table (100,000 bytes), so logging even one
    // of them whole would fail here.
    EXPECT_LT(shell.log_text().size(), 64u * 1024);
  }
}

// The time limit cut a working connection: the end rule decides on what arrived until then. Only
// the limit gives this outcome: the service's own end after its hold would cut the connection,
// which reads as an interrupted stream.
TEST(EventStream, TheWholeRequestLimitCutsALongStream) {
  Shell shell;
  wexlor::testing::EventStreamServer server;
  // The service stays silent far longer than any run takes, so only the client's limit can end the
  // stream; the limit leaves the first two events time to arrive on a machine 20 times slower.
  StreamScript script = script_of({tool_start("createTask"), delta("Half")}, StreamScript::End::Hold);
  // Must stay far above both the client's 3 s limit and the 150 s check below, or the server's own
  // end could be mistaken for the limit.
  script.hold = 300s;
  server.set_script(script);
  framework::HttpClientOptions options;
  options.timeout = 3s;
  auto short_limit = framework::HttpClient::create(options).value();
  const auto started = std::chrono::steady_clock::now();
  const Outcome outcome = shell.run(server.base_url(), short_limit);
  // 150 s is half the server's hold: a run that ends sooner can't have been ended by the server,
  // and a slow machine still has plenty of room above the 3 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 150s);
  // No completed event was sent, yet the text so far counts as the answer. A cut connection in the
  // same place would have failed the action.
  EXPECT_EQ(outcome.text, "ok: Half");
  EXPECT_EQ(outcome.phase, ActionPhase::complete("Half"));
  EXPECT_THAT(outcome.events, ElementsAre(tool_event("action-tool", "createTask"), complete_event("Half")));
  EXPECT_THAT(shell.log_text(), HasSubstr("[ORCHESTRATOR] Stream read error: "));
  EXPECT_THAT(shell.log_text(), ::testing::Not(HasSubstr("Connection lost")));
}

// Peers that misbehave byte by byte. Each states the bound it holds: the bytes the client took
// from the connection (the peer's count, less what the kernel buffers), and how many progress
// events reached the pages.
TEST(EventStream, AHostilePeerCostsBoundedBytesAndEvents) {
  using wexlor::testing::RawPeer;
  // Gives no content length, so for the client the body lasts as long as the connection does and
  // the peer decides how much to offer.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n";
  // A line without a line feed: read up to the line limit (1 MiB) and the channel (256 KiB), not
  // the 2 GiB offered; the issue's 500 MB line had not ended after 200 s.
  {
    Shell shell;
    RawPeer peer([&head](RawPeer::Connection& connection) {
      // The opening of a delta event without its closing quote or line feed, so the x's that
      // follow all belong to one line that doesn't end.
      if (connection.write(head) && connection.write("data: {\"type\":\"response.output_text.delta\",\"delta\":\"")) {
        connection.write_repeated("x", std::size_t{2} << 30);
      }
    });
    framework::HttpClientOptions options;
    options.timeout = 60s;  // only a regression would meet it
    const Outcome outcome = shell.run(peer.base_url(), framework::HttpClient::create(options).value());
    EXPECT_EQ(outcome.text, "Action failed: Stream interrupted: event line longer than 1048576 bytes");
    EXPECT_EQ(outcome.phase, ActionPhase::error("The service sent more than an answer can hold"));
    // The 1 MiB line limit, the 256 KiB channel, what the kernel may buffer and 1 MiB to spare:
    // 2.25 MiB plus the kernel's share, against 2 GiB offered.
    EXPECT_LE(peer.bytes_written(), (1u << 20) + (256u << 10) + RawPeer::kKernelSlackBytes + (1u << 20));
  }
  // Answer text past its limit (1 MiB) in small deltas: ended at the limit.
  {
    Shell shell;
    // Each event is a short, valid line with 1000 letters, so the line limit stays out of it. The
    // total passes 1,048,576 at the 1049th event, of the 100,000 offered.
    const std::string piece = delta(std::string(1000, 'a'));
    RawPeer peer([&](RawPeer::Connection& connection) {
      if (connection.write(head)) connection.write_repeated(piece, piece.size() * 100'000);
    });
    const Outcome outcome = shell.run(peer.base_url());
    EXPECT_EQ(outcome.text, "Action failed: Stream interrupted: answer longer than 1048576 bytes");
    // Allows 2 MiB where the limit is 1 MiB of text, because the count includes the JSON around
    // each delta.
    EXPECT_LE(peer.bytes_written(), (2u << 20) + (256u << 10) + RawPeer::kKernelSlackBytes);
  }
  // A flood of tool events until the time limit: the pages get at most one progress event per
  // frame (16 ms of the app's clock) and then the final phase; the issue's 100,000 events reached
  // the pages for 70 s after the stream ended.
  {
    Shell shell;
    // Two names take turns, so each event asks for a different step than the one before it.
    const std::string tools = tool_start("a") + tool_start("b");
    RawPeer peer([&](RawPeer::Connection& connection) {
      if (connection.write(head)) connection.write_repeated(tools, std::size_t{1} << 30);
    });
    framework::HttpClientOptions options;
    // Here the time limit is meant to end the run, unlike the 60 s above, which is there as a
    // fallback.
    options.timeout = 1s;
    const auto started = framework::Clock::now();
    const Outcome outcome = shell.run(peer.base_url(), framework::HttpClient::create(options).value());
    // Dividing two durations gives a whole number: a run of 1 s has 1000 / 16 = 62 frames and so
    // may send at most 65 events.
    const auto frames = (framework::Clock::now() - started) / 16ms;
    // Tools were started and no text came, so when the limit ends the stream the end rule answers
    // "Done".
    EXPECT_EQ(outcome.text, "ok: Done");
    ASSERT_FALSE(outcome.events.empty());
    EXPECT_EQ(outcome.events.back(), complete_event("Done"));
    // One step at once, one per frame, the one still waiting at the end, and the final phase.
    EXPECT_LE(static_cast<long>(outcome.events.size()), frames + 3);
    // Without this, a client that had read next to nothing would also pass the upper bound on
    // events.
    EXPECT_GT(peer.bytes_written(), 100 * tools.size()) << "the flood was read";
  }
}

// A refused certificate or a failed handshake is no network outage.
TEST(OrchestratorClient, ATlsFailureIsAFailedAction) {
  Shell shell;
  wexlor::testing::RawPeer peer([](wexlor::testing::RawPeer::Connection& connection) {
    // Plain text where the client expects the server's part of the handshake, so the connection
    // opens but TLS can't be set up.
    connection.write("this is not a TLS server hello\r\n\r\n");
  });
  std::string base = peer.base_url();
  // Swaps the four letters "http" for "https" and leaves the host and port, so the client speaks
  // TLS to the plain peer.
  base.replace(0, 4, "https");
  const Outcome outcome = shell.run(base);
  EXPECT_EQ(outcome.kind, ErrorKind::ActionFailed);
  EXPECT_THAT(outcome.text, StartsWith("Action failed: "));
  ASSERT_EQ(outcome.phase.kind, ActionPhase::Kind::Error);
  EXPECT_THAT(outcome.phase.text, ::testing::Not(StartsWith("Network error: ")));
  // The phase has the same text as the error without its "Action failed: " prefix, so the pages
  // still see the cause.
  EXPECT_EQ("Action failed: " + outcome.phase.text, outcome.text);
}

TEST(EventStream, CancellationTakesEffectAtTheNextChunk) {
  Shell shell;
  wexlor::testing::EventStreamServer server;
  // A plain pointer is enough for the callback: the shell owns the state and is declared before
  // the server, so it is destroyed after it.
  ActionStateManager* state = shell.state().get();
  StreamScript script = script_of({tool_start("createTask"), delta("not applied"), delta("nor this")});
  // Keeps the pieces apart in time, so that they reach the client as separate chunks and there is
  // a next chunk at which the cancel can be noticed.
  script.pause = 50ms;
  // Once the client has applied the first chunk, cancel while the service is silent.
  script.before_piece = [state](std::size_t i) {
    // Index 1 is the second piece, "not applied". The hook runs before that piece is written, when
    // the first is already on its way.
    if (i != 1) return;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The ExecutingTool phase is the sign that the client has applied the first piece; cancelling
    // sooner would test the check before the request instead. The 5 s deadline keeps a client that
    // doesn't get there from hanging the test.
    while (state->get_phase().kind != ActionPhase::Kind::ExecutingTool && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    state->cancel();
    std::this_thread::sleep_for(100ms);
  };
  server.set_script(script);
  const Outcome outcome = shell.run(server.base_url());
  EXPECT_EQ(outcome.text, "Action failed: Action cancelled");
  EXPECT_EQ(outcome.phase, ActionPhase::error("Cancelled"));
  // The step is the tool that was running at the time. No completion event comes, and neither
  // delta shows up.
  EXPECT_THAT(outcome.events,
              ElementsAre(tool_event("action-tool", "createTask"), error_event("Creating task", "Cancelled")));
  EXPECT_THAT(shell.log_text(), HasSubstr("[ORCHESTRATOR] Action cancelled during streaming"));
}

// ---- against the development stand-in ----

TEST(OrchestratorClient, ReadsTheStandInsStreamAndItsRefusal) {
  wexlor::testing::DevServicesProcess stand_in({"--orchestration-pause-ms=20", "--orchestration-reject-token=expired"});
  ASSERT_TRUE(stand_in.started()) << stand_in.output();
  Shell shell;
  const Outcome outcome = shell.run(stand_in.address("orchestration"));
  EXPECT_EQ(outcome.text, "ok: I added \"add milk\" to your tasks.");
  EXPECT_THAT(outcome.events,
              ElementsAre(tool_event("action-tool", "createTask"), tool_event("action-tool-done", "createTask"),
                          complete_event("I added \"add milk\" to your tasks.")));

  auto expired = OrchestratorConfig::from_mcp_credentials("expired", "user-7", "acme.wexlor.com", std::nullopt).value();
  const Outcome refused = shell.run(stand_in.address("orchestration"), nullptr, expired);
  EXPECT_EQ(refused.kind, ErrorKind::Auth);
  // There is no "Access denied: " in front, so this is the form the status table shows for 401 and
  // not the one for 403.
  EXPECT_EQ(refused.text, "Auth error: Access token rejected");
}

TEST(SseEvent, ReadsTypedFieldsAndRefusesWrongTypes) {
  auto full =
      parse_sse_event(R"({"type":"t","call":{"name":"n","status":"s"},"delta":"d","is_step":true,"step_n":4294967295,)"
                      R"("is_step_done":false,"response":{"status":"x","error":{"message":"m"}},"part":{"text":"p"},)"
                      R"("item":{"status":"failed","content":[{"text":"c"},{}]},"extra":[1,2]})");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->call->name, "n");
  // 4294967295 is 2^32 - 1, the largest value an unsigned 32-bit number holds; the list below
  // shows that one more is refused.
  EXPECT_EQ(full->step_n, 4294967295u);
  EXPECT_EQ(full->response->error->message, "m");
  // The empty object counts as an entry, so the content has two, the second one without a text.
  EXPECT_EQ(full->item->content->size(), 2u);
  EXPECT_FALSE(full->item->content->at(1).text.has_value());

  // A null reads the same as a missing field, for simple values as well as for objects.
  auto nulls = parse_sse_event(R"({"type":null,"call":null,"item":{"content":null}})");
  ASSERT_TRUE(nulls.ok());
  EXPECT_FALSE(nulls->type.has_value());
  EXPECT_FALSE(nulls->call.has_value());

  // One wrong field refuses the whole event. A null is allowed in place of the content list but
  // not as an entry in it, and a doubled key is refused also inside a nested object. "{} x" fails
  // for the text after the object, "[]" for not being an object.
  for (const char* bad :
       {R"({"step_n":4294967296})", R"({"step_n":1.5})", R"({"call":"name"})", R"({"call":{"name":"a","name":"b"}})",
        R"({"item":{"content":[null]}})", "[]", "{} x", R"({"response":{"error":{"message":7}}})"}) {
    EXPECT_FALSE(parse_sse_event(bad).ok()) << bad;
  }
  // Unknown fields are normally skipped, as "extra" is in the first event above. With 20,000
  // nested brackets inside, the event must come back as an ordinary error and not exhaust the
  // stack.
  const std::string deep = R"({"type":"t","extra":)" + std::string(20000, '[') + std::string(20000, ']') + "}";
  EXPECT_EQ(parse_sse_event(deep).error_text(), "unreadable event");
}

}  // namespace orchestrator_client_test
