import { fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { HotkeyInput } from "./HotkeyInput";

const os = vi.hoisted(() => ({ mac: false }));
vi.mock("./platform", () => ({
  get isMacOS() {
    return os.mac;
  },
  openUrl: vi.fn(),
}));

const MAC_UA = "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko)";
const LINUX_UA = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)";
const WINDOWS_UA = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";

// One key event as a browser reports it: the key value, the physical code and the modifiers held
// at that moment (the key itself included when it is a modifier going down).
type Flags = Partial<Record<"ctrlKey" | "metaKey" | "shiftKey" | "altKey", boolean>>;
type Step = ["down" | "up", key: string, code: string, flags?: Flags];

function play(steps: Step[]) {
  for (const [kind, key, code, flags = {}] of steps) {
    const init = { key, code, ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...flags };
    // Key events go to the focused element and travel up through the document to the window.
    const target = document.activeElement ?? document.body;
    if (kind === "down") fireEvent.keyDown(target, init);
    else fireEvent.keyUp(target, init);
  }
}

function setup(mac: boolean, userAgent = mac ? MAC_UA : LINUX_UA, value = "CommandOrControl+Shift+Space") {
  os.mac = mac;
  vi.spyOn(window.navigator, "userAgent", "get").mockReturnValue(userAgent);
  const onChange = vi.fn();
  const onEditingChange = vi.fn();
  const view = render(<HotkeyInput value={value} onChange={onChange} onEditingChange={onEditingChange} />);
  fireEvent.click(screen.getByTitle("Change hotkey"));
  return { ...view, onChange, onEditingChange };
}

const caps = () => [...screen.getByTestId("key-caps").querySelectorAll("kbd")].map((k) => k.textContent);
const saveButton = () => screen.getByTitle("Save hotkey") as HTMLButtonElement;
const message = () => screen.queryByRole("alert")?.textContent ?? "";

beforeEach(() => {
  os.mac = false;
});
afterEach(() => vi.restoreAllMocks());

describe("HotkeyInput recording", () => {
  it("records Command, Shift and Space on macOS and hands the text over on save", () => {
    const { onChange, onEditingChange } = setup(true);
    expect(onEditingChange).toHaveBeenLastCalledWith(true);
    expect(screen.getByText("Press keys to set hotkey")).toBeTruthy();
    play([
      ["down", "Meta", "MetaLeft", { metaKey: true }],
      ["down", "Shift", "ShiftLeft", { metaKey: true, shiftKey: true }],
      ["down", " ", "Space", { metaKey: true, shiftKey: true }],
      ["up", " ", "Space", { metaKey: true, shiftKey: true }],
      ["up", "Shift", "ShiftLeft", { metaKey: true }],
      ["up", "Meta", "MetaLeft"],
    ]);
    expect(caps()).toEqual(["⌘", "⇧", "Space"]);
    expect(screen.getByText("Click ✓ to save")).toBeTruthy();
    fireEvent.click(saveButton());
    expect(onChange).toHaveBeenCalledWith("CommandOrControl+Shift+Space");
    expect(onEditingChange).toHaveBeenLastCalledWith(false);
    expect(screen.getByTitle("Change hotkey")).toBeTruthy();
  });

  // Releasing in another order gives the same shortcut: the first release of a valid
  // combination takes it, later releases find nothing pressed.
  it.each([
    ["modifiers first", ["Control", "Shift", "k"]],
    ["main key first", ["k", "Shift", "Control"]],
    ["shift first", ["Shift", "k", "Control"]],
  ])("takes Ctrl+Shift+K whichever key goes up first (%s)", (_, releaseOrder) => {
    const { onChange } = setup(false);
    play([
      ["down", "Control", "ControlLeft", { ctrlKey: true }],
      ["down", "Shift", "ShiftLeft", { ctrlKey: true, shiftKey: true }],
      ["down", "K", "KeyK", { ctrlKey: true, shiftKey: true }],
    ]);
    const held = { ctrlKey: true, shiftKey: true };
    for (const key of releaseOrder) {
      if (key === "Control") held.ctrlKey = false;
      if (key === "Shift") held.shiftKey = false;
      const code = key === "k" ? "KeyK" : `${key}Left`;
      play([["up", key, code, { ...held }]]);
    }
    expect(caps()).toEqual(["Ctrl", "Shift", "k"]);
    fireEvent.click(saveButton());
    expect(onChange).toHaveBeenCalledWith("CommandOrControl+Shift+K");
  });

  it("names Control as Control on macOS and as CommandOrControl elsewhere", () => {
    const mac = setup(true);
    play([
      ["down", "Control", "ControlLeft", { ctrlKey: true }],
      ["down", "k", "KeyK", { ctrlKey: true }],
      ["up", "k", "KeyK", { ctrlKey: true }],
    ]);
    fireEvent.click(saveButton());
    expect(mac.onChange).toHaveBeenCalledWith("Control+K");
    mac.unmount();

    const other = setup(false, WINDOWS_UA);
    play([
      ["down", "Meta", "MetaLeft", { metaKey: true }],
      ["down", "Control", "ControlLeft", { metaKey: true, ctrlKey: true }],
      ["down", "k", "KeyK", { metaKey: true, ctrlKey: true }],
      ["up", "k", "KeyK", { metaKey: true, ctrlKey: true }],
    ]);
    fireEvent.click(saveButton());
    // The Windows key's flag is ignored on Windows.
    expect(other.onChange).toHaveBeenCalledWith("CommandOrControl+K");
  });

  it("records the Super key on Linux, and looks the result up in the Linux table", () => {
    const first = setup(false, LINUX_UA);
    play([
      ["down", "Meta", "MetaLeft", { metaKey: true }],
      ["down", "k", "KeyK", { metaKey: true }],
      ["up", "k", "KeyK", { metaKey: true }],
    ]);
    fireEvent.click(saveButton());
    expect(first.onChange).toHaveBeenCalledWith("Super+K");
    first.unmount();

    // Super+L is the Linux lock screen row: a warning, still savable. The Super key's own
    // key-down may come without its flag.
    const lock = setup(false, LINUX_UA);
    play([
      ["down", "Meta", "MetaLeft"],
      ["down", "l", "KeyL", { metaKey: true }],
    ]);
    expect(message()).toBe("ℹ️ This hotkey may conflict: Linux Lock Screen (varies by DE)");
    expect(saveButton().disabled).toBe(false);
    lock.unmount();

    // Ctrl+Alt+Delete, recorded as CommandOrControl+Alt+Delete, is reserved.
    setup(false, LINUX_UA);
    play([
      ["down", "Control", "ControlLeft", { ctrlKey: true }],
      ["down", "Alt", "AltLeft", { ctrlKey: true, altKey: true }],
      ["down", "Delete", "Delete", { ctrlKey: true, altKey: true }],
    ]);
    expect(message()).toBe("⚠️ This hotkey is reserved by the system: Linux System Monitor/Logout");
    expect(saveButton().disabled).toBe(true);
  });

  it("leaves Tab and a bare Enter their meaning: the focus moves to Save, and Enter saves", () => {
    const { onChange } = setup(false, LINUX_UA);
    // Edit mode puts the focus on the editing row, not on the page body.
    expect(document.activeElement).toBe(screen.getByTestId("hotkey-editor"));
    play([
      ["down", "Control", "ControlLeft", { ctrlKey: true }],
      ["down", "j", "KeyJ", { ctrlKey: true }],
      ["up", "j", "KeyJ", { ctrlKey: true }],
      ["up", "Control", "ControlLeft"],
    ]);
    const tab = new KeyboardEvent("keydown", { key: "Tab", code: "Tab", bubbles: true, cancelable: true });
    document.activeElement!.dispatchEvent(tab);
    // Not taken: the browser moves the focus, and the shortcut stays as it was.
    expect(tab.defaultPrevented).toBe(false);
    expect(caps()).toEqual(["Ctrl", "j"]);
    play([["down", "Enter", "Enter"]]);
    expect(onChange).toHaveBeenCalledWith("CommandOrControl+J");
    // Back in display mode, the focus is on the change button again.
    expect(document.activeElement).toBe(screen.getByTitle("Change hotkey"));
  });

  it("names the main key from its physical code on any layout", () => {
    const mac = setup(true);
    // Option+A on a US layout types "å".
    play([
      ["down", "Alt", "AltLeft", { altKey: true }],
      ["down", "å", "KeyA", { altKey: true }],
      ["up", "å", "KeyA", { altKey: true }],
    ]);
    fireEvent.click(saveButton());
    expect(mac.onChange).toHaveBeenCalledWith("Alt+A");
    mac.unmount();

    // Ctrl with the key that types "ф" on a Russian layout, and "2" typing "é"-like characters.
    const other = setup(false);
    play([
      ["down", "Control", "ControlLeft", { ctrlKey: true }],
      ["down", "ф", "KeyA", { ctrlKey: true }],
      ["down", "é", "Digit2", { ctrlKey: true }],
      ["up", "é", "Digit2", { ctrlKey: true }],
    ]);
    fireEvent.click(saveButton());
    expect(other.onChange).toHaveBeenCalledWith("CommandOrControl+A+2");
  });

  it("records Enter as Return and hands it over as Enter", () => {
    const { onChange } = setup(false);
    play([
      ["down", "Control", "ControlLeft", { ctrlKey: true }],
      ["down", "Enter", "Enter", { ctrlKey: true }],
      ["up", "Enter", "Enter", { ctrlKey: true }],
    ]);
    expect(caps()).toEqual(["Ctrl", "Enter"]);
    fireEvent.click(saveButton());
    expect(onChange).toHaveBeenCalledWith("CommandOrControl+Enter");
  });

  it("refuses a shortcut the system reserves and leaves nothing to save", () => {
    const { onChange } = setup(true);
    play([
      ["down", "Meta", "MetaLeft", { metaKey: true }],
      ["down", " ", "Space", { metaKey: true }],
    ]);
    expect(message()).toBe("⚠️ This hotkey is reserved by the system: macOS Spotlight Search");
    expect(saveButton().disabled).toBe(true);
    play([["up", " ", "Space", { metaKey: true }]]);
    expect(message()).toBe("⚠️ This hotkey is reserved by the system: macOS Spotlight Search");
    expect(saveButton().disabled).toBe(true);
    fireEvent.click(saveButton());
    expect(onChange).not.toHaveBeenCalled();
  });

  it("warns of a possible conflict but lets the user save it", () => {
    const { onChange } = setup(true);
    play([
      ["down", "Meta", "MetaLeft", { metaKey: true }],
      ["down", "q", "KeyQ", { metaKey: true }],
      ["up", "q", "KeyQ", { metaKey: true }],
    ]);
    expect(message()).toBe("ℹ️ This hotkey may conflict: macOS Quit Application");
    expect(saveButton().disabled).toBe(false);
    fireEvent.click(saveButton());
    expect(onChange).toHaveBeenCalledWith("CommandOrControl+Q");
  });

  it("asks for more than a lone modifier, and keeps it for the next key", () => {
    const { onChange } = setup(true);
    play([["down", "Meta", "MetaLeft", { metaKey: true }]]);
    expect(message()).toBe("Minimum 2 key(s) required");
    expect(screen.getByTestId("recording").textContent).toBe("⌘");
    play([["down", "Shift", "ShiftLeft", { metaKey: true, shiftKey: true }]]);
    expect(message()).toBe(
      "Hotkey must include at least one non-modifier key (e.g., a letter, number, or function key)",
    );
    expect(screen.getByTestId("recording").textContent).toBe("⌘ + ⇧");
    expect(saveButton().disabled).toBe(true);
    play([
      ["up", "Shift", "ShiftLeft", { metaKey: true }],
      ["up", "Meta", "MetaLeft"],
      // Both modifiers stay in the set after the invalid release, so K alone completes them.
      ["down", "k", "KeyK"],
      ["up", "k", "KeyK"],
    ]);
    fireEvent.click(saveButton());
    expect(onChange).toHaveBeenCalledWith("CommandOrControl+Shift+K");
  });

  it("stops at five keys", () => {
    setup(false);
    const all = { ctrlKey: true, shiftKey: true, altKey: true };
    play([
      ["down", "Control", "ControlLeft", { ctrlKey: true }],
      ["down", "Shift", "ShiftLeft", { ctrlKey: true, shiftKey: true }],
      ["down", "Alt", "AltLeft", all],
      ["down", "a", "KeyA", all],
      ["down", "b", "KeyB", all],
    ]);
    expect(caps()).toEqual(["Ctrl", "Alt", "Shift", "a", "b"]);
    play([["down", "c", "KeyC", all]]);
    expect(message()).toBe("Maximum 5 keys allowed");
    play([["up", "c", "KeyC", all]]);
    expect(caps()).toEqual(["Ctrl", "Alt", "Shift", "a", "b"]);
  });

  it("cancels on Escape without handing anything over, and hides the keys from the page", () => {
    const pageListener = vi.fn();
    document.addEventListener("keydown", pageListener);
    const { onChange, onEditingChange } = setup(false);
    play([
      ["down", "Control", "ControlLeft", { ctrlKey: true }],
      ["down", "k", "KeyK", { ctrlKey: true }],
      ["down", "Escape", "Escape", { ctrlKey: true }],
    ]);
    expect(pageListener).not.toHaveBeenCalled();
    expect(onChange).not.toHaveBeenCalled();
    expect(onEditingChange).toHaveBeenLastCalledWith(false);
    expect(caps()).toEqual(["Ctrl", "Shift", "Space"]);
    // Back in display mode the keys reach the page again.
    play([["down", "a", "KeyA"]]);
    expect(pageListener).toHaveBeenCalledTimes(1);
    document.removeEventListener("keydown", pageListener);
  });

  it("shows the stored shortcut or the placeholder", () => {
    os.mac = true;
    const { rerender } = render(<HotkeyInput value="CommandOrControl+K" onChange={() => undefined} />);
    expect(caps()).toEqual(["⌘", "k"]);
    rerender(<HotkeyInput value="" onChange={() => undefined} />);
    expect(screen.getByText("No hotkey set")).toBeTruthy();
  });
});
