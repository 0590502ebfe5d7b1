// Holds the user's settings record for a page: loaded at start, again whenever the native side
// says the record changed, and again each time the page is shown; a change is merged into the
// record and the whole record saved.
//
// Not every write is announced: another page saving (the wizard storing the recording shortcut)
// sends no event, so a page loaded hidden would go on showing what was stored when it loaded.
// Reading the record whenever the page becomes visible makes what it shows the record of now.
//
// The native side writes the record too (onboarding completed, the tray's mode and microphone
// items), so a save merges the change into a record read just before it: saving an older copy
// would quietly undo those writes. Saves from one page run one after another, each reading the
// record only once the one before it has ended: two saves that read the same record would each
// write back their own field and the later one would undo the earlier.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { invoke, subscribeAll } from "./lib";
import { EVENTS, type Settings } from "./generated/contract";

// The settings record as the native side exchanges it (the generated contract module); the holder
// passes it through whole.
export type { Settings };

export interface SettingsValue {
  settings: Settings | null;
  isLoading: boolean;
  error: Error | null;
  refreshSettings(): Promise<void>;
  updateSettings(patch: Partial<Settings>): Promise<void>;
}

const SettingsContext = createContext<SettingsValue | null>(null);

export function SettingsProvider({ children }: { children: ReactNode }) {
  const [settings, setSettings] = useState<Settings | null>(null);
  const [isLoading, setIsLoading] = useState(true);
  const [error, setError] = useState<Error | null>(null);
  // Whether a record has been held, read by updateSettings without waiting for a render.
  const held = useRef<Settings | null>(null);
  // The end of the last save asked for, failed or not; the next save starts after it.
  const lastSave = useRef<Promise<void>>(Promise.resolve());

  const hold = useCallback((record: Settings) => {
    held.current = record;
    setSettings(record);
  }, []);

  const refreshSettings = useCallback(async () => {
    setIsLoading(true);
    setError(null);
    try {
      hold(await invoke<Settings>("get_settings"));
    } catch (failure) {
      const loadError = failure instanceof Error ? failure : new Error("Failed to load settings");
      console.error("Failed to load settings:", failure);
      setError(loadError);
    } finally {
      setIsLoading(false);
    }
  }, [hold]);

  const updateSettings = useCallback(
    async (patch: Partial<Settings>) => {
      if (!held.current) return;
      const save = lastSave.current.then(async () => {
        try {
          const fresh = await invoke<Settings>("get_settings");
          const merged = { ...fresh, ...patch };
          await invoke("save_settings", { settings: merged });
          hold(merged);
        } catch (failure) {
          console.error("Failed to update settings:", failure);
          throw failure;
        }
      });
      lastSave.current = save.catch(() => undefined);
      return save;
    },
    [hold],
  );

  useEffect(() => {
    void refreshSettings();
    const subscription = subscribeAll([
      [
        EVENTS.AUDIO_DEVICE_CHANGED,
        () => {
          console.log("Audio device changed, refreshing settings");
          void refreshSettings();
        },
      ],
      [
        EVENTS.SETTINGS_CHANGED,
        () => {
          console.log("Settings changed, refreshing");
          void refreshSettings();
        },
      ],
    ]);
    subscription.ready.catch((failure) => console.error("Failed to listen for settings changes:", failure));
    const shown = () => {
      if (!document.hidden) void refreshSettings();
    };
    document.addEventListener("visibilitychange", shown);
    return () => {
      document.removeEventListener("visibilitychange", shown);
      void subscription.release();
    };
  }, [refreshSettings]);

  const value = useMemo(
    () => ({ settings, isLoading, error, refreshSettings, updateSettings }),
    [settings, isLoading, error, refreshSettings, updateSettings],
  );
  return <SettingsContext.Provider value={value}>{children}</SettingsContext.Provider>;
}

export function useSettings(): SettingsValue {
  const value = useContext(SettingsContext);
  if (!value) throw new Error("useSettings must be used within a SettingsProvider");
  return value;
}
