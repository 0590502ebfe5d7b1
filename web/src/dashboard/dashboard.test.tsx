import { act, fireEvent, render, screen, within } from "@testing-library/react";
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

export const RECORD = {
  ...DEFAULT_SETTINGS,
  transcription_cleanup_days: 30,
  pill_position: [10, 20],
  onboarding_completed: true,
  use_different_ptt_key: true,
  ptt_hotkey: "Alt+Space",
};

const SIGNED_IN = { access_token: "tok", user_id: "u1", business_domain: "acme", business_id: "b1" };
const SIGNED_OUT = { access_token: null, user_id: null, business_domain: null, business_id: null };
const BANNER = "Enable WexlorKuv AI in your Wexlor workspace settings to access voice features.";

type Answers = Record<string, (args: Record<string, unknown>) => unknown>;
let native: FakeNative;
const settle = () => act(() => native.settle());

async function start({
  mac = false,
  tokens = SIGNED_IN as unknown,
  record = RECORD as unknown,
  answers = {} as Answers,
} = {}) {
  os.mac = mac;
  native = installFakeNative({
    get_settings: () => structuredClone(record),
    save_settings: () => null,
    get_auth_tokens: () => tokens,
    set_global_shortcut: () => null,
    get_audio_devices: () => ["Built-in Microphone", "USB Headset"],
    set_audio_device: () => null,
    check_microphone_permission: () => true,
    check_accessibility_permission: () => false,
    request_microphone_permission: () => true,
    request_accessibility_permission: () => true,
    "app.version": () => "1.0.3",
    "autostart.is_enabled": () => false,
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
  await settle();
  await settle();
  return view;
}

const saved = () => native.calls.filter((c) => c.cmd === "save_settings").map((c) => c.args.settings as typeof RECORD);

beforeEach(() => {
  localStorage.clear();
  UpdateService.resetInstance();
});

afterEach(() => {
  UpdateService.resetInstance();
  // The toaster's messages are one list for the whole test file.
  toast.dismiss();
  vi.restoreAllMocks();
  vi.useRealTimers();
  removeFakeNative();
});

describe("account status and the cards it gates", () => {
  it.each([
    ["signed in", SIGNED_IN, false, true],
    ["signed out", SIGNED_OUT, true, true],
    ["token and user but no workspace domain", { ...SIGNED_IN, business_domain: "" }, true, true],
    ["no business id (not looked at)", { ...SIGNED_IN, business_id: null }, false, true],
    ["the read fails", "keychain locked", true, true],
  ])("%s", async (_name, tokens, banner, cards) => {
    const answers: Answers =
      typeof tokens === "string"
        ? {
            get_auth_tokens: () => {
              throw tokens;
            },
          }
        : {};
    await start({ tokens, answers });
    expect(screen.queryByText(BANNER) !== null).toBe(banner);
    expect(screen.queryByText("Recording") !== null).toBe(cards);
    expect(screen.queryByText("Voice Commands") !== null).toBe(cards);
    expect(screen.queryByText("Checking account status...")).toBeNull();
    for (const always of ["Launch at Startup", "About", "Reset Options"]) expect(screen.getByText(always)).toBeTruthy();
  });

  it("shows only the checking card above Launch at Startup while the read is outstanding", async () => {
    await start({ answers: { get_auth_tokens: () => new Promise(() => undefined) } });
    expect(screen.getByText("Checking account status...")).toBeTruthy();
    expect(screen.queryByText("Recording")).toBeNull();
    expect(screen.queryByText("Voice Commands")).toBeNull();
    expect(screen.queryByRole("combobox", { name: "Microphone" })).toBeNull();
    expect(screen.getByText("Launch at Startup")).toBeTruthy();
  });

  it("follows mcp-credentials-changed without reading the credentials again", async () => {
    await start({ tokens: SIGNED_OUT });
    expect(screen.getByText(BANNER)).toBeTruthy();
    act(() => native.emit("mcp-credentials-changed", true));
    expect(screen.queryByText(BANNER)).toBeNull();
    act(() => native.emit("mcp-credentials-changed", false));
    expect(screen.getByText(BANNER)).toBeTruthy();
    expect(native.commands().filter((c) => c === "get_auth_tokens")).toHaveLength(1);
  });

  it("draws nothing of the panel until the settings record is held", async () => {
    await start({
      answers: {
        get_settings: () => {
          throw "store unreadable";
        },
      },
    });
    expect(screen.queryByText("Settings")).toBeNull();
    expect(screen.queryByText("Launch at Startup")).toBeNull();
    // The panel's own reads ran all the same.
    expect(native.commands()).toEqual(
      expect.arrayContaining(["get_auth_tokens", "app.version", "autostart.is_enabled"]),
    );
  });
});

describe("the parts that depend on the system", () => {
  it.each([
    // os, accessibility granted, Permissions group, accessibility row, accessibility notice
    ["macos", false, true, true, true],
    ["macos", true, true, true, false],
    ["linux", false, false, false, false],
  ])("%s with accessibility %s", async (system, axGranted, group, axRow, notice) => {
    await start({ mac: system === "macos", answers: { check_accessibility_permission: () => axGranted } });
    expect(screen.queryByText("Permissions") !== null).toBe(group);
    expect(screen.queryByText("For global hotkeys to trigger recording") !== null).toBe(axRow);
    expect(screen.queryByText("Accessibility permission required") !== null).toBe(notice);
  });

  it("shows the accessibility notice on macOS while the permission is not yet known", async () => {
    await start({ mac: true, answers: { check_accessibility_permission: () => new Promise(() => undefined) } });
    expect(screen.getByText("Accessibility permission required")).toBeTruthy();
  });
});

describe("Recording card", () => {
  it.each([
    ["toggle", "Toggle Hotkey", "Toggle this key to start/stop record", "Press the hotkey to start/stop recording"],
    ["push_to_talk", "Push-to-Talk Key", "Hold this key to record", "Hold the hotkey to record, release to stop"],
    ["", "Toggle Hotkey", "Toggle this key to start/stop record", "Press the hotkey to start/stop recording"],
  ])("mode %j draws its labels", async (mode, label, help, line) => {
    await start({ record: { ...RECORD, recording_mode: mode } });
    expect(screen.getByText(label)).toBeTruthy();
    expect(screen.getByText(help)).toBeTruthy();
    expect(screen.getByText(line)).toBeTruthy();
    const selected = screen.getByRole("radio", { checked: true });
    expect(selected.textContent).toBe(mode === "push_to_talk" ? "Push to Talk" : "Toggle");
  });

  it.each([
    [{ language: "en" }, "English (en)"],
    [{ language: "de" }, "de"],
    [{ language: undefined }, "English (en)"],
  ])("language %j reads %s", async (patch, shown) => {
    await start({ record: { ...RECORD, ...patch } });
    expect(screen.getByText(shown)).toBeTruthy();
    expect(screen.getByText("Supports English spoken text")).toBeTruthy();
  });

  it("has the ESC tip and the wake phrase", async () => {
    await start();
    expect(screen.getByText("ESC").closest("span")?.textContent).toBe("Press ESC twice while recording to cancel");
    expect(screen.getByText('"Hey Kuv"').parentElement?.textContent).toBe(
      'Start your recording with "Hey Kuv" to trigger actions. All other recordings are transcribed as text.',
    );
  });

  it("saves a new mode with the whole record and confirms it", async () => {
    await start();
    fireEvent.click(screen.getByRole("radio", { name: "Push to Talk" }));
    await settle();
    expect(saved()).toEqual([{ ...RECORD, recording_mode: "push_to_talk" }]);
    expect(await screen.findByText("Recording mode changed to Push-to-Talk")).toBeTruthy();
    expect(screen.getByText("Push-to-Talk Key")).toBeTruthy();

    fireEvent.click(screen.getByRole("radio", { name: "Push to Talk" }));
    await settle();
    expect(saved()).toHaveLength(1);
  });

  it("keeps the old mode and shows no toast when the save fails", async () => {
    const success = vi.spyOn(toast, "success");
    await start({
      answers: {
        save_settings: () => {
          throw "disk full";
        },
      },
    });
    fireEvent.click(screen.getByRole("radio", { name: "Push to Talk" }));
    await settle();
    expect(screen.getByRole("radio", { checked: true }).textContent).toBe("Toggle");
    expect(success).not.toHaveBeenCalled();
  });
});

// Records Ctrl+Alt+K in the shortcut field and saves it.
async function recordShortcut() {
  fireEvent.click(screen.getByTitle("Change hotkey"));
  const keys: Array<[string, string, Record<string, boolean>]> = [
    ["Control", "ControlLeft", { ctrlKey: true }],
    ["Alt", "AltLeft", { ctrlKey: true, altKey: true }],
    ["k", "KeyK", { ctrlKey: true, altKey: true }],
  ];
  for (const [key, code, flags] of keys) fireEvent.keyDown(document.body, { key, code, ...flags });
  for (const [key, code, flags] of [...keys].reverse()) fireEvent.keyUp(document.body, { key, code, ...flags });
  fireEvent.click(screen.getByTitle("Save hotkey"));
  await settle();
}

describe("recording shortcut", () => {
  it("registers, then stores, then confirms", async () => {
    await start();
    await recordShortcut();
    const order = native.commands().filter((c) => c === "set_global_shortcut" || c === "save_settings");
    expect(order).toEqual(["set_global_shortcut", "save_settings"]);
    expect(native.calls.find((c) => c.cmd === "set_global_shortcut")?.args).toEqual({
      shortcut: "CommandOrControl+Alt+K",
    });
    expect(saved()).toEqual([{ ...RECORD, hotkey: "CommandOrControl+Alt+K" }]);
    expect(await screen.findByText("Hotkey updated successfully!")).toBeTruthy();
  });

  it.each([
    [
      "the native refusal text",
      "Shortcut is already registered by another application",
      "Shortcut is already registered by another application",
    ],
    ["an empty refusal", "", "Failed to update hotkey. Please try a different combination."],
  ])("a refused shortcut shows %s and stores nothing", async (_name, refusal, shown) => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    await start({
      answers: {
        set_global_shortcut: () => {
          throw refusal;
        },
      },
    });
    await recordShortcut();
    expect(await screen.findByText(shown)).toBeTruthy();
    expect(saved()).toEqual([]);
    expect(errors).toHaveBeenCalledWith("Failed to update hotkey:", refusal);
  });

  it("reports a failed save after a successful registration", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    await start({
      answers: {
        save_settings: () => {
          throw "Failed to save settings: disk full";
        },
      },
    });
    const success = vi.spyOn(toast, "success");
    await recordShortcut();
    expect(await screen.findByText("Failed to save settings: disk full")).toBeTruthy();
    expect(success).not.toHaveBeenCalled();
  });
});

describe("native failures become toasts", () => {
  type Kind = "error" | "warning";
  it.each<[EventName, unknown, Kind, string, string | undefined, number | undefined]>([
    [
      "hotkey-registration-failed",
      null,
      "error",
      "Hotkey Registration Failed",
      "The hotkey is in use by another application",
      10_000,
    ],
    [
      "hotkey-registration-failed",
      { error: "busy", hotkey: "Ctrl+K" },
      "error",
      "Hotkey Registration Failed",
      "The hotkey is in use by another application",
      10_000,
    ],
    [
      "hotkey-registration-failed",
      { error: "busy", hotkey: "Ctrl+K", suggestion: "Try Ctrl+Shift+K" },
      "error",
      "Hotkey Registration Failed",
      "Try Ctrl+Shift+K",
      10_000,
    ],
    [
      "tray-action-error",
      "Failed to show the dashboard",
      "error",
      "Failed to show the dashboard",
      undefined,
      undefined,
    ],
    [
      "ai-access-required",
      "Your plan has no voice features",
      "error",
      "Your plan has no voice features",
      undefined,
      undefined,
    ],
    ["ai-access-required", "", "error", "Enable AI in Wexlor Workspace to use voice features", undefined, undefined],
    [
      "no-speech-detected",
      { severity: "error", title: "Mic silent", message: "Nothing heard" },
      "error",
      "Mic silent",
      "Nothing heard",
      8_000,
    ],
    [
      "no-speech-detected",
      { severity: "warning" },
      "warning",
      "No Speech Detected",
      "Please check your microphone and speak clearly",
      5_000,
    ],
    [
      "no-speech-detected",
      { severity: "info", title: "Quiet", message: "" },
      "warning",
      "Quiet",
      "Please check your microphone and speak clearly",
      5_000,
    ],
  ])("%s %j", async (event, payload, kind, text, description, duration) => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    await start();
    const shown = vi.spyOn(toast, kind);
    act(() => native.emit(event, payload));
    expect(shown).toHaveBeenCalledTimes(1);
    const [title, options] = shown.mock.calls[0] as [string, { description?: string; duration?: number } | undefined];
    expect(title).toBe(text);
    expect(options?.description).toBe(description);
    expect(options?.duration).toBe(duration);
    expect((await screen.findAllByText(text)).length).toBeGreaterThan(0);
  });

  it("the tray's Check for Updates runs the manual check with its toast", async () => {
    await start({
      record: { ...RECORD, check_updates_automatically: false },
      answers: { "updater.check": () => null },
    });
    const success = vi.spyOn(toast, "success");
    act(() => native.emit("tray-check-updates"));
    await settle();
    await settle();
    expect(native.commands().filter((c) => c === "updater.check")).toHaveLength(1);
    expect(success).toHaveBeenCalledWith("You're on the latest version!", undefined);
  });

  it("logs a navigation request and shows nothing", async () => {
    const log = vi.spyOn(console, "log");
    await start();
    const toasts = [vi.spyOn(toast, "error"), vi.spyOn(toast, "success"), vi.spyOn(toast, "info")];
    act(() => native.emit("navigate-to-settings", { tab: "general" }));
    act(() => native.emit("stt-error", "boom"));
    expect(log).toHaveBeenCalledWith("Navigate to settings requested from tray menu");
    for (const spy of toasts) expect(spy).not.toHaveBeenCalled();
  });

  it("does not show announcements sent before its subscriptions exist", async () => {
    os.mac = false;
    native = installFakeNative({});
    const shown = vi.spyOn(toast, "error");
    native.emit("hotkey-registration-failed", null);
    await start();
    expect(shown).not.toHaveBeenCalled();
  });

  it("listens to every event it reacts to, and lets go of them when it goes away", async () => {
    const view = await start();
    for (const event of [
      "hotkey-registration-failed",
      "no-speech-detected",
      "tray-check-updates",
      "tray-action-error",
      "ai-access-required",
      "navigate-to-settings",
      "mcp-credentials-changed",
      "audio-device-changed",
    ]) {
      expect(native.listening()).toContain(event);
    }
    view.unmount();
    await settle();
    expect(native.listening()).toEqual([]);
  });
});

describe("Voice Commands and Recording cards", () => {
  it("appear once, and the microphone list is fetched with them", async () => {
    await start({ tokens: SIGNED_OUT });
    const card = screen.getByText("Recording").closest("div.rounded-xl") as HTMLElement;
    expect(within(card).getByRole("combobox", { name: "Microphone" })).toBeTruthy();
    expect(native.commands().filter((c) => c === "get_audio_devices")).toHaveLength(1);
    act(() => native.emit("mcp-credentials-changed", true));
    await settle();
    expect(native.commands().filter((c) => c === "get_audio_devices")).toHaveLength(1);
  });
});
