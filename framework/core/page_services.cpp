#include "framework/page_services.hpp"

#include <sys/utsname.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "framework/autostart.hpp"
#include "framework/browser.hpp"
#include "framework/command_errors.hpp"
#include "framework/dialogs.hpp"
#include "framework/platform.hpp"
#include "framework/process.hpp"

namespace framework::page_services {

namespace {

std::string window_not_found_text(const std::string& label) { return "window \"" + label + "\" not found"; }

// An argument that must be a non-empty text.
Result<std::string> text_arg(const CommandCall& call, const char* key) {
  auto it = call.args.find(key);
  if (it == call.args.end()) return err(invalid_args_text(call.command, key, missing_key_reason(call.command, key)));
  if (!it->is_string() || it->get_ref<const std::string&>().empty()) {
    return err(invalid_args_text(call.command, key, "expected a non-empty string"));
  }
  return it->get<std::string>();
}

JsonValue payload_arg(const CommandCall& call) {
  auto it = call.args.find("payload");
  return it == call.args.end() ? JsonValue(nullptr) : *it;
}

void settle(CommandCall& call, const Result<void>& done) {
  if (done) {
    call.responder->resolve(nullptr);
  } else {
    call.responder->reject(done.error_text());
  }
}

template <typename T, typename ToJson>
void settle(CommandCall& call, const Result<T>& done, ToJson to_json) {
  if (done) {
    call.responder->resolve(to_json(done.value()));
  } else {
    call.responder->reject(done.error_text());
  }
}

// ---- event ----------------------------------------------------------------------------------

// The label an emit_to target names; none for every window.
Result<std::optional<std::string>> target_label(const CommandCall& call) {
  auto it = call.args.find("target");
  if (it == call.args.end())
    return err(invalid_args_text(call.command, "target", missing_key_reason(call.command, "target")));
  if (it->is_string() && !it->get_ref<const std::string&>().empty())
    return std::optional<std::string>(it->get<std::string>());
  if (it->is_object()) {
    const auto kind = it->value("kind", std::string());
    if (kind == "Any") return std::optional<std::string>();
    auto label = it->find("label");
    if (label != it->end() && label->is_string() && !label->get_ref<const std::string&>().empty()) {
      return std::optional<std::string>(label->get<std::string>());
    }
  }
  return err(invalid_args_text(call.command, "target", "expected a window label or {kind: \"Any\"}"));
}

// Sends a page's event where its sender may reach. The application's own pages trust the events
// they receive (sign-in state, update checks, error texts), so a remote page's events stay in its
// own window: its own listeners hear them, no other window does.
void send_page_event(App& app, CommandCall& call, const std::string& event, const std::optional<std::string>& label) {
  if (call.origin.local && !label) {
    settle(call, app.emit(event, payload_arg(call)));
    return;
  }
  const std::string& target = label ? *label : call.window;
  if (!call.origin.local && target != call.window) {
    call.responder->reject("window \"" + target + "\" is not the calling window");
    return;
  }
  auto window = app.get_window(target);
  if (!window || !window->is_alive()) {
    call.responder->reject(window_not_found_text(target));
  } else {
    settle(call, window->emit_to_page(event, payload_arg(call)));
  }
}

bool answer_event(App& app, CommandCall& call, std::string_view name) {
  if (name == "emit") {
    auto event = text_arg(call, "event");
    if (!event) {
      call.responder->reject(event.error_text());
    } else {
      send_page_event(app, call, *event, std::nullopt);
    }
    return true;
  }
  if (name == "emit_to") {
    auto event = text_arg(call, "event");
    auto target = target_label(call);
    if (!event) {
      call.responder->reject(event.error_text());
    } else if (!target) {
      call.responder->reject(target.error_text());
    } else {
      send_page_event(app, call, *event, *target);
    }
    return true;
  }
  return false;
}

// ---- app ------------------------------------------------------------------------------------

bool answer_app(App& app, CommandCall& call, std::string_view name) {
  const auto& context = app.context();
  std::optional<std::string> text;
  if (name == "name") text = context.package.name;
  if (name == "version") text = context.config.version.value_or(context.package.version.to_string());
  if (name == "framework_version") text = kFrameworkVersion;
  if (name == "identifier") text = context.config.identifier;
  if (!text) return false;
  call.responder->resolve(*text);
  return true;
}

// ---- window ---------------------------------------------------------------------------------

JsonValue position_json(const LogicalPosition& p) { return JsonValue{{"x", p.x}, {"y", p.y}}; }
JsonValue size_json(const LogicalSize& s) { return JsonValue{{"width", s.width}, {"height", s.height}}; }

bool answer_window(App& app, CommandCall& call, std::string_view name) {
  using Op = std::function<void(Window&)>;
  const std::map<std::string_view, Op> ops = {
      {"show", [&](Window& w) { settle(call, w.show()); }},
      {"hide", [&](Window& w) { settle(call, w.hide()); }},
      {"set_focus", [&](Window& w) { settle(call, w.set_focus()); }},
      {"center", [&](Window& w) { settle(call, w.center()); }},
      {"close", [&](Window& w) { settle(call, w.close()); }},
      {"is_visible", [&](Window& w) { settle(call, w.is_visible(), [](bool v) { return JsonValue(v); }); }},
      {"inner_size", [&](Window& w) { settle(call, w.inner_size(), size_json); }},
      {"outer_position", [&](Window& w) { settle(call, w.outer_position(), position_json); }},
      {"current_monitor",
       [&](Window& w) {
         settle(call, w.current_monitor(), [](const std::optional<Monitor>& m) {
           if (!m) return JsonValue(nullptr);
           return JsonValue{{"name", m->name},
                            {"position", position_json(m->position)},
                            {"size", size_json(m->size)},
                            {"scaleFactor", m->scale_factor}};
         });
       }},
  };
  auto op = ops.find(name);
  if (op == ops.end()) return false;
  // A page may act on its own window only: the pill must not be able to hide the dashboard.
  if (auto label = call.args.find("label"); label != call.args.end() && !label->is_null()) {
    if (!label->is_string() || label->get_ref<const std::string&>() != call.window) {
      call.responder->reject("window \"" + (label->is_string() ? label->get<std::string>() : label->dump()) +
                             "\" is not the calling window");
      return true;
    }
  }
  auto window = app.get_window(call.window);
  if (!window || !window->is_alive()) {
    call.responder->reject(window_not_found_text(call.window));
    return true;
  }
  op->second(*window);
  return true;
}

// ---- process --------------------------------------------------------------------------------

// Page calls whose answer is the end of the process: a restart that goes ahead.
struct CallsTheExitAnswers {
  std::mutex mutex;
  std::vector<std::shared_ptr<Responder>> calls;  // guarded by mutex
};

bool answer_process(App& app, CommandCall& call, std::string_view name) {
  if (name == "exit") {
    int code = 0;
    if (auto it = call.args.find("code"); it != call.args.end() && !it->is_null()) {
      if (!it->is_number_integer()) {
        call.responder->reject(invalid_args_text(call.command, "code", "expected an integer"));
        return true;
      }
      code = it->get<int>();
    }
    call.responder->resolve(nullptr);
    app.exit(code);
    return true;
  }
  if (name == "restart") {
    // A restart that goes ahead ends this process, and the page with it, so the call stays
    // unanswered: it is kept until the end, since a call dropped unanswered is refused, which
    // would tell the page that the restart failed (and undo what it did for the next start). One
    // that could not start the program returns: the page learns that it runs on.
    if (auto restarted = app.restart(); !restarted) {
      call.responder->resolve(nullptr);
      return true;
    }
    app.manage(std::make_shared<CallsTheExitAnswers>());  // the first restart's; later ones find it
    auto held = app.try_state<CallsTheExitAnswers>();
    std::lock_guard lock(held->mutex);
    held->calls.push_back(call.responder);
    return true;
  }
  return false;
}

// ---- autostart ------------------------------------------------------------------------------

bool answer_autostart(App& app, CommandCall& call, std::string_view name) {
  auto& autostart = app.platform().autostart();
  if (name == "is_enabled") {
    settle(call, autostart.is_enabled(), [](bool enabled) { return JsonValue(enabled); });
  } else if (name == "enable") {
    settle(call, autostart.enable());
  } else if (name == "disable") {
    settle(call, autostart.disable());
  } else {
    return false;
  }
  return true;
}

// ---- dialog ---------------------------------------------------------------------------------

// An optional text argument; none when absent or null.
Result<std::optional<std::string>> optional_text_arg(const CommandCall& call, const char* key) {
  auto it = call.args.find(key);
  if (it == call.args.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return err(invalid_args_text(call.command, key, "expected a string"));
  return std::optional<std::string>(it->get<std::string>());
}

Result<DialogKind> dialog_kind(const std::optional<std::string>& text, const CommandCall& call) {
  if (!text || *text == "info") return DialogKind::Info;
  if (*text == "warning") return DialogKind::Warning;
  if (*text == "error") return DialogKind::Error;
  return err(invalid_args_text(call.command, "kind", "expected \"info\", \"warning\" or \"error\""));
}

// dialog.ask {message, title?, kind?, okLabel?, cancelLabel?} → true for yes, false for no.
Result<Question> question_of(const CommandCall& call) {
  auto message = call.args.find("message");
  if (message == call.args.end() || !message->is_string()) {
    return err(invalid_args_text(call.command, "message", missing_key_reason(call.command, "message")));
  }
  Question question;
  question.message = message->get<std::string>();
  question.parent_label = call.window;
  auto title = optional_text_arg(call, "title");
  if (!title) return title.error();
  auto kind_text = optional_text_arg(call, "kind");
  if (!kind_text) return kind_text.error();
  auto kind = dialog_kind(*kind_text, call);
  if (!kind) return kind.error();
  auto yes = optional_text_arg(call, "okLabel");
  if (!yes) return yes.error();
  auto no = optional_text_arg(call, "cancelLabel");
  if (!no) return no.error();
  question.title = title->value_or("");
  question.kind = *kind;
  if (*yes && !(*yes)->empty()) question.yes_label = **yes;
  if (*no && !(*no)->empty()) question.no_label = **no;
  return question;
}

bool answer_dialog(App& app, CommandCall& call, std::string_view name) {
  if (name != "ask") return false;
  auto question = question_of(call);
  if (!question) {
    call.responder->reject(question.error_text());
    return true;
  }
  app.platform().dialogs().ask(std::move(*question), [responder = call.responder](Result<bool> answer) {
    if (answer) {
      responder->resolve(*answer);
    } else {
      responder->reject(answer.error_text());
    }
  });
  return true;
}

// ---- shell ----------------------------------------------------------------------------------

// Opening an address in the user's browser. Naming the program to open it with is not offered:
// a page must not be able to start programs of its choosing.
bool answer_shell(App& app, CommandCall& call, std::string_view name) {
  if (name != "open") return false;
  auto path = text_arg(call, "path");
  if (!path) {
    call.responder->reject(path.error_text());
    return true;
  }
  if (auto with = call.args.find("with"); with != call.args.end() && !with->is_null()) {
    call.responder->reject(invalid_args_text(call.command, "with", "opening with a named program is not supported"));
    return true;
  }
  settle(call, app.platform().browser().open(*path));
  return true;
}

// ---- os -------------------------------------------------------------------------------------

struct OsDescription {
  std::string os_type;
  std::string platform;
  std::string family;
  std::string arch;
  std::string exe_extension;
  std::string version;
};

OsDescription describe_os(const std::string& os_type) {
  OsDescription os{os_type, os_type, os_type == "windows" ? "windows" : "unix", "", os_type == "windows" ? "exe" : "",
                   ""};
  struct utsname names {};
  if (::uname(&names) == 0) {
    os.arch = names.machine;
    os.version = names.release;
  }
  return os;
}

// "en_GB.UTF-8" → "en-GB"; none when the environment names no locale.
std::optional<std::string> locale_of(Process& process) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = process.get_env(name);
    if (!value || value->empty() || *value == "C" || *value == "POSIX") continue;
    std::string tag = value->substr(0, value->find_first_of(".@"));
    for (char& c : tag) {
      if (c == '_') c = '-';
    }
    return tag;
  }
  return std::nullopt;
}

bool answer_os(App& app, CommandCall& call, std::string_view name) {
  const auto os = describe_os(app.platform().os_type());
  const std::map<std::string_view, std::string> texts = {
      {"os_type", os.os_type}, {"platform", os.platform},           {"family", os.family},
      {"arch", os.arch},       {"exe_extension", os.exe_extension}, {"version", os.version},
  };
  if (auto it = texts.find(name); it != texts.end()) {
    call.responder->resolve(it->second);
    return true;
  }
  if (name == "locale") {
    auto locale = locale_of(app.platform().process());
    call.responder->resolve(locale ? JsonValue(*locale) : JsonValue(nullptr));
    return true;
  }
  return false;
}

// ---- page scripts ---------------------------------------------------------------------------

// One service's global interface: `__WEXLOR__.<property>.<method>(args)` calls
// "<service>.<command>" with args; it answers what the service answers, "not found" included.
std::string service_script(std::string_view property, std::string_view service,
                           const std::vector<std::pair<std::string_view, std::string_view>>& methods) {
  std::string table;
  for (const auto& [method, command] : methods) {
    if (!table.empty()) table += ",";
    table += "[" + JsonValue(std::string(method)).dump() + "," + JsonValue(std::string(command)).dump() + "]";
  }
  return "(function(){\"use strict\";var w=window.__WEXLOR__;if(!w||typeof w.invoke!==\"function\")return;var s={};[" +
         table + "].forEach(function(m){s[m[0]]=function(args){return w.invoke(" +
         JsonValue(std::string(service) + ".").dump() +
         "+m[1],args===undefined?{}:args);};});Object.defineProperty(w," + JsonValue(std::string(property)).dump() +
         ",{value:Object.freeze(s),enumerable:true});})();";
}

}  // namespace

bool answer(App& app, CommandCall& call) {
  const auto dot = call.command.find('.');
  if (dot == std::string::npos) return false;
  const std::string_view service = std::string_view(call.command).substr(0, dot);
  const std::string_view name = std::string_view(call.command).substr(dot + 1);
  if (service == "event") return answer_event(app, call, name);
  if (service == "app") return answer_app(app, call, name);
  if (service == "window") return answer_window(app, call, name);
  if (service == "process") return answer_process(app, call, name);
  if (service == "os") return answer_os(app, call, name);
  if (service == "autostart") return answer_autostart(app, call, name);
  if (service == "dialog") return answer_dialog(app, call, name);
  if (service == "shell") return answer_shell(app, call, name);
  return false;
}

std::string os_internals_script(const std::string& os_type) {
  const auto os = describe_os(os_type);
  const JsonValue internals{{"os_type", os.os_type},
                            {"platform", os.platform},
                            {"family", os.family},
                            {"arch", os.arch},
                            {"version", os.version},
                            {"exe_extension", os.exe_extension},
                            {"eol", os.family == "windows" ? "\r\n" : "\n"}};
  // Constant for the process; a page cannot replace it.
  return "Object.defineProperty(globalThis,\"__WEXLOR_OS_INTERNALS__\",{value:Object.freeze(" + internals.dump() +
         ")});";
}

std::vector<std::string> service_scripts() {
  std::vector<std::string> scripts;
  scripts.push_back(service_script("autostart", "autostart",
                                   {{"enable", "enable"}, {"disable", "disable"}, {"isEnabled", "is_enabled"}}));
  scripts.push_back(service_script(
      "dialog", "dialog",
      {{"ask", "ask"}, {"confirm", "confirm"}, {"message", "message"}, {"save", "save"}, {"open", "open"}}));
  scripts.push_back(service_script("globalShortcut", "global-shortcut",
                                   {{"register", "register"},
                                    {"registerAll", "register_all"},
                                    {"unregister", "unregister"},
                                    {"unregisterAll", "unregister_all"},
                                    {"isRegistered", "is_registered"}}));
  scripts.push_back(service_script("log", "log", {{"log", "log"}}));
  scripts.push_back(service_script("notification", "notification",
                                   {{"isPermissionGranted", "is_permission_granted"},
                                    {"requestPermission", "request_permission"},
                                    {"notify", "notify"}}));
  scripts.push_back(service_script("os", "os",
                                   {{"platform", "platform"},
                                    {"family", "family"},
                                    {"type", "os_type"},
                                    {"arch", "arch"},
                                    {"version", "version"},
                                    {"locale", "locale"},
                                    {"exeExtension", "exe_extension"}}));
  scripts.push_back(service_script("process", "process", {{"exit", "exit"}, {"relaunch", "restart"}}));
  scripts.push_back(service_script("shell", "shell", {{"open", "open"}}));
  scripts.push_back(service_script("store", "store",
                                   {{"load", "load"},
                                    {"get", "get"},
                                    {"set", "set"},
                                    {"has", "has"},
                                    {"delete", "delete"},
                                    {"clear", "clear"},
                                    {"reset", "reset"},
                                    {"keys", "keys"},
                                    {"values", "values"},
                                    {"entries", "entries"},
                                    {"length", "length"},
                                    {"reload", "reload"},
                                    {"save", "save"}}));
  scripts.push_back(service_script("updater", "updater",
                                   {{"check", "check"},
                                    {"download", "download"},
                                    {"install", "install"},
                                    {"downloadAndInstall", "download_and_install"}}));
  return scripts;
}

}  // namespace framework::page_services
