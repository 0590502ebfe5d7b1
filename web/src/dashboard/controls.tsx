// The dashboard's lower blocks: launch at login, the version and update check, the system
// permissions and the two resets.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { app, appProcess, dialogs, invoke, launchAtLogin } from "../lib";
import { useSettings } from "../SettingsContext";
import { Button, CircleCheckIcon, InfoIcon, KeyboardIcon, LoaderIcon, MicIcon, cn, isMacOS, notify } from "../shared";
import { manualUpdateCheck } from "./updates";
import { BinIcon, CircularArrowsIcon, RocketIcon } from "./icons";
import { Badge, Card, Switch, Tooltip } from "./kit";
import { useReadiness } from "./readiness";

// The wait between the reset's answer and the restart, so the user sees the reset succeeded.
export const RESTART_DELAY_MS = 1000;

export const RESET_QUESTION = [
  "This action cannot be undone. This will permanently delete all your Wexlor data.",
  "The app will restart after reset.",
  "Are you absolutely sure?",
].join("\n\n");

export function useAppVersion(): string {
  const [version, setVersion] = useState("");
  useEffect(() => {
    app.getVersion().then(setVersion, (failure) => {
      console.error("Failed to get app version:", failure);
      setVersion("Unknown");
    });
  }, []);
  return version;
}

export interface LaunchAtStartup {
  enabled: boolean;
  isPending: boolean;
  toggle(on: boolean): Promise<void>;
}

// The switch follows the login item itself, which is switched before the setting is saved: the
// setting only says what the next start brings the login item in line with.
export function useLaunchAtStartup(): LaunchAtStartup {
  const { updateSettings } = useSettings();
  const [enabled, setEnabled] = useState(false);
  const [isPending, setIsPending] = useState(false);
  const pending = useRef(false);

  useEffect(() => {
    launchAtLogin.isEnabled().then(
      (answer) => setEnabled(Boolean(answer)),
      (failure) => console.error("Failed to check autostart status:", failure),
    );
  }, []);

  const toggle = useCallback(
    async (on: boolean) => {
      if (pending.current) return;
      pending.current = true;
      setIsPending(true);
      try {
        await (on ? launchAtLogin.enable() : launchAtLogin.disable());
        setEnabled(on);
        await updateSettings({ launch_at_startup: on });
      } catch (failure) {
        console.error("Failed to toggle autostart:", failure);
        setEnabled(!on);
      } finally {
        pending.current = false;
        setIsPending(false);
      }
    },
    [updateSettings],
  );

  return { enabled, isPending, toggle };
}

function GroupHeading({ children, action }: { children: ReactNode; action?: ReactNode }) {
  return (
    <div className="flex items-center justify-between">
      <h2 className="text-sm font-semibold">{children}</h2>
      {action}
    </div>
  );
}

export function LaunchAtStartupCard({ launch }: { launch: LaunchAtStartup }) {
  return (
    <Card className="flex items-center justify-between gap-4 p-5">
      <div className="flex items-start gap-3">
        <div className="flex size-9 shrink-0 items-center justify-center rounded-lg bg-secondary">
          <RocketIcon className="size-4" aria-hidden />
        </div>
        <div className="space-y-0.5">
          <label htmlFor="launch-at-startup" className="font-semibold">
            Launch at Startup
          </label>
          <p className="text-sm text-muted-foreground">Automatically start Wexlor when you log in</p>
        </div>
      </div>
      <Switch
        id="launch-at-startup"
        checked={launch.enabled}
        disabled={launch.isPending}
        onCheckedChange={(on) => void launch.toggle(on)}
      />
    </Card>
  );
}

export function AboutGroup({ version }: { version: string }) {
  const [checking, setChecking] = useState(false);
  const check = async () => {
    setChecking(true);
    try {
      await manualUpdateCheck("Failed to check for updates:");
    } finally {
      setChecking(false);
    }
  };
  return (
    <section className="space-y-3">
      <GroupHeading>About</GroupHeading>
      <Card className="space-y-4 p-5">
        <div className="flex items-center justify-between">
          <span className="flex items-center gap-2 text-sm font-medium">
            <InfoIcon className="size-4" aria-hidden />
            Version
          </span>
          <Badge>v{version === "" ? "Loading..." : version}</Badge>
        </div>
        <div className="flex justify-center">
          <Button variant="outline" size="sm" disabled={checking} onClick={() => void check()}>
            <CircularArrowsIcon className={cn("size-4", checking && "animate-spin")} aria-hidden />
            {checking ? "Checking..." : "Check for Updates"}
          </Button>
        </div>
      </Card>
    </section>
  );
}

type Requested = "microphone" | "accessibility" | null;

function PermissionRow({
  icon,
  title,
  line,
  granted,
  loading,
  requesting,
  onGrant,
}: {
  icon: ReactNode;
  title: string;
  line: string;
  granted: boolean | null;
  loading: boolean;
  requesting: boolean;
  onGrant(): void;
}) {
  return (
    <div className="flex items-center justify-between gap-4 py-3 first:pt-0 last:pb-0">
      <div className="flex items-start gap-3">
        <div className="mt-0.5">{icon}</div>
        <div className="space-y-0.5">
          <div className="text-sm font-medium">{title}</div>
          <p className="text-xs text-muted-foreground">{line}</p>
        </div>
      </div>
      {granted === true ? (
        <span className="flex items-center gap-1 text-sm text-green-600">
          <CircleCheckIcon className="size-4" aria-hidden />
          Granted
        </span>
      ) : loading ? (
        <LoaderIcon className="size-4 animate-spin text-muted-foreground" aria-label={`Checking ${title}`} />
      ) : (
        <Button variant="outline" size="sm" disabled={requesting} onClick={onGrant} aria-label={`Grant ${title}`}>
          {requesting && <LoaderIcon className="size-3 animate-spin" aria-hidden />}
          Grant
        </Button>
      )}
    </div>
  );
}

export function PermissionsGroup() {
  const readiness = useReadiness();
  const [requested, setRequested] = useState<Requested>(null);

  const grant = async (which: Exclude<Requested, null>) => {
    setRequested(which);
    try {
      await (which === "microphone"
        ? readiness.requestMicrophonePermission()
        : readiness.requestAccessibilityPermission());
    } catch {
      // The hooks keep what is known; the row only stops waiting.
    } finally {
      setRequested(null);
    }
  };

  const refresh = () =>
    void Promise.allSettled([readiness.checkMicrophonePermission(), readiness.checkAccessibilityPermission()]);

  const missingMicrophone = readiness.hasMicrophonePermission === false;
  const missingAccessibility = isMacOS && readiness.hasAccessibilityPermission === false;

  return (
    <section className="space-y-3">
      <GroupHeading
        action={
          <Tooltip text="Refresh permission status">
            <Button
              variant="ghost"
              size="icon"
              aria-label="Refresh permission status"
              disabled={readiness.isLoading}
              onClick={refresh}
            >
              {readiness.isLoading ? (
                <LoaderIcon className="size-4 animate-spin" aria-hidden />
              ) : (
                <CircularArrowsIcon className="size-4" aria-hidden />
              )}
            </Button>
          </Tooltip>
        }
      >
        Permissions
      </GroupHeading>
      <Card className="divide-y p-5">
        <PermissionRow
          icon={<MicIcon className="size-4" aria-hidden />}
          title="Microphone"
          line="To record your voice for transcription"
          granted={readiness.hasMicrophonePermission}
          loading={readiness.isLoading}
          requesting={requested === "microphone"}
          onGrant={() => void grant("microphone")}
        />
        {isMacOS && (
          <PermissionRow
            icon={<KeyboardIcon className="size-4" aria-hidden />}
            title="Accessibility"
            line="For global hotkeys to trigger recording"
            granted={readiness.hasAccessibilityPermission}
            loading={readiness.isLoading}
            requesting={requested === "accessibility"}
            onGrant={() => void grant("accessibility")}
          />
        )}
      </Card>
      {(missingMicrophone || missingAccessibility) && (
        <div className="rounded-md bg-secondary p-3 text-xs">
          <p className="font-medium">Missing permissions:</p>
          <ul className="mt-1 list-inside list-disc text-muted-foreground">
            {missingMicrophone && <li>Microphone: Required for voice recording</li>}
            {missingAccessibility && <li>Accessibility: Required for global hotkeys</li>}
          </ul>
        </div>
      )}
    </section>
  );
}

export function ResetOptionsGroup() {
  const [resetting, setResetting] = useState(false);

  const resetOnboarding = async () => {
    try {
      await invoke("show_onboarding_window");
      notify("success", "Setup wizard opened");
    } catch (failure) {
      console.error("Failed to reset onboarding:", failure);
      notify("error", "Failed to open setup wizard");
    }
  };

  const resetAppData = async () => {
    const confirmed = await dialogs
      .ask(RESET_QUESTION, {
        title: "Reset App Data",
        kind: "warning",
        okLabel: "Reset Everything",
        cancelLabel: "Cancel",
      })
      .catch((failure) => {
        console.error("Failed to ask about the reset:", failure);
        return false;
      });
    if (!confirmed) return;
    setResetting(true);
    try {
      // What was cleared and what failed is the native log's business; the restart comes either way.
      await invoke("reset_app_data");
    } catch (failure) {
      console.error("Failed to reset app data:", failure);
      notify("error", "Failed to reset app data");
      setResetting(false);
      return;
    }
    notify("success", "App data reset successfully. Restarting...");
    setTimeout(() => {
      appProcess.relaunch().catch((failure) => console.error("Failed to restart the app:", failure));
    }, RESTART_DELAY_MS);
  };

  return (
    <section className="space-y-3">
      <GroupHeading>Reset Options</GroupHeading>
      <Card className="space-y-5 p-5">
        <div className="flex items-center justify-between gap-4">
          <div className="space-y-0.5">
            <div className="text-sm font-medium">Reset Onboarding</div>
            <p className="text-xs text-muted-foreground">Re-run the initial setup wizard</p>
          </div>
          <Button variant="outline" size="sm" onClick={() => void resetOnboarding()}>
            <CircularArrowsIcon className="size-4" aria-hidden />
            Reset
          </Button>
        </div>
        <div className="space-y-3 border-t pt-5">
          <div className="space-y-0.5">
            <div className="text-sm font-medium">Reset App Data</div>
            <p className="text-xs text-muted-foreground">Completely reset Wexlor to its initial state</p>
          </div>
          <ul className="list-inside list-disc text-xs text-muted-foreground">
            <li>Clear all settings and preferences</li>
            {/* Only macOS keeps per-application privacy grants that the reset can clear; elsewhere
                the reset's other work is the application's cache, logs and web data folders. */}
            <li>{isMacOS ? "Reset system permissions" : "Clear caches, logs and web data"}</li>
          </ul>
          <Button
            variant="destructive"
            size="sm"
            className="w-full"
            disabled={resetting}
            onClick={() => void resetAppData()}
          >
            {resetting ? (
              <LoaderIcon className="size-4 animate-spin" aria-hidden />
            ) : (
              <BinIcon className="size-4" aria-hidden />
            )}
            {resetting ? "Resetting..." : "Reset App Data"}
          </Button>
        </div>
      </Card>
    </section>
  );
}
