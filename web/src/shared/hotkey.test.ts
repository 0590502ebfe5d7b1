import { describe, expect, it } from "vitest";
import { ValidationPresets, findReservedHotkey, keyCaps, liveLabel, normalizeHotkey, validateHotkey } from "./hotkey";
import table from "./hotkey-validation-cases.json";

const MAC_UA = "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko)";
const LINUX_UA =
  "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15";
const WINDOWS_UA = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";

describe("validateHotkey", () => {
  // The same table drives the native validator's test, so the two checks cannot drift apart.
  it.each(table.cases)("$shortcut", ({ shortcut, web }) => {
    const verdict = validateHotkey(shortcut, ValidationPresets.standard);
    expect(verdict).toEqual(web === null ? { valid: true } : { valid: false, message: web });
  });

  it("accepts nothing natively refused, for texts the recorder can build", () => {
    for (const c of table.cases) {
      if (c.web !== null || c.shortcut.split("+").includes("")) continue;
      expect(c.native, c.shortcut).toBeNull();
    }
  });

  it("applies custom rules in the fixed order of its checks", () => {
    const custom = ValidationPresets.custom({ maxKeys: 3 });
    expect(validateHotkey("K", custom)).toEqual({ valid: true });
    expect(validateHotkey("A+B", custom)).toEqual({ valid: true });
    expect(validateHotkey("A+B+C+D", custom)).toEqual({
      valid: false,
      message: "Maximum 3 keys allowed in combination",
    });
    expect(validateHotkey("Shift", custom)).toEqual({
      valid: false,
      message: "Hotkey must include at least one non-modifier key (e.g., a letter, number, or function key)",
    });
    expect(validateHotkey("A+B", ValidationPresets.custom({ requireModifierForMultiKey: true }))).toEqual({
      valid: false,
      message: "Multi-key shortcuts must include at least one modifier key",
    });
  });
});

describe("normalizeHotkey", () => {
  it.each([
    ["CommandOrControl+Return", "CommandOrControl+Enter"],
    ["cmd+option+arrowup", "CommandOrControl+Alt+Up"],
    ["Ctrl+META+Command+K", "CommandOrControl+CommandOrControl+CommandOrControl+K"],
    ["control+shift+space", "Control+Shift+Space"],
    ["super+ArrowLeft", "Super+Left"],
    ["Alt+F13+Numpad5", "Alt+F13+Numpad5"],
  ])("%s gives %s", (text, canonical) => expect(normalizeHotkey(text)).toBe(canonical));
});

describe("findReservedHotkey", () => {
  it("picks the table from the user agent and compares keys as sets of canonical names", () => {
    expect(findReservedHotkey("commandorcontrol+space", MAC_UA)?.description).toBe("macOS Spotlight Search");
    expect(findReservedHotkey("CommandOrControl+Q", MAC_UA)?.severity).toBe("warning");
    expect(findReservedHotkey("Alt+Tab", LINUX_UA)).toMatchObject({
      description: "Linux App Switcher",
      severity: "error",
    });
    expect(findReservedHotkey("Alt+Tab", WINDOWS_UA)?.description).toBe("Windows App Switcher");
    expect(findReservedHotkey("Alt+Tab", "")?.description).toBe("Windows App Switcher");
    expect(findReservedHotkey("CommandOrControl+Space", LINUX_UA)).toBeUndefined();
    // Any order: the macOS lock screen row is written Control first.
    expect(findReservedHotkey("CommandOrControl+Control+Q", MAC_UA)?.description).toBe("macOS Lock Screen");
  });

  it.each([
    // What the recorder writes on Linux, and the row it must meet.
    ["CommandOrControl+Alt+T", "Linux Terminal (varies by DE)", "warning"],
    ["CommandOrControl+Alt+Delete", "Linux System Monitor/Logout", "error"],
    ["Alt+CommandOrControl+F1", "Linux TTY1", "error"],
    ["CommandOrControl+Alt+F2", "Linux TTY2", "error"],
    ["Super+L", "Linux Lock Screen (varies by DE)", "warning"],
    ["Super+Space", "Linux Application Launcher (varies by DE)", "warning"],
    ["Meta+Space", "Linux Application Launcher (varies by DE)", "warning"],
    ["alt+f4", "Linux Close Window", "warning"],
  ])("on Linux %s meets the row %s", (hotkey, description, severity) => {
    // Vitest types its asymmetric matchers any.
    // oxlint-disable-next-line typescript/no-unsafe-assignment
    expect(findReservedHotkey(hotkey, LINUX_UA)).toEqual({ hotkey: expect.any(String), description, severity });
  });

  it.each([
    ["CommandOrControl+Alt+T+X", LINUX_UA],
    ["CommandOrControl+T", LINUX_UA],
    ["Super+Shift+L", LINUX_UA],
    ["Control+Q", MAC_UA],
  ])("%s meets no row: every key counts, none more", (hotkey, ua) => {
    expect(findReservedHotkey(hotkey, ua)).toBeUndefined();
  });
});

describe("labels", () => {
  it("draws key caps for each system", () => {
    expect(keyCaps("CommandOrControl+Shift+Space", true)).toEqual(["⌘", "⇧", "Space"]);
    expect(keyCaps("CommandOrControl+K", true)).toEqual(["⌘", "k"]);
    expect(keyCaps("CommandOrControl+Shift+Space", false)).toEqual(["Ctrl", "Shift", "Space"]);
    expect(keyCaps("Super+Return", false)).toEqual(["Win", "Enter"]);
    expect(keyCaps("Control+Option+ArrowUp+F12+F13", true)).toEqual(["⌃", "⌥", "↑", "F12", "f13"]);
  });

  it("gives live labels by recorded key name", () => {
    expect(["CommandOrControl", "Control", "Alt", "Shift", "Space", "Return"].map((k) => liveLabel(k, true))).toEqual([
      "⌘",
      "⌃",
      "⌥",
      "⇧",
      "␣",
      "⏎",
    ]);
    expect(
      ["CommandOrControl", "Super", "Space", "Numpad7", "NumpadAdd", "Quote", "F20"].map((k) => liveLabel(k, false)),
    ).toEqual(["Ctrl", "Win", "Space", "Num7", "Num+", "'", "F20"]);
  });
});
