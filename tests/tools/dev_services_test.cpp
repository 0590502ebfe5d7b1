// The development stand-in program: the orchestration service in-process (its event stream, its
// pacing and its refusals), and the program itself as a child process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "orchestration.hpp"
#include "service.hpp"
#include "support/dev_services_process.hpp"
#include "support/loopback.hpp"

namespace dev_services_test {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using wexlor::dev_services::OptionError;
using wexlor::dev_services::ServiceOptions;

using Json = nlohmann::json;

// A request the service accepts; tests copy it and spoil one field at a time. A list of pairs that
// each begin with a string becomes a JSON object.
const Json kRequest = {{"query", "add milk"},      {"task", "add milk"},          {"userId", "u-1"},
                       {"businessDomain", "acme"}, {"accessToken", "good-token"}, {"isProperClient", true}};

// The orchestration service alone on a free loopback port.
class InProcess {
 public:
  explicit InProcess(ServiceOptions options) : service_(wexlor::dev_services::orchestration::create(options)) {
    service_->mount(server_);
    // One request per connection, so no server thread lingers on an idle client.
    server_.set_keep_alive_max_count(1);
    listener_.start(server_);
  }
  ~InProcess() {
    // The service is stopped while the server is still up, and the listener after it.
    service_->stop();
    listener_.stop();
  }
  int port() const { return listener_.port(); }

 private:
  // Declared first and so destroyed last: handlers mounted on the server may refer to the service,
  // which has to outlive them.
  std::unique_ptr<wexlor::dev_services::Service> service_;
  httplib::Server server_;
  wexlor::testing::LoopbackListener listener_;
};

// Takes pairs rather than a map so that a name can be given twice, as the rejected tokens are.
ServiceOptions options(std::vector<std::pair<std::string, std::string>> values) {
  ServiceOptions out;
  for (auto& [k, v] : values) out.add(k, v);
  return out;
}

// What one request brought back. A status of 0 means that no HTTP reply arrived, so a comparison
// with an expected status fails by itself.
struct Streamed {
  int status = 0;
  std::string content_type;
  std::string body;
  std::chrono::steady_clock::duration took{};
};

Streamed post(int port, const std::string& body) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10, 0);
  Streamed out;
  const auto started = std::chrono::steady_clock::now();
  auto result = client.Post("/aiComplete", body, "application/json");
  // Post returns once the whole body has been read, so this spans the complete stream and not just
  // its headers.
  out.took = std::chrono::steady_clock::now() - started;
  if (result) {
    out.status = result->status;
    out.content_type = result->get_header_value("Content-Type");
    out.body = result->body;
  }
  return out;
}

// The data payloads of a stream, in order.
std::vector<std::string> data_lines(const std::string& body) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < body.size()) {
    auto end = body.find('\n', start);
    // A last line without a line feed still counts.
    if (end == std::string::npos) end = body.size();
    const std::string line = body.substr(start, end - start);
    // Keeps only what follows the six characters of "data: "; the blank lines between events and
    // other fields are dropped.
    if (line.rfind("data: ", 0) == 0) out.push_back(line.substr(6));
    start = end + 1;
  }
  return out;
}

// Checks one streamed answer in three ways: the order of the event types, the text pieced together
// from the deltas against the finished part's text, and the least time the pauses must have taken.
TEST(OrchestrationStandIn, PlaysOneActionAsPacedEvents) {
  InProcess stand_in(options({{"pause-ms", "40"}}));
  const Streamed reply = post(stand_in.port(), kRequest.dump());
  ASSERT_EQ(reply.status, 200);
  EXPECT_THAT(reply.content_type, HasSubstr("text/event-stream"));

  const auto lines = data_lines(reply.body);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[DONE]");
  std::vector<std::string> types;
  std::string joined;
  std::string part_text;
  std::size_t deltas = 0;
  // Stops one short of the end because the closing "[DONE]" is not JSON.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const Json event = Json::parse(lines[i]);
    const std::string type = event["type"];
    if (type == "response.output_text.delta") {
      joined += event["delta"].get<std::string>();
      ++deltas;
      // Only the type is skipped for a repeated delta; its text and count were taken above. The
      // expected list therefore holds however many pieces the text is cut into.
      if (!types.empty() && types.back() == type) continue;  // a run of deltas counts once
    }
    if (type == "response.content_part.done") part_text = event["part"]["text"];
    if (type == "response.mcp_call.in_progress" || type == "response.mcp_call.completed") {
      EXPECT_EQ(event["call"]["name"], "createTask");
    }
    types.push_back(type);
  }
  EXPECT_THAT(types, ElementsAre("response.created", "response.mcp_call.in_progress", "response.mcp_call.completed",
                                 "response.output_text.delta", "response.content_part.done",
                                 "response.output_item.done", "response.completed"));
  // More than one delta shows that the text is really streamed in pieces.
  EXPECT_GE(deltas, 3u);
  EXPECT_EQ(joined, part_text);
  EXPECT_THAT(joined, HasSubstr("add milk"));
  // Real pauses between the events: never faster than the sum of the pauses (the tool call takes
  // three of them).
  const auto frames = types.size() - 1 + deltas;
  // With 3 deltas, frames is 7 - 1 + 3 = 9, and the tool call's two extra pauses make 11, so at
  // least 440 ms. Only a lower bound is checked, as a busy machine may take longer.
  EXPECT_GE(reply.took, 40ms * static_cast<int>(frames + 2));
}

TEST(OrchestrationStandIn, RefusesRejectedTokensAndMalformedRequests) {
  // No pauses, since only the status matters here. The option for rejected tokens is given twice.
  InProcess stand_in(options({{"pause-ms", "0"}, {"reject-token", "expired-1"}, {"reject-token", "expired-2"}}));
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  Json rejected = kRequest;
  // The second of the two tokens, so the case fails if only the first option is kept.
  rejected["accessToken"] = "expired-2";
  Json empty_token = kRequest;
  empty_token["accessToken"] = "";
  Json missing = kRequest;
  missing.erase("businessDomain");
  Json wrong_type = kRequest;
  // The good request has no businessId and is still accepted, so this case shows that a field
  // which may be left out is type-checked when present.
  wrong_type["businessId"] = 7;
  const Case cases[] = {
      {"a token the stand-in was told to reject", rejected.dump(), 401},
      {"an empty token", empty_token.dump(), 401},
      {"not JSON", "{query", 400},
      {"a missing field", missing.dump(), 400},
      {"a field of the wrong type", wrong_type.dump(), 400},
      {"the good request", kRequest.dump(), 200},
  };
  // The good request comes last, which shows that the refusals before it left the service working.
  // The name tells which case failed, and the loop goes on after a failure.
  for (const Case& c : cases) EXPECT_EQ(post(stand_in.port(), c.body).status, c.status) << c.name;
}

TEST(OrchestrationStandIn, RefusesUnknownAndMalformedOptions) {
  // The name is misspelt on purpose: it must be refused when the service is created, not silently
  // ignored.
  EXPECT_THROW(wexlor::dev_services::orchestration::create(options({{"rejct-token", "x"}})), OptionError);
  EXPECT_THROW(wexlor::dev_services::orchestration::create(options({{"pause-ms", "fast"}})), OptionError);
  // A negative number parses as an integer, so this needs a range check beyond the one for "fast".
  EXPECT_THROW(wexlor::dev_services::orchestration::create(options({{"pause-ms", "-5"}})), OptionError);
}

TEST(DevServicesProgram, ServesOnAFreePortAndStopsOnSigterm) {
  wexlor::testing::DevServicesProcess program({"--orchestration-pause-ms=0"});
  // An assertion, because without a running program there is no address to read a port from; its
  // output is shown on failure.
  ASSERT_TRUE(program.started()) << program.output();
  const std::string address = program.address("orchestration");
  ASSERT_THAT(address, ::testing::StartsWith("http://127.0.0.1:"));
  const int port = std::stoi(address.substr(address.rfind(':') + 1));
  EXPECT_EQ(post(port, kRequest.dump()).status, 200);
  // An exit status of 0 means that the program ended in order after being told to stop.
  EXPECT_EQ(program.stop(), 0);
}

TEST(DevServicesProgram, RefusesAnUnknownOption) {
  // The program's options carry the service's name in front, so this one reaches for an option
  // "colour" of the orchestration service. Output is discarded because only the exit status is
  // checked.
  const std::string command = wexlor::testing::dev_services_binary() + " --orchestration-colour=red >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  // system() gives a wait status, not an exit code, and WEXITSTATUS means something only after a
  // normal exit.
  ASSERT_TRUE(WIFEXITED(status));
  // Exactly 2, not just any failure: a shell that cannot find the program exits with 127.
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace dev_services_test
