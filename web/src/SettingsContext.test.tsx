import { act, render, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { SettingsProvider, useSettings, type Settings, type SettingsValue } from "./SettingsContext";
import { installFakeNative, removeFakeNative } from "./test/fakeNative";
import { DEFAULT_SETTINGS, type EventName } from "./generated/contract";

const DEFAULTS: Settings = { ...DEFAULT_SETTINGS };

// The native store the commands read and write.
function nativeSettings(initial: Settings = DEFAULTS) {
  const store = { record: { ...initial } };
  const native = installFakeNative({
    get_settings: () => ({ ...store.record }),
    save_settings: (args) => {
      store.record = { ...(args.settings as Settings) };
      return null;
    },
  });
  return { native, store };
}

function mountProvider() {
  const seen: { current: SettingsValue | null } = { current: null };
  function Probe() {
    seen.current = useSettings();
    return null;
  }
  const view = render(
    <SettingsProvider>
      <Probe />
    </SettingsProvider>,
  );
  return { seen, view };
}

const settle = () =>
  act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });

afterEach(() => {
  removeFakeNative();
  vi.restoreAllMocks();
});

describe("SettingsProvider loading", () => {
  it("starts loading with no record, then holds the record get_settings answers", async () => {
    const { native } = nativeSettings({ ...DEFAULTS, hotkey: "Alt+K" });
    const { seen } = mountProvider();
    expect(seen.current).toMatchObject({ settings: null, isLoading: true, error: null });
    await settle();
    expect(seen.current).toMatchObject({ settings: { hotkey: "Alt+K" }, isLoading: false, error: null });
    expect(native.calls.find((c) => c.cmd === "get_settings")!.args).toEqual({});
    expect(native.listening()).toEqual(["audio-device-changed", "settings-changed"]);
  });

  it("reports a native failure as 'Failed to load settings' and keeps no record", async () => {
    installFakeNative({
      get_settings: () => {
        throw "store unreadable";
      },
    });
    const log = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const { seen } = mountProvider();
    await settle();
    expect(seen.current!.settings).toBeNull();
    expect(seen.current!.isLoading).toBe(false);
    expect(seen.current!.error).toBeInstanceOf(Error);
    expect(seen.current!.error!.message).toBe("Failed to load settings");
    expect(log).toHaveBeenCalledWith("Failed to load settings:", "store unreadable");
  });

  it.each<EventName>(["settings-changed", "audio-device-changed"])("reloads the whole record on %s", async (event) => {
    const { native, store } = nativeSettings();
    vi.spyOn(console, "log").mockImplementation(() => undefined);
    const { seen } = mountProvider();
    await settle();
    store.record = { ...DEFAULTS, selected_microphone: "USB Mic", recording_mode: "push_to_talk" };
    act(() => native.emit(event));
    expect(seen.current!.isLoading).toBe(true);
    await settle();
    expect(seen.current!.isLoading).toBe(false);
    expect(seen.current!.settings).toEqual(store.record);
  });

  // A page loaded hidden (the dashboard) is shown later; another page's save in between (the
  // wizard storing a new recording shortcut) sends no event.
  it("reads the record again when the page is shown, not while it stays hidden", async () => {
    const { native, store } = nativeSettings({ ...DEFAULTS, hotkey: "CommandOrControl+Shift+Space" });
    let hidden = true;
    const shown = vi.spyOn(document, "hidden", "get").mockImplementation(() => hidden);
    const { seen, view } = mountProvider();
    await settle();
    expect(seen.current!.settings!.hotkey).toBe("CommandOrControl+Shift+Space");
    store.record = { ...store.record, hotkey: "Control+Alt+K" };
    const reads = () => native.calls.filter((c) => c.cmd === "get_settings").length;
    const before = reads();

    act(() => void document.dispatchEvent(new Event("visibilitychange")));
    await settle();
    expect(reads()).toBe(before);
    expect(seen.current!.settings!.hotkey).toBe("CommandOrControl+Shift+Space");

    hidden = false;
    act(() => void document.dispatchEvent(new Event("visibilitychange")));
    await settle();
    expect(seen.current!.settings!.hotkey).toBe("Control+Alt+K");
    expect(seen.current!.isLoading).toBe(false);

    view.unmount();
    act(() => void document.dispatchEvent(new Event("visibilitychange")));
    await settle();
    expect(reads()).toBe(before + 1);
    shown.mockRestore();
  });

  it("removes both listeners when it goes away, even before they were registered", async () => {
    const { native } = nativeSettings();
    const { view } = mountProvider();
    view.unmount(); // registrations still pending
    await settle();
    expect(native.listening()).toEqual([]);
  });

  it("refuses use outside a provider", () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(() => renderHook(() => useSettings())).toThrow("useSettings must be used within a SettingsProvider");
  });
});

describe("updateSettings", () => {
  it("does nothing before a record was loaded", async () => {
    const native = installFakeNative({ get_settings: () => new Promise(() => undefined) });
    const { seen } = mountProvider();
    await act(() => seen.current!.updateSettings({ hotkey: "Alt+K" }));
    expect(native.commands()).toEqual(["get_settings"]);
  });

  it("merges the patch into a record read just before the save, keeping native writes", async () => {
    const { native, store } = nativeSettings();
    const { seen } = mountProvider();
    await settle();
    // Written natively after the page loaded: onboarding completed, a microphone from the tray.
    store.record = { ...store.record, onboarding_completed: true, selected_microphone: "USB Mic" };

    await act(() => seen.current!.updateSettings({ hotkey: "Alt+K", ptt_hotkey: null }));

    const expected = { ...DEFAULTS, onboarding_completed: true, selected_microphone: "USB Mic", hotkey: "Alt+K" };
    expect(native.commands()).toEqual(["get_settings", "get_settings", "save_settings"]);
    expect(native.calls.at(-1)!.args).toEqual({ settings: expected });
    expect(store.record).toEqual(expected);
    expect(seen.current!.settings).toEqual(expected);
  });

  it("passes a failed save on and keeps the held record", async () => {
    const { native } = nativeSettings();
    const { seen } = mountProvider();
    await settle();
    native.answer("save_settings", () => {
      throw "disk full";
    });
    const log = vi.spyOn(console, "error").mockImplementation(() => undefined);
    await act(async () => {
      await expect(seen.current!.updateSettings({ recording_mode: "push_to_talk" })).rejects.toBe("disk full");
    });
    expect(seen.current!.settings).toEqual(DEFAULTS);
    expect(log).toHaveBeenCalledWith("Failed to update settings:", "disk full");
  });
});

describe("updateSettings with saves in flight", () => {
  // A store whose saves take a while, as a disk write does: both saves are asked for before
  // the first one ends.
  function slowNative(failFirstSave = false) {
    const { native, store } = nativeSettings();
    let saves = 0;
    native.answer("save_settings", async (args) => {
      const failing = failFirstSave && saves++ === 0;
      await new Promise((resolve) => setTimeout(resolve, 5));
      if (failing) throw "disk full";
      store.record = { ...(args.settings as Settings) };
      return null;
    });
    return { native, store };
  }

  it("keeps the fields of two saves asked for at once from one page", async () => {
    const { native, store } = slowNative();
    const { seen } = mountProvider();
    await settle();

    await act(async () => {
      const first = seen.current!.updateSettings({ recording_mode: "push_to_talk" });
      const second = seen.current!.updateSettings({ launch_at_startup: true });
      await Promise.all([first, second]);
    });

    const expected = { ...DEFAULTS, recording_mode: "push_to_talk", launch_at_startup: true };
    expect(store.record).toEqual(expected);
    expect(seen.current!.settings).toEqual(expected);
    // Each save reads the record only after the one before it has been written.
    expect(native.commands()).toEqual([
      "get_settings",
      "get_settings",
      "save_settings",
      "get_settings",
      "save_settings",
    ]);
  });

  it("still runs the next save when the one before it failed, and reports each outcome to its caller", async () => {
    const { store } = slowNative(true);
    const { seen } = mountProvider();
    await settle();
    vi.spyOn(console, "error").mockImplementation(() => undefined);

    const outcomes: string[] = [];
    await act(async () => {
      const first = seen.current!.updateSettings({ recording_mode: "push_to_talk" }).then(
        () => "saved",
        (failure) => `failed: ${failure}`,
      );
      const second = seen.current!.updateSettings({ selected_microphone: "USB Mic" }).then(
        () => "saved",
        (failure) => `failed: ${failure}`,
      );
      outcomes.push(...(await Promise.all([first, second])));
    });

    expect(outcomes).toEqual(["failed: disk full", "saved"]);
    expect(store.record).toEqual({ ...DEFAULTS, selected_microphone: "USB Mic" });
    expect(seen.current!.settings).toEqual({ ...DEFAULTS, selected_microphone: "USB Mic" });
  });
});
