#pragma once
// The development stand-in of the hosted workspace web app: one page that signs a user in with a
// name typed into a form (no accounts) and hands made-up credentials to the desktop application
// with set_mcp_credentials, as the hosted app does after its own sign-in; it can sign out again.
//
// Serve it on a host under the development workspace domain (for example
// http://app.wexlor.localhost:<port>/): names under .localhost reach loopback without any
// resolver set-up, and the application's main window admits only workspace hosts.
//
// Thread affinity: the routes run on the HTTP server's worker threads and keep no state; the
// page keeps its own sign-in in the browser's local storage.

#include <string>

#include <memory>

#include "service.hpp"

namespace httplib {
class Server;
}

namespace wexlor::dev_services::workspace {

// The whole page.
std::string page_html();

// A service whose GET / (and /index.html) answers the page. No options.
std::unique_ptr<Service> create(const ServiceOptions& options);

}  // namespace wexlor::dev_services::workspace
