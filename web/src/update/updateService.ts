// The dashboard's update checker: checks at start-up and every day when automatic checks are on,
// and on demand (the dashboard's button, the tray's item); remembers when it last got an answer;
// installs a found update and restarts into it.
//
// The dashboard page stays loaded for the whole run, so one service object per page serves every
// check of the run. Everything runs on the page's single script thread.
import { appProcess, currentWindow, invoke } from "../lib";

export const UPDATE_CHECK_INTERVAL_MS = 24 * 60 * 60 * 1000;
export const MIN_CHECK_AGE_MS = UPDATE_CHECK_INTERVAL_MS;

export const LAST_UPDATE_CHECK_KEY = "last_update_check";
export const JUST_UPDATED_VERSION_KEY = "just_updated_version";

// An offered update as the framework's updater describes it.
export interface UpdateDescriptor {
  version: string;
  currentVersion: string;
  date: string | null;
  body: string | null;
  // Downloads the package, verifies its signature and installs it; no progress is shown.
  downloadAndInstall(): Promise<void>;
}

interface CheckAnswer {
  rid: number;
  version: string;
  currentVersion: string;
  date?: string | null;
  body?: string | null;
}

// The updater's check: a descriptor when a newer version is offered, otherwise null.
export async function checkForUpdate(): Promise<UpdateDescriptor | null> {
  const answer = await invoke<CheckAnswer | null>("updater.check");
  if (answer == null) return null;
  return {
    version: answer.version,
    currentVersion: answer.currentVersion,
    date: answer.date ?? null,
    body: answer.body ?? null,
    downloadAndInstall: async () => {
      await invoke("updater.download_and_install", { rid: answer.rid });
    },
  };
}

export type UpdateReceiver = (update: UpdateDescriptor) => void;

// How a running check ended, so that a manual check arriving meanwhile can wait for it.
type CheckOutcome =
  | { kind: "found" }
  | { kind: "none" }
  | { kind: "skipped" } // too soon since the last check: nothing was asked
  | { kind: "failed"; failure: unknown };

export class UpdateService {
  private static instance: UpdateService | null = null;

  private running: Promise<CheckOutcome> | null = null;
  private updateCheckTimer: ReturnType<typeof setInterval> | null = null;
  private onUpdateAvailableCallback: UpdateReceiver | null = null;
  // Counts dispose() calls, so an initialize that was overtaken by one leaves the timer alone.
  private generation = 0;

  static getInstance(): UpdateService {
    UpdateService.instance ??= new UpdateService();
    return UpdateService.instance;
  }

  // A fresh service for the next getInstance; for tests, which load the page's module once.
  static resetInstance(): void {
    UpdateService.instance?.dispose();
    UpdateService.instance = null;
  }

  get checkInProgress(): boolean {
    return this.running !== null;
  }

  onUpdateAvailable(receiver: UpdateReceiver): void {
    this.onUpdateAvailableCallback = receiver;
  }

  removeUpdateCallback(): void {
    this.onUpdateAvailableCallback = null;
  }

  async initialize(settings: { check_updates_automatically?: boolean | null }): Promise<void> {
    if (settings.check_updates_automatically === false) {
      console.log("Automatic updates are disabled");
      return;
    }
    const generation = this.generation;
    await this.checkForUpdatesInBackground();
    // A dispose() during the check belongs to a newer settings record, whose own initialize
    // decides about the timer; starting one here would outlive automatic checks turned off.
    if (generation === this.generation) this.setupDailyUpdateCheck();
  }

  // Never fails: a failure is only logged.
  async checkForUpdatesInBackground(): Promise<void> {
    if (this.running) {
      console.log("Update check already in progress");
      return;
    }
    const outcome = await this.track(this.backgroundCheck());
    if (outcome.kind === "failed") console.error("Background update check failed:", outcome.failure);
  }

  // True when an update was found and handed on (the dialog is up); false when a completed check
  // found none. A check already running is waited for rather than answered false at once: it may
  // still find an update, and "You're on the latest version!" would then be a wrong answer.
  async checkForUpdatesManually(): Promise<boolean> {
    while (this.running) {
      console.log("Update check already in progress");
      const outcome = await this.running;
      if (outcome.kind === "found") return true;
      if (outcome.kind === "none") return false;
      if (outcome.kind === "failed") throw outcome.failure;
      // A background check that skipped asked nothing: check now, without the minimum age.
    }
    const outcome = await this.track(this.check());
    if (outcome.kind === "failed") {
      console.error("Update check failed:", outcome.failure);
      throw outcome.failure;
    }
    return outcome.kind === "found";
  }

  async handleUpdateAvailable(update: UpdateDescriptor): Promise<void> {
    try {
      await currentWindow.show();
      await currentWindow.setFocus();
    } catch (failure) {
      console.error("Failed to focus window:", failure);
    }
    this.onUpdateAvailableCallback?.(update);
  }

  // Marks the version, installs, restarts. Returns only when the restart did not end the page.
  async installUpdate(update: UpdateDescriptor): Promise<void> {
    localStorage.setItem(JUST_UPDATED_VERSION_KEY, update.version);
    try {
      await update.downloadAndInstall();
      await appProcess.relaunch();
    } catch (failure) {
      localStorage.removeItem(JUST_UPDATED_VERSION_KEY);
      throw failure;
    }
  }

  checkJustUpdated(): string | null {
    const version = localStorage.getItem(JUST_UPDATED_VERSION_KEY);
    if (version === null) return null;
    localStorage.removeItem(JUST_UPDATED_VERSION_KEY);
    return version;
  }

  setupDailyUpdateCheck(): void {
    this.stopTimer();
    this.updateCheckTimer = setInterval(() => void this.checkForUpdatesInBackground(), UPDATE_CHECK_INTERVAL_MS);
    console.log("Daily update check scheduled");
  }

  // Stops the schedule; the receiver stays registered.
  dispose(): void {
    this.generation += 1;
    this.stopTimer();
  }

  private stopTimer() {
    if (this.updateCheckTimer !== null) clearInterval(this.updateCheckTimer);
    this.updateCheckTimer = null;
  }

  // Holds the check as the running one until it ends. Set before the check's first await, so a
  // check started in the same turn sees it.
  private track(check: Promise<CheckOutcome>): Promise<CheckOutcome> {
    const running = check.finally(() => {
      if (this.running === running) this.running = null;
    });
    this.running = running;
    return running;
  }

  private async backgroundCheck(): Promise<CheckOutcome> {
    try {
      const last = localStorage.getItem(LAST_UPDATE_CHECK_KEY);
      if (last !== null) {
        const lastMs = Number.parseInt(last, 10);
        if (!Number.isNaN(lastMs) && Date.now() - lastMs < MIN_CHECK_AGE_MS) {
          console.log("Skipping update check - too soon since last check");
          return { kind: "skipped" };
        }
      }
      console.log("Checking for updates in background...");
    } catch (failure) {
      return { kind: "failed", failure };
    }
    return this.check();
  }

  private async check(): Promise<CheckOutcome> {
    try {
      const update = await checkForUpdate();
      localStorage.setItem(LAST_UPDATE_CHECK_KEY, String(Date.now()));
      if (!update) return { kind: "none" };
      await this.handleUpdateAvailable(update);
      return { kind: "found" };
    } catch (failure) {
      return { kind: "failed", failure };
    }
  }
}
