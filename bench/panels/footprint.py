#!/usr/bin/python3
"""Memory and idle CPU of the running application with all its windows, beside bare web views.

Runs, one after the other on the same headless desktop:
  * the application (development build, a returning user: onboarding done, so `main` shows the
    workspace stand-in's page; pill, toast, dashboard and onboarding loaded and hidden),
  * bench_panels_bare_views: five empty views at the same sizes, each in its own web process,
  * bench_panels_bare_views --related: the same five sharing one web process,
  * bench_panels_bare_views --app-layout: the application's own process layout (the four local
    pages sharing one web process, `main` in one apart), the floor for the application,
  * the same layout with --local-gl=never (the local pages never composite on the GPU path),
  * with --with-pages, the bare program in the application's layout showing the application's real
    pages (the built pages of BUILD_DIR/web/dist in the four local views, the workspace stand-in's
    page in `main`): once with nothing answering the pages' calls (the page interface refuses them:
    the dashboard then shows nothing), once with the pages' calls at start answered inside the page
    from page_answers.json (the pages then show what they show in the application at rest), and
    that once more with the local pages' script compilers off (which the application no longer does)
    (--local-jit=off), and that with a script world apart in each page holding a message handler
    (--isolated-world: the shape of the application's relay between a page and the native side).
    The difference to the empty views is what the pages cost in any host; the
    rest of the application's figure is what its own host adds.
With --first-start the application runs as on its first start (no settings: the onboarding
wizard is shown) instead of as a returning user's; with --no-update-check the returning user has
automatic update checks turned off, so the start sends no update check (what that check brings
into memory is the difference). Each runs twice: composited, as a user runs it on a desktop
(WEBKIT_DISABLE_COMPOSITING_MODE unset, whatever the rig set), and with
WEBKIT_DISABLE_COMPOSITING_MODE=1. For each it waits SETTLE_S, then reports the total PSS of the
program and every process below it (the sum of smaps_rollup over the process tree), its private
memory (Private_Clean and Private_Dirty: unlike PSS, it does not fall when other programs on the
machine map the same libraries), the private dirty memory (the processes' own written pages:
private clean pages also count a library's pages that no other program on the machine maps at
that moment, so on a shared machine only this one is steady), the private memory of the
program's own (main) process, the same PSS and private memory as if the tree ran alone on the
machine (from the frames its pages sit in: each frame shared out among the tree's processes
only; needs root, which the rig's user is; these are the figures to compare on a machine others
share; with the main process's largest private mappings, as if alone, for the application and
the floor), and the CPU time the tree used over IDLE_S seconds of idling, as a share of one
core, with the wake-ups per second of the main process and of the others (the growth of their
threads' context switches over that time). The last lines put the application beside its floor,
the bare program in the same layout and mode; with --with-pages, a table then gives per process
(main, the local pages' web process, main's web process, the network process, the tree, the main
process's private memory), as if alone, the application's figure beside the bare program's with
empty views and with the pages, and the ratios.
With --page-shares (after or instead of the rest; give --bare-only to run only these) the bare
program in the application's layout shows the local pages one at a time and then adds them up one
after another (dashboard, onboarding, pill, toast, then the workspace page in `main`), so each
page's own share of the tree shows; the pages are answered as above, with the engine's defaults, or
with --shares-jit=off with the local pages' script compilers off (the application keeps them on).
With --rounds=N everything runs N times in turn and the tables give the median of each figure.

Usage (needs an X display; the rig gives a private one):
  tests/desktop/rig.sh bench/panels/footprint.py BUILD_DIR [--idle-s=30] [--settle-s=10] [--bare-only | --app-only]
      [--first-start | --no-update-check] [--app-layout-only]
      [--composited-only]  (the last: of the bare layouts, only the application's)
      [--with-pages] [--page-shares [--shares-jit=off]] [--rounds=N]
BUILD_DIR is a build folder of the dev preset (its app points at the stand-ins' ports) or of the ci
preset (its wexlor-app-development is the same program).
"""

import array
import collections
import contextlib
import json
import os
import signal
import statistics
import subprocess
import sys
import time

from scratch_home import scratch_home

IDENTIFIER = "com.wexlor.desktop"
TICKS = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")
PRESENT = 1 << 63
PFN_MASK = (1 << 55) - 1
MAPPINGS = 40  # the main process's largest private mappings that are reported


def option(name, default):
    for arg in sys.argv[2:]:
        if arg.startswith(f"--{name}="):
            return float(arg.split("=", 1)[1])
    return default


def tree(root):
    """The pid and every live descendant of it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z":
            children.setdefault(int(fields[1]), []).append(int(entry))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def name_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def rollup_kib(pid, *fields):
    """The sum of these smaps_rollup fields of a process, in KiB."""
    total = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.split(":", 1)[0] in fields:
                    total += int(line.split()[1])
    except OSError:
        pass
    return total


def dirty_kib(pid):
    """Private_Dirty: the process's own written memory. Unlike PSS and Private_Clean it does not
    move when other programs on the machine map (or stop mapping) the same libraries."""
    return rollup_kib(pid, "Private_Dirty")


def pss_kib(pid):
    return rollup_kib(pid, "Pss")


def private_kib(pid):
    return rollup_kib(pid, "Private_Clean", "Private_Dirty")


def frames_by_mapping(pid):
    """The physical frames of every resident page of a process, from /proc/PID/pagemap, by what
    is mapped there (a file's path, [heap], [stack], or [anon] for anonymous memory) (needs root:
    without it the kernel reports no frame numbers, and the result is empty)."""
    by_mapping = collections.defaultdict(list)
    ranges = []
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                head = line.split(None, 1)[0]
                if "-" in head and not head.endswith(":"):
                    fields = line.split(None, 5)
                    start, end = (int(x, 16) for x in head.split("-"))
                    name = fields[5].strip() if len(fields) > 5 and fields[5].strip() else "[anon]"
                    ranges.append([start, end, 0, name])
                elif head == "Rss:" and ranges:
                    ranges[-1][2] = int(line.split()[1])
        with open(f"/proc/{pid}/pagemap", "rb") as pagemap:
            for start, end, rss, name in ranges:
                if rss == 0:
                    continue
                pagemap.seek(start // PAGE * 8)
                entries = array.array("Q")
                entries.frombytes(pagemap.read((end - start) // PAGE * 8))
                by_mapping[name].extend(e & PFN_MASK for e in entries if e & PRESENT and e & PFN_MASK)
    except OSError:
        return {}
    return by_mapping


def resident_frames(pid):
    """The physical frames of every resident page of a process (empty without root)."""
    return [frame for frames in frames_by_mapping(pid).values() for frame in frames]


def tree_shared_mib(pids, root):
    """The process tree's PSS and private memory as if nothing else ran on the machine: each
    resident frame counts once, shared out among the tree's processes that map it, and is private
    when only one of them maps it. Unlike PSS and Private_* of smaps, these do not move when other
    programs on the machine map the same libraries (a shared machine's PSS of the floor moved by
    60 MiB between runs). Also the root process's private memory by mapping, largest first. None
    without root, where pagemap gives no frame numbers."""
    root_by_mapping = frames_by_mapping(root) if root in pids else {}
    per_process = {
        pid: set(resident_frames(pid)) if pid != root else {f for frames in root_by_mapping.values() for f in frames}
        for pid in pids
    }
    mappers = collections.Counter()
    for frames in per_process.values():
        mappers.update(frames)
    if not mappers:
        return None
    page_mib = PAGE / (1024 * 1024)
    pss = {pid: sum(1.0 / mappers[f] for f in frames) * page_mib for pid, frames in per_process.items()}
    private = {pid: sum(1 for f in frames if mappers[f] == 1) * page_mib for pid, frames in per_process.items()}
    by_mapping = {
        name: sum(1 for f in set(frames) if mappers[f] == 1) * page_mib for name, frames in root_by_mapping.items()
    }
    return pss, private, sorted(by_mapping.items(), key=lambda item: -item[1])


def environment_of(pid):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return f.read().split(b"\0")
    except OSError:
        return []


def started_as(pid):
    """The engine's number for a helper process, from its command line (the helpers are numbered
    in the order they were asked for); the pid where the line says nothing."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            args = f.read().split(b"\0")
        return int(args[1])
    except (OSError, IndexError, ValueError):
        return pid


def process_roles(pids, root):
    """Which process of the tree does what: "main" (the program's own), "local web" (the local
    pages' web process), "main's web" (the web process of the view `main`), "network". The local
    pages' process is the one started with its script compilers off when exactly one is; else
    the one asked for first (the application and the bare program both make a local page's view
    before `main`). Roles that cannot be told apart (other than two web processes) are left out."""
    roles = {"main": root}
    web = sorted((p for p in pids if name_of(p).startswith("WebKitWebProc")), key=started_as)
    network = [p for p in pids if name_of(p).startswith("WebKitNetwork")]
    if len(network) == 1:
        roles["network"] = network[0]
    if len(web) == 2:
        interpreted = [p for p in web if b"JSC_useJIT=false" in environment_of(p)]
        local = interpreted[0] if len(interpreted) == 1 else web[0]
        roles["local web"] = local
        roles["main's web"] = next(p for p in web if p != local)
    return roles


def cpu_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime, stime
    except OSError:
        return 0


def switches(pid):
    """Context switches of each thread of a process so far, by thread id. Each voluntary switch is
    a thread going to sleep until something wakes it; the involuntary ones (preemptions) are added,
    since they also wake the scheduler on the thread's core."""
    counts = {}
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return counts
    for tid in tasks:
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                counts[tid] = sum(
                    int(line.split()[1])
                    for line in f
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"))
                )
        except OSError:
            continue
    return counts


def wakeups_per_s(before, after, idle_s):
    """Wake-ups per second between two readings of switches(): a thread that started in between
    counts from zero; one that ended is lost from the count (an idle program starts none)."""
    return round(sum(n - before.get(tid, 0) for tid, n in after.items()) / idle_s, 2)


def measure(label, proc, settle_s, idle_s):
    time.sleep(settle_s)
    pids = tree(proc.pid)
    per_process = {}
    private_per_process = {}
    for pid in pids:
        per_process.setdefault(name_of(pid), []).append(pss_kib(pid))
        private_per_process.setdefault(name_of(pid), []).append(private_kib(pid))
    total_pss = sum(sum(v) for v in per_process.values())
    total_private = sum(private_kib(pid) for pid in pids)
    total_dirty = sum(dirty_kib(pid) for pid in pids)
    dirty_per_process = {}
    for pid in pids:
        dirty_per_process.setdefault(name_of(pid), []).append(dirty_kib(pid))
    alone = tree_shared_mib(pids, proc.pid)
    start = {pid: cpu_ticks(pid) for pid in pids}
    woken_before = {pid: switches(pid) for pid in pids}
    time.sleep(idle_s)
    used = sum(max(0, cpu_ticks(pid) - start[pid]) for pid in tree(proc.pid) if pid in start)
    wakeups = {}
    for pid in pids:
        rate = wakeups_per_s(woken_before[pid], switches(pid), idle_s)
        wakeups.setdefault("main" if pid == proc.pid else name_of(pid), []).append(rate)
    alone_figures = {}
    if alone:
        tree_pss, tree_private, main_by_mapping = alone
        roles = process_roles(pids, proc.pid)
        alone_figures = {
            "role_tree_pss_mib": {role: round(tree_pss.get(pid, 0.0), 1) for role, pid in roles.items()},
            "tree_pss_mib": round(sum(tree_pss.values()), 1),
            "tree_private_mib": round(sum(tree_private.values()), 1),
            "main_tree_private_mib": round(tree_private.get(proc.pid, 0.0), 1),
            "tree_pss_by_process_mib": {
                k: [round(tree_pss[p], 1) for p in pids if name_of(p) == k] for k in sorted({name_of(p) for p in pids})
            },
            "main_tree_private_by_mapping_mib": [[name, round(mib, 2)] for name, mib in main_by_mapping[:MAPPINGS]],
        }
    return {
        "what": label,
        "processes": len(pids),
        **alone_figures,
        "pss_mib": round(total_pss / 1024, 1),
        "private_mib": round(total_private / 1024, 1),
        "main_private_mib": round(private_kib(proc.pid) / 1024, 1),
        "dirty_mib": round(total_dirty / 1024, 1),
        "main_dirty_mib": round(dirty_kib(proc.pid) / 1024, 1),
        "dirty_by_process_mib": {k: [round(x / 1024, 1) for x in v] for k, v in sorted(dirty_per_process.items())},
        "main_threads": len(os.listdir(f"/proc/{proc.pid}/task")) if os.path.isdir(f"/proc/{proc.pid}/task") else 0,
        "pss_by_process_mib": {k: [round(x / 1024, 1) for x in v] for k, v in sorted(per_process.items())},
        "private_by_process_mib": {k: [round(x / 1024, 1) for x in v] for k, v in sorted(private_per_process.items())},
        "idle_cpu_percent_of_one_core": round(100.0 * used / TICKS / idle_s, 2),
        "wakeups_per_s_by_process": dict(sorted(wakeups.items())),
        "main_wakeups_per_s": wakeups.get("main", [0.0])[0],
        "web_wakeups_per_s": round(sum(sum(v) for k, v in wakeups.items() if k != "main"), 2),
    }


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(15)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def modes():
    """(label, environment) for composited rendering and for compositing turned off."""
    composited = {k: v for k, v in os.environ.items() if k != "WEBKIT_DISABLE_COMPOSITING_MODE"}
    both = (("composited", composited), ("no compositing", dict(os.environ, WEBKIT_DISABLE_COMPOSITING_MODE="1")))
    return both[:1] if "--composited-only" in sys.argv[2:] else both


# The workspace stand-in's page, where a development build's `main` goes.
WORKSPACE_URL = "http://app.wexlor.localhost:8790/"
LOCAL_PAGES = ("dashboard", "onboarding", "pill", "toast")
# What the bare program's pages are answered with: what the application answers the calls its
# pages make at start for the returning user above (no workspace credentials, no sound devices
# on the rig); the calls not in it (the dashboard's background update check) are refused, as the
# application's check fails with no update service running.
ANSWERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "page_answers.json")
# The per-process rows of the tables: (title, how to read it off a result).
ROWS = (
    ("main process PSS", lambda r: r.get("role_tree_pss_mib", {}).get("main")),
    ("local pages' web process PSS", lambda r: r.get("role_tree_pss_mib", {}).get("local web")),
    ("main's web process PSS", lambda r: r.get("role_tree_pss_mib", {}).get("main's web")),
    ("network process PSS", lambda r: r.get("role_tree_pss_mib", {}).get("network")),
    ("tree PSS", lambda r: r.get("tree_pss_mib")),
    ("main process private", lambda r: r.get("main_tree_private_mib")),
)


@contextlib.contextmanager
def workspace_stand_in(services):
    stand_in = subprocess.Popen([services, "--only=workspace"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        yield
    finally:
        stop(stand_in)


def run_bare(bare, args, env, label, settle_s, idle_s):
    proc = subprocess.Popen([bare, *args], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        return measure(label, proc, settle_s, idle_s)
    finally:
        stop(proc)


def one_round(build, settle_s, idle_s):
    """Every program this run asks for, once; their results."""
    bare_only = "--bare-only" in sys.argv[2:]
    app_only = "--app-only" in sys.argv[2:]
    first_start = "--first-start" in sys.argv[2:]
    no_update_check = "--no-update-check" in sys.argv[2:]
    app = os.path.join(build, "src", "wexlor-app-development")
    if not os.path.exists(app):
        app = os.path.join(build, "src", "wexlor-app")
    services = os.path.join(build, "tools", "dev_services", "wexlor-dev-services")
    bare = os.path.join(build, "bench", "panels", "bench_panels_bare_views")
    pages = os.path.join(build, "web", "dist")
    results = []

    for mode, mode_env in modes():
        if bare_only:
            break
        with scratch_home("wexlor-footprint-") as home:
            data = os.path.join(home, "data")
            os.makedirs(os.path.join(data, IDENTIFIER))
            if not first_start:
                settings = {"onboarding_completed": True, "hotkey": "CommandOrControl+Alt+K"}
                if no_update_check:
                    settings["check_updates_automatically"] = False
                with open(os.path.join(data, IDENTIFIER, "settings"), "w") as f:
                    json.dump(settings, f)
            env = dict(
                mode_env,
                HOME=home,
                XDG_DATA_HOME=data,
                XDG_CONFIG_HOME=os.path.join(home, "config"),
                XDG_CACHE_HOME=os.path.join(home, "cache"),
            )
            with workspace_stand_in(services):
                proc = subprocess.Popen([app], env=env, cwd=home, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    who = "first start, wizard shown" if first_start else "returning user"
                    if no_update_check and not first_start:
                        who += ", automatic update checks off"
                    results.append(measure(f"application, five windows, {mode}", proc, settle_s, idle_s))
                    results[-1]["user"] = who
                finally:
                    stop(proc)

    layouts = (
        ("five unrelated views", []),
        ("five related views", ["--related"]),
        ("app layout", ["--app-layout"]),
        ("app layout, local GL never", ["--app-layout", "--local-gl=never"]),
    )
    if "--app-layout-only" in sys.argv[2:]:
        layouts = layouts[2:3]
    for mode, mode_env in modes():
        if app_only:
            break
        for label, args in layouts:
            results.append(run_bare(bare, args, mode_env, f"bare program, {label}, {mode}", settle_s, idle_s))

    with_pages = ["--app-layout", f"--pages={pages}", f"--main-url={WORKSPACE_URL}"]
    answered = [*with_pages, f"--answers={ANSWERS}"]
    for mode, mode_env in modes():
        if app_only or "--with-pages" not in sys.argv[2:]:
            break
        with workspace_stand_in(services):
            for label, args in (
                ("app layout, app's pages", with_pages),
                ("app layout, app's pages answered", answered),
                ("app layout, app's pages answered, local JIT off", [*answered, "--local-jit=off"]),
                (
                    "app layout, app's pages answered, local JIT off, relay world",
                    [*answered, "--local-jit=off", "--isolated-world"],
                ),
            ):
                results.append(run_bare(bare, args, mode_env, f"bare program, {label}, {mode}", settle_s, idle_s))

    for mode, mode_env in modes():
        if "--page-shares" not in sys.argv[2:]:
            break
        base = ["--app-layout", f"--pages={pages}", f"--answers={ANSWERS}"]
        if "--shares-jit=off" in sys.argv[2:]:
            base.append("--local-jit=off")
        shares = [(f"{page} alone", [*base, f"--page={page}"]) for page in LOCAL_PAGES]
        shown = []
        for page in LOCAL_PAGES:
            shown.append(page)
            shares.append((" + ".join(shown), [*base, *(f"--page={p}" for p in shown)]))
        shares.append((" + ".join([*shown, "workspace in main"]), [*shares[-1][1], f"--main-url={WORKSPACE_URL}"]))
        with workspace_stand_in(services):
            for label, args in shares:
                results.append(
                    run_bare(bare, args, mode_env, f"bare program, pages: {label}, {mode}", settle_s, idle_s)
                )
    return results


def print_round(results, idle_s):
    """The round's figures as the benchmark has always printed them."""
    print(json.dumps(results, indent=2))
    print(
        f"\n{'what':58} {'procs':>5} {'PSS MiB':>8} {'private':>8} {'dirty':>6} {'main priv':>9} {'main dirty':>10} "
        f"{'threads':>7} {'idle CPU %':>10} {'main wake/s':>11} {'web wake/s':>10}  (over {idle_s:.0f} s)"
    )
    for r in results:
        print(
            f"{r['what']:58} {r['processes']:>5} {r['pss_mib']:>8} {r['private_mib']:>8} {r['dirty_mib']:>6} "
            f"{r['main_private_mib']:>9} {r['main_dirty_mib']:>10} {r['main_threads']:>7} "
            f"{r['idle_cpu_percent_of_one_core']:>10} {r['main_wakeups_per_s']:>11} {r['web_wakeups_per_s']:>10}"
        )
    for r in results:
        if r["what"].startswith(("application", "bare program, app layout,")) and r.get(
            "main_tree_private_by_mapping_mib"
        ):
            print(f"\n{r['what']}: the main process's {MAPPINGS} largest private mappings as if alone, MiB")
            for name, mib in r["main_tree_private_by_mapping_mib"]:
                print(f"  {mib:>7.2f}  {name}")
    by_what = {r["what"]: r for r in results}
    for mode, _ in modes():
        app_r = by_what.get(f"application, five windows, {mode}")
        floor = by_what.get(f"bare program, app layout, {mode}")
        if app_r and floor:
            print(
                f"{mode}: application PSS {app_r['pss_mib']} MiB against floor {floor['pss_mib']} MiB "
                f"({app_r['pss_mib'] / floor['pss_mib']:.2f}x, goal <= 1.1x); main process private "
                f"{app_r['main_private_mib']} MiB against {floor['main_private_mib']} MiB "
                f"({app_r['main_private_mib'] / floor['main_private_mib']:.2f}x, goal <= 1.2x); dirty "
                f"{app_r['dirty_mib']} MiB against {floor['dirty_mib']} MiB, main process "
                f"{app_r['main_dirty_mib']} MiB against {floor['main_dirty_mib']} MiB"
            )
            if "tree_pss_mib" in app_r and "tree_pss_mib" in floor:
                print(
                    f"{mode}: as if alone on the machine: application PSS {app_r['tree_pss_mib']} MiB against floor "
                    f"{floor['tree_pss_mib']} MiB "
                    f"({app_r['tree_pss_mib'] / floor['tree_pss_mib']:.2f}x, goal <= 1.1x); "
                    f"main process private {app_r['main_tree_private_mib']} MiB against "
                    f"{floor['main_tree_private_mib']} MiB "
                    f"({app_r['main_tree_private_mib'] / floor['main_tree_private_mib']:.2f}x, goal <= 1.2x)"
                )
            print(
                f"{mode}: idle over {idle_s:.0f} s: main process {app_r['main_wakeups_per_s']} wake-ups/s against "
                f"{floor['main_wakeups_per_s']}/s, the other processes {app_r['web_wakeups_per_s']}/s against "
                f"{floor['web_wakeups_per_s']}/s; CPU {app_r['idle_cpu_percent_of_one_core']} % against "
                f"{floor['idle_cpu_percent_of_one_core']} % of a core"
            )


def median_of(rounds, what, read):
    """The median of one figure of the program `what` over the rounds that have it (None if none)."""
    values = [read(r) for results in rounds for r in results if r["what"] == what]
    values = [v for v in values if v is not None]
    return round(statistics.median(values), 1) if values else None


def figure(value):
    return "-" if value is None else f"{value:.1f}"


def ratio(a, b):
    return "-" if a is None or not b else f"{a / b:.2f}x"


def print_pages_table(rounds):
    """Per process, as if alone: the application beside the bare program with empty views and with
    the application's pages (medians over the rounds)."""
    whats = [r["what"] for r in rounds[0]]
    for mode, _ in modes():
        app_w = f"application, five windows, {mode}"
        named = (
            (f"bare program, app layout, {mode}", "empty"),
            (f"bare program, app layout, app's pages, {mode}", "pages"),
            (f"bare program, app layout, app's pages answered, {mode}", "answered"),
            (f"bare program, app layout, app's pages answered, local JIT off, {mode}", "ans. no JIT"),
            (f"bare program, app layout, app's pages answered, local JIT off, relay world, {mode}", "+ relay"),
        )
        columns = [w for w, _ in named if w in whats]
        heads = [h for w, h in named if w in whats]
        if not columns:
            continue
        print(f"\n{mode}, as if alone, MiB, median of {len(rounds)} round(s)")
        print(
            f"{'':30} {'app':>7} "
            + " ".join(f"{h:>11}" for h in heads)
            + " "
            + " ".join(f"{'app/' + h:>15}" for h in heads)
        )
        for title, read in ROWS:
            a = median_of(rounds, app_w, read)
            bs = [median_of(rounds, w, read) for w in columns]
            print(
                f"{title:30} {figure(a):>7} "
                + " ".join(f"{figure(b):>11}" for b in bs)
                + " "
                + " ".join(f"{ratio(a, b):>15}" for b in bs)
            )


def print_shares_table(rounds):
    """Each page's share of the tree: alone against the empty views, and added one after another."""
    whats = [r["what"] for r in rounds[0]]
    for mode, _ in modes():
        shares = [w for w in whats if w.startswith("bare program, pages: ") and w.endswith(f", {mode}")]
        if not shares:
            continue
        empty = median_of(rounds, f"bare program, app layout, {mode}", ROWS[4][1])
        print(
            f"\n{mode}: the pages' shares, as if alone, MiB, median of {len(rounds)} round(s) (empty views: "
            f"{figure(empty)} MiB; each step against the one before, the first of each kind against the empty views)"
        )
        print(f"{'what':62} {'tree PSS':>8} {'local web':>9} {'main web':>8} {'main':>6} {'step':>6}")
        before = empty
        for w in shares:
            label = w[len("bare program, pages: ") : -len(f", {mode}")]
            if label.endswith(" alone"):
                before = empty
            elif " + " not in label:
                before = empty
            tree_pss = median_of(rounds, w, ROWS[4][1])
            step = None if tree_pss is None or before is None else tree_pss - before
            print(
                f"{label:62} {figure(tree_pss):>8} {figure(median_of(rounds, w, ROWS[1][1])):>9} "
                f"{figure(median_of(rounds, w, ROWS[2][1])):>8} {figure(median_of(rounds, w, ROWS[0][1])):>6} "
                f"{figure(step):>6}"
            )
            if not label.endswith(" alone"):
                before = tree_pss


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[1])
    settle_s = option("settle-s", 10.0)
    idle_s = option("idle-s", 30.0)
    count = int(option("rounds", 1))
    rounds = []
    for i in range(count):
        if count > 1:
            print(f"\n==== round {i + 1} of {count} ====", flush=True)
        rounds.append(one_round(build, settle_s, idle_s))
        print_round(rounds[-1], idle_s)
        sys.stdout.flush()
    print_pages_table(rounds)
    print_shares_table(rounds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
