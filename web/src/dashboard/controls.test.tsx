import { act, fireEvent, render, screen } from "@testing-library/react";
import { toast } from "sonner";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SettingsProvider } from "../SettingsContext";
import { Toaster } from "../shared";
import { installFakeNative, removeFakeNative, type FakeNative } from "../test/fakeNative";
import { DashboardApp } from "./DashboardApp";
import { ReadinessProvider } from "./readiness";
import { UpdateProvider, UpdateService } from "../update";
import { DEFAULT_SETTINGS, type EventName } from "../generated/contract";

const os = vi.hoisted(() => ({ mac: false }));
vi.mock("../shared/platform", () => ({
  get isMacOS() {
    return os.mac;
  },
  openUrl: vi.fn(),
}));

const RECORD = { ...DEFAULT_SETTINGS, onboarding_completed: true, selected_microphone: null as string | null };

type Answers = Record<string, (args: Record<string, unknown>) => unknown>;
let native: FakeNative;
let record: typeof RECORD;
let devices: string[];
const settle = () => act(() => native.settle());

async function start({ mac = false, answers = {} as Answers, microphone = null as string | null } = {}) {
  os.mac = mac;
  record = { ...RECORD, selected_microphone: microphone };
  devices = ["Built-in Microphone", "USB Headset"];
  native = installFakeNative({
    get_settings: () => structuredClone(record),
    save_settings: (args) => void (record = structuredClone(args.settings as typeof RECORD)),
    get_auth_tokens: () => ({ access_token: "t", user_id: "u", business_domain: "acme", business_id: "b" }),
    get_audio_devices: () => [...devices],
    // As the native side does: store the choice, then say the device changed.
    set_audio_device: (args) => {
      record.selected_microphone = (args.deviceName as string | null) ?? null;
      queueMicrotask(() => native.emit("audio-device-changed"));
      return null;
    },
    check_microphone_permission: () => false,
    check_accessibility_permission: () => false,
    request_microphone_permission: () => true,
    request_accessibility_permission: () => true,
    show_onboarding_window: () => null,
    reset_app_data: () => ({ success: true, cleared: ["settings"], errors: [] }),
    "app.version": () => "2.4.1",
    "autostart.is_enabled": () => false,
    "autostart.enable": () => null,
    "autostart.disable": () => null,
    "dialog.ask": () => true,
    "process.restart": () => null,
    ...answers,
  });
  const view = render(
    <SettingsProvider>
      <UpdateProvider>
        <ReadinessProvider>
          <DashboardApp />
          <Toaster />
        </ReadinessProvider>
      </UpdateProvider>
    </SettingsProvider>,
  );
  for (let i = 0; i < 3; i++) await settle();
  return view;
}

const count = (cmd: string) => native.commands().filter((c) => c === cmd).length;
const argsOf = (cmd: string) => native.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const trigger = () => screen.getByRole("combobox", { name: "Microphone" });
const options = () => screen.queryAllByRole("option").map((o) => o.textContent);

beforeEach(() => {
  localStorage.clear();
  UpdateService.resetInstance();
});

afterEach(() => {
  UpdateService.resetInstance();
  toast.dismiss();
  vi.restoreAllMocks();
  vi.useRealTimers();
  removeFakeNative();
});

describe("MicrophoneSelector", () => {
  it.each([
    [null, "Default"],
    ["USB Headset", "USB Headset"],
  ])("labels the selection %j as %s", async (selected, label) => {
    await start({ microphone: selected });
    expect(trigger().textContent).toBe(label);
  });

  it("lists Default and the devices in the order received, with the selection marked, and filters by search", async () => {
    await start({ microphone: "USB Headset" });
    fireEvent.click(trigger());
    await settle();
    expect(screen.getByPlaceholderText("Search microphone...")).toBeTruthy();
    expect(options()).toEqual(["Default", "Built-in Microphone", "USB Headset"]);
    const marked = screen.getAllByRole("option").filter((o) => o.getAttribute("aria-selected") === "true");
    expect(marked.map((o) => o.textContent)).toEqual(["USB Headset"]);

    const search = screen.getByPlaceholderText("Search microphone...");
    for (const [text, expected] of [
      ["usb", ["USB Headset"]],
      ["bltin", ["Built-in Microphone"]],
      ["phone", ["Built-in Microphone"]],
      ["xyz", []],
      ["", ["Default", "Built-in Microphone", "USB Headset"]],
    ] as const) {
      fireEvent.change(search, { target: { value: text } });
      expect(options()).toEqual(expected);
    }
    fireEvent.change(search, { target: { value: "xyz" } });
    expect(screen.getByText("No microphone found.")).toBeTruthy();
  });

  it.each([
    ["a device", "Built-in Microphone", "Built-in Microphone", "Microphone changed to: Built-in Microphone"],
    ["Default", "Default", null, "Microphone changed to: Default"],
    ["the current device again", "USB Headset", "USB Headset", "Microphone changed to: USB Headset"],
  ])("choosing %s sets it through the native side and confirms it", async (_name, item, deviceName, text) => {
    await start({ microphone: "USB Headset" });
    const success = vi.spyOn(toast, "success");
    fireEvent.click(trigger());
    await settle();
    fireEvent.click(screen.getByRole("option", { name: item }));
    await settle();
    expect(argsOf("set_audio_device")).toEqual([{ deviceName }]);
    expect(success).toHaveBeenCalledWith(text, undefined);
    expect(screen.queryByPlaceholderText("Search microphone...")).toBeNull();
    await settle();
    expect(trigger().textContent).toBe(deviceName ?? "Default");
  });

  it("chooses with the keyboard and closes on Escape", async () => {
    await start();
    fireEvent.click(trigger());
    await settle();
    const search = screen.getByPlaceholderText("Search microphone...");
    expect(document.activeElement).toBe(search);
    fireEvent.keyDown(search, { key: "Escape" });
    expect(screen.queryByPlaceholderText("Search microphone...")).toBeNull();
    // The focus goes back to the picker, not to the page.
    expect(document.activeElement).toBe(trigger());
    fireEvent.click(trigger());
    await settle();
    const again = screen.getByPlaceholderText("Search microphone...");
    fireEvent.keyDown(again, { key: "ArrowDown" });
    fireEvent.keyDown(again, { key: "ArrowDown" });
    fireEvent.keyDown(again, { key: "Enter" });
    await settle();
    expect(argsOf("set_audio_device")).toEqual([{ deviceName: "USB Headset" }]);
  });

  it("fails visibly when the device list cannot be read and when the choice is refused", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const error = vi.spyOn(toast, "error");
    await start({
      microphone: "USB Headset",
      answers: {
        get_audio_devices: () => {
          throw "no audio host";
        },
      },
    });
    expect(error).toHaveBeenCalledWith("Failed to load audio devices", undefined);
    // Nothing is judged on a list that could not be read.
    expect(trigger().textContent).toBe("USB Headset (Not Available)");
    expect(count("set_audio_device")).toBe(0);

    native.answer("get_audio_devices", () => ["USB Headset"]);
    native.answer("set_audio_device", () => {
      throw "device busy";
    });
    fireEvent.click(trigger());
    await settle();
    fireEvent.click(screen.getByRole("option", { name: "Default" }));
    await settle();
    expect(error).toHaveBeenCalledWith("Failed to change microphone", undefined);
  });

  it("with an empty device list shows the selection as not available and changes nothing", async () => {
    await start({ microphone: "USB Headset", answers: { get_audio_devices: () => [] } });
    expect(trigger().textContent).toBe("USB Headset (Not Available)");
    expect(count("set_audio_device")).toBe(0);
  });

  it("gives up a selection missing from a fresh list once, switching to the default", async () => {
    const info = vi.spyOn(toast, "info");
    const success = vi.spyOn(toast, "success");
    await start({ microphone: "Bluetooth Headset" });
    for (let i = 0; i < 3; i++) await settle();
    expect(info).toHaveBeenCalledTimes(1);
    expect(info).toHaveBeenCalledWith(
      "Bluetooth Headset is no longer available, switching to default microphone",
      undefined,
    );
    expect(argsOf("set_audio_device")).toEqual([{ deviceName: null }]);
    expect(success).toHaveBeenCalledWith("Microphone changed to: Default", undefined);
    expect(trigger().textContent).toBe("Default");
  });

  // A microphone plugged in after the page loaded and chosen from the tray is a valid choice:
  // the list the picker fetched at load does not have it, but a fresh one does.
  it.each<[string, EventName]>([
    ["chosen from the tray", "audio-device-changed"],
    ["stored by another page", "settings-changed"],
  ])("keeps a device plugged in later and %s", async (_name, event) => {
    const info = vi.spyOn(toast, "info");
    await start({ microphone: "USB Headset" });
    expect(count("get_audio_devices")).toBe(1);
    devices = [...devices, "Conference Speakerphone"];
    record.selected_microphone = "Conference Speakerphone";
    act(() => native.emit(event));
    for (let i = 0; i < 3; i++) await settle();
    expect(trigger().textContent).toBe("Conference Speakerphone");
    expect(info).not.toHaveBeenCalled();
    expect(count("set_audio_device")).toBe(0);
    expect(count("get_audio_devices")).toBeGreaterThanOrEqual(2);
  });

  it("reads the list again when the native side says the device changed and when it opens", async () => {
    await start();
    expect(count("get_audio_devices")).toBe(1);
    devices = [...devices, "Conference Speakerphone"];
    act(() => native.emit("audio-device-changed"));
    await settle();
    expect(count("get_audio_devices")).toBe(2);
    devices = [...devices, "Webcam Microphone"];
    fireEvent.click(trigger());
    await settle();
    expect(count("get_audio_devices")).toBe(3);
    expect(options()).toEqual([
      "Default",
      "Built-in Microphone",
      "USB Headset",
      "Conference Speakerphone",
      "Webcam Microphone",
    ]);
  });

  it("gives up a device that was unplugged after it was chosen", async () => {
    const info = vi.spyOn(toast, "info");
    await start({ microphone: "USB Headset" });
    devices = ["Built-in Microphone"];
    act(() => native.emit("audio-device-changed"));
    for (let i = 0; i < 3; i++) await settle();
    expect(info).toHaveBeenCalledTimes(1);
    expect(argsOf("set_audio_device")).toEqual([{ deviceName: null }]);
  });
});

describe("Launch at Startup", () => {
  const launchSwitch = () => screen.getByRole("switch");

  it("shows the login item's own state, not the stored setting", async () => {
    await start({ answers: { "autostart.is_enabled": () => true } });
    expect(record.launch_at_startup).toBe(false);
    expect(launchSwitch().getAttribute("aria-checked")).toBe("true");
  });

  it.each([
    // wanted, service fails, save fails, calls in order, switch after, stored after
    [true, false, false, ["autostart.enable", "get_settings", "save_settings"], "true", true],
    [false, false, false, ["autostart.disable", "get_settings", "save_settings"], "false", false],
    [true, true, false, ["autostart.enable"], "false", false],
    [true, false, true, ["autostart.enable", "get_settings", "save_settings"], "false", false],
  ])(
    "switching to %s (service fails: %s, save fails: %s)",
    async (on, serviceFails, saveFails, order, after, stored) => {
      const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
      const answers: Answers = { "autostart.is_enabled": () => !on };
      if (serviceFails)
        answers[on ? "autostart.enable" : "autostart.disable"] = () => {
          throw "read-only file system";
        };
      if (saveFails)
        answers.save_settings = () => {
          throw "disk full";
        };
      await start({ answers });
      record.launch_at_startup = !on;
      const before = native.commands().length;
      fireEvent.click(screen.getByText("Launch at Startup"));
      await settle();
      const sequence = native
        .commands()
        .slice(before)
        .filter((c) => c.startsWith("autostart.") || c.endsWith("_settings"));
      expect(sequence).toEqual(order);
      expect(launchSwitch().getAttribute("aria-checked")).toBe(after);
      expect(record.launch_at_startup).toBe(stored);
      expect(errors.mock.calls.some(([line]) => line === "Failed to toggle autostart:")).toBe(
        serviceFails || saveFails,
      );
    },
  );

  it("ignores changes while one is pending", async () => {
    let release!: () => void;
    await start({ answers: { "autostart.enable": () => new Promise<null>((done) => (release = () => done(null))) } });
    fireEvent.click(launchSwitch());
    await settle();
    expect(launchSwitch()).toHaveProperty("disabled", true);
    fireEvent.click(launchSwitch());
    await settle();
    expect(count("autostart.enable") + count("autostart.disable")).toBe(1);
    release();
    await settle();
    expect(launchSwitch()).toHaveProperty("disabled", false);
  });

  it("a failed read leaves the switch off", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    await start({
      answers: {
        "autostart.is_enabled": () => {
          throw "no config home";
        },
      },
    });
    expect(launchSwitch().getAttribute("aria-checked")).toBe("false");
  });
});

describe("About", () => {
  it.each([
    ["known", () => "2.4.1", "v2.4.1"],
    [
      "unreadable",
      () => {
        throw "no package information";
      },
      "vUnknown",
    ],
  ])("the version badge when the version is %s", async (_name, version, text) => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    await start({ answers: { "app.version": version } });
    expect(screen.getByText(text)).toBeTruthy();
  });

  it("reads v Loading... until the version arrives", async () => {
    await start({ answers: { "app.version": () => new Promise(() => undefined) } });
    expect(screen.getByText("vLoading...")).toBeTruthy();
  });
});

describe("Check for Updates", () => {
  const OFFER = { rid: 7, version: "2.5.0", currentVersion: "2.4.1", date: null, body: "Fixes" };

  it.each([
    ["no update is offered", (): null => null, "success", "You're on the latest version!", false],
    [
      "the check fails",
      (): never => {
        throw "Failed to check for updates: connection refused";
      },
      "error",
      "Failed to check for updates",
      false,
    ],
    ["an update is offered", () => OFFER, null, null, true],
  ] as const)("when %s", async (_name, check, kind, text, dialog) => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    // Automatic checks off: only the button asks.
    record = { ...RECORD };
    await start({
      answers: {
        get_settings: () => ({ ...record, check_updates_automatically: false }),
        "updater.check": check,
        "window.show": () => null,
        "window.set_focus": () => null,
      },
    });
    expect(count("updater.check")).toBe(0);
    const toasts = { success: vi.spyOn(toast, "success"), error: vi.spyOn(toast, "error") };
    let release!: () => void;
    const gate = new Promise<void>((done) => (release = done));
    native.answer("updater.check", async () => {
      await gate;
      return check();
    });
    fireEvent.click(screen.getByRole("button", { name: "Check for Updates" }));
    await settle();
    const busy = screen.getByRole("button", { name: "Checking..." });
    expect(busy).toHaveProperty("disabled", true);
    release();
    await settle();
    await settle();
    expect(count("updater.check")).toBe(1);
    expect(screen.getByRole("button", { name: "Check for Updates" })).toHaveProperty("disabled", false);
    if (kind) expect(toasts[kind]).toHaveBeenCalledWith(text, undefined);
    else for (const spy of Object.values(toasts)) expect(spy).not.toHaveBeenCalled();
    expect(screen.queryByText("Update Available", { exact: false }) !== null).toBe(dialog);
    if (dialog) expect(native.commands()).toEqual(expect.arrayContaining(["window.show", "window.set_focus"]));
  });
});

describe("Permissions", () => {
  it("grants a row and shows it granted; the missing list follows", async () => {
    let release!: () => void;
    await start({
      mac: true,
      answers: { request_microphone_permission: () => new Promise((done) => (release = () => done(true))) },
    });
    expect(screen.getByText("Microphone: Required for voice recording")).toBeTruthy();
    expect(screen.getByText("Accessibility: Required for global hotkeys")).toBeTruthy();
    const grant = screen.getByRole("button", { name: "Grant Microphone" });
    fireEvent.click(grant);
    await settle();
    expect(grant).toHaveProperty("disabled", true);
    expect(screen.getByRole("button", { name: "Grant Accessibility" })).toHaveProperty("disabled", false);
    release();
    await settle();
    expect(screen.queryByRole("button", { name: "Grant Microphone" })).toBeNull();
    expect(screen.getAllByText("Granted")).toHaveLength(1);
    expect(screen.queryByText("Microphone: Required for voice recording")).toBeNull();
  });

  it("lists no permission that is not yet known, and refresh checks both", async () => {
    await start({ mac: true, answers: { check_microphone_permission: () => true } });
    expect(screen.queryByText("Microphone: Required for voice recording")).toBeNull();
    const before = count("check_accessibility_permission");
    fireEvent.click(screen.getByRole("button", { name: "Refresh permission status" }));
    await settle();
    expect(count("check_accessibility_permission")).toBe(before + 1);
    expect(count("check_microphone_permission")).toBe(2);
    expect(screen.getByRole("tooltip").textContent).toBe("Refresh permission status");
  });
});

describe("Reset Options", () => {
  it.each([
    ["opens", (): null => null, "success", "Setup wizard opened"],
    [
      "fails",
      (): never => {
        throw "window gone";
      },
      "error",
      "Failed to open setup wizard",
    ],
  ] as const)("Reset Onboarding when the wizard %s", async (_name, answer, kind, text) => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    await start({ answers: { show_onboarding_window: answer } });
    const shown = vi.spyOn(toast, kind);
    fireEvent.click(screen.getByRole("button", { name: "Reset" }));
    await settle();
    expect(shown).toHaveBeenCalledWith(text, undefined);
  });

  it.each([
    [true, ["Clear all settings and preferences", "Reset system permissions"]],
    [false, ["Clear all settings and preferences", "Clear caches, logs and web data"]],
  ])("lists what the reset clears on this system (macOS: %s)", async (mac, items) => {
    await start({ mac });
    const card = screen.getByText("Completely reset Wexlor to its initial state").closest("div")!.parentElement!;
    expect([...card.querySelectorAll("li")].map((li) => li.textContent)).toEqual(items);
  });

  it("asks first, with the warning's texts, and does nothing when declined", async () => {
    await start({ answers: { "dialog.ask": () => false } });
    fireEvent.click(screen.getByRole("button", { name: "Reset App Data" }));
    await settle();
    expect(argsOf("dialog.ask")).toEqual([
      {
        message:
          "This action cannot be undone. This will permanently delete all your Wexlor data.\n\nThe app will restart after reset.\n\nAre you absolutely sure?",
        title: "Reset App Data",
        kind: "warning",
        okLabel: "Reset Everything",
        cancelLabel: "Cancel",
      },
    ]);
    expect(count("reset_app_data")).toBe(0);
    expect(screen.getByRole("button", { name: "Reset App Data" })).toHaveProperty("disabled", false);
  });

  it.each([
    ["a clean reset", { success: true, cleared: ["settings", "logs"], errors: [] }],
    ["a reset that lists errors", { success: false, cleared: ["settings"], errors: ["Failed to remove logs: busy"] }],
  ])("restarts one second after %s", async (_name, result) => {
    await start({ answers: { reset_app_data: () => result } });
    vi.useFakeTimers();
    const success = vi.spyOn(toast, "success");
    fireEvent.click(screen.getByRole("button", { name: "Reset App Data" }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(count("reset_app_data")).toBe(1);
    expect(success).toHaveBeenCalledWith("App data reset successfully. Restarting...", undefined);
    expect(screen.getByRole("button", { name: "Resetting..." })).toHaveProperty("disabled", true);
    await act(() => vi.advanceTimersByTimeAsync(999));
    expect(count("process.restart")).toBe(0);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(count("process.restart")).toBe(1);
    expect(screen.getByRole("button", { name: "Resetting..." })).toBeTruthy();
  });

  it("a failed reset is reported and the button comes back, without a restart", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    await start({
      answers: {
        reset_app_data: () => {
          throw "store locked";
        },
      },
    });
    vi.useFakeTimers();
    const error = vi.spyOn(toast, "error");
    fireEvent.click(screen.getByRole("button", { name: "Reset App Data" }));
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(error).toHaveBeenCalledWith("Failed to reset app data", undefined);
    expect(screen.getByRole("button", { name: "Reset App Data" })).toHaveProperty("disabled", false);
    expect(count("process.restart")).toBe(0);
  });
});
