#pragma once
// The orchestration stand-in: POST /aiComplete with the voice-action request body, answered with
// a paced text/event-stream that plays one realistic action (the response is created, a tool
// call starts and completes, the answer arrives in several deltas, the response completes, then
// the done marker), or with 401 for an access token it was told to reject.
//
// Options: --orchestration-reject-token=TOKEN (repeatable), --orchestration-pause-ms=N (pause
// between events, 300 by default).
//
// Thread affinity: see service.hpp.

#include <memory>

#include "service.hpp"

namespace wexlor::dev_services::orchestration {

std::unique_ptr<Service> create(const ServiceOptions& options);

}  // namespace wexlor::dev_services::orchestration
