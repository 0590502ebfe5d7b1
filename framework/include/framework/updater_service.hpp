#pragma once
// The updater service as the application registers it with its builder. It answers the pages'
// calls (after the access check) with the commands of updater_service_table(): checking for an
// offer (null, or {rid, currentVersion, version, date, body, rawJson}), downloading and verifying
// the offered package, installing a downloaded one, and both at once, each naming the offer by its
// rid (restarting is the process service's, framework/page_services.hpp).
//
// While a package downloads, the event "updater-download-progress" goes to every page with
// {rid, event: "Started" | "Progress" | "Finished", data: {contentLength} | {chunkLength} | {}}.
// A failure answers with the updater's text (framework/updater.hpp); an unknown rid with
// "no update with rid <n>", an install before the download with "the update <rid> is not downloaded".

#include <memory>
#include <vector>

#include "framework/app_face.hpp"
#include "framework/command.hpp"
#include "framework/http.hpp"
#include "framework/service_command.hpp"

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

// The service's commands as the permissions and the page's global interface know them, one row
// each (framework/command.hpp), all in the service's default permission set.
const std::vector<page_services::ServiceCommand>& updater_service_table();
// Their rows: the service registers them when the app is built, and the pages' contract module
// declares them from these rows.
const std::vector<command::Command>& updater_commands();

// Reads the updater settings from the context's plugin settings; a configuration without them
// fails the build.
ServiceRegistration updater_service(UpdaterServiceOptions options = {});

}  // namespace framework
