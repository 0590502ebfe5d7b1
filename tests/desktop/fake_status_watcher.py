#!/usr/bin/python3
"""A stand-in StatusNotifier watcher and host for desktop tests.

Owns org.kde.StatusNotifierWatcher on the session bus. When an item registers, it reads the
item's properties and its menu over dbusmenu, writes both as JSON to OUTPUT (atomically), and,
when a label is given, clicks the menu item with that label the way a panel would (the report's
"click_answer" says whether the click's call was answered).

Usage: fake_status_watcher.py OUTPUT [LABEL_TO_CLICK]
Writes OUTPUT + ".ready" once the name is owned, and one line per registered item to
OUTPUT + ".items". With WATCHER_CLICK_FILE set in the environment, it also clicks on demand: when
that file appears, it clicks the item labelled as the file says in the menu of the item that
registered last, then removes the file. Runs until terminated.
"""
import json
import os
import sys

from gi.repository import Gio, GLib

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""

output = sys.argv[1]
click_label = sys.argv[2] if len(sys.argv) > 2 else None
click_file = os.environ.get("WATCHER_CLICK_FILE")
items = []
latest = {}
loop = GLib.MainLoop()


def write_json(path, value):
    tmp = path + ".tmp"
    with open(tmp, "w") as out:
        json.dump(value, out, indent=1)
    os.replace(tmp, path)


def plain(value):
    """GLib variants unpack to Python values; byte arrays (icon data) are left out."""
    if isinstance(value, (bytes, bytearray)):
        return None
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    return value


def layout_node(node):
    node_id, props, children = node
    return {
        "id": node_id,
        "props": plain(props),
        "children": [layout_node(child) for child in children],
    }


def find_label(node, label):
    if node["props"].get("label") == label:
        return node["id"]
    for child in node["children"]:
        found = find_label(child, label)
        if found is not None:
            return found
    return None


def read_item(connection, service, path):
    properties = connection.call_sync(
        service,
        path,
        "org.freedesktop.DBus.Properties",
        "GetAll",
        GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)),
        GLib.VariantType("(a{sv})"),
        Gio.DBusCallFlags.NONE,
        5000,
        None,
    ).unpack()[0]
    menu_path = properties.get("Menu")
    _, layout = connection.call_sync(
        service,
        menu_path,
        "com.canonical.dbusmenu",
        "GetLayout",
        GLib.Variant("(iias)", (0, -1, [])),
        GLib.VariantType("(u(ia{sv}av))"),
        Gio.DBusCallFlags.NONE,
        5000,
        None,
    ).unpack()
    menu = layout_node(layout)
    latest.update(connection=connection, service=service, menu_path=menu_path)
    result = {
        "service": service,
        "path": path,
        "properties": {k: plain(v) for k, v in properties.items() if not k.endswith("Pixmap")},
        "menu": menu,
    }
    if click_label is not None:
        target = find_label(menu, click_label)
        result["clicked"] = target
        if target is not None:
            # A panel waits for the answer to its click; whether one came is part of the report.
            try:
                connection.call_sync(
                    service,
                    menu_path,
                    "com.canonical.dbusmenu",
                    "Event",
                    GLib.Variant("(isvu)", (target, "clicked", GLib.Variant("i", 0), 0)),
                    None,
                    Gio.DBusCallFlags.NONE,
                    5000,
                    None,
                )
                result["click_answer"] = "answered"
            except GLib.Error as error:
                result["click_answer"] = "failed: " + error.message
    write_json(output, result)
    return False


def click_on_demand():
    if not os.path.exists(click_file) or not latest:
        return True
    with open(click_file) as wanted:
        label = wanted.read().strip()
    os.remove(click_file)
    connection, service, menu_path = latest["connection"], latest["service"], latest["menu_path"]
    try:
        _, layout = connection.call_sync(
            service,
            menu_path,
            "com.canonical.dbusmenu",
            "GetLayout",
            GLib.Variant("(iias)", (0, -1, [])),
            GLib.VariantType("(u(ia{sv}av))"),
            Gio.DBusCallFlags.NONE,
            5000,
            None,
        ).unpack()
        target = find_label(layout_node(layout), label)
        if target is not None:
            connection.call_sync(
                service,
                menu_path,
                "com.canonical.dbusmenu",
                "Event",
                GLib.Variant("(isvu)", (target, "clicked", GLib.Variant("i", 0), 0)),
                None,
                Gio.DBusCallFlags.NONE,
                5000,
                None,
            )
        outcome = "clicked" if target is not None else "no such item"
    except GLib.Error as error:
        outcome = "failed: " + error.message
    with open(output + ".clicks", "a") as clicks:
        clicks.write(f"{label}: {outcome} on {service}\n")
    return True


def on_call(connection, sender, path, interface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        name = params.unpack()[0]
        service, item_path = (sender, name) if name.startswith("/") else (name, "/StatusNotifierItem")
        items.append(service + item_path)
        with open(output + ".items", "a") as registered:
            registered.write(service + item_path + "\n")
        invocation.return_value(None)
        connection.emit_signal(
            None,
            "/StatusNotifierWatcher",
            "org.kde.StatusNotifierWatcher",
            "StatusNotifierItemRegistered",
            GLib.Variant("(s)", (service + item_path,)),
        )
        # The item finishes exporting its menu after it registers; give it a moment.
        GLib.timeout_add(300, read_item, connection, service, item_path)
    elif method == "RegisterStatusNotifierHost":
        invocation.return_value(None)
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def on_get(connection, sender, path, interface, name):
    if name == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if name == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    if name == "ProtocolVersion":
        return GLib.Variant("i", 0)
    return None


def on_bus(connection, name):
    info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
    connection.register_object("/StatusNotifierWatcher", info, on_call, on_get, None)


def on_name(connection, name):
    with open(output + ".ready", "w") as ready:
        ready.write(name + "\n")


if click_file:
    GLib.timeout_add(100, click_on_demand)
Gio.bus_own_name(
    Gio.BusType.SESSION,
    "org.kde.StatusNotifierWatcher",
    Gio.BusNameOwnerFlags.NONE,
    on_bus,
    on_name,
    lambda *_: loop.quit(),
)
loop.run()
