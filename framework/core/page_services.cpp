/*
 * Implements what a page may call on the event, app, window, process, autostart, dialog, shell and
 * os services, and builds the scripts that put some of those calls on the page's global object.
 * The Decoder specialisations turn a call's JSON arguments into the typed parameters the handlers
 * take, or into an error. Coroutine handlers return their result, while process_exit,
 * process_restart and dialog_ask receive the whole call and answer through its responder.
 * build_table ties names to handlers; service_table, commands and service_scripts derive from it.
 * Listener ids and held restart calls live in the App's managed state, so they outlast a single
 * call.
 */
#include "framework/page_services.hpp"

#include <sys/utsname.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "framework/app_face.hpp"
#include "framework/autostart.hpp"
#include "framework/browser.hpp"
#include "framework/command_errors.hpp"
#include "framework/dialogs.hpp"
#include "framework/platform.hpp"
#include "framework/process.hpp"
#include "framework/updater_service.hpp"

namespace framework::page_services {

namespace {

// ---- arguments ------------------------------------------------------------------------------

std::string window_not_found_text(const std::string& label) { return "window \"" + label + "\" not found"; }
// The CallingWindow decoder and send_page_event share this text, so a page that names another
// window reads the same refusal from a window command and from an emit.
std::string not_calling_window_text(const std::string& label) {
  return "window \"" + label + "\" is not the calling window";
}

// A text that must be present and not empty.
struct NonEmptyText {
  // The accepted type in TypeScript's notation, which cannot say "not empty"; that part of the
  // rule is held by the decoder alone. A change to what the decoder accepts has to be matched
  // here.
  static constexpr std::string_view kTypeScript = "string";
  std::string value;
};

// An integer the service checks for but does not use (a listener's callback id, an event id).
struct IntegerArg {
  static constexpr std::string_view kTypeScript = "number";
};

// The window a page may act on: its own. A `label` argument naming another window is refused.
struct CallingWindow {
  static constexpr std::string_view kTypeScript = "string | null";
  std::string label;
};

// Who called: the calling window and whether its page is one of the application's own. Read
// from the call, not from its arguments.
struct Caller {
  // Marks a parameter that takes no argument from the page. Its decoder ignores the key, which is
  // why the table rows of emit and emit_to give an empty name in its place.
  static constexpr bool kFromCall = true;
  std::string window;
  // Starts as false, so a Caller that nobody filled in counts as remote and gets the narrower
  // reach in send_page_event.
  bool local = false;
};

// Where an emit_to goes: a label, or {kind: "Any"} (none: every window) or {kind: "Window", label}.
struct EventTargetArg {
  static constexpr std::string_view kTypeScript = "string | { kind: \"Any\" } | { kind: \"Window\"; label: string }";
  // Without a value it stands for every window, but only for a local caller: send_page_event
  // replaces a missing label with the caller's own window when the page is remote.
  std::optional<std::string> label;
};

// An event's payload: null when absent.
struct Payload {
  static constexpr std::string_view kTypeScript = "JsonValue | null";
  JsonValue value;
};

// shell.open's `with`: naming the program to open it with is not offered.
struct NoProgram {
  static constexpr std::string_view kTypeScript = "null";
};

}  // namespace
}  // namespace framework::page_services

namespace framework::args {

// The specialisations need the parameter types complete, so those are defined above in a first
// block of page_services. They must also come before build_table, where make_now is given the
// handlers that take these types: C++ requires a specialisation to be declared before the first
// use that would instantiate the template.
template <>
struct Decoder<page_services::NonEmptyText> {
  static Result<page_services::NonEmptyText> decode(const Args& args, std::string_view key) {
    const auto* v = args.find(key);
    // An absent key and a wrong value get different reasons. A key that is present but null is not
    // absent: it goes on to the next check and is refused there as not being a non-empty string.
    if (!v) return args.error(key, missing_key_reason(args.command(), key));
    // The type test has to stay first: get_ref to a string throws on a value of another type, and
    // the short circuit keeps it from being reached. A text of blanks passes, since only the
    // length is looked at.
    if (!v->is_string() || v->get_ref<const std::string&>().empty()) {
      return args.error(key, "expected a non-empty string");
    }
    return page_services::NonEmptyText{v->get<std::string>()};
  }
};

template <>
struct Decoder<page_services::IntegerArg> {
  static Result<page_services::IntegerArg> decode(const Args& args, std::string_view key) {
    const auto* v = args.find(key);
    if (!v) return args.error(key, missing_key_reason(args.command(), key));
    // The number is checked and then dropped, as IntegerArg has no field for it. So 7 passes,
    // while 1.5 and the text "7" are refused.
    if (!v->is_number_integer()) return args.error(key, "expected an integer");
    return page_services::IntegerArg{};
  }
};

template <>
struct Decoder<page_services::CallingWindow> {
  // A page may act on its own window only: the pill must not be able to hide the dashboard.
  static Result<page_services::CallingWindow> decode(const Args& args, std::string_view key) {
    // Without a call there is no window to compare with or to fall back on, so decoding fails even
    // when the arguments hold a label.
    if (!args.call()) return err(std::string("the calling window is unknown"));
    const std::string& own = args.call()->window;
    // An absent label and a null one both mean the page's own window. A label is accepted only if
    // it is a string equal to that window's, so for a page in "main" the values null and "main"
    // decode alike and "pill" is refused.
    if (const auto* label = args.find(key); label && !label->is_null()) {
      if (!label->is_string() || label->get_ref<const std::string&>() != own) {
        // A label that is not a string is shown as its JSON text, since get to a string would
        // throw on it: the number 5 gives: window "5" is not the calling window.
        return err(
            page_services::not_calling_window_text(label->is_string() ? label->get<std::string>() : label->dump()));
      }
    }
    // The label is taken from the call even when the argument matched, so the window handlers work
    // with a name the page did not supply.
    return page_services::CallingWindow{own};
  }
};

template <>
struct Decoder<page_services::Caller> {
  static Result<page_services::Caller> decode(const Args& args, std::string_view /*key*/) {
    // Fails rather than falling back to a default Caller, whose empty window name would give
    // send_page_event nothing to send to.
    if (!args.call()) return err(std::string("the calling window is unknown"));
    return page_services::Caller{args.call()->window, args.call()->origin.local};
  }
};

template <>
struct Decoder<page_services::EventTargetArg> {
  static Result<page_services::EventTargetArg> decode(const Args& args, std::string_view key) {
    const auto* it = args.find(key);
    if (!it) return args.error(key, missing_key_reason(args.command(), key));
    // A plain string is a window label. An empty one matches neither this branch nor the object
    // branch and ends at the error below, so it is not mistaken for "every window".
    if (it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return page_services::EventTargetArg{it->get<std::string>()};
    }
    if (it->is_object()) {
      const auto kind = it->value("kind", std::string());
      // An answer without a label means every window. This is decided before the label is looked
      // at, so {kind: "Any", label: "main"} still addresses every window.
      if (kind == "Any") return page_services::EventTargetArg{};
      // The kind is not looked at again from here: an object with a non-empty string label is
      // taken as that window, and one without it falls through to the error.
      auto label = it->find("label");
      if (label != it->end() && label->is_string() && !label->get_ref<const std::string&>().empty()) {
        return page_services::EventTargetArg{label->get<std::string>()};
      }
    }
    return args.error(key, "expected a window label or {kind: \"Any\"}");
  }
};

template <>
struct Decoder<page_services::NoProgram> {
  static Result<page_services::NoProgram> decode(const Args& args, std::string_view key) {
    // Absent and null are the two accepted forms. Any other value is refused, even an empty string
    // or false, so that a page asking for a particular program gets an error instead of seeing its
    // request silently ignored.
    if (const auto* with = args.find(key); with && !with->is_null()) {
      return args.error(key, "opening with a named program is not supported");
    }
    return page_services::NoProgram{};
  }
};

template <>
struct Decoder<page_services::Payload> {
  static Result<page_services::Payload> decode(const Args& args, std::string_view key) {
    // This decoder does not refuse anything. An absent payload becomes JSON null, so listeners
    // cannot tell it from a payload the page sent as null.
    const auto* v = args.find(key);
    return page_services::Payload{v ? *v : JsonValue(nullptr)};
  }
};

}  // namespace framework::args

namespace framework::page_services {
namespace {

// ---- event ----------------------------------------------------------------------------------

// Listener ids, one sequence per application, from 1.
struct ListenerIds {
  // Atomic, so that two listens running at the same time cannot be given the same id.
  std::atomic<std::uint64_t> next{1};
};

Task<Result<std::uint64_t>> listen(App& app, NonEmptyText /*event*/, std::optional<JsonValue> /*target*/,
                                   IntegerArg /*handler*/) {
  // Each listen offers a new counter, and the numbering depends on manage keeping the one it
  // already holds. If a later object replaced the first, ids would start again at 1 and repeat
  // those given out earlier.
  app.manage(std::make_shared<ListenerIds>());  // the first listen's; later ones find it
  // fetch_add returns the value before the addition, so the first listen answers 1 and leaves 2
  // for the next. The event, the target and the handler are not recorded here: the call checks
  // them and hands out a number.
  co_return app.try_state<ListenerIds>()->next.fetch_add(1);
}

// There is nothing to remove, since listen keeps no record of its ids. The arguments are still
// decoded, so a missing event name or an id that is not an integer is refused, while an integer
// that was not handed out is answered with success.
Task<Result<void>> unlisten(App& /*app*/, NonEmptyText /*event*/, IntegerArg /*event_id*/) { co_return ok(); }

// Sends a page's event where its sender may reach. The application's own pages trust the events
// they receive (sign-in state, update checks, error texts), so a remote page's events stay in its
// own window: its own listeners hear them, no other window does.
Result<void> send_page_event(App& app, const Caller& caller, const std::string& event,
                             const std::optional<std::string>& label, const Payload& payload) {
  // The one path that reaches every window, open only to a local page that named no target. A
  // remote page without a target goes on below, where the target becomes its own window.
  if (caller.local && !label) return app.emit(event, payload.value);
  const std::string& target = label ? *label : caller.window;
  // For a remote page in "a", no label or "a" passes and "b" is refused. The check comes before
  // the lookup, so the page gets the same refusal whether window "b" exists or not.
  if (!caller.local && target != caller.window) return err(not_calling_window_text(target));
  auto window = app.get_window(target);
  // Being found is not enough: the lookup can still hand back a window that is no longer alive,
  // and both cases get the same answer.
  if (!window || !window->is_alive()) return err(window_not_found_text(target));
  return window->emit_to_page(event, payload.value);
}

Task<Result<void>> emit(App& app, Caller caller, NonEmptyText event, Payload payload) {
  co_return send_page_event(app, caller, event.value, std::nullopt, payload);
}

// With {kind: "Any"} the label is empty, which makes this the same call as emit. The two commands
// share send_page_event so that the rule on what a remote page may reach exists once.
Task<Result<void>> emit_to(App& app, Caller caller, NonEmptyText event, EventTargetArg target, Payload payload) {
  co_return send_page_event(app, caller, event.value, target.label, payload);
}

// ---- app ------------------------------------------------------------------------------------

Task<std::string> app_name(App& app) { co_return app.context().package.name; }
Task<std::string> app_version(App& app) {
  // A version set in the configuration wins; the package's own is the fallback when the
  // configuration has none.
  co_return app.context().config.version.value_or(app.context().package.version.to_string());
}
Task<std::string> app_framework_version(App& /*app*/) { co_return std::string(kFrameworkVersion); }
Task<std::string> app_identifier(App& app) { co_return app.context().config.identifier; }

// ---- window ---------------------------------------------------------------------------------

struct PositionAnswer {
  static constexpr std::string_view kTypeScript = "{ x: number; y: number }";
  LogicalPosition position;
  // The keys repeat those in kTypeScript by hand, and the compiler does not compare them, so the
  // two must be changed together. MonitorAnswer reuses this for its position, which changes along
  // with it.
  JsonValue to_json() const { return JsonValue{{"x", position.x}, {"y", position.y}}; }
};

struct SizeAnswer {
  static constexpr std::string_view kTypeScript = "{ width: number; height: number }";
  LogicalSize size;
  JsonValue to_json() const { return JsonValue{{"width", size.width}, {"height", size.height}}; }
};

struct MonitorAnswer {
  static constexpr std::string_view kTypeScript =
      "{ name: string; position: { x: number; y: number }; size: { width: number; height: number }; "
      "scaleFactor: number } | null";
  std::optional<Monitor> monitor;
  JsonValue to_json() const {
    // Having no current monitor is a valid answer and becomes null, as the declared type allows.
    // It differs from a failed query, which window_current_monitor reports as an error before a
    // MonitorAnswer is made.
    if (!monitor) return JsonValue(nullptr);
    return JsonValue{{"name", monitor->name},
                     {"position", PositionAnswer{monitor->position}.to_json()},
                     {"size", SizeAnswer{monitor->size}.to_json()},
                     {"scaleFactor", monitor->scale_factor}};
  }
};

// The operation on the calling window, once it is known to be alive.
template <typename R, typename Op>
Result<R> on_window(App& app, const CallingWindow& own, Op op) {
  // Looked up again on each call, because the window can have closed between the page's request
  // and this point. The operation runs only after both checks, so the lambdas below can take a
  // reference and need no test of their own. R is written out by the caller, as it appears in no
  // parameter and cannot be deduced.
  auto window = app.get_window(own.label);
  if (!window || !window->is_alive()) return err(window_not_found_text(own.label));
  return op(*window);
}

Task<Result<void>> window_show(App& app, CallingWindow own) {
  co_return on_window<void>(app, own, [](Window& w) { return w.show(); });
}
Task<Result<void>> window_hide(App& app, CallingWindow own) {
  co_return on_window<void>(app, own, [](Window& w) { return w.hide(); });
}
Task<Result<void>> window_set_focus(App& app, CallingWindow own) {
  co_return on_window<void>(app, own, [](Window& w) { return w.set_focus(); });
}
Task<Result<void>> window_center(App& app, CallingWindow own) {
  co_return on_window<void>(app, own, [](Window& w) { return w.center(); });
}
Task<Result<void>> window_close(App& app, CallingWindow own) {
  co_return on_window<void>(app, own, [](Window& w) { return w.close(); });
}
Task<Result<bool>> window_is_visible(App& app, CallingWindow own) {
  co_return on_window<bool>(app, own, [](Window& w) { return w.is_visible(); });
}
Task<Result<SizeAnswer>> window_inner_size(App& app, CallingWindow own) {
  // The return type is spelled out because the lambda returns an error in one place and a
  // SizeAnswer in the other, and C++ deduces a lambda's type only when all its returns agree.
  co_return on_window<SizeAnswer>(app, own, [](Window& w) -> Result<SizeAnswer> {
    auto size = w.inner_size();
    if (!size) return size.error();
    return SizeAnswer{*size};
  });
}
Task<Result<PositionAnswer>> window_outer_position(App& app, CallingWindow own) {
  co_return on_window<PositionAnswer>(app, own, [](Window& w) -> Result<PositionAnswer> {
    auto position = w.outer_position();
    if (!position) return position.error();
    return PositionAnswer{*position};
  });
}
Task<Result<MonitorAnswer>> window_current_monitor(App& app, CallingWindow own) {
  co_return on_window<MonitorAnswer>(app, own, [](Window& w) -> Result<MonitorAnswer> {
    auto monitor = w.current_monitor();
    if (!monitor) return monitor.error();
    // The star removes only the outer Result; what remains is the optional monitor, which may be
    // empty and is passed on as it is.
    return MonitorAnswer{*monitor};
  });
}

// ---- process --------------------------------------------------------------------------------

// The answer goes out before the loop is told to end, so these two answer the call themselves.

void process_exit(App& app, CommandCall& call) {
  // An absent code or a null one leaves 0. With {code: 3} the process exits with 3; with {code:
  // "3"} the call is rejected and the function returns before app.exit, so the application runs
  // on.
  int code = 0;
  if (auto it = call.args.find("code"); it != call.args.end() && !it->is_null()) {
    if (!it->is_number_integer()) {
      call.responder->reject(invalid_args_text(call.command, "code", "expected an integer"));
      return;
    }
    code = it->get<int>();
  }
  call.responder->resolve(nullptr);
  app.exit(code);
}

// Page calls whose answer is the end of the process: a restart that goes ahead.
struct CallsTheExitAnswers {
  std::mutex mutex;
  std::vector<std::shared_ptr<Responder>> calls;  // guarded by mutex
};

void process_restart(App& app, CommandCall& call) {
  // A restart that goes ahead ends this process, and the page with it, so the call stays
  // unanswered: it is kept until the end, since a call dropped unanswered is refused, which
  // would tell the page that the restart failed (and undo what it did for the next start). One
  // that could not start the program returns: the page learns that it runs on.
  if (auto restarted = app.restart(); !restarted) {
    // Reached only when the restart did not go ahead. The call is resolved and not rejected, so
    // the page finds out by getting an answer at all: a restart that succeeds gives none.
    call.responder->resolve(nullptr);
    return;
  }
  app.manage(std::make_shared<CallsTheExitAnswers>());  // the first restart's; later ones find it
  auto held = app.try_state<CallsTheExitAnswers>();
  // Another window can ask for a restart before the process has ended, so the list may be appended
  // to from more than one call. Storing a copy of the shared pointer is what keeps the responder
  // alive once this function has returned and the call is gone.
  std::lock_guard lock(held->mutex);
  held->calls.push_back(call.responder);
}

// ---- autostart ------------------------------------------------------------------------------

Task<Result<bool>> autostart_is_enabled(App& app) { co_return app.platform().autostart().is_enabled(); }
Task<Result<void>> autostart_enable(App& app) { co_return app.platform().autostart().enable(); }
Task<Result<void>> autostart_disable(App& app) { co_return app.platform().autostart().disable(); }

// ---- dialog ---------------------------------------------------------------------------------

// An optional text argument; none when absent or null.
Result<std::optional<std::string>> optional_text_arg(const CommandCall& call, const char* key) {
  // The result has three outcomes that callers must keep apart: an error for a value of the wrong
  // type, an empty optional for absent or null, and the text. An empty string counts as text here;
  // question_of decides what it means for each field.
  auto it = call.args.find(key);
  if (it == call.args.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return err(invalid_args_text(call.command, key, "expected a string"));
  return std::optional<std::string>(it->get<std::string>());
}

// No kind means Info. The comparison is exact, so "Warning" with a capital or an empty string is
// refused instead of being shown as a plain question.
Result<DialogKind> dialog_kind(const std::optional<std::string>& text, const CommandCall& call) {
  if (!text || *text == "info") return DialogKind::Info;
  if (*text == "warning") return DialogKind::Warning;
  if (*text == "error") return DialogKind::Error;
  return err(invalid_args_text(call.command, "kind", "expected \"info\", \"warning\" or \"error\""));
}

// dialog.ask {message, title?, kind?, okLabel?, cancelLabel?} → true for yes, false for no.
Result<Question> question_of(const CommandCall& call) {
  // Fields are checked one after the other and the first bad one is reported, before any dialog is
  // shown. Unlike the parameters decoded as NonEmptyText, the message only has to be a string and
  // may be empty.
  auto message = call.args.find("message");
  if (message == call.args.end() || !message->is_string()) {
    return err(invalid_args_text(call.command, "message", missing_key_reason(call.command, "message")));
  }
  Question question;
  question.message = message->get<std::string>();
  // The parent comes from the call and not from the arguments, so a page cannot attach its
  // question to another window.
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
  // A missing title becomes an empty one, so the dialog code cannot tell the two apart.
  question.title = title->value_or("");
  question.kind = *kind;
  // The first star opens the Result, whose error was handled above, and the second opens the
  // optional. A missing or empty label leaves the field as Question initialises it, so a page
  // cannot blank a button by sending "".
  if (*yes && !(*yes)->empty()) question.yes_label = **yes;
  if (*no && !(*no)->empty()) question.no_label = **no;
  return question;
}

// The answer comes from the dialog, after the call has returned.
void dialog_ask(App& app, CommandCall& call) {
  auto question = question_of(call);
  if (!question) {
    call.responder->reject(question.error_text());
    return;
  }
  // The callback holds its own shared pointer to the responder. It must not refer to call or to
  // anything else local, because the answer can arrive after this function has returned.
  app.platform().dialogs().ask(std::move(*question), [responder = call.responder](Result<bool> answer) {
    // This tests whether the dialog gave an answer, not which one. A user's "no" is a successful
    // result holding false and resolves the call with false; only a failure of the dialog rejects
    // it.
    if (answer) {
      responder->resolve(*answer);
    } else {
      responder->reject(answer.error_text());
    }
  });
}

// ---- shell ----------------------------------------------------------------------------------

// Opening an address in the user's browser. Naming the program to open it with is not offered:
// a page must not be able to start programs of its choosing.
Task<Result<void>> shell_open(App& app, NonEmptyText path, NoProgram /*with*/) {
  co_return app.platform().browser().open(path.value);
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

// The family and the program extension follow from the type alone: "windows" gives "windows" and
// "exe", while any other text, such as "linux", gives "unix" and an empty extension. The type and
// the platform are the same text. The initialiser goes by position, so its values must keep the
// order of the struct's fields.
OsDescription describe_os(const std::string& os_type) {
  OsDescription os{os_type, os_type, os_type == "windows" ? "windows" : "unix", "", os_type == "windows" ? "exe" : "",
                   ""};
  struct utsname names {};
  // If uname fails, the architecture and version stay empty and the rest is still answered; the
  // caller is not told of the failure.
  if (::uname(&names) == 0) {
    os.arch = names.machine;
    // This is the release of the running kernel, not the version of a distribution or product,
    // because that is what uname puts in release.
    os.version = names.release;
  }
  return os;
}

// The single source of the handlers below, so their answers agree with each other. The description
// is built anew on each call, including the uname call.
OsDescription os_of(App& app) { return describe_os(app.platform().os_type()); }

Task<std::string> os_type(App& app) { co_return os_of(app).os_type; }
Task<std::string> os_platform(App& app) { co_return os_of(app).platform; }
Task<std::string> os_family(App& app) { co_return os_of(app).family; }
Task<std::string> os_arch(App& app) { co_return os_of(app).arch; }
Task<std::string> os_exe_extension(App& app) { co_return os_of(app).exe_extension; }
Task<std::string> os_version(App& app) { co_return os_of(app).version; }

// "en_GB.UTF-8" → "en-GB"; none when the environment names no locale.
std::optional<std::string> locale_of(Process& process) {
  // The order is the precedence POSIX gives these variables: LC_ALL overrides the category, and
  // LANG is the last resort.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = process.get_env(name);
    // A variable that is unset, empty or names the plain C locale does not end the search; the
    // next one is tried. With LC_ALL empty, LC_MESSAGES unset and LANG set to fr_FR.UTF-8, the
    // answer is "fr-FR".
    if (!value || value->empty() || *value == "C" || *value == "POSIX") continue;
    // Cuts off the encoding and the modifier, whichever comes first: "de_DE@euro" becomes "de_DE".
    // If neither sign occurs, find_first_of gives npos and substr keeps the whole text.
    std::string tag = value->substr(0, value->find_first_of(".@"));
    for (char& c : tag) {
      if (c == '_') c = '-';
    }
    return tag;
  }
  return std::nullopt;
}

struct LocaleAnswer {
  static constexpr std::string_view kTypeScript = "string | null";
  std::optional<std::string> tag;
  // An environment without a usable locale is answered with null, not with an error or a guessed
  // language, so the page has to choose its own default.
  JsonValue to_json() const { return tag ? JsonValue(*tag) : JsonValue(nullptr); }
};

Task<LocaleAnswer> os_locale(App& app) { co_return LocaleAnswer{locale_of(app.platform().process())}; }

// ---- the table ------------------------------------------------------------------------------

ServiceCommand allowed(command::Command row, std::string_view page_method = "") {
  // The view is stored, not copied into a string, and the tables live as long as the process, so
  // page_method must point to text that lasts equally long. The string literals in build_table do.
  return {std::move(row), true, page_method};
}
// Differs from allowed only in the flag. The flag is independent of the page method: the
// global-shortcut rows have a method on the page's interface and are still outside the default
// set.
ServiceCommand other(command::Command row, std::string_view page_method = "") {
  return {std::move(row), false, page_method};
}

// Every command of the framework's services that the permissions know, by service, in the
// permissions' order (a service's default set first), with the method of the page's global
// interface that calls it; a name without a handler here answers "Command <name> not found".
// The updater's commands are its service's (updater_service.cpp).
std::vector<ServiceCommand> build_table() {
  using command::make_now;
  using command::not_built;
  // The names in a make_now row match the handler's parameters after App, by position: window_show
  // has one, "label", and emit has three, the first left empty for Caller. Reordering a handler's
  // parameters means reordering its row. Rows that answer the call themselves have no such
  // parameters to read, so their argument and answer types are written out. The last text, where
  // given, becomes a property name in service_script, so changing it breaks pages that call it.
  return {
      allowed(not_built("path.resolve_directory")),
      allowed(not_built("path.resolve")),
      allowed(not_built("path.normalize")),
      allowed(not_built("path.join")),
      allowed(not_built("path.dirname")),
      allowed(not_built("path.extname")),
      allowed(not_built("path.basename")),
      allowed(not_built("path.is_absolute")),
      allowed(make_now(kEventListenCommand, listen, {"event", "target", "handler"})),
      allowed(make_now(kEventUnlistenCommand, unlisten, {"event", "eventId"})),
      allowed(make_now("event.emit", emit, {"", "event", "payload"})),
      allowed(make_now("event.emit_to", emit_to, {"", "event", "target", "payload"})),
      allowed(not_built("window.get_all_windows")),
      allowed(not_built("window.scale_factor")),
      allowed(not_built("window.inner_position")),
      allowed(make_now("window.outer_position", window_outer_position, {"label"})),
      allowed(make_now("window.inner_size", window_inner_size, {"label"})),
      allowed(not_built("window.outer_size")),
      allowed(not_built("window.is_fullscreen")),
      allowed(not_built("window.is_minimized")),
      allowed(not_built("window.is_maximized")),
      allowed(not_built("window.is_focused")),
      allowed(not_built("window.is_decorated")),
      allowed(not_built("window.is_resizable")),
      allowed(not_built("window.is_maximizable")),
      allowed(not_built("window.is_minimizable")),
      allowed(not_built("window.is_closable")),
      allowed(make_now("window.is_visible", window_is_visible, {"label"})),
      allowed(not_built("window.is_enabled")),
      allowed(not_built("window.title")),
      allowed(make_now("window.current_monitor", window_current_monitor, {"label"})),
      allowed(not_built("window.primary_monitor")),
      allowed(not_built("window.monitor_from_point")),
      allowed(not_built("window.available_monitors")),
      allowed(not_built("window.cursor_position")),
      allowed(not_built("window.theme")),
      allowed(not_built("window.is_always_on_top")),
      allowed(not_built("window.internal_toggle_maximize")),
      other(make_now("window.show", window_show, {"label"})),
      other(make_now("window.hide", window_hide, {"label"})),
      other(make_now("window.set_focus", window_set_focus, {"label"})),
      other(make_now("window.center", window_center, {"label"})),
      other(make_now("window.close", window_close, {"label"})),
      other(not_built("window.create")),
      other(not_built("window.maximize")),
      other(not_built("window.minimize")),
      other(not_built("window.start_dragging")),
      other(not_built("window.toggle_maximize")),
      other(not_built("window.unmaximize")),
      other(not_built("window.unminimize")),
      other(not_built("window.destroy")),
      other(not_built("window.request_user_attention")),
      other(not_built("window.set_resizable")),
      other(not_built("window.set_maximizable")),
      other(not_built("window.set_minimizable")),
      other(not_built("window.set_closable")),
      other(not_built("window.set_title")),
      other(not_built("window.set_decorations")),
      other(not_built("window.set_shadow")),
      other(not_built("window.set_effects")),
      other(not_built("window.set_always_on_top")),
      other(not_built("window.set_always_on_bottom")),
      other(not_built("window.set_visible_on_all_workspaces")),
      other(not_built("window.set_content_protected")),
      other(not_built("window.set_size")),
      other(not_built("window.set_min_size")),
      other(not_built("window.set_max_size")),
      other(not_built("window.set_size_constraints")),
      other(not_built("window.set_position")),
      other(not_built("window.set_fullscreen")),
      other(not_built("window.set_skip_taskbar")),
      other(not_built("window.set_cursor_grab")),
      other(not_built("window.set_cursor_visible")),
      other(not_built("window.set_cursor_icon")),
      other(not_built("window.set_cursor_position")),
      other(not_built("window.set_ignore_cursor_events")),
      other(not_built("window.start_resize_dragging")),
      other(not_built("window.set_progress_bar")),
      other(not_built("window.set_icon")),
      other(not_built("window.set_title_bar_style")),
      other(not_built("window.set_theme")),
      other(not_built("window.set_background_color")),
      other(not_built("window.set_badge_count")),
      other(not_built("window.set_overlay_icon")),
      other(not_built("window.set_enabled")),
      other(not_built("window.set_focusable")),
      allowed(not_built("webview.get_all_webviews")),
      allowed(not_built("webview.webview_position")),
      allowed(not_built("webview.webview_size")),
      allowed(not_built("webview.internal_toggle_devtools")),
      other(not_built("webview.create_webview_window")),
      other(not_built("webview.create_webview")),
      other(not_built("webview.set_webview_position")),
      other(not_built("webview.set_webview_size")),
      other(not_built("webview.set_webview_focus")),
      other(not_built("webview.set_webview_zoom")),
      other(not_built("webview.set_webview_background_color")),
      other(not_built("webview.webview_hide")),
      other(not_built("webview.webview_show")),
      other(not_built("webview.webview_close")),
      other(not_built("webview.reparent")),
      other(not_built("webview.clear_all_browsing_data")),
      other(not_built("webview.set_webview_auto_resize")),
      other(not_built("webview.print")),
      allowed(make_now("app.version", app_version)),
      allowed(make_now("app.name", app_name)),
      allowed(make_now("app.framework_version", app_framework_version)),
      allowed(make_now("app.identifier", app_identifier)),
      allowed(not_built("app.bundle_type")),
      other(not_built("app.app_show")),
      other(not_built("app.app_hide")),
      other(not_built("app.default_window_icon")),
      other(not_built("app.set_app_theme")),
      other(not_built("app.fetch_data_store_identifiers")),
      other(not_built("app.remove_data_store")),
      other(not_built("app.set_dock_visibility")),
      allowed(not_built("image.new")),
      allowed(not_built("image.from_bytes")),
      allowed(not_built("image.from_path")),
      allowed(not_built("image.rgba")),
      allowed(not_built("image.size")),
      allowed(not_built("resources.close")),
      allowed(not_built("menu.new")),
      allowed(not_built("menu.append")),
      allowed(not_built("menu.prepend")),
      allowed(not_built("menu.insert")),
      allowed(not_built("menu.remove")),
      allowed(not_built("menu.remove_at")),
      allowed(not_built("menu.items")),
      allowed(not_built("menu.get")),
      allowed(not_built("menu.popup")),
      allowed(not_built("menu.create_default")),
      allowed(not_built("menu.set_as_app_menu")),
      allowed(not_built("menu.set_as_window_menu")),
      allowed(not_built("menu.set_as_windows_menu_for_nsapp")),
      allowed(not_built("menu.set_as_help_menu_for_nsapp")),
      allowed(not_built("menu.text")),
      allowed(not_built("menu.set_text")),
      allowed(not_built("menu.is_enabled")),
      allowed(not_built("menu.set_enabled")),
      allowed(not_built("menu.is_checked")),
      allowed(not_built("menu.set_checked")),
      allowed(not_built("menu.set_accelerator")),
      allowed(not_built("menu.set_icon")),
      allowed(not_built("tray.new")),
      allowed(not_built("tray.get_by_id")),
      allowed(not_built("tray.remove_by_id")),
      allowed(not_built("tray.set_icon")),
      allowed(not_built("tray.set_menu")),
      allowed(not_built("tray.set_tooltip")),
      allowed(not_built("tray.set_title")),
      allowed(not_built("tray.set_visible")),
      allowed(not_built("tray.set_temp_dir_path")),
      allowed(not_built("tray.set_icon_as_template")),
      allowed(not_built("tray.set_show_menu_on_left_click")),
      allowed(make_now("autostart.enable", autostart_enable), "enable"),
      allowed(make_now("autostart.disable", autostart_disable), "disable"),
      allowed(make_now("autostart.is_enabled", autostart_is_enabled), "isEnabled"),
      allowed(command::answering_itself("dialog.ask", dialog_ask,
                                        {{"message", "string"},
                                         {"title", "string | null"},
                                         {"kind", "\"info\" | \"warning\" | \"error\" | null"},
                                         {"okLabel", "string | null"},
                                         {"cancelLabel", "string | null"}},
                                        "boolean"),
              "ask"),
      allowed(not_built("dialog.confirm"), "confirm"),
      allowed(not_built("dialog.message"), "message"),
      allowed(not_built("dialog.save"), "save"),
      allowed(not_built("dialog.open"), "open"),
      allowed(not_built("macos-permissions.check_accessibility_permission")),
      allowed(not_built("macos-permissions.request_accessibility_permission")),
      allowed(not_built("macos-permissions.check_full_disk_access_permission")),
      allowed(not_built("macos-permissions.request_full_disk_access_permission")),
      allowed(not_built("macos-permissions.check_screen_recording_permission")),
      allowed(not_built("macos-permissions.request_screen_recording_permission")),
      allowed(not_built("macos-permissions.check_microphone_permission")),
      allowed(not_built("macos-permissions.request_microphone_permission")),
      allowed(not_built("macos-permissions.check_camera_permission")),
      allowed(not_built("macos-permissions.request_camera_permission")),
      allowed(not_built("macos-permissions.check_input_monitoring_permission")),
      allowed(not_built("macos-permissions.request_input_monitoring_permission")),
      allowed(make_now("os.platform", os_platform), "platform"),
      allowed(make_now("os.family", os_family), "family"),
      allowed(make_now("os.os_type", os_type), "type"),
      allowed(make_now("os.arch", os_arch), "arch"),
      allowed(make_now("os.version", os_version), "version"),
      allowed(make_now("os.locale", os_locale), "locale"),
      allowed(make_now("os.exe_extension", os_exe_extension), "exeExtension"),
      other(not_built("os.hostname")),
      allowed(command::answering_itself("process.exit", process_exit, {{"code", "number | null"}}, "null"), "exit"),
      allowed(command::answering_itself("process.restart", process_restart, {}, "null"), "relaunch"),
      allowed(make_now("shell.open", shell_open, {"path", "with"}), "open"),
      other(not_built("shell.execute")),
      other(not_built("shell.spawn")),
      other(not_built("shell.stdin_write")),
      other(not_built("shell.kill")),
      allowed(not_built("store.load"), "load"),
      allowed(not_built("store.get_store")),
      allowed(not_built("store.get"), "get"),
      allowed(not_built("store.set"), "set"),
      allowed(not_built("store.has"), "has"),
      allowed(not_built("store.delete"), "delete"),
      allowed(not_built("store.clear"), "clear"),
      allowed(not_built("store.reset"), "reset"),
      allowed(not_built("store.keys"), "keys"),
      allowed(not_built("store.values"), "values"),
      allowed(not_built("store.entries"), "entries"),
      allowed(not_built("store.length"), "length"),
      allowed(not_built("store.reload"), "reload"),
      allowed(not_built("store.save"), "save"),
      other(not_built("global-shortcut.register"), "register"),
      other(not_built("global-shortcut.register_all"), "registerAll"),
      other(not_built("global-shortcut.unregister"), "unregister"),
      other(not_built("global-shortcut.unregister_all"), "unregisterAll"),
      other(not_built("global-shortcut.is_registered"), "isRegistered"),
      allowed(not_built("notification.is_permission_granted"), "isPermissionGranted"),
      allowed(not_built("notification.request_permission"), "requestPermission"),
      allowed(not_built("notification.notify"), "notify"),
      allowed(not_built("notification.register_action_types")),
      allowed(not_built("notification.register_listener")),
      allowed(not_built("notification.cancel")),
      allowed(not_built("notification.get_pending")),
      allowed(not_built("notification.remove_active")),
      allowed(not_built("notification.get_active")),
      allowed(not_built("notification.check_permissions")),
      allowed(not_built("notification.show")),
      allowed(not_built("notification.batch")),
      allowed(not_built("notification.list_channels")),
      allowed(not_built("notification.delete_channel")),
      allowed(not_built("notification.create_channel")),
      allowed(not_built("notification.permission_state")),
      other(not_built("log.log"), "log"),
  };
}

// ---- page scripts ---------------------------------------------------------------------------

// The services with a global interface, by the property of `__WEXLOR__` that holds it.
constexpr std::pair<std::string_view, std::string_view> kScriptProperties[] = {
    {"autostart", "autostart"},
    {"dialog", "dialog"},
    {"globalShortcut", "global-shortcut"},
    {"log", "log"},
    {"notification", "notification"},
    {"os", "os"},
    {"process", "process"},
    {"shell", "shell"},
    {"store", "store"},
    {"updater", "updater"},
};

// One service's global interface: `__WEXLOR__.<property>.<method>(args)` calls
// "<service>.<command>" with args; it answers what the service answers, "not found" included.
std::string service_script(std::string_view property, std::string_view service,
                           const std::vector<std::pair<std::string_view, std::string_view>>& methods) {
  // Collects the pairs as the inside of a JavaScript array. For the os service one of them reads
  // ["exeExtension","exe_extension"], the page's name first and the command's second.
  std::string table;
  for (const auto& [method, command] : methods) {
    if (!table.empty()) table += ",";
    // Going through JsonValue's dump puts the quotes around each name and escapes what needs it,
    // so the result is a valid JavaScript string literal whatever the name contains.
    table += "[" + JsonValue(std::string(method)).dump() + "," + JsonValue(std::string(command)).dump() + "]";
  }
  // The script does nothing unless __WEXLOR__ with its invoke function is already there, so it has
  // to run after the script that sets those up. A call such as __WEXLOR__.os.exeExtension()
  // becomes invoke("os.exe_extension", {}); only undefined is replaced by {}, and null is passed
  // on. Freezing fixes the methods, and defineProperty without writable or configurable keeps the
  // property itself from being replaced.
  return "(function(){\"use strict\";var w=window.__WEXLOR__;if(!w||typeof w.invoke!==\"function\")return;var s={};[" +
         table + "].forEach(function(m){s[m[0]]=function(args){return w.invoke(" +
         JsonValue(std::string(service) + ".").dump() +
         "+m[1],args===undefined?{}:args);};});Object.defineProperty(w," + JsonValue(std::string(property)).dump() +
         ",{value:Object.freeze(s),enumerable:true});})();";
}

}  // namespace

const std::vector<ServiceCommand>& service_table() {
  // Built once, on first use; C++ makes the initialisation of a local static safe against
  // concurrent first calls. The table is const afterwards, so the reference handed out stays valid
  // for the rest of the process.
  static const std::vector<ServiceCommand> kTable = [] {
    auto table = build_table();
    // The updater's rows go after those of build_table, which has none of its own. Through this
    // they also reach service_scripts, which fills the "updater" property from them.
    for (const auto& entry : updater_service_table()) table.push_back(entry);
    return table;
  }();
  return kTable;
}

// "window.show" gives "window". A name without a dot is returned whole, since find gives npos and
// substr then takes everything. The result is a view into the argument's text and must not outlive
// it.
std::string_view service_of(std::string_view command) { return command.substr(0, command.find('.')); }

const std::vector<command::Command>& commands() {
  static const std::vector<command::Command> kCommands = [] {
    std::vector<command::Command> rows;
    // A fresh table is built here because the rows are moved out of it; the cached one in
    // service_table is const and still needed whole. The updater's rows are not in this list, as
    // they are added only in service_table.
    for (auto& entry : build_table()) {
      // Rows without a handler are left out, so they exist only for the permissions and the page
      // scripts. A page can still call such a name and gets the "not found" answer.
      if (entry.row.has_handler()) rows.push_back(std::move(entry.row));
    }
    return rows;
  }();
  return kCommands;
}

std::string os_internals_script(const std::string& os_type) {
  // Uses the same description as the os commands, so for the same type the constants a page reads
  // directly agree with what it gets by asking. Being handed the type as text, it needs no App.
  const auto os = describe_os(os_type);
  // The line ending follows the family: a carriage return and line feed for "windows", a single
  // line feed otherwise. dump writes them as escapes, so no raw line break ends up inside the
  // script's string literal.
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
  // Gives one script per entry, in the order of kScriptProperties. A service none of whose rows
  // has a page method would still get its property, holding an empty object.
  for (const auto& [property, service] : kScriptProperties) {
    std::vector<std::pair<std::string_view, std::string_view>> methods;
    for (const auto& entry : service_table()) {
      // The service must match as well as the method being set, because method names repeat across
      // services: "open" belongs to both dialog and shell, and each has to call its own command.
      if (entry.page_method.empty() || service_of(entry.row.name) != service) continue;
      // Removes the service and the dot, which service_script adds again: for "global-shortcut"
      // the length is 15, so the cut is at 16 and "global-shortcut.register_all" leaves
      // "register_all". The match above guarantees that the name starts with the service.
      methods.emplace_back(entry.page_method, entry.row.name.substr(service.size() + 1));
    }
    scripts.push_back(service_script(property, service, methods));
  }
  return scripts;
}

}  // namespace framework::page_services
