/*
 * Moves one set of credentials between memory, the store and the keychain. Loading gathers the ids
 * and the token into a local record and publishes it in one step once it is complete; clearing
 * empties memory first, then both persistent places. save_mutex spans the store and keychain steps
 * of a load or clear, while mutex_ covers just the copy or replacement of the record, so readers
 * can go on meanwhile.
 */
#include "vocabulary/auth.hpp"

#include <string_view>
#include <utility>

#include "framework/platform.hpp"
#include "utils/log.hpp"

namespace wexlor::vocabulary::auth {

namespace {

constexpr std::string_view kTarget = "wexlor_app_lib::commands::auth";

constexpr char kOpenFailed[] = "Failed to open auth store: ";
constexpr char kSaveFailed[] = "Failed to save auth store: ";

using framework::JsonValue;

// A value of another JSON type counts as absent: a user_id stored as the number 42 gives nullopt,
// not "42".
std::optional<std::string> stored_string(const framework::Store& store, const char* key) {
  auto value = store.get(key);
  if (value && value->is_string()) return value->get<std::string>();
  return std::nullopt;
}

JsonValue optional_json(const std::optional<std::string>& text) { return text ? JsonValue(*text) : JsonValue(nullptr); }

}  // namespace

framework::Result<std::shared_ptr<framework::Store>> open_store(framework::App& app) {
  auto store = app.stores().open(kStoreName);
  if (!store) return framework::err(kOpenFailed + store.error_text());
  return store;
}

framework::Result<void> clear_persistent(framework::App& app) {
  auto store = open_store(app);
  if (!store) return store.error();
  auto& s = **store;
  for (const char* key :
       {keys::kAccessToken, keys::kUserId, keys::kBusinessDomain, keys::kBusinessId, keys::kSavePending}) {
    s.remove(key);
  }
  // The keychain result is held back until the save has run, so a keychain failure does not keep
  // the removed keys in the file. If both fail, the keychain's error is the one returned.
  auto removed = app.platform().keychain().remove(access_token_item(app));
  auto saved = s.save();
  if (!removed) return framework::err(kSaveFailed + removed.error_text());
  if (!saved) return framework::err(kSaveFailed + saved.error_text());
  return {};
}

framework::KeychainItem access_token_item(const framework::App& app) {
  return {app.context().config.identifier, keys::kAccessToken};
}

bool is_signed_in(const AuthTokens& tokens) {
  return tokens.access_token.has_value() && tokens.user_id.has_value() && tokens.business_domain.has_value();
}

JsonValue to_json(const AuthTokens& tokens) {
  JsonValue out = JsonValue::object();
  out[keys::kAccessToken] = optional_json(tokens.access_token);
  out[keys::kUserId] = optional_json(tokens.user_id);
  out[keys::kBusinessDomain] = optional_json(tokens.business_domain);
  out[keys::kBusinessId] = optional_json(tokens.business_id);
  return out;
}

// ---- AuthState ----

AuthTokens AuthState::get_tokens() const {
  std::shared_lock lock(mutex_);
  // The copy is made before the lock is released, so a caller gets four fields from the same
  // sign-in.
  return tokens_;
}

void AuthState::set_tokens(AuthTokens tokens) {
  std::unique_lock lock(mutex_);
  tokens_ = std::move(tokens);
}

void AuthState::clear() {
  std::unique_lock lock(mutex_);
  tokens_ = AuthTokens{};
}

framework::Result<void> AuthState::load_from_store(framework::App& app) {
  auto opened = open_store(app);
  if (!opened) return opened.error();
  auto& store = **opened;
  std::lock_guard saving(save_mutex);

  // The marker's presence alone decides, whatever its value. clear_persistent relies on the
  // save_mutex taken above; clear_with_store would lock it a second time.
  if (store.get(keys::kSavePending)) {
    log_warn(kTarget, "[MCP] A credentials save was interrupted; signing out");
    if (auto cleared = clear_persistent(app); !cleared) {
      log_error(kTarget, "Failed to clear the credentials of an interrupted save: " + cleared.error_text());
    }
    return {};
  }

  AuthTokens loaded;
  loaded.user_id = stored_string(store, keys::kUserId);
  loaded.business_domain = stored_string(store, keys::kBusinessDomain);
  loaded.business_id = stored_string(store, keys::kBusinessId);

  auto& keychain = app.platform().keychain();
  const auto item = access_token_item(app);
  if (auto read = keychain.get(item)) {
    loaded.access_token = std::move(*read);
  } else {
    log_warn(kTarget, "Failed to read the access token from the keychain: " + read.error_text());
  }

  // A file from before the keychain held the token: the keychain's own item wins, and the key
  // leaves the file only once the keychain holds a token.
  if (auto legacy = stored_string(store, keys::kAccessToken)) {
    // With "A" in the file and "B" in the keychain, B stays loaded and A leaves the file. With no
    // token read from the keychain, A is written there; if that fails, A is still used now and
    // stays in the file for the next load to retry.
    bool in_keychain = loaded.access_token.has_value();
    if (!in_keychain) {
      if (auto moved = keychain.set(item, *legacy)) {
        in_keychain = true;
      } else {
        log_warn(kTarget, "Failed to move the access token into the keychain: " + moved.error_text());
      }
      // Moved from only after keychain.set has read it.
      loaded.access_token = std::move(legacy);
    }
    if (in_keychain) {
      store.remove(keys::kAccessToken);
      if (auto saved = store.save(); !saved) {
        log_warn(kTarget, "Failed to save auth store after moving the access token: " + saved.error_text());
      }
    }
  }

  if (is_signed_in(loaded)) {
    log_info(kTarget, "Loaded MCP credentials from store");
    set_tokens(std::move(loaded));
  }
  return {};
}

framework::Result<void> AuthState::clear_with_store(framework::App& app) {
  std::lock_guard saving(save_mutex);
  // Memory goes first, so readers see a signed-out state even when the persistent clear fails.
  // This takes mutex_ inside save_mutex, the required lock order.
  clear();
  auto cleared = clear_persistent(app);
  if (!cleared) return cleared;
  log_info(kTarget, "[MCP] Credentials cleared (memory + store)");
  return {};
}

}  // namespace wexlor::vocabulary::auth
