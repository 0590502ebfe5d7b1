#!/usr/bin/python3
"""Screens and pixel checks for the pill and the toast as they show over the desktop.

  panel_shots.py backdrop R,G,B        a window of one colour over the whole screen, below the
                                       application's windows: the desktop the panels show over.
                                       Prints "ready" once it is drawn. Then each line "PATH" on
                                       stdin saves the screen there at once (no start-up of a
                                       program between the moment and the picture) and prints
                                       "saved PATH"; it ends when stdin closes.
  panel_shots.py shot PATH             saves the root window (the composited screen) as PNG.
  panel_shots.py measure PATH X Y W H R,G,B
                                       one JSON line about the window at X,Y (W x H) on the
                                       saved screen, over the backdrop colour R,G,B:
    corners_clear   the four corner pixels show the backdrop unchanged;
    border_clear    every pixel of the window's edge is the backdrop, at most darkened by a faint
                    shadow (a painted background, black or white, is not);
    sides_clear     the same for the left and right edges only (a bubble whose text wraps is as
                    tall as the window);
    dark_above_middle, dark_near_top
                    the pixel 7 px above the window's middle (the pill's capsule over its bars),
                    the pixel 10 px below the middle of its top edge (the toast's bubble over its
                    text) is the bubble's black;
    bars            the tallest column of each run of lit (white at any opacity over black)
                    pixels, left to right: the pill's bars or dots;
    bright          how many pixels are bright white (the toast's text);
    green, red      how many pixels are the success and failure marks' colours.
"""

import json
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkPixbuf", "2.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GdkPixbuf, GLib, Gtk  # noqa: E402


def colour(text):
    return tuple(int(part) for part in text.split(","))


def backdrop(rgb):
    window = Gtk.Window(type=Gtk.WindowType.TOPLEVEL)
    window.set_title("desktop backdrop")
    window.set_type_hint(Gdk.WindowTypeHint.DESKTOP)
    window.set_accept_focus(False)
    root = Gdk.get_default_root_window()
    window.set_default_size(root.get_width(), root.get_height())
    window.move(0, 0)
    window.set_decorated(False)
    style = Gtk.CssProvider()
    style.load_from_data(("window { background: rgb(%d, %d, %d); }" % rgb).encode())
    Gtk.StyleContext.add_provider_for_screen(window.get_screen(), style, Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)

    def mapped(*_):
        GLib.timeout_add(500, lambda: print("ready", flush=True) and False)
        return False

    window.connect("map-event", mapped)

    def command(channel, _condition):
        line = channel.readline()
        if not line:
            Gtk.main_quit()
            return False
        path = line.strip()
        if path:
            shot(path)
            print("saved " + path, flush=True)
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.PRIORITY_HIGH, GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, command)
    window.show_all()
    Gtk.main()


def shot(path):
    root = Gdk.get_default_root_window()
    Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height()).savev(path, "png", [], [])


def measure(path, x, y, w, h, rgb):
    picture = GdkPixbuf.Pixbuf.new_from_file(path)
    channels = picture.get_n_channels()
    stride = picture.get_rowstride()
    data = picture.get_pixels()

    def at(px, py):
        offset = (y + py) * stride + (x + px) * channels
        return data[offset], data[offset + 1], data[offset + 2]

    def is_backdrop(p, tolerance=4):
        return all(abs(a - b) <= tolerance for a, b in zip(p, rgb))

    def shadowed_backdrop(p):
        # The backdrop under a black shadow of at most 30 % opacity: each channel scaled alike.
        shades = [1 - a / b for a, b in zip(p, rgb)]
        return all(-0.03 <= s <= 0.30 for s in shades) and max(shades) - min(shades) <= 0.06

    corners = [at(0, 0), at(w - 1, 0), at(0, h - 1), at(w - 1, h - 1)]
    sides = [at(0, py) for py in range(h)] + [at(w - 1, py) for py in range(h)]
    edge = [at(px, 0) for px in range(w)] + [at(px, h - 1) for px in range(w)] + sides
    pixels = [at(px, py) for py in range(h) for px in range(w)]

    def lit(p):
        r, g, b = p
        return r > 60 and abs(r - g) < 20 and abs(r - b) < 20

    bars = []
    in_run = False
    for px in range(w):
        rows = [py for py in range(h) if lit(at(px, py))]
        height = rows[-1] - rows[0] + 1 if rows else 0
        if height == 0:
            in_run = False
        elif in_run:
            bars[-1] = max(bars[-1], height)
        else:
            bars.append(height)
            in_run = True

    def dark(p):
        return all(c < 40 for c in p)

    result = {
        "corners_clear": all(is_backdrop(p) for p in corners),
        "border_clear": all(is_backdrop(p) or shadowed_backdrop(p) for p in edge),
        "sides_clear": all(is_backdrop(p) or shadowed_backdrop(p) for p in sides),
        "dark_above_middle": dark(at(w // 2, h // 2 - 7)),
        "dark_near_top": dark(at(w // 2, 10)),
        "bars": bars,
        "bright": sum(1 for r, g, b in pixels if r > 150 and g > 150 and b > 150),
        "green": sum(1 for r, g, b in pixels if g > r + 60 and g > b + 30),
        "red": sum(1 for r, g, b in pixels if r > g + 60 and r > b + 40),
    }
    print(json.dumps(result))


def main(argv):
    if len(argv) == 3 and argv[1] == "backdrop":
        backdrop(colour(argv[2]))
    elif len(argv) == 3 and argv[1] == "shot":
        shot(argv[2])
    elif len(argv) == 8 and argv[1] == "measure":
        measure(argv[2], *(int(v) for v in argv[3:7]), colour(argv[7]))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
