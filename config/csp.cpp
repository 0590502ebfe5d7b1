/*
 * Builds the policy text for the local pages from the deployment's domains and update endpoint, so
 * another deployment changes the allowed hosts without edits here.
 */
#include "config/csp.hpp"

#include "config/deployment.hpp"

namespace wexlor::config {

namespace {

// One source per workspace domain, production first: every subdomain, never the bare domain.
std::string workspace_wildcards(std::string_view scheme) {
  std::string sources;
  for (const auto domain : kWorkspaceDomains) {
    // The space goes between sources only, so two domains give two sources with no leading blank.
    if (!sources.empty()) sources += ' ';
    sources.append(scheme).append("://*.").append(domain);
  }
  return sources;
}

}  // namespace

std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  // The search starts past the "://" so that its slashes do not end the origin: for https,
  // scheme_end is 5 and the search begins at 8. With no match, substr keeps the whole text.
  const auto path = url.find_first_of("/?#", scheme_end + 3);
  return std::string(url.substr(0, path));
}

framework::CspDirectives content_security_policy() {
  const std::string https = workspace_wildcards("https");
  const std::string wss = workspace_wildcards("wss");
  const std::string update_host = origin_of(kUpdateEndpoint);
  return {
      {"style-src", "'self' 'unsafe-inline' " + https},
      {"img-src", "'self' asset: data: " + https},
      {"font-src", "'self' " + https},
      {"script-src", "'self' " + https},
      {"media-src", "'self' " + https},
      {"connect-src", "'self' ipc: " + std::string(kIpcOrigin) + " " + std::string(kCodeHostOrigin) +
                          " asset: " + https + " " + update_host + " " + wss},
      {"default-src", "'self' customprotocol: asset: " + https},
      {"frame-src", "'self' " + https},
  };
}

}  // namespace wexlor::config
