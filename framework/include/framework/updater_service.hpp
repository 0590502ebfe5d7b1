#pragma once
// The updater service as the application registers it with its builder. It answers the pages'
// calls (after the access check) with these commands (restarting is the process service's
// `process.restart`, framework/page_services.hpp):
//
//   updater.check                 {}      → null, or {rid, currentVersion, version, date, body, rawJson}
//   updater.download              {rid}   → null once the package is downloaded and verified
//   updater.install               {rid}   → null once a downloaded package is installed
//   updater.download_and_install  {rid}   → null once the package is downloaded, verified and installed
//
// While a package downloads, the event "updater-download-progress" goes to every page with
// {rid, event: "Started" | "Progress" | "Finished", data: {contentLength} | {chunkLength} | {}}.
// A failure answers with the updater's text (framework/updater.hpp); an unknown rid with
// "no update with rid <n>", an install before the download with "the update <rid> is not downloaded".

#include <memory>
#include <vector>

#include "framework/app.hpp"
#include "framework/command.hpp"
#include "framework/http.hpp"

namespace framework {

inline constexpr const char* kUpdaterProgressEvent = "updater-download-progress";

struct UpdaterServiceOptions {
  // Development builds only: lets the endpoint and packages be fetched over http from a loopback
  // host (see framework/updater.hpp).
  bool allow_insecure_loopback = false;
  // false: a build without updates. Every check answers that nothing is offered (null), so no
  // package is ever fetched.
  bool offer_updates = true;
  // None: the service makes a client of its own.
  std::shared_ptr<HttpClient> http;
};

// The commands above, one row each (framework/command.hpp); the service registers them when the
// app is built, and the pages' contract module declares them from these rows.
const std::vector<command::Command>& updater_commands();

// Reads the updater settings from the context's plugin settings; a configuration without them
// fails the build.
ServiceRegistration updater_service(UpdaterServiceOptions options = {});

}  // namespace framework
