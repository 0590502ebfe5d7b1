// The settings dashboard: the recording preferences, the account's state, and the place where
// native failures the user must see (a refused shortcut, a failed tray action, a recording
// refused for missing credentials) become toasts. The page stays loaded while its window is
// hidden, so its subscriptions work for the whole run.
import { useEffect, useState, type ReactNode } from "react";
import { invoke, subscribeAll, type HandlersFor } from "../lib";
import { useSettings, type Settings } from "../SettingsContext";
import {
  HotkeyInput,
  InfoIcon,
  KeyboardIcon,
  MicIcon,
  ValidationPresets,
  failureText,
  isMacOS,
  notify,
} from "../shared";
import {
  AboutGroup,
  LaunchAtStartupCard,
  PermissionsGroup,
  ResetOptionsGroup,
  useAppVersion,
  useLaunchAtStartup,
} from "./controls";
import { PermissionErrorBoundary } from "./ErrorBoundaries";
import { AlertIcon, SwitchIcon, WarningIcon, WorkflowIcon } from "./icons";
import { Card, Kbd, ToggleGroup } from "./kit";
import { MicrophoneSelector } from "./MicrophoneSelector";
import { useReadiness } from "./readiness";
import { useAuthStatus } from "./useAuthStatus";
import { UpdateDialog, useUpdateChecker } from "../update";
import { EVENTS, type EventName, type EventPayloads } from "../generated/contract";

type RecordingMode = Settings["recording_mode"];

const MODE_ITEMS = [
  { value: "toggle", label: "Toggle", icon: <SwitchIcon className="size-4" aria-hidden /> },
  { value: "push_to_talk", label: "Push to Talk", icon: <KeyboardIcon className="size-4" aria-hidden /> },
] as const satisfies readonly { value: RecordingMode; label: string; icon: ReactNode }[];

// Subscribes for the component's life; a failed registration is reported with `failure`.
function useEvents<const E extends readonly EventName[]>(handlers: () => HandlersFor<E>, failure: string) {
  useEffect(() => {
    const subscription = subscribeAll(handlers());
    subscription.ready.catch((reason) => console.error(failure, reason));
    return () => void subscription.release();
    // The handlers read only stable values; subscribing once per mount is intended.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
}

interface NoSpeech {
  severity?: string;
  title?: string;
  message?: string;
}

// Read as possibly incomplete: a page must survive a payload with fields missing.
type RegistrationFailure = Partial<EventPayloads["hotkey-registration-failed"]>;

function Row({ label, help, children }: { label: ReactNode; help: ReactNode; children: ReactNode }) {
  return (
    <div className="flex items-center justify-between gap-4">
      <div className="min-w-0 space-y-0.5">
        <div className="text-sm font-medium">{label}</div>
        <p className="text-xs text-muted-foreground">{help}</p>
      </div>
      <div className="shrink-0">{children}</div>
    </div>
  );
}

function CardHeader({ icon, title, line }: { icon: ReactNode; title: string; line: ReactNode }) {
  return (
    <div className="flex items-start gap-3">
      <div className="flex size-9 shrink-0 items-center justify-center rounded-lg bg-secondary">{icon}</div>
      <div className="space-y-0.5">
        <h2 className="font-semibold">{title}</h2>
        <p className="text-sm text-muted-foreground">{line}</p>
      </div>
    </div>
  );
}

function RecordingCard({ settings, canAutoInsert }: { settings: Settings; canAutoInsert: boolean }) {
  const { updateSettings } = useSettings();
  // The native side sends a stored text that is neither mode's own as it is; it counts as toggle
  // there, and an empty one shows as toggle here.
  const mode: RecordingMode = settings.recording_mode || "toggle";
  const pushToTalk = mode === "push_to_talk";

  const changeMode = async (next: RecordingMode) => {
    try {
      await updateSettings({ recording_mode: next });
      notify("success", "Recording mode changed to " + (next === "push_to_talk" ? "Push-to-Talk" : "Toggle"));
    } catch {
      // The group shows the held record, so the old mode stays selected.
    }
  };

  const changeHotkey = async (hotkey: string) => {
    try {
      // The native side checks and registers it first: a refused shortcut is never stored.
      await invoke("set_global_shortcut", { shortcut: hotkey });
      await updateSettings({ hotkey });
      notify("success", "Hotkey updated successfully!");
    } catch (failure) {
      console.error("Failed to update hotkey:", failure);
      notify("error", failureText(failure, "Failed to update hotkey. Please try a different combination."));
    }
  };

  const changeMicrophone = async (device: string | null) => {
    console.log("Setting microphone to: " + (device ?? "Default"));
    try {
      await invoke("set_audio_device", { deviceName: device });
      notify("success", "Microphone changed to: " + (device ?? "Default"));
    } catch (failure) {
      console.error("Failed to set microphone:", failure);
      notify("error", "Failed to change microphone");
    }
  };

  const language = settings.language ?? "en";

  return (
    <Card className="space-y-5 p-5">
      <CardHeader
        icon={<MicIcon className="size-4" aria-hidden />}
        title="Recording"
        line="Voice capture and hotkey settings"
      />
      <div className="space-y-2">
        <div className="text-sm font-medium" id="recording-mode-label">
          Recording Mode
        </div>
        <ToggleGroup
          label="Recording Mode"
          items={MODE_ITEMS}
          value={mode}
          onValueChange={(next) => void changeMode(next)}
        />
        <p className="text-xs text-muted-foreground">
          {pushToTalk ? "Hold the hotkey to record, release to stop" : "Press the hotkey to start/stop recording"}
        </p>
      </div>
      <Row
        label={pushToTalk ? "Push-to-Talk Key" : "Toggle Hotkey"}
        help={pushToTalk ? "Hold this key to record" : "Toggle this key to start/stop record"}
      >
        <div className="w-72">
          <HotkeyInput
            value={settings.hotkey ?? ""}
            onChange={(hotkey) => void changeHotkey(hotkey)}
            placeholder="Click to set"
            validationRules={ValidationPresets.standard}
          />
        </div>
      </Row>
      {isMacOS && !canAutoInsert && (
        <div className="flex items-start gap-2 rounded-md border border-amber-200 bg-amber-50 p-3 text-amber-900">
          <AlertIcon className="mt-0.5 size-4 shrink-0" aria-hidden />
          <div className="space-y-0.5">
            <p className="text-sm font-medium">Accessibility permission required</p>
            <p className="text-xs">Grant permission in Permissions section below for hotkeys to work system-wide</p>
          </div>
        </div>
      )}
      <Row label="Microphone" help="Select your preferred audio input device">
        <MicrophoneSelector
          value={settings.selected_microphone || null}
          onValueChange={(device) => void changeMicrophone(device)}
        />
      </Row>
      <div className="space-y-0.5">
        <div className="flex items-center justify-between gap-4">
          <div className="text-sm font-medium">Transcription Language</div>
          <span className="font-mono text-sm">{language === "en" ? "English (en)" : language}</span>
        </div>
        <p className="text-xs text-muted-foreground">Supports English spoken text</p>
      </div>
      <p className="flex items-center gap-2 rounded-md bg-secondary px-3 py-2 text-xs text-muted-foreground">
        <InfoIcon className="size-4 shrink-0" aria-hidden />
        <span>
          Press <Kbd>ESC</Kbd> twice while recording to cancel
        </span>
      </p>
    </Card>
  );
}

function VoiceCommandsCard() {
  return (
    <Card className="p-5">
      <CardHeader
        icon={<WorkflowIcon className="size-4" aria-hidden />}
        title="Voice Commands"
        line={
          <>
            Start your recording with <Kbd>"Hey Kuv"</Kbd> to trigger actions. All other recordings are transcribed as
            text.
          </>
        }
      />
    </Card>
  );
}

function AccountStatus({ ready }: { ready: boolean | null }) {
  if (ready === null) {
    return <Card className="p-4 text-sm text-muted-foreground">Checking account status...</Card>;
  }
  if (ready) return null;
  return (
    <div
      role="status"
      className="flex items-start gap-2 rounded-xl border border-yellow-300 bg-yellow-50 p-4 text-sm text-yellow-900"
    >
      <WarningIcon className="mt-0.5 size-4 shrink-0" aria-hidden />
      <p>Enable WexlorKuv AI in your Wexlor workspace settings to access voice features.</p>
    </div>
  );
}

export function SettingsPanel() {
  const { settings } = useSettings();
  const { hasMcpCredentials } = useAuthStatus();
  const { canAutoInsert } = useReadiness();
  // The macOS-only parts, decided once the panel is up.
  const [showMacParts, setShowMacParts] = useState(true);
  useEffect(() => setShowMacParts(isMacOS), []);
  // The controls' own state (version, launch at login) is read at mount, record or not.
  const version = useAppVersion();
  const launch = useLaunchAtStartup();

  if (!settings) return null;
  return (
    <div className="flex h-full flex-col">
      <header className="border-b px-6 py-4">
        <h1 className="text-xl font-semibold">Settings</h1>
        <p className="text-sm text-muted-foreground">Configure your recording preferences and app behavior</p>
      </header>
      <div className="flex-1 overflow-y-auto">
        <div className="mx-auto max-w-2xl space-y-6 p-6">
          <AccountStatus ready={hasMcpCredentials} />
          {hasMcpCredentials !== null && (
            <>
              <RecordingCard settings={settings} canAutoInsert={canAutoInsert} />
              <VoiceCommandsCard />
            </>
          )}
          <LaunchAtStartupCard launch={launch} />
          <AboutGroup version={version} />
          {showMacParts && <PermissionsGroup />}
          <ResetOptionsGroup />
        </div>
      </div>
    </div>
  );
}

export function SettingsTab() {
  useEvents(
    () => [
      [
        EVENTS.HOTKEY_REGISTRATION_FAILED,
        (payload: RegistrationFailure | null) => {
          console.error("Hotkey registration failed:", payload);
          const suggestion = payload?.suggestion || "The hotkey is in use by another application";
          notify("error", "Hotkey Registration Failed", suggestion, 10_000);
        },
      ],
      [
        EVENTS.NO_SPEECH_DETECTED,
        (received) => {
          console.log("No speech detected:", received);
          // This build never sends the event: its payload is read as whatever arrives.
          const payload = typeof received === "object" ? (received as NoSpeech | null) : null;
          const error = payload?.severity === "error";
          notify(
            error ? "error" : "warning",
            payload?.title || "No Speech Detected",
            payload?.message || "Please check your microphone and speak clearly",
            error ? 8_000 : 5_000,
          );
        },
      ],
    ],
    "Failed to initialize settings tab:",
  );
  return (
    <PermissionErrorBoundary>
      <SettingsPanel />
    </PermissionErrorBoundary>
  );
}

export function DashboardApp() {
  // The just-updated greeting, the automatic checks and the tray's "Check for Updates".
  useUpdateChecker();
  useEvents(
    () => [
      [
        EVENTS.TRAY_ACTION_ERROR,
        (payload: string) => {
          console.error("Tray action error:", payload);
          notify("error", String(payload ?? ""));
        },
      ],
      [
        EVENTS.AI_ACCESS_REQUIRED,
        (payload: string | null) =>
          notify("error", payload ? String(payload) : "Enable AI in Wexlor Workspace to use voice features"),
      ],
      [EVENTS.NAVIGATE_TO_SETTINGS, () => console.log("Navigate to settings requested from tray menu")],
      [EVENTS.STT_ERROR, () => undefined],
    ],
    "Failed to listen for dashboard events:",
  );
  return (
    <div className="flex h-screen flex-col bg-background">
      <main className="min-h-0 flex-1">
        <SettingsTab />
      </main>
      <UpdateDialog />
    </div>
  );
}
