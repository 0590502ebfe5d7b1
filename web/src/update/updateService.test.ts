import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeNative, removeFakeNative, type FakeNative } from "../test/fakeNative";
import { UpdateService, type UpdateDescriptor } from "./updateService";

const DAY_MS = 86_400_000;
const HOUR_MS = 3_600_000;
const NOW = Date.UTC(2026, 11, 16, 12, 0, 0);
const OFFER = { rid: 7, version: "1.2.0", currentVersion: "1.0.3", date: "2026-12-15", body: "Fixes", rawJson: {} };

let native: FakeNative;
let log: string[];

// A check whose answer the test gives later.
function pendingCheck() {
  let answer!: (value: unknown) => void;
  let fail!: (failure: unknown) => void;
  native.answer(
    "updater.check",
    () =>
      new Promise((resolve, reject) => {
        answer = resolve;
        fail = reject;
      }),
  );
  return { answer: (value: unknown) => answer(value), fail: (failure: unknown) => fail(failure) };
}

const checks = () => native.commands().filter((c) => c === "updater.check").length;
const flush = () => vi.advanceTimersByTimeAsync(0);

function service() {
  const found: UpdateDescriptor[] = [];
  const s = UpdateService.getInstance();
  s.onUpdateAvailable((u) => found.push(u));
  return { s, found };
}

beforeEach(() => {
  vi.useFakeTimers({ now: NOW });
  localStorage.clear();
  log = [];
  for (const level of ["log", "error"] as const) {
    vi.spyOn(console, level).mockImplementation((...args: unknown[]) => void log.push(String(args[0])));
  }
  native = installFakeNative({
    "updater.check": () => null,
    "updater.download_and_install": () => null,
    "process.restart": () => null,
    "window.show": () => null,
    "window.set_focus": () => null,
  });
  UpdateService.resetInstance();
});

afterEach(() => {
  UpdateService.resetInstance();
  vi.useRealTimers();
  vi.restoreAllMocks();
  removeFakeNative();
});

describe("background check and its 24-hour minimum age", () => {
  it.each([
    ["no last check", null, true],
    ["23 hours ago", String(NOW - 23 * HOUR_MS), false],
    ["just under a day ago", String(NOW - DAY_MS + 1), false],
    ["exactly a day ago", String(NOW - DAY_MS), true],
    ["two days ago", String(NOW - 2 * DAY_MS), true],
    ["a value that does not parse", "yesterday", true],
  ])("last check %s: checks = %s", async (_name, last, expectCheck) => {
    if (last !== null) localStorage.setItem("last_update_check", last);
    await UpdateService.getInstance().checkForUpdatesInBackground();
    expect(checks()).toBe(expectCheck ? 1 : 0);
    expect(localStorage.getItem("last_update_check")).toBe(expectCheck ? String(NOW) : last);
    if (!expectCheck) expect(log).toContain("Skipping update check - too soon since last check");
  });

  it("a failed check is only logged and leaves the last check's time as it was", async () => {
    localStorage.setItem("last_update_check", String(NOW - 2 * DAY_MS));
    native.answer("updater.check", () => {
      throw "Failed to check for updates: connection refused";
    });
    await expect(UpdateService.getInstance().checkForUpdatesInBackground()).resolves.toBeUndefined();
    expect(localStorage.getItem("last_update_check")).toBe(String(NOW - 2 * DAY_MS));
    expect(log).toContain("Background update check failed:");
  });

  it("a found update shows and focuses the window, then reaches the receiver", async () => {
    native.answer("updater.check", () => OFFER);
    const { s, found } = service();
    await s.checkForUpdatesInBackground();
    expect(native.commands()).toEqual(["updater.check", "window.show", "window.set_focus"]);
    expect(found.map((u) => [u.version, u.currentVersion, u.body])).toEqual([["1.2.0", "1.0.3", "Fixes"]]);
    await found[0].downloadAndInstall();
    expect(native.calls.at(-1)).toEqual({ cmd: "updater.download_and_install", args: { rid: 7 } });
  });

  it("a window that cannot be focused does not keep the update from the receiver", async () => {
    native.answer("updater.check", () => OFFER);
    native.answer("window.show", () => {
      throw 'window "dashboard" not found';
    });
    const { s, found } = service();
    await s.checkForUpdatesInBackground();
    expect(log).toContain("Failed to focus window:");
    expect(found).toHaveLength(1);
  });
});

describe("initialize and the daily timer", () => {
  it("with automatic checks off there is no check and no timer", async () => {
    await UpdateService.getInstance().initialize({ check_updates_automatically: false });
    await vi.advanceTimersByTimeAsync(3 * DAY_MS);
    expect(checks()).toBe(0);
    expect(log).toContain("Automatic updates are disabled");
  });

  it.each([
    ["on", true],
    ["absent", undefined],
  ])("with automatic checks %s it checks at once, then once a day", async (_name, value) => {
    await UpdateService.getInstance().initialize({ check_updates_automatically: value });
    expect(checks()).toBe(1);
    await vi.advanceTimersByTimeAsync(DAY_MS - 1);
    expect(checks()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(checks()).toBe(2);
    await vi.advanceTimersByTimeAsync(DAY_MS);
    expect(checks()).toBe(3);
  });

  it("a check skipped 23 hours after the last one is made by the next day's tick", async () => {
    localStorage.setItem("last_update_check", String(NOW - 23 * HOUR_MS));
    await UpdateService.getInstance().initialize({ check_updates_automatically: true });
    expect(checks()).toBe(0);
    await vi.advanceTimersByTimeAsync(DAY_MS);
    expect(checks()).toBe(1);
  });

  it("initializing again keeps a single timer", async () => {
    const s = UpdateService.getInstance();
    for (let i = 0; i < 3; i++) {
      s.dispose();
      await s.initialize({ check_updates_automatically: true });
    }
    expect(checks()).toBe(1); // the later ones were too soon
    await vi.advanceTimersByTimeAsync(DAY_MS);
    expect(checks()).toBe(2);
  });

  it("dispose stops the timer", async () => {
    const s = UpdateService.getInstance();
    await s.initialize({ check_updates_automatically: true });
    s.dispose();
    await vi.advanceTimersByTimeAsync(3 * DAY_MS);
    expect(checks()).toBe(1);
  });

  it("settings turned off while the first check still runs leave no timer behind", async () => {
    const check = pendingCheck();
    const s = UpdateService.getInstance();
    const first = s.initialize({ check_updates_automatically: true });
    await flush();
    s.dispose();
    await s.initialize({ check_updates_automatically: false });
    check.answer(null);
    await first;
    native.answer("updater.check", () => null);
    await vi.advanceTimersByTimeAsync(3 * DAY_MS);
    expect(checks()).toBe(1);
  });
});

describe("manual check", () => {
  it.each([
    ["an update", OFFER, true],
    ["none", null, false],
  ])("answers whether it found %s, ignoring the minimum age", async (_name, answer, expected) => {
    localStorage.setItem("last_update_check", String(NOW - HOUR_MS));
    native.answer("updater.check", () => answer);
    const { s, found } = service();
    await expect(s.checkForUpdatesManually()).resolves.toBe(expected);
    expect(found).toHaveLength(expected ? 1 : 0);
    expect(localStorage.getItem("last_update_check")).toBe(String(NOW));
  });

  it("passes a failure on and leaves the last check's time unchanged", async () => {
    native.answer("updater.check", () => {
      throw "Failed to check for updates: timed out";
    });
    await expect(UpdateService.getInstance().checkForUpdatesManually()).rejects.toBe(
      "Failed to check for updates: timed out",
    );
    expect(localStorage.getItem("last_update_check")).toBeNull();
    expect(log).toContain("Update check failed:");
  });

  // A manual check that meets a running one answers with that check's result instead of a quick
  // false, which would have the caller say "You're on the latest version!" while the running
  // check still finds an update.
  it.each([
    ["finds an update", (c: ReturnType<typeof pendingCheck>) => c.answer(OFFER), "true"],
    ["finds none", (c: ReturnType<typeof pendingCheck>) => c.answer(null), "false"],
    ["fails", (c: ReturnType<typeof pendingCheck>) => c.fail("Failed to check for updates: offline"), "rejected"],
  ])("while a background check runs that %s, waits for it", async (_name, end, expected) => {
    const check = pendingCheck();
    const { s, found } = service();
    const background = s.checkForUpdatesInBackground();
    await flush();
    let settled = "pending";
    const manual = s.checkForUpdatesManually().then(
      (v) => void (settled = String(v)),
      () => void (settled = "rejected"),
    );
    await flush();
    expect(settled).toBe("pending");
    end(check);
    await background;
    await manual;
    expect(settled).toBe(expected);
    expect(checks()).toBe(1);
    expect(found).toHaveLength(expected === "true" ? 1 : 0);
  });

  it("two manual checks at once ask the updater once and both see the update", async () => {
    const check = pendingCheck();
    const { s, found } = service();
    const a = s.checkForUpdatesManually();
    const b = s.checkForUpdatesManually();
    check.answer(OFFER);
    await expect(Promise.all([a, b])).resolves.toEqual([true, true]);
    expect(checks()).toBe(1);
    expect(found).toHaveLength(1);
  });

  it("a background check started while a manual one runs does nothing", async () => {
    const check = pendingCheck();
    const s = UpdateService.getInstance();
    const manual = s.checkForUpdatesManually();
    await flush();
    await s.checkForUpdatesInBackground();
    expect(log).toContain("Update check already in progress");
    check.answer(null);
    await manual;
    expect(checks()).toBe(1);
  });
});

describe("install and the just-updated marker", () => {
  const descriptor = (downloadAndInstall: () => Promise<void>): UpdateDescriptor => ({
    version: "1.2.0",
    currentVersion: "1.0.3",
    date: null,
    body: null,
    downloadAndInstall,
  });

  it("marks the version before the download, then restarts", async () => {
    const seen: Array<string | null> = [];
    const s = UpdateService.getInstance();
    await s.installUpdate(descriptor(async () => void seen.push(localStorage.getItem("just_updated_version"))));
    expect(seen).toEqual(["1.2.0"]);
    expect(native.commands()).toEqual(["process.restart"]);
    expect(localStorage.getItem("just_updated_version")).toBe("1.2.0");
  });

  it.each([
    ["the download", "download", "Failed to download the update: 404"],
    ["the restart", "restart", "cannot restart"],
  ])("a failure of %s removes the marker and is passed on", async (_name, where, text) => {
    if (where === "restart") {
      native.answer("process.restart", () => {
        throw text;
      });
    }
    const s = UpdateService.getInstance();
    const install = s.installUpdate(
      descriptor(async () => {
        if (where === "download") throw text;
      }),
    );
    await expect(install).rejects.toBe(text);
    expect(localStorage.getItem("just_updated_version")).toBeNull();
  });

  it("checkJustUpdated answers the marked version once", () => {
    const s = UpdateService.getInstance();
    expect(s.checkJustUpdated()).toBeNull();
    localStorage.setItem("just_updated_version", "1.2.0");
    expect(s.checkJustUpdated()).toBe("1.2.0");
    expect(s.checkJustUpdated()).toBeNull();
  });
});
