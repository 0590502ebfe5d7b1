/*
 * Runs the application. AppBuilder::build makes an App, registers its commands, connects the
 * platform's window host to it and starts the services; App::run then drives the event loop until
 * it ends. Calls from pages enter through handle_call, which settles whether the caller counts as
 * local and asks the access check before a command runs. Events are delivered to pages on the main
 * thread, so other threads post them to the loop. The labels of live windows are kept in a set
 * under labels_mutex_, which lets other threads ask about a window without touching the window
 * object.
 */
#include "framework/app.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include <boost/url/parse.hpp>

#include "framework/command.hpp"
#include "framework/command_errors.hpp"
#include "framework/event_loop.hpp"
#include "framework/logging.hpp"
#include "framework/main_thread.hpp"
#include "framework/page_services.hpp"
#include "framework/panic.hpp"
#include "framework/paths.hpp"
#include "framework/platform.hpp"
#include "framework/process.hpp"
#include "framework/store.hpp"

namespace framework {

namespace {

// The status a process ends with after a panic on the main thread.
constexpr int kPanicExitStatus = 101;
constexpr const char* kIpcLog = "framework::ipc";

std::string window_not_found_text(const std::string& label) { return "window \"" + label + "\" not found"; }

}  // namespace

// Tries a TCP connection to the addresses the host name resolves to and stops at the first that
// accepts. The timeout applies to each address separately, so two silent addresses can take twice
// timeout_ms, and the name lookup is not bounded by it.
bool dev_server_listening(const std::string& url, int timeout_ms) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return false;
  const std::string host(parsed->host());
  const std::string port = parsed->has_port() ? std::string(parsed->port()) : "80";
  // Cleared hints leave the address family open, so IPv4 and IPv6 addresses both come back;
  // "localhost" may have one of each.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  bool listening = false;
  for (addrinfo* at = found; at != nullptr && !listening; at = at->ai_next) {
    // Non-blocking, so that connect returns at once and poll can bound the wait. Close-on-exec
    // keeps the descriptor out of programs this process starts.
    const int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, at->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, at->ai_addr, at->ai_addrlen) == 0) {
      listening = true;
    } else if (errno == EINPROGRESS) {
      // A pending connection turns writable when it succeeds and also when it fails, so SO_ERROR
      // has to tell the two apart: 0 means connected, while a refused connection leaves an error
      // code. A poll that times out or is interrupted counts as not listening.
      pollfd wait{fd, POLLOUT, 0};
      int error = 0;
      socklen_t length = sizeof error;
      listening = ::poll(&wait, 1, timeout_ms) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
                  error == 0;
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return listening;
}

namespace {

// "http://localhost:1420/" + "pill.html"
std::string dev_page_address(const std::string& base, const std::string& page) {
  std::string address = base;
  // A slash is added only where the base lacks one, and the page's leading slashes are dropped:
  // "base" with "pill.html" and "base/" with "/pill.html" both give "base/pill.html".
  if (!address.ends_with('/')) address += '/';
  std::string_view path = page;
  while (path.starts_with('/')) path.remove_prefix(1);
  return address + std::string(path);
}

// The origin part of an address ("http://localhost:1420"), compared case-blind.
std::string origin_of(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return {};
  // The authority keeps its port as written, so an address that spells out the default port
  // differs from one that leaves it off.
  std::string origin = std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_authority());
  for (char& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return origin;
}

}  // namespace

// dev_pages_ is set only when the context asks for the development server and the configuration
// names one. From then on its presence is what create_window and handle_call go by.
App::App(Platform& platform, AppContext context) : platform_(platform), context_(std::move(context)) {
  if (context_.use_dev_server && context_.config.dev_server) {
    dev_pages_ = context_.config.dev_server->url;
    log::write(log::Level::Info, kIpcLog, "pages are served by the development server at " + *dev_pages_);
  }
}

App::~App() = default;

// Made on first use; call_once lets threads that ask at the same time share one instance. run uses
// stores_ directly, so an application that never asked for stores does not create them on its way
// out.
StoreService& App::stores() {
  std::call_once(stores_once_, [this] {
    stores_ = std::make_unique<StoreService>(platform_.runtime(), platform_.files(),
                                             [this] { return platform_.paths().app_data_dir(); });
  });
  return *stores_;
}

// A page of the application is redirected to the development server when one is in use. The change
// is made on a copy, so the caller's description stays as it was.
Result<std::shared_ptr<Window>> App::create_window(const WindowDescription& description) {
  const bool from_dev_server = dev_pages_ && description.url.kind == WebviewUrl::Kind::App;
  auto created = [&] {
    if (!from_dev_server) return platform_.windows().create(description);
    auto served = description;
    served.url = WebviewUrl::external(dev_page_address(*dev_pages_, description.url.value));
    return platform_.windows().create(served);
  }();
  if (created) {
    // Taken only after the platform has returned, so that an event raised during creation can take
    // the same mutex in handle_window_event.
    std::lock_guard lock(labels_mutex_);
    live_labels_.insert(description.label);
    if (from_dev_server) {
      dev_page_windows_.insert(description.label);
    } else {
      // Matters when a label is used again: a leftover entry from an earlier window would let
      // handle_call treat the new window's page as local.
      dev_page_windows_.erase(description.label);
    }
  }
  return created;
}

std::shared_ptr<Window> App::get_window(const std::string& label) { return platform_.windows().find(label); }

std::vector<std::shared_ptr<Window>> App::windows() { return platform_.windows().all(); }

bool App::has_live_window(const std::string& label) const {
  std::lock_guard lock(labels_mutex_);
  return live_labels_.contains(label);
}

// Lets no exception unwind into the event loop. By the time one is caught here it has been
// reported, and the process ends with the panic status.
void App::run_main_job(const std::function<void()>& job) {
  try {
    run_reporting_panics(job);
  } catch (...) {
    platform_.process().exit(kPanicExitStatus);
  }
}

Runtime& App::runtime() { return platform_.runtime(); }

bool App::on_main_thread() const { return platform_.loop().is_main_thread(); }

void App::wait_on_main_thread(const std::function<void()>& job, std::source_location where) {
  wait_on_main(platform_.loop(), job, where);
}

// The queued job holds the app weakly, so it does not keep the app alive and is dropped once the
// app is gone. While the job runs, the locked pointer keeps the app in existence, which is why
// emit can capture this in the jobs it passes.
void App::dispatch(std::function<void()> job) {
  auto self = weak_from_this();
  platform_.loop().post([self, job = std::move(job)] {
    if (auto app = self.lock()) app->run_main_job(job);
  });
}

// Only asks the loop to end. The Exit event, the flush of the stores and the end of the process
// follow in run.
void App::exit(int status) { platform_.loop().quit(status); }

// The new process is started first and the loop is told to quit only if that worked, so a failed
// relaunch leaves the application running and hands back the error.
Result<void> App::restart() {
  auto relaunched = platform_.process().relaunch();
  if (!relaunched) {
    log::write(log::Level::Error, kIpcLog, "Failed to relaunch: " + relaunched.error_text());
    return relaunched;
  }
  exit(0);
  return ok();
}

void App::on_ready() {
  // Windows come first, then the setup hook, then the Ready event, so the hook can find the
  // configured windows by label. They start hidden whatever their description says.
  for (const auto& description : context_.config.windows) {
    auto hidden = description;
    hidden.visible = false;
    auto created = create_window(hidden);
    if (!created) panic("Failed to setup app: " + created.error_text());
  }
  if (setup_) {
    auto result = setup_(*this);
    if (!result) panic("Failed to setup app: error encountered during setup hook: " + result.error_text());
  }
  RunEvent ready{RunEventKind::Ready};
  deliver_run_event(ready);
}

void App::deliver_run_event(RunEvent& event) {
  if (run_event_handler_) run_event_handler_(*this, event);
}

// The label goes before the handler runs, so a handler that asks has_live_window about a destroyed
// window gets false. The lock ends with the inner block, since the handler may call methods that
// take the same mutex.
void App::handle_window_event(WindowEvent& event) {
  if (event.kind == WindowEventKind::Destroyed) {
    std::lock_guard lock(labels_mutex_);
    live_labels_.erase(event.label);
  }
  if (window_event_handler_) window_event_handler_(*this, event);
}

// Must run on the main thread, which emit and emit_via see to. A failed delivery is logged and the
// loop goes on, so one page cannot keep the event from the others.
void App::deliver_to_pages(const std::string& event, const JsonValue& payload) {
  for (const auto& window : windows()) {
    if (!window->is_alive()) continue;
    if (auto sent = window->emit_to_page(event, payload); !sent) {
      log::write(log::Level::Debug, kIpcLog,
                 "event " + event + " not delivered to " + window->label() + ": " + sent.error_text());
    }
  }
}

// Success means sent or queued, not that a page received the event. The job captures copies of the
// name and payload because the caller's references may be gone when it runs.
Result<void> App::emit(const std::string& event, const JsonValue& payload) {
  if (event.empty()) return err("an event needs a name");
  if (on_main_thread()) {
    deliver_to_pages(event, payload);
  } else {
    dispatch([this, event, payload] { deliver_to_pages(event, payload); });
  }
  return ok();
}

// The label is only a condition: that window must be live, but the event then goes to the pages of
// all live windows, as with emit.
Result<void> App::emit_via(const std::string& label, const std::string& event, const JsonValue& payload) {
  if (event.empty()) return err("an event needs a name");
  if (on_main_thread()) {
    auto window = get_window(label);
    if (!window || !window->is_alive()) return err(window_not_found_text(label));
    deliver_to_pages(event, payload);
    return ok();
  }
  {
    // Off the main thread the label set answers in place of the window object. The block releases
    // the mutex before the job is posted.
    std::lock_guard lock(labels_mutex_);
    if (!live_labels_.contains(label)) return err(window_not_found_text(label));
  }
  // Sent on the main thread in posting order; a window that closes meanwhile only misses it.
  dispatch([this, event, payload] { deliver_to_pages(event, payload); });
  return ok();
}

// False when no command has this name or when answer_call returns false; handle_call rejects both
// as not found.
bool App::answer_registered_command(CommandCall& call) {
  const auto* row = find_command(call.command);
  return row != nullptr && command::answer_call(*this, *row, call);
}

Result<void> App::add_command(command::Command row) {
  // Copied before the row is moved from, because the name is still needed as the key and for the
  // error text. On a duplicate, emplace leaves the first registration in place.
  std::string name(row.name);
  auto shared = std::make_shared<const command::Command>(std::move(row));
  if (!commands_.emplace(name, std::move(shared)).second) return err("command " + name + " is registered twice");
  return ok();
}

const command::Command* App::find_command(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : it->second.get();
}

// Settles the origin, then checks access, then runs the command. Apart from a call without a
// responder, which can only be logged, a call that is refused, unknown or panics is rejected here;
// otherwise the answer is left to the command.
void App::handle_call(CommandCall call) {
  if (!call.responder) {
    log::write(log::Level::Error, kIpcLog, "command " + call.command + " arrived without a responder");
    return;
  }
  // A reference, so that a call reclassified as local below reaches the command as local too.
  auto& origin = call.origin;
  // A window whose local page the development server serves calls as that local page would.
  if (!origin.local && dev_pages_ && origin_of(origin.url) == origin_of(*dev_pages_)) {
    // The origin alone is not enough, since a window opened on an external address could show the
    // same server. Its label must also be among those create_window redirected.
    std::lock_guard lock(labels_mutex_);
    if (dev_page_windows_.contains(call.window)) origin.local = true;
  }
  // A remote caller without an address would read as a local one to the check.
  if (!origin.top_frame || (!origin.local && origin.url.empty()) || !context_.authority) {
    // Calls from a nested frame, remote calls without an address and applications without an
    // authority are refused alike, before any lookup.
    call.responder->reject(command_not_allowed_text(call.command));
    return;
  }
  const acl::Caller caller = origin.local ? acl::Caller::local_page(call.window, call.webview)
                                          : acl::Caller::remote_page(call.window, call.webview, origin.url);
  if (auto allowed = context_.authority->check(call.command, caller); !allowed) {
    call.responder->reject(allowed.error_text());
    return;
  }
  // Copies, so that the answers below do not depend on what the command leaves in call.
  auto responder = call.responder;
  const std::string command = call.command;
  bool handled = false;
  try {
    handled = run_reporting_panics([&] { return answer_registered_command(call); });
  } catch (...) {
    // Reported by run_reporting_panics; the page still gets its one answer.
    responder->reject("Command " + command + " panicked");
    return;
  }
  if (!handled) responder->reject(command_not_found_text(command));
}

// The context's asset source answers when there is one. Otherwise the reply is an error naming the
// path, or the whole address if it does not parse.
AssetResponse App::serve(const std::string& uri, const std::string& /*label*/) {
  if (context_.assets) return context_.assets(uri);
  std::string path = uri;
  if (auto parsed = boost::urls::parse_uri(uri)) path = std::string(parsed->path());
  AssetResponse response;
  response.status = 500;
  response.mime_type = "text/plain";
  response.body = "asset not found: " + path;
  return response;
}

// Returns only when the loop ends without a status; otherwise it finishes by ending the process.
void App::run(RunEventHandler on_run_event) {
  run_event_handler_ = std::move(on_run_event);
  auto status = platform_.loop().run([this] { run_main_job([this] { on_ready(); }); });
  if (!status) return;  // the sim's loop ran dry; the test goes on pumping
  RunEvent exiting{RunEventKind::Exit, false, *status};
  run_main_job([&] { deliver_run_event(exiting); });
  // After the Exit handler, so that what the handler stores is flushed too, and before the process
  // ends.
  if (stores_) stores_->flush_all();
  platform_.process().exit(*status);
}

AppBuilder& AppBuilder::service(ServiceRegistration registration) {
  services_.push_back(std::move(registration));
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::commands(const std::vector<command::Command>& rows) {
  for (const auto& row : rows) {
    // Rows not marked as dispatched are passed over, so build does not register them from here.
    if (row.dispatched) commands_.push_back(std::make_shared<const command::Command>(row));
  }
  return *this;
}

AppBuilder& AppBuilder::on_window_event(AppWindowEventHandler handler) {
  window_event_handler_ = std::move(handler);
  return *this;
}

Result<std::shared_ptr<App>> AppBuilder::build(AppContext context) {
  std::shared_ptr<App> app(new App(platform_, std::move(context)));
  app->setup_ = setup_;
  app->window_event_handler_ = window_event_handler_;
  // The page services' commands go in first, so an application command with the same name makes
  // the build fail as a duplicate.
  for (const auto& row : page_services::commands()) {
    if (auto added = app->add_command(row); !added) return added.error();
  }
  for (const auto& row : commands_) {
    if (auto added = app->add_command(*row); !added) return added.error();
  }
  // The host's callbacks hold the app weakly; a shared pointer in them would keep the app alive
  // for as long as the host holds the callbacks.
  std::weak_ptr<App> weak = app;
  WebviewHost host;
  host.serve_asset = [weak](const std::string& uri, const std::string& label) {
    if (auto strong = weak.lock()) return strong->serve(uri, label);
    return AssetResponse{500, {}, "application is gone", "text/plain"};
  };
  host.on_window_event = [weak](WindowEvent& event) {
    if (auto strong = weak.lock()) strong->handle_window_event(event);
  };
  host.on_call = [weak](CommandCall call) {
    if (auto strong = weak.lock()) {
      strong->handle_call(std::move(call));
    } else if (call.responder) {
      // A call that arrives after the app is gone is still answered, so the page is not left
      // waiting.
      call.responder->reject(command_not_found_text(call.command));
    }
  };
  // The system's description reaches every page, the global interface on or off: the local
  // pages read it through their own runtime. With the interface on, the page interface follows,
  // then the service scripts that extend the global object it makes.
  host.framework_scripts.push_back(page_services::os_internals_script(platform_.os_type()));
  if (app->context_.config.with_global_script_interface) {
    for (const auto& script : app->context_.framework_scripts) host.framework_scripts.push_back(script);
    for (auto& script : page_services::service_scripts()) {
      host.framework_scripts.push_back(std::move(script));
    }
  }
  host.default_icon = app->context_.default_window_icon;
  // The host is moved away here, so its callbacks, scripts and icon must be in place by now.
  // Services start afterwards, with the host already attached.
  platform_.windows().attach(std::move(host));
  // Services start in the order they were registered, and the first one to fail ends the build
  // with its error.
  for (const auto& registration : services_) {
    app->service_names_.push_back(registration.name);
    if (registration.init) {
      auto result = registration.init(*app);
      if (!result) return result.error();
    }
  }
  return app;
}

std::string SemVer::to_string() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

// Takes exactly three decimal numbers joined by dots: "1.20.3" gives 1, 20 and 3, while "1.2",
// "v1.2.3" and "1.2.3-beta" give nullopt. Leading zeros are accepted.
std::optional<SemVer> SemVer::parse(const std::string& text) {
  SemVer v;
  unsigned* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    if (pos >= text.size() || !std::isdigit(static_cast<unsigned char>(text[pos]))) return std::nullopt;
    unsigned long long value = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      // Tested after each digit, so value is at most 4294967295 before the next multiplication and
      // cannot overflow 64 bits. "4294967296" is refused.
      if (value > 0xFFFFFFFFull) return std::nullopt;
      ++pos;
    }
    *parts[i] = static_cast<unsigned>(value);
    if (i < 2) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
  }
  // Text left after the third number makes the whole string invalid.
  if (pos != text.size()) return std::nullopt;
  return v;
}

}  // namespace framework
