// The update checker's wiring in the dashboard page: the just-updated greeting at load, the
// automatic checks that follow the held settings record, and the tray's "Check for Updates".
import { useEffect } from "react";
import { subscribeAll } from "../lib";
import { notify } from "../shared";
import { useSettings } from "../SettingsContext";
import { UpdateService } from "./updateService";
import { EVENTS } from "../generated/contract";

export const TRAY_CHECK_UPDATES_EVENT = EVENTS.TRAY_CHECK_UPDATES;

// A check the user asked for (the dashboard's button, the tray's item), with its toasts. A found
// update needs no toast: the dialog is up.
export async function checkForUpdatesFromUser(): Promise<void> {
  try {
    const found = await UpdateService.getInstance().checkForUpdatesManually();
    if (!found) notify("success", "You're on the latest version!");
  } catch (failure) {
    console.error("Manual update check failed:", failure);
    notify("error", "Failed to check for updates");
  }
}

// Mount once in the dashboard page, inside SettingsProvider (and beside UpdateProvider).
export function useUpdateChecker(): void {
  const { settings } = useSettings();

  useEffect(() => {
    const version = UpdateService.getInstance().checkJustUpdated();
    if (version !== null) notify("success", `Updated to v${version}!`);
  }, []);

  useEffect(() => {
    if (!settings) return;
    const service = UpdateService.getInstance();
    service.dispose();
    service.initialize(settings).catch((failure) => console.error("Update service init failed:", failure));
    return () => service.dispose();
  }, [settings]);

  useEffect(() => {
    const subscription = subscribeAll([[TRAY_CHECK_UPDATES_EVENT, () => void checkForUpdatesFromUser()]]);
    subscription.ready.catch((failure) => console.error(`Failed to listen to ${TRAY_CHECK_UPDATES_EVENT}:`, failure));
    return () => void subscription.release();
  }, []);
}
