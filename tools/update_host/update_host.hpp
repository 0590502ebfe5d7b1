#pragma once
// The local update host: serves a folder that tools/pack_update.sh filled — `latest.json` and the
// packages it names — over plain http on loopback, for development runs and tests. It is a
// development tool; the application reaches it only through the development build's update
// endpoint setting.
//
// GET /latest.json   the manifest
// GET /<file>        a file of the folder (plain names only: no folders, no "..")

#include <filesystem>

namespace httplib {
class Server;
}

namespace wexlor::tools::update_host {

// Adds the update host's routes to a server (one server may carry several stand-ins).
void add_routes(httplib::Server& server, const std::filesystem::path& folder);

}  // namespace wexlor::tools::update_host
