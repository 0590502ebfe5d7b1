// Shows whether the settings record reached the page; enough to see the bridge working.
import { useSettings } from "../SettingsContext";

export function SettingsStatus() {
  const { settings, error } = useSettings();
  if (error) return <p role="alert">{error}</p>;
  return <p>{settings ? "Settings loaded" : "Loading settings…"}</p>;
}
