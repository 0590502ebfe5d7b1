// The payloads the pages receive: the JSON sent and the TypeScript type the pages' contract module
// declares both come from the one C++ type each event names.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "state_machine.hpp"
#include "vocabulary/events.hpp"

namespace event_payloads_test {

namespace events = wexlor::vocabulary::events;
using wexlor::state_machine::RecordingState;

// Turns the question whether events::payload accepts a pair of types into a compile-time bool, so
// a refused shape can be asserted instead of breaking the build. The call is only checked, not
// run. This needs payload to refuse in its signature; an error inside its body would stop the
// build here.
template <typename E, typename P>
concept Sends = requires(const E& event, const P& value) {
  events::payload(event, value);
};

// A payload of another shape than its event declares does not compile.
static_assert(Sends<decltype(events::kActionTool), events::ToolPayload>);
// A bare string is refused even though the record can be built from one string; the table below
// has to write {"search_documents"} in braces.
static_assert(!Sends<decltype(events::kActionTool), std::string>);
static_assert(!Sends<decltype(events::kAudioLevel), events::ToolPayload>);
static_assert(!Sends<decltype(events::kHotkeyRegistrationFailed), events::TestEventPayload>);

// Looks the event up by its name and returns the TypeScript type text it declares. A name not in
// kEvents gives a marker that equals no expected type, so a wrong name fails the comparison with a
// readable text.
std::string declared(std::string_view name) {
  for (const auto& event : events::kEvents) {
    if (event.name == name) return event.payload_type();
  }
  return "(no such event)";
}

// An event with a nullable field or value has a row for each form: std::nullopt has to arrive as
// JSON null, a text as a string, while both rows expect the same declared type.
TEST(EventPayloads, AreSentAndDeclaredInTheShapeOfTheirRecord) {
  struct Case {
    std::string_view event;
    // Built while the table is initialised, so the loop below only compares.
    framework::JsonValue sent;
    std::string json;
    std::string type;
  };
  const Case cases[] = {
      {events::kRecordingStateChanged,
       wexlor::state_machine::recording_state_payload(RecordingState::ExecutingAction, std::nullopt),
       R"({"error":null,"state":"executingAction"})", "{ error: string | null; state: RecordingStateName }"},
      {events::kRecordingStateChanged,
       wexlor::state_machine::recording_state_payload(RecordingState::Error, "Microphone busy"),
       R"({"error":"Microphone busy","state":"error"})", "{ error: string | null; state: RecordingStateName }"},
      {events::kActionTool, events::payload(events::kActionTool, {"search_documents"}),
       R"({"tool_name":"search_documents"})", "{ tool_name: string }"},
      {events::kActionError, events::payload(events::kActionError, {"Searching", "timed out"}),
       R"({"step_name":"Searching","details":"timed out"})", "{ step_name: string; details: string }"},
      {events::kHotkeyRegistrationFailed,
       events::payload(events::kHotkeyRegistrationFailed, {"in use", "Ctrl+K", "Try Ctrl+Shift+K"}),
       R"({"error":"in use","hotkey":"Ctrl+K","suggestion":"Try Ctrl+Shift+K"})",
       "{ error: string; hotkey: string; suggestion: string }"},
      {events::kTranscriptionComplete, events::payload(events::kTranscriptionComplete, {"test-model", "hello"}),
       R"({"model":"test-model","text":"hello"})", "{ model: string; text: string }"},
      {events::kAudioLevel, events::payload(events::kAudioLevel, 0.5), "0.5", "number"},
      {events::kRecordingError, events::payload(events::kRecordingError, std::nullopt), "null", "string | null"},
      {events::kRecordingError, events::payload(events::kRecordingError, "Microphone busy"), R"("Microphone busy")",
       "string | null"},
      {events::kActionCancelled, events::payload(events::kActionCancelled), "null", "null"},
      {events::kCredentialsChanged, events::payload(events::kCredentialsChanged, true), "true", "boolean"},
      {events::kTranscriptionEmpty, events::payload(events::kTranscriptionEmpty, "No speech"), R"("No speech")",
       "string"},
  };
  for (const auto& c : cases) {
    // The comparison is of text, so key order counts too: step_name has to come before details,
    // which sorting by key would swap.
    EXPECT_EQ(c.sent.dump(), c.json) << c.event;
    EXPECT_EQ(declared(c.event), c.type) << c.event;
  }
  EXPECT_EQ(declared(events::kSttError), "unknown");  // listened to, never sent
}

}  // namespace event_payloads_test
