#include "commands/reset.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "framework/logging.hpp"
#include "framework/paths.hpp"
#include "framework/platform.hpp"
#include "framework/programs.hpp"
#include "framework/removal.hpp"
#include "framework/store.hpp"
#include "vocabulary/events.hpp"

namespace wexlor::commands::reset {

namespace {

namespace fs = std::filesystem;
using framework::log::Level;

constexpr const char* kTarget = "wexlor_app_lib::commands::reset";

// osascript's own status for a prompt the user dismissed ("User canceled. (-128)").
constexpr std::string_view kUserCanceled = "(-128)";

void reset_info(std::string_view text) { framework::log::write(Level::Info, kTarget, text); }

enum class Action { DeleteFolder, RemoveFile };

struct FileStep {
  std::optional<fs::path> target;  // none: the base folder could not be determined
  Action action = Action::DeleteFolder;
  const char* label = nullptr;
  const char* failure = nullptr;  // followed by ": " and the cause
};

class Reset {
 public:
  Reset(framework::App& app, std::string identifier) : app_(app), id_(std::move(identifier)) {}

  void empty_store(const char* name, const char* label, const char* failure) {
    auto store = app_.stores().open(name);
    if (!store) return;
    (*store)->clear();
    if (auto saved = (*store)->save(); saved) {
      result_.cleared_items.emplace_back(label);
    } else {
      result_.errors.push_back(std::string(failure) + ": " + saved.error_text());
    }
  }

  void file_step(const FileStep& step) {
    if (!step.target || !framework::path_exists(*step.target)) return;
    auto removed = step.action == Action::DeleteFolder ? framework::remove_folder_tree(*step.target)
                                                       : framework::remove_single_file(*step.target);
    if (removed) {
      result_.cleared_items.emplace_back(step.label);
    } else {
      result_.errors.push_back(std::string(step.failure) + ": " + removed.error_text());
    }
  }

  // The system's preferences domain of the application (macOS).
  void preferences_domain() {
    auto ran = app_.platform().programs().run("defaults", {"delete", id_});
    // A domain that does not exist ends non-zero: there was nothing to clear.
    if (ran && ran->exit_status == 0) result_.cleared_items.emplace_back("System preferences");
  }

  // The privacy grants (macOS). The administrator prompt may stay open as long as the user
  // likes, so the program is awaited rather than waited for.
  framework::Task<void> privacy_grants() {
    // Named first: g++ 12 mishandles a braced temporary in a co_await operand.
    std::vector<std::string> args{"-e", privacy_reset_script(id_)};
    auto ran = co_await app_.platform().programs().run_async("osascript", std::move(args));
    if (!ran) {
      result_.errors.push_back("Could not reset permissions: " + ran.error_text());
    } else if (ran->exit_status == 0) {
      result_.cleared_items.emplace_back("System permissions");
    } else if (ran->stderr_text.find(kUserCanceled) != std::string::npos) {
      reset_info("User cancelled permission reset");
    } else {
      // The grants were not reset: reporting the reset as a success would hide it.
      result_.errors.push_back("Could not reset permissions: " + failure_text(*ran));
    }
  }

  // The preferences daemon caches the domain removed above (macOS).
  void preferences_daemon() {
    if (app_.platform().programs().run("killall", {"cfprefsd"})) reset_info("Refreshed cfprefsd");
  }

  void announce() {
    if (auto sent = app_.emit(vocabulary::events::kAppReset, framework::JsonValue()); !sent) {
      result_.errors.push_back("Failed to emit reset event: " + sent.error_text());
    }
  }

  ResetResult finish() {
    if (!result_.errors.empty()) {
      framework::log::write(Level::Warn, kTarget,
                            "App data reset completed with " + std::to_string(result_.errors.size()) + " errors");
    } else {
      reset_info("App data reset completed successfully");
    }
    result_.success = result_.errors.empty();
    return std::move(result_);
  }

  ResetResult& result() { return result_; }
  const std::string& id() const { return id_; }
  framework::Paths& paths() { return app_.platform().paths(); }

 private:
  static std::string failure_text(const framework::ProgramExit& ran) {
    std::string text = ran.stderr_text;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (text.empty()) text = "osascript ended with status " + std::to_string(ran.exit_status);
    return text;
  }

  framework::App& app_;
  const std::string id_;
  ResetResult result_;
};

std::optional<fs::path> under(const framework::Result<fs::path>& base, const fs::path& relative = {}) {
  if (!base) return std::nullopt;
  return relative.empty() ? *base : *base / relative;
}

}  // namespace

framework::JsonValue ResetResult::to_json() const {
  framework::JsonValue json = framework::JsonValue::object();
  json["success"] = success;
  json["errors"] = errors;
  json["cleared_items"] = cleared_items;
  return json;
}

std::string privacy_reset_script(const std::string& identifier) {
  return "do shell script \"tccutil reset All " + identifier + "\" with administrator privileges";
}

framework::Task<ResetResult> reset_app_data(framework::App& app) {
  reset_info("Starting app data reset");
  Reset reset(app, app.context().config.identifier);
  const std::string& id = reset.id();
  const bool library_layout = app.platform().capabilities().data_layout == framework::UserDataLayout::Library;

  reset.empty_store("settings", "Settings store", "Failed to save cleared settings store");
  reset.empty_store("transcriptions", "Transcriptions store", "Failed to save cleared transcriptions store");

  // Each determines the data folder anew.
  reset.file_step({under(reset.paths().app_data_dir(), "stores"), Action::DeleteFolder, "Stores directory",
                   "Failed to delete stores directory"});
  reset.file_step({under(reset.paths().app_data_dir(), "recordings"), Action::DeleteFolder, "Audio recordings",
                   "Failed to delete recordings directory"});
  reset.file_step({under(reset.paths().app_data_dir(), "secure.dat"), Action::RemoveFile, "Secure storage (API keys)",
                   "Failed to remove secure storage"});
  reset.file_step(
      {under(reset.paths().app_cache_dir()), Action::DeleteFolder, "Cache directory", "Failed to clear cache"});

  if (library_layout) {
    reset.preferences_domain();
    reset.file_step({under(reset.paths().home_dir(), fs::path("Library") / "Preferences" / (id + ".plist")),
                     Action::RemoveFile, "Preferences plist", "Failed to remove preferences file"});
    const auto home = reset.paths().home_dir();  // one determination for the next four
    const fs::path library = "Library";
    reset.file_step({under(home, library / "Saved Application State" / (id + ".savedState")), Action::DeleteFolder,
                     "Window state", "Failed to clear saved state"});
    reset.file_step(
        {under(home, library / "Logs" / id), Action::DeleteFolder, "Application logs", "Failed to clear logs"});
    reset.file_step(
        {under(home, library / "WebKit" / id), Action::DeleteFolder, "WebKit data", "Failed to clear WebKit data"});
    reset.file_step({under(home, library / "Caches" / "com.apple.nsurlsessiond" / "Downloads" / id),
                     Action::DeleteFolder, "Download cache", "Failed to clear download cache"});
    co_await reset.privacy_grants();
  } else {
    // The XDG counterparts: the config folder of the identifier stands where the preferences
    // file would be, and is named for what it is; the logs and the web engine's data have
    // folders of their own inside the data folder. There is no saved window state and no
    // system download cache to clear.
    reset.file_step({under(reset.paths().app_config_dir()), Action::DeleteFolder, "Configuration folder",
                     "Failed to clear configuration folder"});
    reset.file_step(
        {under(reset.paths().app_log_dir()), Action::DeleteFolder, "Application logs", "Failed to clear logs"});
    reset.file_step(
        {under(reset.paths().web_data_dir()), Action::DeleteFolder, "WebKit data", "Failed to clear WebKit data"});
  }

  reset.result().cleared_items.emplace_back("Runtime state");
  if (library_layout) reset.preferences_daemon();
  reset.announce();
  co_return reset.finish();
}

std::vector<framework::command::Command> commands() {
  return {framework::command::make("reset_app_data", reset_app_data)};
}

}  // namespace wexlor::commands::reset
