import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SettingsProvider } from "../SettingsContext";
import { Toaster } from "../shared";
import { installFakeNative, removeFakeNative, type FakeNative } from "../test/fakeNative";
import { OnboardingWizard } from "./OnboardingWizard";
import { DEFAULT_SETTINGS } from "../generated/contract";

const os = vi.hoisted(() => ({ mac: false }));
vi.mock("../shared/platform", async () => {
  const { invoke } = await import("../lib");
  return {
    get isMacOS() {
      return os.mac;
    },
    openUrl: (target: string) => invoke("shell.open", { path: target }),
  };
});

const RECORD = { ...DEFAULT_SETTINGS, hotkey: "Alt+Shift+D" };

let native: FakeNative;
let grants: { mic: boolean; ax: boolean };
const settle = () => act(() => native.settle());

function start(mac: boolean, answers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  os.mac = mac;
  grants = { mic: false, ax: false };
  native = installFakeNative({
    get_settings: () => structuredClone(RECORD),
    save_settings: () => null,
    set_global_shortcut: () => null,
    check_microphone_permission: () => grants.mic,
    check_accessibility_permission: () => grants.ax,
    request_microphone_permission: () => grants.mic,
    request_accessibility_permission: () => grants.ax,
    complete_onboarding: () => null,
    "shell.open": () => null,
    ...answers,
  });
  return render(
    <SettingsProvider>
      <OnboardingWizard />
      <Toaster />
    </SettingsProvider>,
  );
}

const step = () => document.querySelector("[data-step]")!.getAttribute("data-step");
const click = async (name: string | RegExp) => {
  fireEvent.click(screen.getByRole("button", { name }));
  await settle();
};
const cardStatus = (title: string) => document.querySelector(`[data-card="${title}"]`)!.getAttribute("data-status");
const continueButton = () => screen.getByRole("button", { name: /Continue/ }) as HTMLButtonElement;

beforeEach(() => {
  for (const level of ["log", "error"] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
});
afterEach(() => {
  vi.restoreAllMocks();
  removeFakeNative();
});

describe("OnboardingWizard", () => {
  it("goes welcome, features, success without the macOS flag and stores the shortcut on leaving features", async () => {
    start(false);
    await settle();
    expect(step()).toBe("welcome");
    expect(screen.getByText("One App. One AI. Zero Busywork.")).toBeTruthy();
    await click(/Get Started/);
    expect(step()).toBe("features");
    // The stored shortcut replaces the default once the record is there.
    expect([...document.querySelectorAll("kbd")].map((k) => k.textContent)).toEqual(["Alt", "Shift", "d"]);

    await click(/Continue/);
    expect(step()).toBe("success");
    const setCall = native.calls.find((c) => c.cmd === "set_global_shortcut");
    expect(setCall?.args).toEqual({ shortcut: "Alt+Shift+D" });
    const saved = native.calls.filter((c) => c.cmd === "save_settings");
    expect(saved).toHaveLength(1);
    expect(saved[0].args.settings).toMatchObject({ hotkey: "Alt+Shift+D", onboarding_completed: true });
    const order = native.commands();
    expect(order.indexOf("set_global_shortcut")).toBeLessThan(order.indexOf("save_settings"));

    await click("Go to dashboard");
    expect(native.commands()).toContain("complete_onboarding");
  });

  it("walks through the permissions on macOS, re-checking when the window regains focus", async () => {
    start(true);
    await settle();
    await click(/Get Started/);
    await click(/Continue/);
    expect(step()).toBe("permissions");
    expect(cardStatus("Microphone")).toBe("denied");
    expect(cardStatus("Accessibility")).toBe("denied");
    expect(screen.getAllByRole("button", { name: "Grant Access" })).toHaveLength(2);
    expect(continueButton().disabled).toBe(true);

    // Refused: the privacy pane opens.
    fireEvent.click(screen.getAllByRole("button", { name: "Grant Access" })[0]);
    await settle();
    const opened = native.calls.filter((c) => c.cmd === "shell.open").map((c) => c.args.path);
    expect(opened).toEqual(["x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"]);

    // The user grants both in System Settings and comes back.
    grants = { mic: true, ax: true };
    const checksBefore = native.commands().filter((c) => c.startsWith("check_")).length;
    act(() => void window.dispatchEvent(new Event("focus")));
    await settle();
    expect(native.commands().filter((c) => c.startsWith("check_")).length).toBe(checksBefore + 2);
    expect(cardStatus("Microphone")).toBe("granted");
    expect(cardStatus("Accessibility")).toBe("granted");
    expect(screen.getAllByText("Granted")).toHaveLength(2);
    expect(continueButton().disabled).toBe(false);

    // Back to features and on again registers and saves again.
    await click(/Back/);
    expect(step()).toBe("features");
    await click(/Continue/);
    expect(native.commands().filter((c) => c === "set_global_shortcut")).toHaveLength(2);
    expect(native.commands().filter((c) => c === "save_settings")).toHaveLength(2);
    await click(/Continue/);
    expect(step()).toBe("success");
  });

  it("a grant event from another page enables Continue without a click on the card", async () => {
    start(true);
    await settle();
    await click(/Get Started/);
    await click(/Continue/);
    act(() => native.emit("microphone-granted"));
    expect(continueButton().disabled).toBe(true);
    act(() => native.emit("accessibility-granted"));
    expect(continueButton().disabled).toBe(false);
  });

  it("stays on features with the native text when the shortcut cannot be registered", async () => {
    const busy = "Hotkey is already in use by another application. Please choose a different combination.";
    start(false, {
      set_global_shortcut: () => {
        throw busy;
      },
    });
    await settle();
    await click(/Get Started/);
    await click(/Continue/);
    expect(step()).toBe("features");
    expect(await screen.findByText(busy)).toBeTruthy();
    expect(native.commands()).not.toContain("save_settings");
    expect(console.error).toHaveBeenCalledWith("Failed to save settings:", busy);
  });

  it("uses the fallback text for an empty failure and for a failed completion", async () => {
    start(false, {
      set_global_shortcut: () => {
        throw "";
      },
    });
    await settle();
    await click(/Get Started/);
    await click(/Continue/);
    expect(await screen.findByText("Failed to save settings. Please try again.")).toBeTruthy();

    native.answer("set_global_shortcut", () => null);
    native.answer("complete_onboarding", () => {
      throw "Failed to save settings: disk full";
    });
    await click(/Continue/);
    await click("Go to dashboard");
    expect(step()).toBe("success");
    expect(await screen.findByText("Failed to complete setup. Please try again.")).toBeTruthy();
  });

  it("keeps a shortcut the user recorded even when the settings arrive later", async () => {
    let release: (value: unknown) => void = () => undefined;
    start(false, { get_settings: () => new Promise((resolve) => (release = resolve)) });
    await settle();
    await click(/Get Started/);
    expect([...document.querySelectorAll("kbd")].map((k) => k.textContent)).toEqual(["Ctrl", "Shift", "Space"]);
    fireEvent.click(screen.getByTitle("Change hotkey"));
    expect(continueButton().disabled).toBe(true);
    const press = { ctrlKey: true, metaKey: false, shiftKey: false, altKey: false };
    fireEvent.keyDown(document.body, { key: "Control", code: "ControlLeft", ...press });
    fireEvent.keyDown(document.body, { key: "j", code: "KeyJ", ...press });
    fireEvent.keyUp(document.body, { key: "j", code: "KeyJ", ...press });
    fireEvent.click(screen.getByTitle("Save hotkey"));
    expect(continueButton().disabled).toBe(false);
    await act(async () => release(structuredClone(RECORD)));
    await settle();
    await click(/Continue/);
    expect(native.calls.find((c) => c.cmd === "set_global_shortcut")?.args).toEqual({
      shortcut: "CommandOrControl+J",
    });
  });
});
