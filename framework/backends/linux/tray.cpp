#include <fcntl.h>
#include <unistd.h>

#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

#include "backend.hpp"
#include "desktop_services.hpp"
#include "framework/image.hpp"
#include "framework/logging.hpp"
#include "framework/main_thread.hpp"
#include "framework/runtime_files.hpp"
#include "framework/text.hpp"
#include "gobject.hpp"

namespace framework::linux_backend {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "framework::linux::tray";
constexpr const char* kMenuIdKey = "framework-menu-item-id";

// D-Bus object paths and icon file names take only a few characters.
std::string sanitized(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out += plain ? c : '_';
  }
  return out;
}

// Icon files live in the runtime folder for as long as an indicator shows them.
void remove_icon_file(const fs::path& path) {
  ::unlink(path.c_str());
  runtime_files::forget(path);
}

Result<void> write_private_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return err("cannot create " + path.string() + ": " + errno_text(errno));
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      remove_icon_file(path);
      return err("cannot write " + path.string() + ": " + errno_text(error));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    const int error = errno;
    remove_icon_file(path);
    return err("cannot write " + path.string() + ": " + errno_text(error));
  }
  runtime_files::created(path);
  return ok();
}

// Without a status notifier host the indicator falls back to an icon of the X tray protocol. Made
// from an icon file, that icon decodes the file into a full-size image and holds it for its life,
// also on a desktop where no tray shows it. Given the file itself instead, its image reads the
// file when a tray draws it, at the tray's size; the file stays in place while it is the
// indicator's icon (see IndicatorWidgets::set_icon).
using MakeFallback = GtkStatusIcon* (*)(AppIndicator*);
MakeFallback g_indicator_fallback = nullptr;

// The toolkit marks its X tray icons as deprecated; they are what the indicator's fallback is.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void show_icon_file_when_drawn(GtkStatusIcon* icon, AppIndicator* indicator) {
  if (gtk_status_icon_get_storage_type(icon) != GTK_IMAGE_PIXBUF) return;
  const gchar* name = app_indicator_get_status(indicator) == APP_INDICATOR_STATUS_ATTENTION
                          ? app_indicator_get_attention_icon(indicator)
                          : app_indicator_get_icon(indicator);
  if (name == nullptr || g_path_is_absolute(name) == FALSE) return;
  const auto file = adopt(g_file_new_for_path(name));
  const auto file_icon = adopt(g_file_icon_new(file.get()));
  gtk_status_icon_set_from_gicon(icon, file_icon.get());
}
#pragma GCC diagnostic pop

// The indicator sets its fallback's image from the file again whenever its icon or status
// changes; each time, the decoded image is swapped for the file.
void on_fallback_image(GtkStatusIcon* icon, GParamSpec* /*property*/, gpointer indicator) {
  guarded([&] { show_icon_file_when_drawn(icon, APP_INDICATOR(indicator)); });
}

GtkStatusIcon* make_fallback(AppIndicator* indicator) {
  GtkStatusIcon* icon = g_indicator_fallback(indicator);
  if (icon == nullptr) return icon;
  // The indicator owns its fallback and outlives it.
  g_signal_connect(icon, "notify::storage-type", G_CALLBACK(&on_fallback_image), indicator);
  show_icon_file_when_drawn(icon, indicator);
  return icon;
}

// Main thread only, like every indicator call.
void fall_back_to_icon_file(AppIndicator* indicator) {
  auto* type = APP_INDICATOR_GET_CLASS(indicator);
  if (type->fallback == &make_fallback || type->fallback == nullptr) return;
  g_indicator_fallback = type->fallback;
  type->fallback = &make_fallback;
}

// StatusNotifier hosts draw an item's pixels as they are, whatever their panel's colour: a
// template icon (a black shape) would vanish on a dark panel, so it goes out in the variant that
// reads on any panel.
RgbaImage shown_icon(const RgbaImage& icon, bool is_template) { return is_template ? icon_for_any_panel(icon) : icon; }

// The toolkit side of one item. Main thread only, including its destruction.
class IndicatorWidgets {
 public:
  IndicatorWidgets(const EventLoop& loop, std::string tray_id, TrayMenuHandler on_menu)
      : loop_(loop), tray_id_(std::move(tray_id)), on_menu_(std::move(on_menu)) {}
  ~IndicatorWidgets() {
    expect_main_thread(loop_);
    if (menu_) gtk_widget_destroy(GTK_WIDGET(menu_.get()));
    indicator_.reset();
    if (!icon_file_.empty()) remove_icon_file(icon_file_);
  }
  IndicatorWidgets(const IndicatorWidgets&) = delete;
  IndicatorWidgets& operator=(const IndicatorWidgets&) = delete;

  Result<void> start(const std::string& indicator_id, const fs::path& icon_file, const std::string& tooltip,
                     const Menu& menu) {
    expect_main_thread(loop_);
    indicator_ =
        adopt(app_indicator_new(indicator_id.c_str(), icon_file.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
    if (!indicator_) return err("cannot create the status indicator");
    fall_back_to_icon_file(indicator_.get());
    icon_file_ = icon_file;
    set_tooltip(tooltip);
    set_menu(menu);
    app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
    return ok();
  }

  void set_menu(const Menu& model) {
    expect_main_thread(loop_);
    GtkMenu* menu = build(model.items());
    // The indicator keeps its own reference; ours lets the old menu be destroyed explicitly, so
    // none of its items can fire after it was replaced.
    app_indicator_set_menu(indicator_.get(), menu);
    if (menu_) gtk_widget_destroy(GTK_WIDGET(menu_.get()));
    menu_ = adopt(GTK_MENU(g_object_ref_sink(menu)));
  }

  void set_icon(const fs::path& icon_file) {
    expect_main_thread(loop_);
    app_indicator_set_icon_full(indicator_.get(), icon_file.c_str(), tray_id_.c_str());
    if (!icon_file_.empty()) remove_icon_file(icon_file_);
    icon_file_ = icon_file;
  }

  void set_tooltip(const std::string& tooltip) {
    expect_main_thread(loop_);
    app_indicator_set_title(indicator_.get(), tooltip.c_str());
  }

  GtkMenu* menu() const { return menu_.get(); }
  const fs::path& icon_file() const { return icon_file_; }

 private:
  GtkMenu* build(const std::vector<MenuItem>& items) {
    GtkWidget* menu = gtk_menu_new();
    for (const MenuItem& item : items) {
      GtkWidget* widget = nullptr;
      switch (item.kind) {
        case MenuItem::Kind::Separator:
          widget = gtk_separator_menu_item_new();
          break;
        case MenuItem::Kind::Item:
          widget = gtk_menu_item_new_with_label(item.label.c_str());
          break;
        case MenuItem::Kind::Check:
          widget = gtk_check_menu_item_new_with_label(item.label.c_str());
          // Before the handler is connected, so building the menu reports no pick.
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked ? TRUE : FALSE);
          break;
        case MenuItem::Kind::Submenu:
          widget = gtk_menu_item_new_with_label(item.label.c_str());
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), GTK_WIDGET(build(item.children)));
          break;
      }
      if (item.kind != MenuItem::Kind::Separator) {
        gtk_widget_set_sensitive(widget, item.enabled ? TRUE : FALSE);
      }
      if (item.kind == MenuItem::Kind::Item || item.kind == MenuItem::Kind::Check) {
        g_object_set_data_full(G_OBJECT(widget), kMenuIdKey, g_strdup(item.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(&IndicatorWidgets::on_activate), this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_widget_show_all(menu);
    return GTK_MENU(menu);
  }

  static void on_activate(GtkMenuItem* widget, gpointer self) {
    guarded([&] {
      const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), kMenuIdKey));
      auto* widgets = static_cast<IndicatorWidgets*>(self);
      if (id != nullptr && widgets->on_menu_) widgets->on_menu_(id);
    });
  }

  const EventLoop& loop_;
  std::string tray_id_;
  TrayMenuHandler on_menu_;
  GObjectPtr<AppIndicator> indicator_;
  GObjectPtr<GtkMenu> menu_;
  fs::path icon_file_;
};

class IndicatorItem final : public TrayItem, public std::enable_shared_from_this<IndicatorItem> {
 public:
  IndicatorItem(EventLoop& loop, fs::path icon_dir, std::string id, bool icon_is_template,
                std::unique_ptr<IndicatorWidgets> widgets)
      : loop_(loop),
        icon_dir_(std::move(icon_dir)),
        id_(std::move(id)),
        icon_is_template_(icon_is_template),
        widgets_(std::move(widgets)) {}

  ~IndicatorItem() override {
    if (loop_.is_main_thread()) return;
    // The last reference went away on another thread: the widgets end on the main thread.
    auto* widgets = widgets_.release();
    loop_.post([widgets] { delete widgets; });
  }

  const std::string& id() const override { return id_; }

  Result<void> set_menu(Menu menu) override {
    on_main([menu = std::move(menu)](IndicatorItem& item) { item.widgets_->set_menu(menu); });
    return ok();
  }

  Result<void> set_icon(RgbaImage icon) override {
    if (icon.empty()) return err("a tray icon needs pixels");
    auto png = encode_png(shown_icon(icon, icon_is_template_));
    if (!png) return png.error();
    auto file = next_icon_file();
    if (auto written = write_private_file(file, *png); !written) return written;
    if (loop_.is_main_thread()) {
      widgets_->set_icon(file);
      return ok();
    }
    loop_.post([weak = weak_from_this(), file] {
      if (auto item = weak.lock()) {
        item->widgets_->set_icon(file);
      } else {
        remove_icon_file(file);  // removed meanwhile: nobody will show it
      }
    });
    return ok();
  }

  Result<void> set_tooltip(std::string tooltip) override {
    on_main([tooltip = std::move(tooltip)](IndicatorItem& item) { item.widgets_->set_tooltip(tooltip); });
    return ok();
  }

  // A fresh name for every icon: hosts cache icons by name.
  fs::path next_icon_file() {
    static std::atomic<unsigned> counter{0};
    return icon_dir_ / ("tray-" + sanitized(id_) + "-" + std::to_string(::getpid()) + "-" +
                        std::to_string(counter.fetch_add(1)) + ".png");
  }

  IndicatorWidgets& widgets() { return *widgets_; }

 private:
  template <typename Fn>
  void on_main(Fn fn) {
    if (loop_.is_main_thread()) {
      fn(*this);
      return;
    }
    loop_.post([weak = weak_from_this(), fn = std::move(fn)]() mutable {
      if (auto item = weak.lock()) fn(*item);
    });
  }

  EventLoop& loop_;
  fs::path icon_dir_;
  std::string id_;
  bool icon_is_template_;
  std::unique_ptr<IndicatorWidgets> widgets_;
};

class IndicatorTray final : public Tray {
 public:
  IndicatorTray(EventLoop& loop, Paths& paths, std::string identifier)
      : loop_(loop), paths_(paths), identifier_(std::move(identifier)) {}

  Result<std::shared_ptr<TrayItem>> create(TrayItemOptions options) override {
    if (!loop_.is_main_thread()) return err("tray items are created on the main thread");
    if (options.id.empty()) return err("a tray item needs an id");
    if (options.icon.empty()) return err("a tray icon needs pixels");
    {
      std::lock_guard lock(mutex_);
      if (items_.count(options.id)) return err("a tray item with id `" + options.id + "` already exists");
    }
    auto dir = paths_.runtime_dir();
    if (!dir) return err("no folder for the tray icon: " + dir.error_text());
    if (!swept_leftovers_) {
      // Icons of earlier runs that ended without removing theirs (a crash, a kill).
      runtime_files::remove_leftovers(*dir, "tray-", ".png");
      swept_leftovers_ = true;
    }
    auto png = encode_png(shown_icon(options.icon, options.icon_is_template));
    if (!png) return png.error();

    auto widgets = std::make_unique<IndicatorWidgets>(loop_, options.id, std::move(options.on_menu_event));
    auto item = std::make_shared<IndicatorItem>(loop_, *dir, options.id, options.icon_is_template, std::move(widgets));
    const fs::path icon_file = item->next_icon_file();
    if (auto written = write_private_file(icon_file, *png); !written) return written.error();
    auto started =
        item->widgets().start(sanitized(identifier_ + "-" + options.id), icon_file, options.tooltip, options.menu);
    if (!started) {
      remove_icon_file(icon_file);
      return started.error();
    }
    keep_session_bus_flushed();
    std::lock_guard lock(mutex_);
    items_.emplace(options.id, item);
    return std::shared_ptr<TrayItem>(item);
  }

  std::shared_ptr<TrayItem> find(const std::string& id) override {
    std::lock_guard lock(mutex_);
    auto it = items_.find(id);
    return it == items_.end() ? nullptr : it->second;
  }

  Result<void> remove(const std::string& id) override {
    std::shared_ptr<IndicatorItem> item;
    {
      std::lock_guard lock(mutex_);
      auto it = items_.find(id);
      if (it == items_.end()) return err("no tray item with id `" + id + "`");
      item = std::move(it->second);
      items_.erase(it);
    }
    return ok();
  }

 private:
  // The indicator and its menu answer the host's calls on the shared session connection; an item
  // of the menu (Quit) can end the process, and the answer to that click must still reach the
  // host, so the process flushes that connection before it ends.
  void keep_session_bus_flushed() {
    if (session_bus_kept_) return;
    GError* error = nullptr;
    auto bus = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) {
      log::write(log::Level::Warn, kTarget,
                 std::string("no session bus to flush at exit: ") + (error ? error->message : "unknown error"));
      g_clear_error(&error);
      return;
    }
    flush_at_exit(bus.get());
    session_bus_kept_ = true;
  }

  EventLoop& loop_;
  Paths& paths_;
  std::string identifier_;
  bool swept_leftovers_ = false;   // main thread only
  bool session_bus_kept_ = false;  // main thread only
  std::mutex mutex_;               // guards items_; never held while toolkit code runs
  std::map<std::string, std::shared_ptr<IndicatorItem>> items_;
};

}  // namespace

std::unique_ptr<Tray> make_indicator_tray(EventLoop& loop, Paths& paths, std::string identifier) {
  return std::make_unique<IndicatorTray>(loop, paths, std::move(identifier));
}

}  // namespace framework::linux_backend
