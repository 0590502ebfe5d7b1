#pragma once
// Status-area (tray) items: an icon, a tooltip and a menu, looked up by id.
//
// Linux: each item is an Ayatana AppIndicator (StatusNotifierItem over D-Bus) whose menu is a
// GtkMenu built from the model. Without a StatusNotifier host on the session bus the item shows
// nothing, and neither the library nor this service reports an error then. The desktop gives no
// icon events: a click opens the menu, so the icon handler never runs there. The tooltip is
// offered as the indicator's title, which hosts show in its place.
// Sim: every item is a record the test reads back and can click.
//
// Thread affinity: create() and remove() are main thread only. find() and the TrayItem setters
// may be called from any thread: off the main thread the model is checked at once and the
// change is carried out on the main thread afterwards. Handlers run on the main thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/image.hpp"
#include "framework/menu.hpp"
#include "framework/result.hpp"
#include "framework/window.hpp"

namespace framework {

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  std::string tray_id;
  MouseButton button = MouseButton::Left;         // Click, DoubleClick
  MouseButtonState state = MouseButtonState::Up;  // Click
  LogicalPosition position;                       // pointer, screen coordinates
};

// Receives the id of the picked menu item.
using TrayMenuHandler = std::function<void(const std::string& item_id)>;
using TrayIconHandler = std::function<void(const TrayIconEvent& event)>;

struct TrayItemOptions {
  std::string id;
  RgbaImage icon;
  // Drawn in the status area's own colour where the desktop supports it (alpha is the shape).
  // Linux: the hosts cannot recolour, so the shape is drawn light inside a dark outline.
  bool icon_is_template = false;
  std::string tooltip;
  Menu menu;
  // Where the desktop lets the application choose, a left click opens the menu too.
  bool menu_on_left_click = true;
  TrayMenuHandler on_menu_event;
  TrayIconHandler on_icon_event;
};

class TrayItem {
 public:
  virtual ~TrayItem() = default;
  virtual const std::string& id() const = 0;
  // Replaces the whole menu.
  virtual Result<void> set_menu(Menu menu) = 0;
  virtual Result<void> set_icon(RgbaImage icon) = 0;
  virtual Result<void> set_tooltip(std::string tooltip) = 0;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Fails for an empty id, an id already in use, or an empty icon. The tray keeps the item alive
  // until remove(); dropping the returned pointer does not remove it.
  virtual Result<std::shared_ptr<TrayItem>> create(TrayItemOptions options) = 0;
  virtual std::shared_ptr<TrayItem> find(const std::string& id) = 0;
  virtual Result<void> remove(const std::string& id) = 0;
};

}  // namespace framework
