#pragma once
// The commands that change the workspace credentials the web app hands over after its own
// sign-in, and their start-up load. The record, its state and its stored form:
// vocabulary/auth.hpp.
//
// Thread affinity: everything here may run on any thread but the main thread's event loop
// should not wait on it: the store and keychain calls block for a disk write or a round trip to
// the secret store. AuthState's lock is held only to copy, replace or empty the record, never
// across the store, the keychain, an event or the tray, so its readers never wait for long.

#include <cstddef>
#include <string>

#include <vector>
#include "framework/app.hpp"
#include "framework/ipc.hpp"
#include "framework/result.hpp"
#include "framework/runtime.hpp"

#include "framework/command.hpp"

namespace wexlor::commands::auth {

// ---- commands ----
// Each answers the command's JSON result or the error text shown to the page. AuthState must be
// registered.

// The workspace web app's hand-over: `accessToken`, `userId`, `businessDomain` and `businessId`,
// each a required string (null included among the wrong types). Each has a length bound chosen for
// what it holds, and a longer one is refused before anything changes, with the text
// "<argument> is longer than <N> bytes": a signed access token of many claims stays under 16 KiB,
// an identifier under 1 KiB, and a host name is at most 253 bytes.
inline constexpr std::size_t kMaxAccessTokenBytes = 16 * 1024;
inline constexpr std::size_t kMaxIdBytes = 1024;
inline constexpr std::size_t kMaxDomainBytes = 253;
framework::Task<framework::Result<void>> set_mcp_credentials(framework::App& app, std::string access_token,
                                                             std::string user_id, std::string business_domain,
                                                             std::string business_id);
// These three take no arguments: whatever the call carries is ignored.
framework::Task<framework::Result<void>> clear_auth(framework::App& app);
framework::Task<framework::Result<bool>> get_auth_status(framework::App& app);
framework::Task<framework::Result<framework::JsonValue>> get_auth_tokens(framework::App& app);

// The four commands above, for the command table.
std::vector<framework::command::Command> commands();

// ---- start-up ----

// The start-up load: fills AuthState from the persistent form, announces the signed-in flag
// and, when signed in, has the tray menu rebuilt. Runs to its end on the calling thread.
void load_stored_credentials(framework::App& app);

// Starts load_stored_credentials on the runtime's blocking pool without waiting for it. Called
// once by the setup step right after AuthState is registered. The task does not keep the
// application alive.
framework::TaskHandle spawn_stored_credentials_task(framework::App& app);

// The tray menu rebuild that follows every change of credentials (vocabulary/tray_menu.hpp); until
// a tray item exists there is no menu to rebuild.
framework::Result<void> refresh_tray_menu(framework::App& app);

}  // namespace wexlor::commands::auth
