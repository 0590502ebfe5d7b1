// The "Check for Updates" button's check: the update checker's manual check with the toasts the
// tray's item gives too.
import { notify } from "../shared";
import { UpdateService } from "../update";

export async function manualUpdateCheck(failureLog: string) {
  try {
    // True when an update was found: its dialog is up and needs no toast.
    if (!(await UpdateService.getInstance().checkForUpdatesManually()))
      notify("success", "You're on the latest version!");
  } catch (failure) {
    console.error(failureLog, failure);
    notify("error", "Failed to check for updates");
  }
}
