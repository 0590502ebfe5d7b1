import { act, fireEvent, render, renderHook, screen } from "@testing-library/react";
import { toast } from "sonner";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SettingsProvider } from "../SettingsContext";
import { Button, Toaster } from "../shared";
import { installFakeNative, removeFakeNative, type FakeNative } from "../test/fakeNative";
import { UpdateDialog, UpdateProvider, UpdateService, checkForUpdatesFromUser, useUpdate, useUpdateChecker } from ".";
import { DEFAULT_SETTINGS } from "../generated/contract";

// The maker's web site is a deployment setting; this suite builds the pages with its own, with a
// trailing slash that must not double the one before "changelog". Hoisted above the imports.
vi.hoisted(() => {
  vi.stubEnv("VITE_WEXLOR_WEBSITE_URL", "https://site.example.test/");
});

const DAY_MS = 86_400_000;
const NOW = Date.UTC(2026, 11, 16, 12, 0, 0);
const OFFER = { rid: 3, version: "1.2.0", currentVersion: "1.0.3", date: null, body: "Notes", rawJson: {} };
const RECORD = { ...DEFAULT_SETTINGS, hotkey: "Alt+Shift+D", onboarding_completed: true };

let native: FakeNative;
let record: typeof RECORD;
const settle = () => act(() => vi.advanceTimersByTimeAsync(0));
const checks = () => native.commands().filter((c) => c === "updater.check").length;

function Page() {
  useUpdateChecker();
  return (
    <>
      <Toaster />
      <UpdateDialog />
      <Button onClick={() => void checkForUpdatesFromUser()}>Check for Updates</Button>
    </>
  );
}

function start(answers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  native = installFakeNative({
    get_settings: () => structuredClone(record),
    save_settings: () => null,
    "updater.check": () => null,
    "updater.download_and_install": () => null,
    "process.restart": () => null,
    "window.show": () => null,
    "window.set_focus": () => null,
    "shell.open": () => null,
    ...answers,
  });
  return render(
    <SettingsProvider>
      <UpdateProvider>
        <Page />
      </UpdateProvider>
    </SettingsProvider>,
  );
}

const dialog = () => screen.queryByRole("dialog");
const updateNow = () => screen.getByRole("button", { name: /Update Now|Downloading update/ }) as HTMLButtonElement;

beforeEach(() => {
  vi.useFakeTimers({ now: NOW, shouldAdvanceTime: false });
  localStorage.clear();
  record = { ...RECORD };
  for (const level of ["log", "error"] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
  UpdateService.resetInstance();
});

afterEach(async () => {
  // The toaster keeps its toasts across pages; each test starts with none.
  act(() => void toast.dismiss());
  await act(() => vi.advanceTimersByTimeAsync(1000));
  UpdateService.resetInstance();
  vi.useRealTimers();
  vi.restoreAllMocks();
  removeFakeNative();
});

describe("the dashboard's update checker", () => {
  it("checks once the settings are loaded and opens the dialog on a find", async () => {
    start({ "updater.check": () => OFFER });
    await settle();
    expect(checks()).toBe(1);
    expect(native.commands()).toEqual(
      expect.arrayContaining(["get_settings", "updater.check", "window.show", "window.set_focus"]),
    );
    expect(dialog()).not.toBeNull();
    expect(screen.getByText("🎉 Update Available")).toBeTruthy();
    expect(screen.getByText("A new version is ready to install")).toBeTruthy();
    expect(screen.getByText("v1.2.0")).toBeTruthy();
    // No way to dismiss it.
    fireEvent.keyDown(document.body, { key: "Escape" });
    fireEvent.keyDown(dialog()!, { key: "Escape" });
    await settle();
    expect(dialog()).not.toBeNull();
    expect(screen.queryByRole("button", { name: /close/i })).toBeNull();
  });

  it("with automatic checks off, only the button checks", async () => {
    record.check_updates_automatically = false;
    start();
    await settle();
    await act(() => vi.advanceTimersByTimeAsync(2 * DAY_MS));
    expect(checks()).toBe(0);
    fireEvent.click(screen.getByRole("button", { name: "Check for Updates" }));
    await settle();
    expect(checks()).toBe(1);
    expect(screen.getByText("You're on the latest version!")).toBeTruthy();
  });

  it.each([
    ["none found", () => null, "You're on the latest version!"],
    [
      "a failure",
      () => {
        throw "Failed to check for updates: offline";
      },
      "Failed to check for updates",
    ],
  ])("the tray's check with %s shows its toast without showing the window", async (_name, answer, toast) => {
    localStorage.setItem("last_update_check", String(NOW)); // the start-up check is skipped
    start({ "updater.check": answer });
    await settle();
    await act(() => native.settle());
    act(() => native.emit("tray-check-updates"));
    await settle();
    expect(checks()).toBe(1);
    expect(screen.getByText(toast)).toBeTruthy();
    expect(native.commands()).not.toContain("window.show");
    expect(dialog()).toBeNull();
  });

  it("a tray check during the start-up check says nothing until that check finds the update", async () => {
    let answer!: (v: unknown) => void;
    start({ "updater.check": () => new Promise((resolve) => (answer = resolve)) });
    await settle();
    await act(() => native.settle());
    act(() => native.emit("tray-check-updates"));
    await settle();
    expect(screen.queryByText("You're on the latest version!")).toBeNull();
    answer(OFFER);
    await settle();
    expect(dialog()).not.toBeNull();
    expect(screen.queryByText("You're on the latest version!")).toBeNull();
    expect(checks()).toBe(1);
  });

  it("a changed setting does not lose later finds", async () => {
    const { rerender } = start();
    await settle();
    record.launch_at_startup = true;
    native.emit("settings-changed");
    await settle();
    rerender(
      <SettingsProvider>
        <UpdateProvider>
          <Page />
        </UpdateProvider>
      </SettingsProvider>,
    );
    native.answer("updater.check", () => OFFER);
    fireEvent.click(screen.getByRole("button", { name: "Check for Updates" }));
    await settle();
    expect(dialog()).not.toBeNull();
  });

  it("greets once with the version just installed", async () => {
    localStorage.setItem("just_updated_version", "1.2.0");
    start();
    await settle();
    expect(screen.getByText("Updated to v1.2.0!")).toBeTruthy();
    expect(localStorage.getItem("just_updated_version")).toBeNull();
  });
});

describe("installing from the dialog", () => {
  it("downloads, installs and restarts; a restart that returns shows the relaunch text", async () => {
    start({ "updater.check": () => OFFER });
    await settle();
    fireEvent.click(updateNow());
    await settle();
    const order = native.commands().filter((c) => c === "updater.download_and_install" || c === "process.restart");
    expect(order).toEqual(["updater.download_and_install", "process.restart"]);
    expect(native.calls.find((c) => c.cmd === "updater.download_and_install")?.args).toEqual({ rid: 3 });
    expect(screen.getByRole("alert").textContent).toContain(
      "Failed to relaunch after update. Please restart manually.",
    );
    expect(updateNow().disabled).toBe(false);
    expect(localStorage.getItem("just_updated_version")).toBe("1.2.0");
  });

  it("shows the spinner while the install runs and the download text when it fails", async () => {
    let fail!: (reason: unknown) => void;
    start({
      "updater.check": () => OFFER,
      "updater.download_and_install": () => new Promise((_resolve, reject) => (fail = reject)),
    });
    await settle();
    fireEvent.click(updateNow());
    await settle();
    expect(updateNow().disabled).toBe(true);
    expect(screen.getByText("Downloading update...")).toBeTruthy();
    expect(screen.getByText("Please wait a bit")).toBeTruthy();
    expect((screen.getByRole("button", { name: /View full changelog/ }) as HTMLButtonElement).disabled).toBe(true);
    fail("Failed to download the update: 404");
    await settle();
    expect(screen.getByRole("alert").textContent).toContain("Failed to download update. Please check your connection.");
    expect(updateNow().disabled).toBe(false);
    expect(localStorage.getItem("just_updated_version")).toBeNull();
    expect(native.commands()).not.toContain("process.restart");
  });

  it("opens the changelog in the system browser", async () => {
    start({ "updater.check": () => OFFER });
    await settle();
    fireEvent.click(screen.getByRole("button", { name: /View full changelog/ }));
    await settle();
    expect(native.calls.find((c) => c.cmd === "shell.open")?.args).toEqual({
      path: "https://site.example.test/changelog",
    });
  });

  it("useUpdate outside the provider fails with its text", () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(() => renderHook(() => useUpdate())).toThrow("useUpdate must be used within an UpdateProvider");
  });
});
