#pragma once
// Deployment settings: where the remote services are and whether this is a development build.
//
// They are defined in one small object per deployment (deployment.cpp.in, configured by
// cmake/Deployment.cmake), and each executable links exactly one: the build's own deployment
// (its cache variables), or the development one that points at the local stand-ins on loopback
// (the end-to-end tests' programs). Everything else in a build is shared by both, so the
// development programs cost one object and a link, not a second build.

#include <array>
#include <string_view>

namespace wexlor::config {

// The workspace domains: production first, then staging.
extern const std::array<std::string_view, 2> kWorkspaceDomains;

// The local development host of the workspace web app, a name under the reserved localhost domain.
extern const std::string_view kDevelopmentHost;

extern const std::string_view kDefaultWorkspaceUrl;
extern const std::string_view kSttBaseUrl;
extern const std::string_view kOrchestratorBaseUrl;
extern const std::string_view kUpdateEndpoint;
extern const std::string_view kUpdatePublicKey;
extern const std::string_view kCodeHostOrigin;
extern const bool kDevBuild;
// Plain http to a loopback update host (the local stand-in); only a development deployment has it.
extern const bool kUpdateInsecureLoopback;

}  // namespace wexlor::config
