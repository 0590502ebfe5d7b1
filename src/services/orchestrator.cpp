/*
 * Gives each error kind the words that open its message, and builds the settings of a request from
 * the user's credentials. The OrchestratorError constructor calls display_prefix, so a changed
 * prefix shows up in every message built there.
 */
#include "services/orchestrator.hpp"

namespace wexlor::services::orchestrator {

std::string_view display_prefix(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Network:
      return "Network error: ";
    case ErrorKind::Auth:
      return "Auth error: ";
    case ErrorKind::ActionFailed:
      return "Action failed: ";
    case ErrorKind::Configuration:
      return "Configuration error: ";
  }
  // Reached only for a value outside the enumerators, which a cast can produce; it reads as
  // ActionFailed.
  return "Action failed: ";
}

OrchestratorResult<OrchestratorConfig> OrchestratorConfig::from_mcp_credentials(
    std::string access_token, std::string user_id, std::string business_domain,
    std::optional<std::string> business_id) {
  if (business_domain.empty()) return OrchestratorError(ErrorKind::Configuration, "Business domain not available");
  if (access_token.empty()) return OrchestratorError(ErrorKind::Configuration, "Access token not available");
  return OrchestratorConfig{std::move(business_domain), std::move(access_token), std::move(user_id),
                            std::move(business_id)};
}

}  // namespace wexlor::services::orchestrator
