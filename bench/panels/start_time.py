#!/usr/bin/python3
"""Cold start time of the application beside the bare web-view program, on two cores.

Each round starts, pinned to two cores (taskset -c 0,1, or the cores --cores=LIST names, for a
machine whose cores 0 and 1 others use):
  * the application as a returning user (the footprint benchmark's settings), timed from the
    spawn until its standard output carries the "App setup COMPLETED" record, and until its log
    file first exists;
  * bench_panels_bare_views --app-layout, timed from the spawn until it prints "views created".
Medians of ROUNDS rounds (default 5), and the application's figure as a multiple of the bare
program's. With --with-pages each round also times, after the bare program's usual round, the bare
program showing the application's built pages (BUILD_DIR/web/dist, their calls at start answered
from page_answers.json, as footprint.py --with-pages runs it; `main` stays empty, the workspace
stand-in is not started), and for both of them until they print "pages loaded" (every view's page
has finished loading): what loading the pages themselves takes in any host. With
--bare-loader-first each round also times the bare program with the libraries the application
names first for the dynamic loader (cmake/LoaderOrder.cmake, those of them the application
depends on) in its preload list, which puts them first for its own process (as the
application's link order does for the application's own; its web processes start with the
environment as it is and get no list) and for the bare program's web processes too.

Usage (needs an X display; the rig gives a private one):
  tests/desktop/rig.sh bench/panels/start_time.py BUILD_DIR [ROUNDS] [--cores=LIST] [--with-pages] [--bare-loader-first]
"""

import json
import os
import signal
import statistics
import subprocess
import sys
import threading
import time

from scratch_home import scratch_home

IDENTIFIER = "com.wexlor.desktop"
CORES = next((a.split("=", 1)[1] for a in sys.argv[2:] if a.startswith("--cores=")), "0,1")


def wait_line(proc, needle, limit_s=60.0):
    """Seconds until a line of proc's output contains needle (None if it never does)."""
    started = time.monotonic()
    found = []

    def read():
        for line in proc.stdout:
            if needle in line:
                found.append(time.monotonic() - started)
                return

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    reader.join(limit_s)
    return found[0] if found else None


def wait_lines(proc, needles, limit_s=60.0):
    """Seconds until a line of proc's output contains each needle, by needle (None if it never does)."""
    started = time.monotonic()
    found = {}

    def read():
        for line in proc.stdout:
            for needle in needles:
                if needle in line and needle not in found:
                    found[needle] = time.monotonic() - started
            if len(found) == len(needles):
                return

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    reader.join(limit_s)
    return {needle: found.get(needle) for needle in needles}


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(15)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def log_files(home):
    found = []
    for root, _, files in os.walk(home):
        found += [os.path.join(root, f) for f in files if f.endswith(".log")]
    return found


def app_round(app):
    with scratch_home("wexlor-start-") as home:
        data = os.path.join(home, "data")
        os.makedirs(os.path.join(data, IDENTIFIER))
        with open(os.path.join(data, IDENTIFIER, "settings"), "w") as f:
            json.dump({"onboarding_completed": True, "hotkey": "CommandOrControl+Alt+K"}, f)
        env = dict(
            os.environ,
            HOME=home,
            XDG_DATA_HOME=data,
            XDG_CONFIG_HOME=os.path.join(home, "config"),
            XDG_CACHE_HOME=os.path.join(home, "cache"),
            XDG_STATE_HOME=os.path.join(home, "state"),
        )
        started = time.monotonic()
        proc = subprocess.Popen(
            ["taskset", "-c", CORES, app],
            env=env,
            cwd=home,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
            bufsize=1,
        )
        log_at = []

        def watch_log():
            while proc.poll() is None and time.monotonic() - started < 60:
                if log_files(home):
                    log_at.append(time.monotonic() - started)
                    return
                time.sleep(0.002)

        watcher = threading.Thread(target=watch_log, daemon=True)
        watcher.start()
        try:
            done = wait_line(proc, "App setup COMPLETED")
        finally:
            watcher.join(5)
            stop(proc)
        return done, (log_at[0] if log_at else None)


def bare_round(bare, preload=None):
    env = dict(os.environ, LD_PRELOAD=preload) if preload else None
    proc = subprocess.Popen(
        ["taskset", "-c", CORES, bare, "--app-layout"],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
        bufsize=1,
        env=env,
    )
    try:
        return wait_line(proc, "views created")
    finally:
        stop(proc)


def bare_pages_round(bare, args):
    """Seconds until the bare program with these arguments made its views and loaded their pages."""
    proc = subprocess.Popen(
        ["taskset", "-c", CORES, bare, "--app-layout", *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
        bufsize=1,
    )
    try:
        times = wait_lines(proc, ("views created", "pages loaded"))
        return times["views created"], times["pages loaded"]
    finally:
        stop(proc)


def loader_first(build, app):
    """The libraries the application names first for the loader, as one preload list."""
    named = []
    with open(os.path.join(build, "CMakeCache.txt")) as cache:
        for line in cache:
            if line.startswith("WEXLOR_LOADER_FIRST_SONAMES:"):
                named = line.split("=", 1)[1].strip().split(";")
    needed = subprocess.run(["readelf", "-d", app], capture_output=True, text=True, check=True).stdout
    return ":".join(name for name in named if f"[{name}]" in needed)


def ms(seconds):
    """A time for the round's line; a round that never got there says so."""
    return "never" if seconds is None else f"{seconds * 1000:.0f} ms"


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[1])
    counts = [a for a in sys.argv[2:] if not a.startswith("--")]
    rounds = int(counts[0]) if counts else 5
    app = os.path.join(build, "src", "wexlor-app")
    bare = os.path.join(build, "bench", "panels", "bench_panels_bare_views")
    with_pages = "--with-pages" in sys.argv[2:]
    answers = os.path.join(os.path.dirname(os.path.abspath(__file__)), "page_answers.json")
    variants = (
        ("empty views", []),
        ("app's pages", [f"--pages={os.path.join(build, 'web', 'dist')}", f"--answers={answers}"]),
    )
    loaded = {label: ([], []) for label, _ in variants}
    setup, log, views = [], [], []
    preload = loader_first(build, app) if "--bare-loader-first" in sys.argv[2:] else ""
    if "--bare-loader-first" in sys.argv[2:] and not preload:
        print("the application names no libraries first for the loader", file=sys.stderr)
        return 1
    ordered = []
    bare_round(bare)  # the first start of a run also loads the libraries from disk
    for i in range(rounds):
        done, log_at = app_round(app)
        created = bare_round(bare)
        print(
            f"round {i + 1}: setup completed {ms(done)}, log file {ms(log_at)}, bare views created {ms(created)}",
            flush=True,
        )
        if done:
            setup.append(done * 1000)
        if log_at:
            log.append(log_at * 1000)
        if created:
            views.append(created * 1000)
        if preload:
            first = bare_round(bare, preload)
            print(
                f"round {i + 1}: bare program, loader-first libraries preloaded: views created {ms(first)}", flush=True
            )
            if first:
                ordered.append(first * 1000)
        for label, args in variants if with_pages else ():
            made, finished = bare_pages_round(bare, args)
            print(
                f"round {i + 1}: bare program, {label}: views created {ms(made)}, pages loaded {ms(finished)}",
                flush=True,
            )
            if made and finished:
                loaded[label][0].append(made * 1000)
                loaded[label][1].append(finished * 1000)
    if not setup or not views:
        print("no figures: the application or the bare program never got there", file=sys.stderr)
        return 1
    s, v = statistics.median(setup), statistics.median(views)
    print(
        f"cold start on 2 cores, median of {len(setup)}: setup completed {s:.0f} ms, log file "
        f"{statistics.median(log) if log else float('nan'):.0f} ms; bare program views created {v:.0f} ms; "
        f"ratio {s / v:.2f}x (goal <= 1.1x)"
    )
    if ordered:
        o = statistics.median(ordered)
        print(
            f"bare program with the application's loader-first libraries preloaded, median of {len(ordered)}: "
            f"views created {o:.0f} ms; ratio {s / o:.2f}x"
        )
    for label, (made, finished) in loaded.items():
        if made:
            print(
                f"bare program, {label}, median of {len(made)}: views created {statistics.median(made):.0f} ms, "
                f"pages loaded {statistics.median(finished):.0f} ms"
            )
    return 0


if __name__ == "__main__":
    sys.exit(main())
