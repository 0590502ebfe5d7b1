#include "framework/app.hpp"

#include <cctype>

#include <boost/url/parse.hpp>

#include "framework/panic.hpp"

namespace framework {

namespace {
// The status a process ends with after a panic on the main thread.
constexpr int kPanicExitStatus = 101;
}  // namespace

App::App(Platform& platform, AppContext context) : platform_(platform), context_(std::move(context)) {}

App::~App() = default;

StoreService& App::stores() {
  std::call_once(stores_once_, [this] {
    stores_ = std::make_unique<StoreService>(platform_.runtime(), platform_.files(),
                                             [this] { return platform_.paths().app_data_dir(); });
  });
  return *stores_;
}

Result<std::shared_ptr<Window>> App::create_window(const WindowDescription& description) {
  return platform_.windows().create(description);
}

std::shared_ptr<Window> App::get_window(const std::string& label) { return platform_.windows().find(label); }

std::vector<std::shared_ptr<Window>> App::windows() { return platform_.windows().all(); }

void App::run_main_job(const std::function<void()>& job) {
  try {
    run_reporting_panics(job);
  } catch (...) {
    platform_.process().exit(kPanicExitStatus);
  }
}

void App::run_on_main(std::function<void()> job) {
  auto self = weak_from_this();
  platform_.loop().post([self, job = std::move(job)] {
    if (auto app = self.lock()) app->run_main_job(job);
  });
}

void App::exit(int status) { platform_.loop().quit(status); }

void App::on_ready() {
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

void App::handle_window_event(WindowEvent& event) {
  if (window_event_handler_) window_event_handler_(*this, event);
}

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

void App::run(RunEventHandler on_run_event) {
  run_event_handler_ = std::move(on_run_event);
  auto status = platform_.loop().run([this] { run_main_job([this] { on_ready(); }); });
  if (!status) return;  // the sim's loop ran dry; the test goes on pumping
  RunEvent exiting{RunEventKind::Exit, false, *status};
  run_main_job([&] { deliver_run_event(exiting); });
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

AppBuilder& AppBuilder::on_window_event(AppWindowEventHandler handler) {
  window_event_handler_ = std::move(handler);
  return *this;
}

Result<std::shared_ptr<App>> AppBuilder::build(AppContext context) {
  std::shared_ptr<App> app(new App(platform_, std::move(context)));
  app->setup_ = setup_;
  app->window_event_handler_ = window_event_handler_;
  std::weak_ptr<App> weak = app;
  WebviewHost host;
  host.serve_asset = [weak](const std::string& uri, const std::string& label) {
    if (auto strong = weak.lock()) return strong->serve(uri, label);
    return AssetResponse{500, {}, "application is gone", "text/plain"};
  };
  host.on_window_event = [weak](WindowEvent& event) {
    if (auto strong = weak.lock()) strong->handle_window_event(event);
  };
  platform_.windows().attach(std::move(host));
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

std::optional<SemVer> SemVer::parse(const std::string& text) {
  SemVer v;
  unsigned* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    if (pos >= text.size() || !std::isdigit(static_cast<unsigned char>(text[pos]))) return std::nullopt;
    unsigned long long value = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      if (value > 0xFFFFFFFFull) return std::nullopt;
      ++pos;
    }
    *parts[i] = static_cast<unsigned>(value);
    if (i < 2) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
  }
  if (pos != text.size()) return std::nullopt;
  return v;
}

}  // namespace framework
