#include "commands/delivery.hpp"

#include <atomic>
#include <exception>
#include <optional>
#include <utility>

#include "commands/audio/feedback.hpp"
#include "commands/text.hpp"
#include "config/deployment.hpp"
#include "config/windows.hpp"
#include "services/action_state.hpp"
#include "services/orchestrator.hpp"
#include "services/orchestrator/client.hpp"
#include "state/app_state.hpp"
#include "state/recording_state.hpp"
#include "utils/log.hpp"
#include "utils/unicode.hpp"
#include "vocabulary/auth.hpp"

namespace wexlor::commands::delivery {

namespace {

using services::action_state::ActionPhase;
using services::action_state::ActionStateManager;
using services::orchestrator::ErrorKind;
using services::orchestrator::OrchestratorConfig;
using services::orchestrator::client::OrchestratorClient;
using state_machine::RecordingState;

constexpr std::string_view kTarget = "wexlor_app_lib::commands::audio";

// Through the framework, not the window manager: a pill it no longer holds is hidden too.
void hide_window(const std::shared_ptr<framework::App>& app, const char* label) {
  app->dispatch([app, label] {
    if (auto window = app->get_window(label)) (void)window->hide();
  });
}

void set_idle(framework::App& app) { state::update_recording_state(app, RecordingState::Idle, std::nullopt); }

std::uint64_t recordings_started(framework::App& app) {
  auto state = app.try_state<state::AppState>();
  return state ? state->recording_state->recordings_started() : 0;
}

bool cancel_requested(framework::App& app) {
  auto state = app.try_state<state::AppState>();
  return state && state->cancel_requested->load(std::memory_order_acquire);
}

// The end of a dictation that leaves nothing on screen: Idle and the pill hidden, unless a
// recording newer than `started` has begun meanwhile (that one owns the state and the pill).
void finish_dictation(const std::shared_ptr<framework::App>& app, std::uint64_t started) {
  if (recordings_started(*app) != started) return;
  set_idle(*app);
  hide_window(app, config::windows::kPill);
}

// Inserts the text, waiting for an insertion that is already running to finish first; when the
// wait runs out the text goes to the clipboard, so the failure toast tells the truth.
framework::Task<framework::Result<void>> insert_after_running_one(std::shared_ptr<framework::App> app,
                                                                  const std::string& text,
                                                                  const DeliveryOptions& options) {
  auto inserted = co_await options.insert_text(*app, text);
  const auto busy = [](const framework::Result<void>& r) { return !r && r.error().is(framework::ErrorKind::Busy); };
  if (!busy(inserted)) co_return inserted;

  log_info(kTarget, "Another text insertion is running; waiting for it to finish");
  const auto deadline = framework::Clock::now() + options.insertion_wait;
  while (busy(inserted) && framework::Clock::now() < deadline) {
    co_await app->runtime().sleep(options.insertion_retry);
    if (cancel_requested(*app)) co_return framework::err(framework::ErrorKind::Aborted, kDictationCancelledText);
    inserted = co_await options.insert_text(*app, text);
  }
  if (busy(inserted) && options.copy_to_clipboard) {
    auto copy = [app, text, copy_to_clipboard = options.copy_to_clipboard] { return copy_to_clipboard(*app, text); };
    auto copied = co_await app->runtime().spawn_blocking(std::move(copy));
    if (!copied) log_error(kTarget, "Failed to copy text to clipboard: " + copied.error_text());
  }
  co_return inserted;
}

framework::Task<void> deliver_dictation(std::shared_ptr<framework::App> app, std::string transcript,
                                        DeliveryOptions options, std::uint64_t started) {
  co_await app->runtime().sleep(kTypingPause);
  // A cancel has already walked the state back and hidden the pill; its text is not typed.
  if (cancel_requested(*app)) {
    log_info(kTarget, "Dictation was cancelled, discarding the transcript");
    co_return;
  }
  auto inserted = co_await insert_after_running_one(app, transcript, options);
  if (!inserted && inserted.error().is(framework::ErrorKind::Aborted)) {
    log_info(kTarget, "Dictation was cancelled, discarding the transcript");
    co_return;
  }
  if (inserted) {
    log_debug(kTarget, "Text inserted at cursor successfully");
  } else {
    const std::string& e = inserted.error_text();
    log_error(kTarget, "Failed to insert text: " + e);
    const bool permission = inserted.error().is(framework::ErrorKind::NotAllowed);
    audio::show_toast_feedback(*app, vocabulary::events::kPasteError, permission ? kNoPermissionText : kPasteFailedText,
                               kToastDurationMs);
  }
  finish_dictation(app, started);
}

void answer_bare_phrase(const std::shared_ptr<framework::App>& app, std::uint64_t started) {
  log_info(kTarget, "[ACTION] Wake word detected but no command provided");
  audio::show_toast_feedback(*app, vocabulary::events::kInfo, kBarePhraseText, kToastDurationMs);
  finish_dictation(app, started);
}

void start_reset(const std::shared_ptr<framework::App>& app, std::uint64_t started) {
  (void)app->runtime().spawn(reset_action_after_delay(app, started));
}

framework::Task<void> run_voice_action(std::shared_ptr<framework::App> app, std::string command,
                                       DeliveryOptions options, std::uint64_t started) {
  auto actions = app->try_state<ActionStateManager>();
  auto auth = app->try_state<vocabulary::auth::AuthState>();
  auto shell = app->try_state<state::AppState>();
  if (!actions || !auth || !shell) {
    log_error(kTarget, "[ACTION] Voice actions are not set up");
    set_idle(*app);
    co_return;
  }

  log_info(kTarget, "[ACTION] Starting voice-to-action flow via 'Hey Kuv' wake word");
  log_debug(kTarget, "[ACTION] Command: " + command);
  actions->clear_cancel();
  state::update_recording_state(*app, RecordingState::ExecutingAction, std::nullopt);
  hide_window(app, config::windows::kPill);

  // Only a cancel that found an earlier action still showing its outcome can have set it.
  if (actions->is_cancelled()) {
    log_info(kTarget, "[ACTION] Cancelled before starting");
    actions->reset();
    set_idle(*app);
    co_return;
  }

  actions->set_phase(ActionPhase::processing(), *app);
  app->dispatch([app] {
    if (auto toast = app->get_window(config::windows::kToast)) {
      log_debug(kTarget, "[TOAST] Showing toast window for action feedback");
      (void)toast->show();  // stays until the reset or the page hides it
    } else {
      log_error(kTarget, "[TOAST] Toast window not found!");
    }
  });

  const vocabulary::auth::AuthTokens tokens = auth->get_tokens();
  if (!tokens.access_token || !tokens.user_id || !tokens.business_domain) {
    log_error(kTarget, "[ACTION] No MCP credentials available - user not logged in");
    actions->set_phase(ActionPhase::error(kNotLoggedInText), *app);
    start_reset(app, started);
    co_return;
  }
  auto config = OrchestratorConfig::from_mcp_credentials(*tokens.access_token, *tokens.user_id, *tokens.business_domain,
                                                         tokens.business_id);
  if (!config) {
    log_error(kTarget, "[ACTION] MCP credentials invalid: " + config.error().message);
    actions->set_phase(ActionPhase::error(kSessionInvalidText), *app);
    start_reset(app, started);
    co_return;
  }
  log_info(kTarget, "[ACTION] Using MCP credentials from Wexlor webview");
  log_info(kTarget, "[ACTION] user_id: " + *tokens.user_id + ", business_domain: " + *tokens.business_domain);

  const OrchestratorClient client(options.orchestrator_base_url, shell->http_client);
  log_info(kTarget, "[ACTION] Calling orchestrator streaming API");
  auto outcome =
      co_await client.execute_action_streaming_with_state(std::move(command), std::move(config.value()), *app, actions);
  if (outcome) {
    log_info(kTarget, "[ACTION] Flow completed successfully: " + framework::http_body_excerpt(outcome->message));
  } else {
    log_error(kTarget, "[ACTION] Flow failed: " + outcome.error().message);
    if (outcome.error().orchestrator_kind == ErrorKind::Auth) {
      log_warn(kTarget, "[ACTION] Auth error detected, clearing stale MCP credentials");
      auto clear = [app, auth] { return auth->clear_with_store(*app); };
      auto cleared = co_await app->runtime().spawn_blocking(std::move(clear));
      if (!cleared) log_error(kTarget, "[ACTION] Failed to clear auth store: " + cleared.error_text());
      (void)app->emit(vocabulary::events::kCredentialsChanged, framework::JsonValue(false));
      actions->set_phase(ActionPhase::error(kSessionExpiredText), *app);
    }
  }
  start_reset(app, started);
}

// The voice action runs as a task of its own whose handle a cancel of the action aborts, which
// ends its request at once; the reset follows either way.
framework::Task<void> run_action_task(std::shared_ptr<framework::App> app, std::string command, DeliveryOptions options,
                                      std::uint64_t started) {
  auto shell = app->try_state<state::AppState>();
  auto handle = app->runtime().spawn(run_voice_action(app, std::move(command), std::move(options), started));
  if (shell) {
    if (auto previous = shell->action_task->replace(handle)) previous->abort();
  }
  // The handle stays behind when the action ends: aborting an ended task does nothing.
  auto joined = co_await handle.join();
  if (!joined) {
    log_info(kTarget, "[ACTION] Action ended early: " + joined.error_text());
    start_reset(app, started);
  }
}

}  // namespace

DeliveryOptions default_options() {
  DeliveryOptions options;
  options.orchestrator_base_url = std::string(config::kOrchestratorBaseUrl);
  // A cancel that comes while the paste waits for held keys still keeps the text from being typed.
  // A push-to-talk hold made while the text was on its way recorded nothing (the user was told at
  // the press): the paste waits for its release however long it lasts, and then types the text.
  options.insert_text = [](framework::App& app, std::string inserted) {
    std::weak_ptr<framework::App> weak = app.shared_from_this();
    auto cancelled = [weak] {
      auto alive = weak.lock();
      return alive && cancel_requested(*alive);
    };
    auto shortcut_held = [weak] {
      auto alive = weak.lock();
      auto state = alive ? alive->try_state<state::AppState>() : nullptr;
      return state && state->ptt_key_held->load();
    };
    return text::insert_text_unless(app, std::move(inserted), std::move(cancelled), std::move(shortcut_held));
  };
  options.copy_to_clipboard = &text::copy_to_clipboard;
  return options;
}

framework::Task<void> deliver_transcript(std::shared_ptr<framework::App> app, std::string transcript,
                                         services::wake_word::WakeWordResult result, DeliveryOptions options) {
  const std::uint64_t started = recordings_started(*app);
  std::optional<std::string> fault;
  try {
    if (!result.detected) {
      co_await deliver_dictation(app, std::move(transcript), options, started);
      co_return;
    }
    if (!result.command || utils::unicode::trim_white_space(*result.command).empty()) {
      answer_bare_phrase(app, started);
      co_return;
    }
    co_await run_action_task(app, std::move(*result.command), options, started);
  } catch (const framework::TaskAborted&) {
    throw;
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown fault";
  }
  if (fault) {
    // Nothing else would ever leave Transcribing or ExecutingAction: the shortcut ignores both.
    log_error(kTarget, "Delivery failed: " + *fault);
    state::update_recording_state(*app, RecordingState::Error, "Delivery failed: " + *fault);
    audio::show_toast_feedback(*app, vocabulary::events::kPasteError, kDeliveryFailedText, kToastDurationMs);
    start_reset(app, started);
  }
}

void spawn_delivery(framework::App& app, std::string transcript, services::wake_word::WakeWordResult result,
                    DeliveryOptions options) {
  (void)app.runtime().spawn(
      deliver_transcript(app.shared_from_this(), std::move(transcript), std::move(result), std::move(options)));
}

framework::Task<void> reset_action_after_delay(std::shared_ptr<framework::App> app, std::uint64_t started) {
  co_await app->runtime().sleep(kResetDelay);
  auto actions = app->try_state<ActionStateManager>();
  if (recordings_started(*app) != started) {
    // A newer recording owns the recording state, the pill and the toast now. The finished
    // action is still cleared, unless a newer one is running.
    const auto phase = actions ? actions->get_phase().kind : ActionPhase::Kind::Idle;
    if (actions && (phase == ActionPhase::Kind::Complete || phase == ActionPhase::Kind::Error)) actions->reset();
    co_return;
  }
  if (actions) actions->reset();
  set_idle(*app);
  hide_window(app, config::windows::kToast);
}

}  // namespace wexlor::commands::delivery
