// The manual update check that the "Check for Updates" button and the tray's item share.
import { notify } from "../shared";

// True when an update was found (its dialog is then up), false when none was found.
export async function checkForUpdatesManually(): Promise<boolean> {
  // The page's update checker is not part of this build yet: the check fails rather than
  // telling the user they are up to date.
  throw new Error("The update checker is not available");
}

// The check with the toasts the user gets from the button and the tray alike.
export async function manualUpdateCheck(failureLog: string) {
  try {
    if (!(await checkForUpdatesManually())) notify("success", "You're on the latest version!");
  } catch (failure) {
    console.error(failureLog, failure);
    notify("error", "Failed to check for updates");
  }
}
