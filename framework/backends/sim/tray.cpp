/*
 * Keeps tray items in memory, lets the program change them through handles and lets a caller
 * simulate clicks on them. A handle holds only an id and the shared state, and finds its item
 * again on each change, so it reports an error once the item is gone. Changes run at once on the
 * main thread and are posted to the event loop from others. Simulated events copy the handler
 * under the lock and call it afterwards. Records outlive removal, so an item can still be
 * inspected then.
 */
#include <utility>

#include "framework/sim_services.hpp"

namespace framework::sim {

namespace {

// Joins what can be inspected with the handlers to call. Live list and history share one entry, so
// a change is seen through both.
struct Entry {
  TrayRecord record;
  TrayMenuHandler on_menu;
  TrayIconHandler on_icon;
};

}  // namespace

// Shared by the tray and its handles, so it lives on while a handle is left. The mutex guards
// everything except the loop reference.
struct SimTray::State {
  explicit State(EventLoop& event_loop) : loop(event_loop) {}
  EventLoop& loop;
  mutable std::mutex mutex;
  std::map<std::string, std::shared_ptr<Entry>> items;  // alive items by id
  std::vector<std::shared_ptr<Entry>> history;          // every item ever created
  std::optional<std::string> fail_next;

  // Runs change on the item's entry now on the main thread, later from any other.
  Result<void> change(const std::string& id, std::function<void(Entry&)> apply) {
    auto run = [this, id, apply = std::move(apply)] {
      std::lock_guard lock(mutex);
      auto it = items.find(id);
      // Looked up again because the item may have been removed between posting and running; the
      // change is then dropped without an error.
      if (it != items.end()) apply(*it->second);
    };
    {
      // Gives the caller an immediate error for a missing item. The block must end before run(),
      // which locks the same non-recursive mutex.
      std::lock_guard lock(mutex);
      if (!items.count(id)) return err("tray item `" + id + "` no longer exists");
    }
    if (loop.is_main_thread()) {
      run();
    } else {
      loop.post(std::move(run));
    }
    return ok();
  }
};

namespace {

class SimTrayItem final : public TrayItem {
 public:
  SimTrayItem(std::shared_ptr<SimTray::State> state, std::string id) : state_(std::move(state)), id_(std::move(id)) {}

  const std::string& id() const override { return id_; }

  Result<void> set_menu(Menu menu) override {
    return state_->change(id_, [menu = std::move(menu)](Entry& entry) {
      entry.record.menu = menu;
      // The record holds the current menu and also each menu set so far, in order.
      entry.record.menus_set.push_back(menu);
    });
  }

  Result<void> set_icon(RgbaImage icon) override {
    // Tested before the item lookup, so an empty icon gives this error even if the item is gone.
    if (icon.empty()) return err("a tray icon needs pixels");
    return state_->change(id_, [w = icon.width, h = icon.height](Entry& entry) {
      entry.record.icon_width = w;
      entry.record.icon_height = h;
    });
  }

  Result<void> set_tooltip(std::string tooltip) override {
    return state_->change(id_, [tooltip = std::move(tooltip)](Entry& entry) { entry.record.tooltip = tooltip; });
  }

 private:
  std::shared_ptr<SimTray::State> state_;
  std::string id_;
};

}  // namespace

SimTray::SimTray(EventLoop& loop) : state_(std::make_shared<State>(loop)) {}
SimTray::~SimTray() = default;

Result<std::shared_ptr<TrayItem>> SimTray::create(TrayItemOptions options) {
  std::lock_guard lock(state_->mutex);
  // Used up by the first create call, ahead of the checks on the options.
  if (state_->fail_next) return err(*std::exchange(state_->fail_next, std::nullopt));
  if (options.id.empty()) return err("a tray item needs an id");
  // Only live items block an id; after remove it can be used again.
  if (state_->items.count(options.id)) return err("a tray item with id `" + options.id + "` already exists");
  if (options.icon.empty()) return err("a tray icon needs pixels");
  auto entry = std::make_shared<Entry>();
  entry->record.id = options.id;
  entry->record.icon_width = options.icon.width;
  entry->record.icon_height = options.icon.height;
  entry->record.icon_is_template = options.icon_is_template;
  entry->record.tooltip = options.tooltip;
  entry->record.menu_on_left_click = options.menu_on_left_click;
  entry->record.menu = options.menu;
  // The initial menu counts as the first one set, so one later set_menu leaves two in the list.
  entry->record.menus_set.push_back(options.menu);
  entry->on_menu = std::move(options.on_menu_event);
  entry->on_icon = std::move(options.on_icon_event);
  state_->items.emplace(options.id, entry);
  // The history is never trimmed here, which is what keeps removed items readable through
  // record().
  state_->history.push_back(entry);
  return std::shared_ptr<TrayItem>(std::make_shared<SimTrayItem>(state_, options.id));
}

std::shared_ptr<TrayItem> SimTray::find(const std::string& id) {
  std::lock_guard lock(state_->mutex);
  if (!state_->items.count(id)) return nullptr;
  // Builds a new handle each time; two handles of one id act on the same item.
  return std::make_shared<SimTrayItem>(state_, id);
}

Result<void> SimTray::remove(const std::string& id) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->items.find(id);
  if (it == state_->items.end()) return err("no tray item with id `" + id + "`");
  // Marks the entry that the history still holds; erasing it from items then makes existing
  // handles fail.
  it->second->record.alive = false;
  state_->items.erase(it);
  return ok();
}

std::optional<TrayRecord> SimTray::record(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  // Searches from the newest back. If an id was created, removed and created again, the second
  // item's record is returned.
  for (auto it = state_->history.rbegin(); it != state_->history.rend(); ++it) {
    if ((*it)->record.id == id) return (*it)->record;
  }
  return std::nullopt;
}

bool SimTray::activate_menu_item(const std::string& tray_id, const std::string& item_id) {
  TrayMenuHandler handler;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->items.find(tray_id);
    // The current menu decides: an item it cannot activate gives false and no handler call.
    if (it == state_->items.end() || !it->second->record.menu.can_activate(item_id)) return false;
    handler = it->second->on_menu;
  }
  // Called without the lock, so the handler may change or remove tray items. True means the item
  // could be activated, even if no handler is set.
  if (handler) handler(item_id);
  return true;
}

bool SimTray::icon_event(const std::string& tray_id, TrayIconEvent event) {
  TrayIconHandler handler;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->items.find(tray_id);
    if (it == state_->items.end()) return false;
    handler = it->second->on_icon;
  }
  // Overwrites whatever id the event came with, so the handler sees the tray that was addressed.
  event.tray_id = tray_id;
  if (handler) handler(event);
  return true;
}

bool SimTray::click_icon(const std::string& tray_id, MouseButton button) {
  TrayIconEvent event;
  event.kind = TrayIconEvent::Kind::Click;
  event.button = button;
  event.state = MouseButtonState::Down;
  // A click is two events, Down and then Up. If the handler removes the item on Down, the Up finds
  // nothing and the click returns false.
  if (!icon_event(tray_id, event)) return false;
  event.state = MouseButtonState::Up;
  return icon_event(tray_id, event);
}

void SimTray::fail_next_create(std::string text) {
  std::lock_guard lock(state_->mutex);
  state_->fail_next = std::move(text);
}

}  // namespace framework::sim
