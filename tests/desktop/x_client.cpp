// Another X client for the desktop tests, so grabs and pastes cross a process boundary as they
// do on a real desktop.
//
//   x_client entry          a window with a focused text entry; prints "window:" + its X window
//                           id in decimal and "ready" once it has the keyboard focus, then
//                           "text:" + the entry's content after every change.
//   x_client grab KEYSYM    grabs Control+Shift+KEYSYM on the root window (every lock variant),
//                           prints "ready" and holds the grab until its standard input closes.
//   x_client clipboard      prints "clipboard:" + the CLIPBOARD selection's text as its owner
//                           hands it over ("none" when there is no text), then ends.
//   x_client dismiss NAME   closes every top-level window of the program NAME (its WM_CLASS
//                           instance name) as a window manager's close button would, the ones on
//                           screen and every one mapped later; prints "ready" once it watches and
//                           "closed:" + the X window id in decimal for each, until its standard
//                           input closes.

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/select.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int run_entry() {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "paste target");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 60);
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(entry, "changed", G_CALLBACK(+[](GtkEditable* editable, gpointer) {
                     say(std::string("text:") + gtk_entry_get_text(GTK_ENTRY(editable)));
                   }),
                   nullptr);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                     say("window:" + std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(widget))));
                     say("ready");
                     return FALSE;
                   }),
                   nullptr);
  // Without a window manager nobody hands out the focus: take it once the window is on screen.
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                     GdkWindow* gdk_window = gtk_widget_get_window(widget);
                     XSetInputFocus(GDK_WINDOW_XDISPLAY(gdk_window), GDK_WINDOW_XID(gdk_window), RevertToParent,
                                    CurrentTime);
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(entry);
  // The test closes our standard input to end us.
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(
      input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      +[](GIOChannel* channel, GIOCondition, gpointer) -> gboolean {
        gchar buffer[64];
        gsize got = 0;
        GIOStatus status = g_io_channel_read_chars(channel, buffer, sizeof buffer, &got, nullptr);
        if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
          gtk_main_quit();
          return FALSE;
        }
        return TRUE;
      },
      nullptr);
  gtk_main();
  return 0;
}

int run_grab(const char* keysym_name) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 3;
  const KeySym keysym = XStringToKeysym(keysym_name);
  const KeyCode keycode = XKeysymToKeycode(display, keysym);
  if (keycode == 0) return 4;
  const ::Window root = DefaultRootWindow(display);
  for (unsigned int variant : {0U, static_cast<unsigned int>(LockMask), static_cast<unsigned int>(Mod2Mask),
                               static_cast<unsigned int>(LockMask | Mod2Mask)}) {
    XGrabKey(display, keycode, ControlMask | ShiftMask | variant, root, False, GrabModeAsync, GrabModeAsync);
  }
  XSync(display, False);
  say("ready");
  char buffer[64];
  while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
  }
  XCloseDisplay(display);
  return 0;
}

int run_clipboard() {
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  if (text == nullptr) {
    say("none");
    return 0;
  }
  say(std::string("clipboard:") + text);
  g_free(text);
  return 0;
}

// A window can be gone by the time it is asked about; that is no failure here.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

bool is_program(Display* display, ::Window window, const char* name) {
  XClassHint hint{};
  if (XGetClassHint(display, window, &hint) == 0) return false;
  const bool match = hint.res_name != nullptr && std::strcmp(hint.res_name, name) == 0;
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return match;
}

void close_window(Display* display, ::Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
  say("closed:" + std::to_string(window));
}

int run_dismiss(const char* name) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 3;
  XSetErrorHandler(ignore_x_error);
  const ::Window root = DefaultRootWindow(display);
  // Without a window manager a program's top-level windows are the root's children: their maps
  // are reported here, so nothing mapped after the scan below is missed.
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, False);
  ::Window root_return = 0;
  ::Window parent = 0;
  ::Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, root, &root_return, &parent, &children, &count) != 0) {
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(display, children[i], &attributes) != 0 && attributes.map_state == IsViewable &&
          is_program(display, children[i], name)) {
        close_window(display, children[i]);
      }
    }
    if (children != nullptr) XFree(children);
  }
  say("ready");
  const int x_fd = ConnectionNumber(display);
  for (;;) {
    while (XPending(display) > 0) {
      XEvent event{};
      XNextEvent(display, &event);
      if (event.type == MapNotify && is_program(display, event.xmap.window, name)) {
        close_window(display, event.xmap.window);
      }
    }
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(0, &ready);
    FD_SET(x_fd, &ready);
    if (select(x_fd + 1, &ready, nullptr, nullptr, nullptr) < 0) break;
    if (FD_ISSET(0, &ready)) {
      char buffer[64];
      if (read(0, buffer, sizeof buffer) <= 0) break;
    }
  }
  XCloseDisplay(display);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "entry") == 0) {
    gtk_init(&argc, &argv);
    return run_entry();
  }
  if (argc >= 2 && std::strcmp(argv[1], "clipboard") == 0) {
    gtk_init(&argc, &argv);
    return run_clipboard();
  }
  if (argc >= 3 && std::strcmp(argv[1], "grab") == 0) return run_grab(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "dismiss") == 0) return run_dismiss(argv[2]);
  std::fprintf(stderr, "usage: x_client entry | x_client grab KEYSYM | x_client clipboard | x_client dismiss NAME\n");
  return 2;
}
