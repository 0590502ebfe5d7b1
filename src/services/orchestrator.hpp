#pragma once
// The orchestration service's request settings, error and result: what a voice action needs to
// know about the user, how it can fail, and what it ends with.
//
// Thread affinity: plain values, any thread.

#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "framework/result.hpp"

namespace wexlor::services::orchestrator {

enum class ErrorKind {
  Network = 0,    // no response: the connection failed or timed out
  Auth,           // the service refused the credentials (401, 403)
  ActionFailed,   // every other failure of the request or the action, and cancellation
  Configuration,  // the credentials cannot be used
};

// "Network error: ", "Auth error: ", "Action failed: ", "Configuration error: ".
std::string_view display_prefix(ErrorKind kind);

// `message` is the display text (the kind's prefix and the detail); callers branch on
// `orchestrator_kind`. The location is where the error was made.
struct OrchestratorError : framework::Error {
  ErrorKind orchestrator_kind = ErrorKind::ActionFailed;
  std::string detail;

  OrchestratorError() = default;
  OrchestratorError(ErrorKind error_kind, std::string text,
                    std::source_location where = std::source_location::current())
      : framework::Error(std::string(display_prefix(error_kind)) + text, where),
        orchestrator_kind(error_kind),
        detail(std::move(text)) {}
};

template <typename T>
using OrchestratorResult = framework::Result<T, OrchestratorError>;

struct ActionResult {
  std::string message;  // never empty
  std::optional<std::string> data;
};

// The settings of one request, built fresh for every action.
struct OrchestratorConfig {
  std::string business_domain;  // never empty
  std::string access_token;     // never empty
  std::string user_id;          // may be empty
  std::optional<std::string> business_id;

  // Fails with Configuration "Business domain not available" or "Access token not available"
  // (checked in this order).
  static OrchestratorResult<OrchestratorConfig> from_mcp_credentials(std::string access_token, std::string user_id,
                                                                     std::string business_domain,
                                                                     std::optional<std::string> business_id);
};

}  // namespace wexlor::services::orchestrator
