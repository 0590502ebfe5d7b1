// The shortcut recorder's rules: key names from key events, the validator, the normaliser that
// gives the text the native side registers, the shortcuts each system reserves, and the labels
// the recorder draws. Pure functions, so the recording can be replayed from key-event sequences.

export interface ValidationRules {
  minKeys: number;
  maxKeys: number;
  requireModifier: boolean;
  requireModifierForMultiKey: boolean;
}

export const ValidationPresets = {
  standard: { minKeys: 2, maxKeys: 5, requireModifier: true, requireModifierForMultiKey: true } as ValidationRules,
  custom: (overrides: Partial<ValidationRules> = {}): ValidationRules => ({
    minKeys: 1,
    maxKeys: 5,
    requireModifier: false,
    requireModifierForMultiKey: false,
    ...overrides,
  }),
};

export type Validation = { valid: true } | { valid: false; message: string };

const MODIFIER_WORDS = new Set([
  "CommandOrControl",
  "Super",
  "Shift",
  "Alt",
  "Control",
  "Command",
  "Cmd",
  "Ctrl",
  "Option",
  "Meta",
]);

export function validateHotkey(hotkey: string, rules: ValidationRules = ValidationPresets.standard): Validation {
  const parts = hotkey.split("+").filter((p) => p !== "");
  const isModifier = (p: string) => MODIFIER_WORDS.has(p);
  const hasModifier = parts.some(isModifier);
  const fail = (message: string): Validation => ({ valid: false, message });
  if (parts.length < rules.minKeys) return fail(`Minimum ${rules.minKeys} key(s) required`);
  if (parts.length > rules.maxKeys) return fail(`Maximum ${rules.maxKeys} keys allowed in combination`);
  if (rules.requireModifier && !hasModifier) return fail("At least one modifier key is required");
  if (rules.requireModifier && !isModifier(parts[0])) {
    return fail("Keyboard shortcuts must start with a modifier key (Cmd/Ctrl, Alt, or Shift)");
  }
  if (rules.requireModifierForMultiKey && !hasModifier && parts.length > 1) {
    return fail("Multi-key shortcuts must include at least one modifier key");
  }
  if (parts.every(isModifier)) {
    return fail("Hotkey must include at least one non-modifier key (e.g., a letter, number, or function key)");
  }
  return { valid: true };
}

const NORMALISED: Record<string, string> = {
  return: "Enter",
  arrowup: "Up",
  arrowdown: "Down",
  arrowleft: "Left",
  arrowright: "Right",
  cmd: "CommandOrControl",
  ctrl: "CommandOrControl",
  command: "CommandOrControl",
  meta: "CommandOrControl",
  control: "Control",
  option: "Alt",
  alt: "Alt",
  shift: "Shift",
  space: "Space",
  super: "Super",
};

// The canonical text handed to the native side: a recorded "Return" goes over as "Enter".
export function normalizeHotkey(hotkey: string): string {
  return hotkey
    .split("+")
    .map((part) => NORMALISED[part.toLowerCase()] ?? part)
    .join("+");
}

// ---- reserved shortcuts ----------------------------------------------------------------------

export interface ReservedHotkey {
  hotkey: string;
  description: string;
  severity: "error" | "warning";
}

const row = (hotkey: string, description: string, severity: ReservedHotkey["severity"]): ReservedHotkey => ({
  hotkey,
  description,
  severity,
});

const WINDOWS_OFFICE = "May conflict with Windows IME or Office shortcuts";

export const RESERVED_HOTKEYS: Record<"windows" | "macos" | "linux", ReservedHotkey[]> = {
  windows: [
    row("Ctrl+Shift+Period", WINDOWS_OFFICE, "warning"),
    row("CommandOrControl+Shift+Period", WINDOWS_OFFICE, "warning"),
    row("Win+Period", "Windows Emoji Picker", "error"),
    row("Win+Semicolon", "Windows Emoji Picker", "error"),
    row("Win+Space", "Windows Language/Keyboard switcher", "error"),
    row("Win+Tab", "Windows Task View", "error"),
    row("Alt+Tab", "Windows App Switcher", "error"),
    row("Ctrl+Alt+Delete", "Windows Security Options", "error"),
    row("Win+L", "Windows Lock Screen", "error"),
    row("Win+D", "Windows Show Desktop", "error"),
    row("Alt+F4", "Windows Close Application", "warning"),
    row("Ctrl+Shift+Escape", "Windows Task Manager", "error"),
  ],
  macos: [
    row("CommandOrControl+Space", "macOS Spotlight Search", "error"),
    row("CommandOrControl+Tab", "macOS App Switcher", "error"),
    row("CommandOrControl+Shift+3", "macOS Screenshot", "warning"),
    row("CommandOrControl+Shift+4", "macOS Screenshot Selection", "warning"),
    row("CommandOrControl+Shift+5", "macOS Screenshot/Recording", "warning"),
    row("CommandOrControl+Option+Escape", "macOS Force Quit", "error"),
    row("CommandOrControl+Q", "macOS Quit Application", "warning"),
    row("CommandOrControl+W", "macOS Close Window", "warning"),
    row("CommandOrControl+M", "macOS Minimize Window", "warning"),
    row("CommandOrControl+H", "macOS Hide Application", "warning"),
    row("Control+CommandOrControl+Q", "macOS Lock Screen", "error"),
    row("Control+CommandOrControl+Space", "macOS Emoji Picker", "warning"),
  ],
  linux: [
    row("Alt+Tab", "Linux App Switcher", "error"),
    row("Alt+F4", "Linux Close Window", "warning"),
    row("Super+Space", "Linux Application Launcher (varies by DE)", "warning"),
    row("Super+L", "Linux Lock Screen (varies by DE)", "warning"),
    row("Ctrl+Alt+T", "Linux Terminal (varies by DE)", "warning"),
    row("Ctrl+Alt+Delete", "Linux System Monitor/Logout", "error"),
    row("Ctrl+Alt+F1", "Linux TTY1", "error"),
    row("Ctrl+Alt+F2", "Linux TTY2", "error"),
  ],
};

function currentUserAgent(): string | undefined {
  return typeof navigator === "undefined" ? undefined : navigator.userAgent;
}

type System = keyof typeof RESERVED_HOTKEYS;

// The system the web view says it runs on; Windows when it says nothing.
function systemOf(userAgent: string | undefined): System {
  if (!userAgent) return "windows";
  const ua = userAgent.toLowerCase();
  if (ua.includes("win")) return "windows";
  if (ua.includes("mac")) return "macos";
  return "linux";
}

export function reservedTableFor(userAgent: string | undefined = currentUserAgent()): ReservedHotkey[] {
  return RESERVED_HOTKEYS[systemOf(userAgent)];
}

// One name per physical key on a system: the recorder writes "CommandOrControl" for the Control
// key off macOS, where the tables say "Ctrl"; "Win", "Super" and "Meta" are one key there.
const CANONICAL: Record<"macos" | "other", Record<string, string>> = {
  macos: {
    commandorcontrol: "command",
    cmd: "command",
    command: "command",
    meta: "command",
    super: "command",
    ctrl: "control",
    control: "control",
  },
  other: {
    commandorcontrol: "control",
    ctrl: "control",
    control: "control",
    cmd: "super",
    command: "super",
    meta: "super",
    win: "super",
    super: "super",
  },
};
const SHARED_CANONICAL: Record<string, string> = {
  option: "alt",
  alt: "alt",
  return: "enter",
  enter: "enter",
  arrowup: "up",
  arrowdown: "down",
  arrowleft: "left",
  arrowright: "right",
  esc: "escape",
};

function canonicalKeys(hotkey: string, system: System): Set<string> {
  const table = CANONICAL[system === "macos" ? "macos" : "other"];
  return new Set(
    hotkey
      .split("+")
      .filter((part) => part !== "")
      .map((part) => {
        const lowered = part.toLowerCase();
        return table[lowered] ?? SHARED_CANONICAL[lowered] ?? lowered;
      }),
  );
}

// A row matches when it names the same keys, in any order and under any of their names.
export function findReservedHotkey(
  hotkey: string,
  userAgent: string | undefined = currentUserAgent(),
): ReservedHotkey | undefined {
  const system = systemOf(userAgent);
  const wanted = canonicalKeys(hotkey, system);
  return RESERVED_HOTKEYS[system].find((r) => {
    const keys = canonicalKeys(r.hotkey, system);
    return keys.size === wanted.size && [...keys].every((key) => wanted.has(key));
  });
}

export const reservedMessage = (description: string) => `⚠️ This hotkey is reserved by the system: ${description}`;
export const conflictMessage = (description: string) => `ℹ️ This hotkey may conflict: ${description}`;

// ---- key names -------------------------------------------------------------------------------

const MODIFIER_ORDER = ["CommandOrControl", "Control", "Super", "Alt", "Shift"];
// Key values of the modifier keys themselves; the Super key's is "Meta" in most engines, "OS"
// or "Super" in some.
const MODIFIER_KEY_VALUES = new Set(["Control", "Shift", "Alt", "Meta", "OS", "Super", "Hyper"]);
const SUPER_KEY_VALUES = new Set(["Meta", "OS", "Super"]);

const CODE_NAMES: Record<string, string> = {
  ArrowUp: "Up",
  ArrowDown: "Down",
  ArrowLeft: "Left",
  ArrowRight: "Right",
  ShiftLeft: "Shift",
  ShiftRight: "Shift",
  ControlLeft: "Control",
  ControlRight: "Control",
  AltLeft: "Alt",
  AltRight: "Alt",
  MetaLeft: "Super",
  MetaRight: "Super",
};

// The name of a key from its physical key code, so the layout's character does not matter.
export function keyNameFromCode(code: string): string {
  const letter = /^Key([A-Z])$/.exec(code);
  if (letter) return letter[1];
  const digit = /^Digit([0-9])$/.exec(code);
  if (digit) return digit[1];
  return CODE_NAMES[code] ?? code;
}

// What the recorder reads of a key event.
export interface KeyEventLike {
  key: string;
  code?: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

// ---- labels ----------------------------------------------------------------------------------

type Label = string | [mac: string, other: string];
const pick = (label: Label, mac: boolean) => (typeof label === "string" ? label : mac ? label[0] : label[1]);

const CAP_LABELS: Record<string, Label> = {
  cmd: ["⌘", "Ctrl"],
  meta: ["⌘", "Ctrl"],
  command: ["⌘", "Ctrl"],
  commandorcontrol: ["⌘", "Ctrl"],
  super: ["⌘", "Win"],
  win: "Win",
  ctrl: ["⌃", "Ctrl"],
  shift: ["⇧", "Shift"],
  alt: ["⌥", "Alt"],
  option: ["⌥", "Alt"],
  space: "Space",
  enter: ["⏎", "Enter"],
  return: ["⏎", "Enter"],
  tab: ["⇥", "Tab"],
  escape: "Esc",
  esc: "Esc",
  delete: ["⌦", "Del"],
  backspace: ["⌫", "Backspace"],
  up: "↑",
  down: "↓",
  left: "←",
  right: "→",
  arrowup: "↑",
  arrowdown: "↓",
  arrowleft: "←",
  arrowright: "→",
  pageup: ["⇞", "PgUp"],
  pagedown: ["⇟", "PgDn"],
  home: ["⇱", "Home"],
  end: ["⇲", "End"],
};

// The caps of a stored shortcut, left to right.
export function keyCaps(hotkey: string, mac: boolean): string[] {
  const replacements: Array<[string, string]> = [
    ["commandorcontrol", mac ? "cmd" : "ctrl"],
    ["super", mac ? "cmd" : "win"],
    ["command", "cmd"],
    ["control", "ctrl"],
    ["option", "alt"],
    ["meta", "cmd"],
    ["return", "enter"],
    ["arrowup", "up"],
    ["arrowdown", "down"],
    ["arrowleft", "left"],
    ["arrowright", "right"],
  ];
  let text = hotkey.toLowerCase();
  for (const [word, by] of replacements) text = text.replace(word, by);
  return text
    .split("+")
    .filter((p) => p !== "")
    .map((part) => {
      const label = CAP_LABELS[part];
      if (label !== undefined) return pick(label, mac);
      const fn = /^f([1-9]|1[0-2])$/.exec(part);
      if (fn) return `F${fn[1]}`;
      return part;
    });
}

const LIVE_LABELS: Record<string, Label> = {
  CommandOrControl: ["⌘", "Ctrl"],
  Cmd: ["⌘", "Ctrl"],
  Command: ["⌘", "Ctrl"],
  Meta: ["⌘", "Ctrl"],
  Super: ["⌘", "Win"],
  Ctrl: ["⌃", "Ctrl"],
  Control: ["⌃", "Ctrl"],
  Shift: ["⇧", "Shift"],
  Alt: ["⌥", "Alt"],
  LeftAlt: ["⌥", "Alt"],
  RightAlt: ["⌥", "Alt"],
  Option: ["⌥", "Alt"],
  Enter: ["⏎", "Enter"],
  Return: ["⏎", "Enter"],
  Tab: ["⇥", "Tab"],
  Backspace: ["⌫", "Backspace"],
  Delete: ["⌦", "Delete"],
  Space: ["␣", "Space"],
  Escape: "Esc",
  ArrowUp: "↑",
  Up: "↑",
  ArrowDown: "↓",
  Down: "↓",
  ArrowLeft: "←",
  Left: "←",
  ArrowRight: "→",
  Right: "→",
  PageUp: "⇞",
  PageDown: "⇟",
  Home: "⇱",
  End: "⇲",
  Slash: "/",
  Backslash: "\\",
  Period: ".",
  Comma: ",",
  Semicolon: ";",
  Quote: "'",
  BracketLeft: "[",
  BracketRight: "]",
  Minus: "-",
  Equal: "=",
  Plus: "+",
  Backquote: "`",
  NumpadMultiply: "Num*",
  NumpadAdd: "Num+",
  NumpadSubtract: "Num-",
  NumpadDecimal: "Num.",
  NumpadDivide: "Num/",
  NumpadEnter: "NumEnter",
  AudioVolumeUp: "Vol+",
  AudioVolumeDown: "Vol-",
  AudioVolumeMute: "Mute",
  MediaPlayPause: "Play/Pause",
  MediaStop: "Stop",
  MediaTrackNext: "Next",
  MediaTrackPrevious: "Previous",
  PrintScreen: "PrtScn",
  Insert: "Ins",
  ContextMenu: "Menu",
};

export function liveLabel(name: string, mac: boolean): string {
  const label = LIVE_LABELS[name];
  if (label !== undefined) return pick(label, mac);
  const numpad = /^Numpad([0-9])$/.exec(name);
  if (numpad) return `Num${numpad[1]}`;
  return name;
}

// ---- recording -------------------------------------------------------------------------------

export interface RecordingState {
  pressed: string[]; // distinct key names, in the order first added
  pending: string;
  message: string;
  live: string;
}

export const IDLE_RECORDING: RecordingState = { pressed: [], pending: "", message: "", live: "" };

export interface RecordingContext {
  mac: boolean;
  rules: ValidationRules;
  userAgent?: string;
}

// Modifiers first in their fixed order, then the other keys in the order they went down.
function ordered(keys: string[]): string[] {
  const modifiers = MODIFIER_ORDER.filter((m) => keys.includes(m));
  return [...modifiers, ...keys.filter((k) => !MODIFIER_ORDER.includes(k))];
}

function reservedFor(combination: string, ctx: RecordingContext) {
  return ctx.userAgent === undefined ? findReservedHotkey(combination) : findReservedHotkey(combination, ctx.userAgent);
}

// A key went down while recording. "cancel" when it was Escape.
export function recordKeyDown(
  state: RecordingState,
  event: KeyEventLike,
  ctx: RecordingContext,
): RecordingState | "cancel" {
  if (event.key === "Escape") return "cancel";
  const keys = [...state.pressed];
  const add = (name: string) => {
    if (!keys.includes(name)) keys.push(name);
  };
  if (ctx.mac) {
    if (event.metaKey && !event.ctrlKey) add("CommandOrControl");
    if (event.ctrlKey) add("Control");
  } else {
    if (event.ctrlKey) add("CommandOrControl");
    // Linux desktops give the Super key to shortcuts (Super+L, Super+Space); Windows keeps its
    // key to itself, so its flag is ignored there.
    const ua = ctx.userAgent ?? currentUserAgent();
    if (systemOf(ua) === "linux" && (event.metaKey || SUPER_KEY_VALUES.has(event.key))) add("Super");
  }
  if (event.shiftKey) add("Shift");
  if (event.altKey) add("Alt");
  if (!MODIFIER_KEY_VALUES.has(event.key)) {
    let name = event.code ? keyNameFromCode(event.code) : event.key;
    if (name === "Enter") name = "Return";
    // A key named by one character, counted in code points so that one beyond the basic plane counts once.
    // oxlint-disable-next-line typescript/no-misused-spread
    if ([...name].length === 1) name = name.toUpperCase();
    add(name);
  }
  if (keys.length > ctx.rules.maxKeys) return { ...state, message: `Maximum ${ctx.rules.maxKeys} keys allowed` };

  const order = ordered(keys);
  const combination = order.join("+");
  const live = order.map((k) => liveLabel(k, ctx.mac)).join(" + ");
  const next: RecordingState = { ...state, pressed: keys, message: "", live };
  const verdict = validateHotkey(combination, ctx.rules);
  if (!verdict.valid) return { ...next, message: verdict.message, pending: "" };
  const reserved = reservedFor(combination, ctx);
  if (!reserved) return { ...next, pending: combination };
  if (reserved.severity === "error") return { ...next, message: reservedMessage(reserved.description), pending: "" };
  return { ...next, message: conflictMessage(reserved.description), pending: combination };
}

// A key went up while recording: a valid combination that no "error" row reserves is taken.
export function recordKeyUp(state: RecordingState, ctx: RecordingContext): RecordingState {
  if (state.pressed.length === 0) return state;
  const combination = ordered(state.pressed).join("+");
  const verdict = validateHotkey(combination, ctx.rules);
  if (!verdict.valid) return { ...state, message: verdict.message };
  const reserved = reservedFor(combination, ctx);
  if (!reserved) return { pressed: [], live: "", message: "", pending: combination };
  if (reserved.severity === "warning") {
    return { pressed: [], live: "", message: conflictMessage(reserved.description), pending: combination };
  }
  return { ...state, message: reservedMessage(reserved.description) };
}

// Saving needs a pending shortcut and no message but a warning row's conflict message.
export function canSave(state: RecordingState, ctx: RecordingContext): boolean {
  if (state.pending === "") return false;
  if (state.message === "") return true;
  const reserved = reservedFor(state.pending, ctx);
  return reserved?.severity === "warning" && state.message === conflictMessage(reserved.description);
}
