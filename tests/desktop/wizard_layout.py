#!/usr/bin/python3
"""Every step of the onboarding wizard, drawn by WebKitGTK at the wizard window's two sizes
(900 x 700 configured, 800 x 600 when it is made again), for the macOS step list and the other
one. Each step is checked for text or controls that leave the window or overlap each other, and
saved as a PNG for a person to look at; the centre of every button of every step goes to
OUT_DIR/buttons.json (window coordinates), for tests that click their way through the real
application.

Usage: wizard_layout.py DIST_DIR OUT_DIR   (under rig.sh: needs an X display)

The built pages are served from DIST_DIR on loopback; a document-start script stands in for the
native side (settings, grants, the OS name), so only the page itself is under test.
"""

import functools
import http.server
import json
import os
import sys
import threading

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gdk, GLib, Gtk, WebKit2  # noqa: E402

SIZES = [(900, 700), (800, 600)]
TIMEOUT_S = 60

FAKE_NATIVE = """
(() => {
  const record = { hotkey: "CommandOrControl+Shift+Space", theme: "system", transcription_cleanup_days: null,
    pill_position: null, launch_at_startup: false, onboarding_completed: false, check_updates_automatically: true,
    selected_microphone: null, recording_mode: "toggle", use_different_ptt_key: false, ptt_hotkey: null,
    language: "en" };
  window.__WEXLOR_GRANTS__ = { mic: true, ax: false };
  const grants = () => window.__WEXLOR_GRANTS__;
  const answers = {
    get_settings: () => structuredClone(record),
    save_settings: () => null,
    set_global_shortcut: () => null,
    check_microphone_permission: () => grants().mic,
    check_accessibility_permission: () => grants().ax,
    request_microphone_permission: () => grants().mic,
    request_accessibility_permission: () => grants().ax,
    complete_onboarding: () => null,
    "shell.open": () => null,
  };
  let nextId = 1;
  window.__WEXLOR_INTERNALS__ = { transport: { invoke: async (cmd, args) => {
    if (cmd === "event.listen") return nextId++;
    if (cmd === "event.unlisten") return null;
    if (cmd in answers) return answers[cmd](args);
    throw `Command ${cmd} not found`;
  } } };
  window.__WEXLOR_OS_INTERNALS__ = { os_type: %s };
})();
"""

# Finds what leaves the viewport or overlaps: every piece of text and every control, compared
# with every other that is neither its ancestor nor its descendant.
LAYOUT_PROBE = """
(() => {
  const w = innerWidth, h = innerHeight;
  const items = [...document.querySelectorAll("h1,h3,p,label,button,kbd,[data-card]")]
    .filter((e) => e.getClientRects().length > 0);
  const name = (e) => e.tagName.toLowerCase() + ":" + (e.textContent || "").trim().slice(0, 30);
  const problems = [];
  const boxes = items.map((e) => [e, e.getBoundingClientRect()]);
  for (const [e, r] of boxes) {
    if (r.left < -0.5 || r.top < -0.5 || r.right > w + 0.5 || r.bottom > h + 0.5)
      problems.push("outside the window: " + name(e) + " " + JSON.stringify([r.left, r.top, r.right, r.bottom]));
  }
  for (let i = 0; i < boxes.length; i++) for (let j = i + 1; j < boxes.length; j++) {
    const [a, ra] = boxes[i], [b, rb] = boxes[j];
    if (a.contains(b) || b.contains(a)) continue;
    const x = Math.min(ra.right, rb.right) - Math.max(ra.left, rb.left);
    const y = Math.min(ra.bottom, rb.bottom) - Math.max(ra.top, rb.top);
    if (x > 1 && y > 1) problems.push("overlap: " + name(a) + " / " + name(b));
  }
  const doc = document.documentElement;
  if (doc.scrollWidth > w + 1 || doc.scrollHeight > h + 1)
    problems.push("page scrolls: " + doc.scrollWidth + "x" + doc.scrollHeight + " in " + w + "x" + h);
  const buttons = {};
  for (const b of document.querySelectorAll("button")) {
    const r = b.getBoundingClientRect();
    const label = b.title || (b.textContent || "").trim();
    buttons[label] = [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
  }
  return JSON.stringify({ step: document.querySelector("[data-step]")?.getAttribute("data-step"), problems, buttons });
})()
"""


def click(text):
    return (
        "(() => { const b = [...document.querySelectorAll('button')].find((b) => "
        f"(b.textContent || '').includes({json.dumps(text)}) || b.title === {json.dumps(text)}); "
        "if (!b) return 'missing'; b.click(); return 'ok'; })()"
    )


GRANT_BOTH = "window.__WEXLOR_GRANTS__ = { mic: true, ax: true }; window.dispatchEvent(new Event('focus')); 'ok'"


def plan(mac):
    """(action before the shot, shot name) in order."""
    steps = [(None, "welcome"), (click("Get Started"), "features"), (click("Change hotkey"), "features-recording")]
    steps.append((click("Cancel"), None))
    if mac:
        steps.append((click("Continue"), "permissions"))
        steps.append((GRANT_BOTH, "permissions-granted"))
    steps.append((click("Continue"), "success"))
    return steps


class Run:
    def __init__(self, base_url, out_dir):
        self.base_url = base_url
        self.out_dir = out_dir
        self.failures = []
        self.shots = []
        self.buttons = {}

    def start(self, cases):
        self.cases = list(cases)
        self.next_case()

    def next_case(self):
        if not self.cases:
            Gtk.main_quit()
            return
        self.mac, (self.width, self.height) = self.cases.pop(0)
        self.todo = plan(self.mac)
        manager = WebKit2.UserContentManager()
        script = FAKE_NATIVE % json.dumps("macos" if self.mac else "linux")
        manager.add_script(
            WebKit2.UserScript(
                script,
                WebKit2.UserContentInjectedFrames.TOP_FRAME,
                WebKit2.UserScriptInjectionTime.START,
                None,
                None,
            )
        )
        self.window = Gtk.Window()
        self.window.set_default_size(self.width, self.height)
        self.window.set_resizable(False)
        self.view = WebKit2.WebView.new_with_user_content_manager(manager)
        self.window.add(self.view)
        self.window.show_all()
        self.view.connect("load-changed", self.on_load)
        self.view.load_uri(self.base_url + "/onboarding.html")

    def on_load(self, _view, event):
        if event == WebKit2.LoadEvent.FINISHED:
            GLib.timeout_add(700, self.step)

    def js(self, source, then):
        def done(view, result):
            try:
                value = view.evaluate_javascript_finish(result)
                then(value.to_string() if value is not None else "")
            except GLib.Error as error:
                self.failures.append(f"script failed: {error.message}")
                then("")

        self.view.evaluate_javascript(source, -1, None, None, None, done)

    def step(self):
        if not self.todo:
            self.window.destroy()
            GLib.idle_add(self.next_case)
            return False
        action, shot = self.todo.pop(0)

        def after_action(answer=""):
            if answer == "missing":
                self.failures.append(f"{self.label(shot)}: the button to get there is missing")
            if shot is None:
                GLib.timeout_add(300, self.step)
            else:
                # Let the step's entry animation end before looking.
                GLib.timeout_add(700, lambda: self.look(shot))

        if action is None:
            after_action()
        else:
            self.js(action, after_action)
        return False

    def label(self, shot):
        return f"{'macos' if self.mac else 'linux'}-{self.width}x{self.height}-{shot}"

    def look(self, shot):
        def checked(text):
            report = json.loads(text) if text else {"step": None, "problems": ["no layout report"]}
            expected = shot.split("-")[0]
            if report["step"] != expected:
                self.failures.append(f"{self.label(shot)}: showed step {report['step']}")
            self.buttons[self.label(shot)] = report.get("buttons", {})
            for problem in report["problems"]:
                self.failures.append(f"{self.label(shot)}: {problem}")
            self.save(shot)
            GLib.timeout_add(50, self.step)

        self.js(LAYOUT_PROBE, checked)
        return False

    def save(self, shot):
        gdk_window = self.view.get_window()
        pixbuf = Gdk.pixbuf_get_from_window(gdk_window, 0, 0, self.width, self.height)
        path = os.path.join(self.out_dir, self.label(shot) + ".png")
        if pixbuf is None:
            self.failures.append(f"{self.label(shot)}: no picture could be taken")
            return
        pixbuf.savev(path, "png", [], [])
        self.shots.append(path)


def main():
    dist, out_dir = sys.argv[1], sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    handler = functools.partial(Quiet, directory=dist)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    run = Run(f"http://127.0.0.1:{server.server_address[1]}", out_dir)
    run.start([(mac, size) for mac in (True, False) for size in SIZES])
    GLib.timeout_add_seconds(TIMEOUT_S, lambda: (run.failures.append("timed out"), Gtk.main_quit()))
    Gtk.main()
    server.shutdown()
    with open(os.path.join(out_dir, "buttons.json"), "w") as f:
        json.dump(run.buttons, f, indent=1, ensure_ascii=False)
    for path in run.shots:
        print("screenshot:", path)
    for failure in run.failures:
        print("FAIL:", failure)
    expected = sum(len([s for _, s in plan(mac) if s]) for mac in (True, False)) * len(SIZES)
    if len(run.shots) != expected:
        print(f"FAIL: {len(run.shots)} of {expected} screenshots taken")
        return 1
    return 1 if run.failures else 0


if __name__ == "__main__":
    sys.exit(main())
