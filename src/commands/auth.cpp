/*
 * Keeps the workspace credentials in step across three places: the AuthState record in memory, the
 * ids in the store file and the access token in the keychain. Saving and clearing both hold
 * AuthState's save_mutex from start to end, so they cannot interleave, and they release it before
 * announcing the change by events and a tray rebuild. The status and token queries read the record
 * in memory alone. At start-up a blocking job fills that record from the stored form and announces
 * the result.
 */
#include "commands/auth.hpp"

#include <array>
#include <mutex>
#include <string_view>
#include <utility>

#include "framework/panic.hpp"
#include "framework/platform.hpp"
#include "utils/log.hpp"
#include "vocabulary/auth.hpp"
#include "vocabulary/events.hpp"
#include "vocabulary/tray_menu.hpp"

namespace wexlor::commands::auth {

namespace {

constexpr std::string_view kTarget = "wexlor_app_lib::commands::auth";

constexpr char kSaveFailed[] = "Failed to save auth store: ";

using framework::JsonValue;
using vocabulary::auth::access_token_item;
using vocabulary::auth::AuthState;
using vocabulary::auth::AuthTokens;
using vocabulary::auth::clear_persistent;
using vocabulary::auth::is_signed_in;
using vocabulary::auth::open_store;
using vocabulary::auth::to_json;
namespace keys = vocabulary::auth::keys;

void emit_flag(framework::App& app, const char* event, bool flag) {
  (void)app.emit(event, JsonValue(flag));  // a page that misses it reads the state again later
}

// A missing value removes its key instead of being skipped. That matters when a previous record is
// put back: if nobody was signed in before, the new ids must not stay behind. The change reaches
// the file only with the caller's save().
void put_ids(framework::Store& store, const AuthTokens& tokens) {
  const std::pair<const char*, const std::optional<std::string>*> fields[] = {
      {keys::kUserId, &tokens.user_id},
      {keys::kBusinessDomain, &tokens.business_domain},
      {keys::kBusinessId, &tokens.business_id}};
  for (const auto& [key, value] : fields) {
    if (*value) {
      store.set(key, **value);
    } else {
      store.remove(key);
    }
  }
}

// Panics when AuthState is not registered, so callers may use the result without a null check.
std::shared_ptr<AuthState> state_of(framework::App& app) {
  auto state = app.try_state<AuthState>();
  if (!state) framework::panic("the credentials holder is not registered");
  return state;
}

// Stores a whole sign-in: the file's ids and the keychain's token, tied by the pending mark
// (written with the ids, removed once the token is in). Memory takes the new sign-in only when
// both are stored. On a failure the previous sign-in is put back where that is possible; where
// it is not, nothing stays signed in, on disk or in memory.
framework::Result<void> save_credentials(framework::App& app, AuthState& state, const AuthTokens& tokens) {
  std::lock_guard saving(state.save_mutex);
  auto opened = open_store(app);
  if (!opened) return opened.error();
  auto& store = **opened;
  // Taken before anything changes, as the record to put back if a later step fails.
  const AuthTokens previous = state.get_tokens();
  auto& keychain = app.platform().keychain();
  const auto item = access_token_item(app);

  // The last resort when file and keychain can no longer be matched. Memory is emptied first, so
  // it is signed out even if clearing the stored form fails. That second failure is only logged;
  // the caller gets the error that started it.
  const auto sign_out = [&](const framework::Error& cause) -> framework::Result<void> {
    state.clear();
    if (auto cleared = clear_persistent(app); !cleared) {
      log_error(kTarget, "Failed to clear credentials after a failed save: " + cleared.error_text());
    }
    return framework::err(kSaveFailed + cause.text());
  };

  put_ids(store, tokens);
  // The token's place is the keychain, so none is left in the file.
  store.remove(keys::kAccessToken);
  // Saved together with the ids and before the keychain is touched. If the program ends between
  // the two saves, the mark is still in the file and shows that ids and token may not belong
  // together.
  store.set(keys::kSavePending, true);
  if (auto marked = store.save(); !marked) {
    // The file still holds the previous sign-in; memory is made to match it again.
    put_ids(store, previous);
    store.remove(keys::kSavePending);
    return framework::err(kSaveFailed + marked.error_text());
  }
  // The token must be present, as it is dereferenced without a check; set_mcp_credentials always
  // fills it.
  if (auto written = keychain.set(item, *tokens.access_token); !written) {
    // The keychain still holds the previous token: put the previous ids back with it.
    put_ids(store, previous);
    store.remove(keys::kSavePending);
    // If this save fails too, the file holds the new ids while the keychain holds the old token,
    // so neither sign-in can be kept.
    if (auto restored = store.save(); !restored) return sign_out(written.error());
    return framework::err(kSaveFailed + written.error_text());
  }
  store.remove(keys::kSavePending);
  // Here the keychain already has the new token but the file still carries the mark, so a failure
  // signs out instead of going back.
  if (auto finished = store.save(); !finished) return sign_out(finished.error());
  // Last, so readers see the previous sign-in until the new one is completely stored.
  state.set_tokens(tokens);
  return {};
}

}  // namespace

// ---- commands ----

framework::Task<framework::Result<void>> set_mcp_credentials(framework::App& app, std::string access_token,
                                                             std::string user_id, std::string business_domain,
                                                             std::string business_id) {
  log_info(kTarget, "[MCP] set_mcp_credentials invoked from Wexlor webapp");
  const struct {
    const char* argument;
    std::size_t size;
    std::size_t limit;
  } bounds[] = {{"accessToken", access_token.size(), kMaxAccessTokenBytes},
                {"userId", user_id.size(), kMaxIdBytes},
                {"businessDomain", business_domain.size(), kMaxDomainBytes},
                {"businessId", business_id.size(), kMaxIdBytes}};
  // The first argument over its limit, in table order, is the one reported. The limit itself is
  // allowed: a domain of 253 bytes passes, one of 254 is refused.
  for (const auto& bound : bounds) {
    if (bound.size > bound.limit) {
      co_return framework::err(std::string(bound.argument) + " is longer than " + std::to_string(bound.limit) +
                               " bytes");
    }
  }
  auto state = state_of(app);
  if (auto saved = save_credentials(app, *state, AuthTokens{access_token, user_id, business_domain, business_id});
      !saved) {
    log_error(kTarget, "[MCP] Failed to store credentials: " + saved.error_text());
    co_return saved;
  }

  // Sent after the save has finished, so a page that reacts by asking for the status gets the new
  // one.
  emit_flag(app, vocabulary::events::kCredentialsChanged, true);
  emit_flag(app, vocabulary::events::kAuthStatusChanged, true);
  // The credentials are already stored by now, so a tray failure is logged and the command still
  // succeeds.
  if (auto tray = refresh_tray_menu(app); !tray) {
    log_warn(kTarget, "Failed to refresh tray after setting MCP credentials: " + tray.error_text());
  }
  log_info(kTarget, "[MCP] Credentials stored successfully");
  co_return framework::ok();
}

framework::Task<framework::Result<void>> clear_auth(framework::App& app) {
  log_info(kTarget, "[MCP] Clearing credentials");
  {
    auto state = state_of(app);
    std::lock_guard saving(state->save_mutex);
    // Memory goes first, so readers see no sign-in even while the slower stored form is being
    // removed.
    state->clear();
    if (auto cleared = clear_persistent(app); !cleared) co_return cleared;
  }

  emit_flag(app, vocabulary::events::kCredentialsChanged, false);
  emit_flag(app, vocabulary::events::kAuthStatusChanged, false);
  if (auto tray = refresh_tray_menu(app); !tray) {
    log_warn(kTarget, "Failed to refresh tray after clearing MCP credentials: " + tray.error_text());
  }
  log_info(kTarget, "[MCP] Credentials cleared");
  co_return framework::ok();
}

framework::Task<framework::Result<bool>> get_auth_status(framework::App& app) {
  // Both tests use one copy of the record, so a save running alongside cannot mix old and new
  // values.
  const auto tokens = state_of(app)->get_tokens();
  co_return tokens.access_token.has_value() && tokens.user_id.has_value();
}

framework::Task<framework::Result<JsonValue>> get_auth_tokens(framework::App& app) {
  co_return to_json(state_of(app)->get_tokens());
}

// The argument names stand in the order of the function's parameters. All four are strings, so the
// compiler would not notice two swapped names.
std::vector<framework::command::Command> commands() {
  return {
      framework::command::make("set_mcp_credentials", set_mcp_credentials,
                               {"accessToken", "userId", "businessDomain", "businessId"}),
      framework::command::make("clear_auth", clear_auth),
      framework::command::make("get_auth_status", get_auth_status),
      framework::command::make("get_auth_tokens", get_auth_tokens),
  };
}

// ---- start-up ----

void load_stored_credentials(framework::App& app) {
  auto state = state_of(app);
  if (auto loaded = state->load_from_store(app); !loaded) {
    log_warn(kTarget, "Failed to load auth tokens: " + loaded.error_text());
    return;
  }
  // Read again: credentials handed over while the load ran count too.
  const bool signed_in = is_signed_in(state->get_tokens());
  // Announced when signed out as well; only the tray rebuild depends on being signed in.
  emit_flag(app, vocabulary::events::kCredentialsChanged, signed_in);
  if (!signed_in) return;
  log_info(kTarget, "Loaded stored MCP credentials, refreshing tray menu");
  if (auto tray = refresh_tray_menu(app); !tray) {
    log_warn(kTarget, "Failed to refresh tray after loading tokens: " + tray.error_text());
  }
}

namespace {

// The weak pointer is locked inside the job, so the application is held only while the load runs,
// and a job that starts after it is gone does nothing. The runtime is held by reference and must
// outlive the task.
framework::Task<void> stored_credentials_task(framework::Runtime& runtime, std::weak_ptr<framework::App> weak) {
  auto job = [weak] {
    if (auto app = weak.lock()) load_stored_credentials(*app);
  };
  co_await runtime.spawn_blocking(std::move(job));
}

}  // namespace

framework::TaskHandle spawn_stored_credentials_task(framework::App& app) {
  return app.runtime().spawn(stored_credentials_task(app.runtime(), app.weak_from_this()));
}

framework::Result<void> refresh_tray_menu(framework::App& app) { return vocabulary::tray_menu::update_tray_menu(app); }

}  // namespace wexlor::commands::auth
