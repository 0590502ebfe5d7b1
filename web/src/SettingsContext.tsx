// Holds the user's settings record for a page. Loaded once from the native side; a change is
// merged into the held record and the whole record is saved.
import { createContext, useCallback, useContext, useEffect, useState, type ReactNode } from "react";
import { invoke } from "./lib/wexlor";

export type Settings = Record<string, unknown>;

interface SettingsValue {
  settings: Settings | null;
  error: string | null;
  updateSettings(change: Settings): Promise<void>;
}

const SettingsContext = createContext<SettingsValue | null>(null);

export function SettingsProvider({ children }: { children: ReactNode }) {
  const [settings, setSettings] = useState<Settings | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    invoke<Settings>("get_settings").then(setSettings, (text: string) => setError(text));
  }, []);

  const updateSettings = useCallback(
    async (change: Settings) => {
      if (!settings) return;
      const merged = { ...settings, ...change };
      await invoke("save_settings", { settings: merged });
      setSettings(merged);
    },
    [settings],
  );

  return <SettingsContext.Provider value={{ settings, error, updateSettings }}>{children}</SettingsContext.Provider>;
}

export function useSettings(): SettingsValue {
  const value = useContext(SettingsContext);
  if (!value) throw new Error("useSettings outside SettingsProvider");
  return value;
}
