#pragma once
// The workspace credentials the web app hands over after its own sign-in: held in memory by
// AuthState, kept across restarts in the "auth" store (user id, business domain, business id)
// and the keychain (the access token), announced to the pages with "mcp-credentials-changed" and
// "auth-status-changed". The commands that change them live in commands/auth.hpp; everything that
// only reads them (the recording start, delivery, the tray) needs no more than this module.
//
// Thread affinity: everything here may run on any thread but the main thread's event loop
// should not wait on it: the store and keychain calls block for a disk write or a round trip to
// the secret store. AuthState's lock is held only to copy, replace or empty the record, never
// across the store, the keychain, an event or the tray, so its readers never wait for long.
//
// Log records carry the target "wexlor_app_lib::commands::auth".

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "framework/app.hpp"
#include "framework/ipc.hpp"
#include "framework/keychain.hpp"
#include "framework/result.hpp"
#include "framework/store.hpp"

namespace wexlor::vocabulary::auth {

inline constexpr char kStoreName[] = "auth";
namespace keys {
inline constexpr char kAccessToken[] = "access_token";  // only in files written before the keychain held it
inline constexpr char kUserId[] = "user_id";
inline constexpr char kBusinessDomain[] = "business_domain";
inline constexpr char kBusinessId[] = "business_id";
// Present while a save of new credentials is under way: the ids in the file and the token in the
// keychain are written one after the other, so a file that still carries it after a crash may
// pair the token of one sign-in with the ids of another, and counts as signed out.
inline constexpr char kSavePending[] = "credentials_save_pending";
}  // namespace keys

// The keychain item of the access token: the application's identifier as service.
framework::KeychainItem access_token_item(const framework::App& app);

struct AuthTokens {
  std::optional<std::string> access_token;
  std::optional<std::string> user_id;
  std::optional<std::string> business_domain;
  std::optional<std::string> business_id;

  bool operator==(const AuthTokens&) const = default;
};

// The signed-in rule: access token, user id and business domain present (an empty text counts
// as present); the business id does not matter.
bool is_signed_in(const AuthTokens& tokens);

// {"access_token", "user_id", "business_domain", "business_id"} in this order, absent as null.
framework::JsonValue to_json(const AuthTokens& tokens);

// The "auth" store, or "Failed to open auth store: {e}".
framework::Result<std::shared_ptr<framework::Store>> open_store(framework::App& app);

// Empties the store's keys and the keychain item, then saves; every step is tried even after an
// earlier one failed, and the first failure is answered ("Failed to save auth store: {e}"). The
// caller holds AuthState::save_mutex.
framework::Result<void> clear_persistent(framework::App& app);

// Registered once as application state. Memory holds either nothing or at least the fields of
// the signed-in rule.
class AuthState {
 public:
  AuthTokens get_tokens() const;
  void set_tokens(AuthTokens tokens);
  void clear();

  // Reads the store and the keychain, moving an access token left in the store into the
  // keychain, and takes the result into memory only when it satisfies the signed-in rule. A
  // save that was cut short leaves nothing signed in: its leftovers are cleared.
  // Fails only when the store cannot be opened.
  framework::Result<void> load_from_store(framework::App& app);

  // Empties memory, then the store's keys and the keychain item. Sends no event.
  framework::Result<void> clear_with_store(framework::App& app);

 private:
  mutable std::shared_mutex mutex_;
  AuthTokens tokens_;

 public:
  // Held by a whole save or clear of the stored credentials, so two of them never interleave
  // their file and keychain steps. Taken before mutex_.
  std::mutex save_mutex;
};

}  // namespace wexlor::vocabulary::auth
