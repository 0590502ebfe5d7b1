// The shortcut recorder: shows the current shortcut as key caps and, while recording, takes the
// keys pressed anywhere on the page, checks them and hands the canonical text to its host on
// save. It registers nothing itself.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Button } from "./button";
import {
  IDLE_RECORDING,
  ValidationPresets,
  canSave,
  keyCaps,
  normalizeHotkey,
  recordKeyDown,
  recordKeyUp,
  validateHotkey,
  type RecordingState,
  type ValidationRules,
} from "./hotkey";
import { CheckIcon, CrossIcon, PenIcon } from "./icons";
import { isMacOS } from "./platform";

export interface HotkeyInputProps {
  value: string;
  onChange(hotkey: string): void;
  placeholder?: string;
  validationRules?: ValidationRules;
  onEditingChange?(editing: boolean): void;
}

function KeyCaps({ hotkey, mac }: { hotkey: string; mac: boolean }) {
  const caps = keyCaps(hotkey, mac);
  return (
    <span className="flex flex-wrap items-center gap-1" data-testid="key-caps">
      {caps.map((cap, i) => (
        <span key={i} className="flex items-center gap-1">
          {i > 0 && <span className="text-xs text-muted-foreground">+</span>}
          <kbd className="inline-flex h-7 min-w-7 items-center justify-center rounded-[4px] border border-b-2 border-muted-foreground/20 bg-muted px-2 font-sans text-sm font-medium text-muted-foreground shadow-sm">
            {cap}
          </kbd>
        </span>
      ))}
    </span>
  );
}

// The key alone, or with Shift only (Shift+Tab moves the focus back).
function plainKey(event: KeyboardEvent, key: string) {
  return event.key === key && !event.ctrlKey && !event.altKey && !event.metaKey && (key === "Tab" || !event.shiftKey);
}

export function HotkeyInput({
  value,
  onChange,
  placeholder = "No hotkey set",
  validationRules = ValidationPresets.standard,
  onEditingChange,
}: HotkeyInputProps) {
  const mac = isMacOS;
  const ctx = useMemo(() => ({ mac, rules: validationRules }), [mac, validationRules]);
  const [editing, setEditing] = useState(false);
  const [recording, setRecording] = useState<RecordingState>(IDLE_RECORDING);
  // Where the focus goes when the mode changes: the button that started it is unmounted.
  const editor = useRef<HTMLDivElement>(null);
  const changeButton = useRef<HTMLButtonElement>(null);
  const modeChanged = useRef(false);
  // The listeners read the state through this, so a key that follows the previous one before
  // the next render still sees every key pressed so far.
  const current = useRef(recording);
  const apply = useCallback((next: RecordingState) => {
    current.current = next;
    setRecording(next);
  }, []);

  const stop = useCallback(() => {
    apply(IDLE_RECORDING);
    modeChanged.current = true;
    setEditing(false);
    onEditingChange?.(false);
  }, [apply, onEditingChange]);

  const start = () => {
    apply(IDLE_RECORDING);
    modeChanged.current = true;
    setEditing(true);
    onEditingChange?.(true);
  };

  useEffect(() => {
    if (!modeChanged.current) return;
    modeChanged.current = false;
    (editing ? editor.current : changeButton.current)?.focus();
  }, [editing]);

  const save = () => {
    const canonical = normalizeHotkey(current.current.pending);
    const verdict = validateHotkey(canonical, validationRules);
    if (!verdict.valid) {
      apply({ ...current.current, message: verdict.message });
      return;
    }
    onChange(canonical);
    stop();
  };

  useEffect(() => {
    if (!editing) return;
    // Taken first, in the capture phase, so nothing else on the page sees the keys.
    const down = (event: KeyboardEvent) => {
      // Tab and a bare Enter cannot start a shortcut: they keep their meaning, so the keyboard
      // can reach the buttons and save. Enter on the editing row itself saves.
      if (plainKey(event, "Tab")) return;
      if (plainKey(event, "Enter")) {
        if (document.activeElement === editor.current) {
          event.preventDefault();
          if (canSave(current.current, ctx)) saveRef.current();
        }
        return;
      }
      event.preventDefault();
      event.stopPropagation();
      const next = recordKeyDown(current.current, event, ctx);
      if (next === "cancel") stop();
      else apply(next);
    };
    const up = (event: KeyboardEvent) => {
      if (plainKey(event, "Tab") || plainKey(event, "Enter")) return;
      event.preventDefault();
      event.stopPropagation();
      apply(recordKeyUp(current.current, ctx));
    };
    window.addEventListener("keydown", down, true);
    window.addEventListener("keyup", up, true);
    return () => {
      window.removeEventListener("keydown", down, true);
      window.removeEventListener("keyup", up, true);
    };
  }, [editing, ctx, apply, stop]);

  const saveRef = useRef(save);
  saveRef.current = save;

  const savable = editing && canSave(recording, ctx);

  if (!editing) {
    return (
      <div className="flex flex-col gap-1">
        <div className="flex items-center gap-2">
          <div className="flex min-h-9 flex-1 items-center">
            {value ? (
              <KeyCaps hotkey={value} mac={mac} />
            ) : (
              <span className="text-sm text-muted-foreground">{placeholder}</span>
            )}
          </div>
          <Button ref={changeButton} size="icon" title="Change hotkey" aria-label="Change hotkey" onClick={start}>
            <PenIcon className="size-4" aria-hidden />
          </Button>
        </div>
      </div>
    );
  }

  return (
    <div className="flex flex-col gap-1">
      <div className="flex items-center gap-2">
        <div
          ref={editor}
          tabIndex={-1}
          role="group"
          aria-label="New hotkey: press the keys"
          data-testid="hotkey-editor"
          className="flex min-h-9 flex-1 items-center rounded-md px-1 outline-none focus:ring-2 focus:ring-ring"
        >
          <div className="flex min-h-9 flex-1 items-center" data-testid="recording" aria-live="polite">
            {recording.pending ? (
              <KeyCaps hotkey={recording.pending} mac={mac} />
            ) : recording.live ? (
              <span className="text-sm text-foreground">{recording.live}</span>
            ) : (
              <span className="text-sm text-muted-foreground">Press keys to set hotkey</span>
            )}
          </div>
        </div>
        <Button size="icon" title="Save hotkey" aria-label="Save hotkey" disabled={!savable} onClick={save}>
          <CheckIcon className="size-4" aria-hidden />
        </Button>
        <Button size="icon" variant="outline" title="Cancel" aria-label="Cancel" onClick={stop}>
          <CrossIcon className="size-4" aria-hidden />
        </Button>
      </div>
      {savable && <p className="text-xs text-muted-foreground">Click ✓ to save</p>}
      {recording.message && (
        <p className="text-xs text-destructive" role="alert">
          {recording.message}
        </p>
      )}
    </div>
  );
}
