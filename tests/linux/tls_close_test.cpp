// The HTTP client against HTTPS peers that end a connection the way real servers and proxies do:
// an answer without a length, ended by closing the socket without the TLS close_notify alert, is
// the whole answer (the length it never announced cannot be missing); an answer that announced a
// length or chunks and stops short of them is still cut. Then the three roads that meet such
// peers: the speech-to-text answer, the orchestration stream and the update manifest.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/http.hpp"
#include "framework/runtime.hpp"
#include "framework/sim_installation.hpp"
#include "framework/updater.hpp"
#include "services/action_state.hpp"
#include "services/orchestrator.hpp"
#include "services/orchestrator/client.hpp"
#include "services/stt_api.hpp"
#include "support/shell_app.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_peer.hpp"
#include "support/update_server.hpp"

namespace tls_close_test {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using wexlor::testing::TlsPeer;
using Ending = TlsPeer::Ending;

// A client that trusts the peer's certificate, with the options given otherwise.
std::shared_ptr<framework::HttpClient> trusting(const TlsPeer& peer, framework::HttpClientOptions options = {}) {
  options.ca_file = peer.ca_file();
  if (!options.timeout) options.timeout = 60s;  // only a hang would meet it
  return framework::HttpClient::create(options).value();
}

// A peer that answers every request with these bytes and then ends the connection as told.
TlsPeer answering(std::string answer, Ending ending) {
  return TlsPeer([answer = std::move(answer)](TlsPeer::Connection& connection) { connection.write(answer); }, ending);
}

std::string head_without_length(std::string_view content_type) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(content_type) + "\r\nConnection: close\r\n\r\n";
}

TEST(TlsPeerEnding, AnAnswerWithoutALengthEndsWithTheConnectionHoweverItCloses) {
  const std::string body = "the whole answer";
  struct Case {
    const char* name;
    std::string answer;
    Ending ending;
    std::optional<std::string> body_error;  // a text the error holds; none: read whole
  };
  const std::vector<Case> cases = {
      {"no length, no close_notify", head_without_length("text/plain") + body, Ending::NoCloseNotify, std::nullopt},
      {"no length, close_notify", head_without_length("text/plain") + body, Ending::CloseNotify, std::nullopt},
      // What a length or the chunks announced and did not come is missing, alert or not.
      {"a length not reached, no close_notify",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n" + body, Ending::NoCloseNotify,
       "transfer closed with 84 bytes remaining to read"},
      {"a length not reached, close_notify",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n" + body, Ending::CloseNotify,
       "transfer closed with 84 bytes remaining to read"},
      {"chunks without the last one, no close_notify",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n10\r\n" + body + "\r\n",
       Ending::NoCloseNotify, "transfer closed with outstanding read data remaining"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = answering(c.answer, c.ending);
    auto response = trusting(peer)->send_blocking(framework::HttpRequest::get(peer.base_url() + "/"));
    ASSERT_TRUE(response.ok()) << response.error_text();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, body);
    if (c.body_error) {
      ASSERT_TRUE(response->body_error.has_value());
      EXPECT_THAT(response->body_error->message, HasSubstr(*c.body_error));
    } else {
      EXPECT_FALSE(response->body_error.has_value()) << response->body_error->message;
    }
  }
}

// A dictation: the service's answer arrives whole and is the transcript, not a network error
// that, tried twice, loses the words.
TEST(TlsPeerEnding, TheSpeechToTextAnswerIsTheTranscript) {
  const std::string answer = R"({"text":"send the report to the team","format_type":"plain","confidence":0.92})";
  auto peer = answering(head_without_length("application/json") + answer, Ending::NoCloseNotify);
  framework::Runtime runtime(framework::Runtime::Options{});
  const wexlor::services::stt_api::SttApiClient client(peer.base_url(),
                                                       trusting(peer, wexlor::services::stt_api::client_options()));
  auto result = runtime.block_on(client.transcribe("ID3\x04" + std::string(200, '\0')));
  ASSERT_TRUE(result.ok()) << result.error().display_text();
  EXPECT_EQ(result->text, "send the report to the team");
  EXPECT_EQ(result->format_type, "plain");
  EXPECT_EQ(result->confidence, 0.92);
}

// A voice action whose stream the service ended after its last event: the action is complete
// with its answer, not "Connection lost before the action finished".
TEST(TlsPeerEnding, AVoiceActionEndsWithItsAnswer) {
  using wexlor::services::action_state::ActionPhase;
  using wexlor::services::action_state::ActionStateManager;
  const auto data = [](const nlohmann::json& event) { return "data: " + event.dump() + "\n\n"; };
  const std::string stream = head_without_length("text/event-stream") + data({{"type", "response.created"}}) +
                             data({{"type", "response.mcp_call.in_progress"}, {"call", {{"name", "create_task"}}}}) +
                             data({{"type", "response.output_text.delta"}, {"delta", "Added milk"}}) +
                             data({{"type", "response.completed"}}) + "data: [DONE]\n\n";
  auto peer = answering(stream, Ending::NoCloseNotify);
  wexlor::testing::ShellApp shell(wexlor::testing::ShellApp::Start::Whole);
  auto state = std::make_shared<ActionStateManager>();
  state->set_phase(ActionPhase::processing(), shell.app());
  // The shared client's own settings, trusting the peer.
  const wexlor::services::orchestrator::client::OrchestratorClient client(
      peer.base_url(), trusting(peer, shell.state().http_client->options()));
  auto config =
      wexlor::services::orchestrator::OrchestratorConfig::from_mcp_credentials("tok", "user", "acme.wexlor.com", {});
  auto result = shell.app().runtime().block_on(
      client.execute_action_streaming_with_state("add milk", std::move(config).value(), shell.app(), state));
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result->message, "Added milk");
  EXPECT_EQ(state->get_phase(), ActionPhase::complete("Added milk"));
  EXPECT_THAT(shell.log_text(), Not(HasSubstr("Stream read error")));
}

// The update check: the manifest is read and its offer found, not "the update check failed".
TEST(TlsPeerEnding, TheUpdateCheckReadsTheManifest) {
  const wexlor::testing::SigningKey key;
  const std::string manifest =
      wexlor::testing::update_manifest("1.0.4", "https://127.0.0.1/p.tar.gz", key.signature_of("package"));
  auto peer = answering(head_without_length("application/json") + manifest, Ending::NoCloseNotify);
  wexlor::testing::TempDir dir;
  framework::Runtime runtime(framework::Runtime::Options{});
  framework::sim::SimInstallation installation("linux-x86_64", "1.0.3");
  framework::UpdaterOptions options;
  options.settings.endpoints = {peer.base_url() + "/latest.json"};
  options.settings.public_key = key.configured();
  options.current_version = "1.0.3";
  options.download_dir = dir.path() / "downloads";
  framework::Updater updater(options, trusting(peer), installation, runtime);
  auto found = runtime.block_on(updater.check());
  ASSERT_TRUE(found.ok()) << found.error_text();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "1.0.4");
}

}  // namespace tls_close_test
