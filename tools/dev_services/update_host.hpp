#pragma once
// The development stand-in of the maker's update host: serves a folder that tools/pack_update.sh
// filled — `latest.json` and the signed package it names — so the development build's update
// check finds the version published there.
//
//   GET /latest.json   the manifest
//   GET /<file>        a file of the folder (plain names only: no folders, no "..")
//
// Option `folder`: the folder to serve. Without it every request answers 404 with a text saying
// nothing is published.
//
// Thread affinity: the routes run on the HTTP server's worker threads and only read files.

#include <memory>

#include "service.hpp"

namespace wexlor::dev_services::update_host {

std::unique_ptr<Service> create(const ServiceOptions& options);

}  // namespace wexlor::dev_services::update_host
