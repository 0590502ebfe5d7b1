// The first-run wizard: an introduction, the recording shortcut, on macOS the two permissions,
// and the hand-over to the native side, which closes this window and shows the workspace.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { invoke } from "../lib";
import { useSettings } from "../SettingsContext";
import {
  Button,
  ChevronLeftIcon,
  ChevronRightIcon,
  CircleCheckIcon,
  HotkeyInput,
  InfoIcon,
  KeyboardIcon,
  LoaderIcon,
  MicIcon,
  cn,
  failureText,
  isMacOS,
  notify,
  openUrl,
  useAccessibilityPermission,
  useMicrophonePermission,
  type PermissionState,
} from "../shared";
import { DEFAULT_SETTINGS } from "../generated/contract";

export const DEFAULT_SHORTCUT = DEFAULT_SETTINGS.hotkey;

export type Step = "welcome" | "features" | "permissions" | "success";
type Card = "microphone" | "accessibility";
type Status = "checking" | "granted" | "denied";

// The privacy panes of System Settings, at the list of applications for each permission.
export const PRIVACY_PANES: Record<Card, string> = {
  microphone: "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone",
  accessibility: "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility",
};

export function stepsFor(mac: boolean): Step[] {
  return mac ? ["welcome", "features", "permissions", "success"] : ["welcome", "features", "success"];
}

const statusOf = (permission: PermissionState): Status =>
  permission.hasPermission === null ? "checking" : permission.hasPermission ? "granted" : "denied";

const WELCOME_CARDS = [
  {
    title: "unified app",
    text: "Your entire business in one place: projects, clients, invoices, contracts, time tracking, and more. No more juggling 10 different apps.",
  },
  {
    title: "automation",
    text: "Built-in smart workflows that run across your entire business: projects, invoices, bookings, forms, and more. No duct-taping apps.",
  },
  {
    title: "Torvane",
    text: "AI with unmatched context of your business that can act on your behalf: sending invoices, updating clients, following up.",
  },
  {
    title: "natural interaction",
    text: "No more forms to fill or menus to click. Just ask, and it's done - work happens the moment you think of it wherever you are.",
  },
];

const FEATURE_CARDS = [
  { title: "Voice-to-Text", text: "Turn your voice into polished replies, emails and notes across any app." },
  {
    title: "Voice-to-Action",
    text: 'Say "Hey Kuv" and ask it to create invoices, send messages, and schedule meetings.',
  },
];

function InfoCard({ title, text, capitalize }: { title: string; text: string; capitalize?: boolean }) {
  return (
    <div className="rounded-[1rem] border border-border/60 bg-card p-5 text-left">
      <h2 className={cn("text-[14px] font-bold", capitalize && "capitalize")}>{title}</h2>
      <p className="mt-1 text-[14px] leading-relaxed text-muted-foreground">{text}</p>
    </div>
  );
}

function Heading({ children }: { children: ReactNode }) {
  return <h1 className="text-[30px] font-extrabold tracking-tight">{children}</h1>;
}

interface PermissionCardProps {
  icon: ReactNode;
  title: string;
  description: string;
  status: Status;
  requesting: boolean;
  onGrant(): void;
}

function PermissionCard({ icon, title, description, status, requesting, onGrant }: PermissionCardProps) {
  const granted = status === "granted";
  return (
    <div
      className={cn(
        "flex w-fit items-center gap-4 rounded-lg border bg-card p-2.5 shadow-sm",
        granted && "bg-green-500/5",
      )}
      data-card={title}
      data-status={status}
    >
      <div
        className={cn("rounded-lg p-2.5", granted ? "bg-green-500/10 text-green-600" : "bg-primary/10 text-primary")}
      >
        {icon}
      </div>
      <div className="text-left">
        <div className="font-medium">{title}</div>
        <div className="text-[14px] text-muted-foreground">{description}</div>
      </div>
      <div className="ml-4">
        {granted ? (
          <span className="flex items-center gap-1 text-sm font-medium text-green-600">
            <CircleCheckIcon className="size-4" aria-hidden /> Granted
          </span>
        ) : (
          <Button size="sm" variant="outline" disabled={requesting} onClick={onGrant}>
            {requesting ? <LoaderIcon className="size-4 animate-spin" aria-label="Requesting" /> : "Grant Access"}
          </Button>
        )}
      </div>
    </div>
  );
}

export function OnboardingWizard({ onComplete }: { onComplete?: () => void }) {
  const steps = stepsFor(isMacOS);
  const [step, setStep] = useState<Step>("welcome");
  const [shortcut, setShortcut] = useState(DEFAULT_SHORTCUT);
  const recorded = useRef(false);
  const [recordingShortcut, setRecordingShortcut] = useState(false);
  const [requesting, setRequesting] = useState<Card | null>(null);
  const { settings, updateSettings } = useSettings();
  const microphone = useMicrophonePermission();
  const accessibility = useAccessibilityPermission();

  // The stored shortcut shows once the record is there, unless the user has recorded one here.
  useEffect(() => {
    if (settings && !recorded.current) setShortcut(settings.hotkey || DEFAULT_SHORTCUT);
  }, [settings]);

  const recordShortcut = (hotkey: string) => {
    recorded.current = true;
    setShortcut(hotkey);
  };

  const saveShortcut = async () => {
    try {
      await invoke("set_global_shortcut", { shortcut });
      await updateSettings({ hotkey: shortcut, onboarding_completed: true });
      return true;
    } catch (failure) {
      console.error("Failed to save settings:", failure);
      notify("error", failureText(failure, "Failed to save settings. Please try again."));
      return false;
    }
  };

  const next = async () => {
    if (step === "features" && !(await saveShortcut())) return;
    const at = steps.indexOf(step);
    if (at < steps.length - 1) setStep(steps[at + 1]);
  };

  const back = () => {
    const at = steps.indexOf(step);
    if (at > 0) setStep(steps[at - 1]);
  };

  const { checkPermission: checkMicrophone } = microphone;
  const { checkPermission: checkAccessibility } = accessibility;
  const checkBoth = useCallback(() => {
    void Promise.all([checkMicrophone(), checkAccessibility()]);
  }, [checkMicrophone, checkAccessibility]);

  // Entering the step checks both; coming back from System Settings checks again.
  useEffect(() => {
    if (step !== "permissions") return;
    checkBoth();
    window.addEventListener("focus", checkBoth);
    return () => window.removeEventListener("focus", checkBoth);
  }, [step, checkBoth]);

  const grant = async (card: Card) => {
    setRequesting(card);
    try {
      const permission = card === "microphone" ? microphone : accessibility;
      if (!(await permission.requestPermission())) {
        try {
          await openUrl(PRIVACY_PANES[card]);
        } catch (failure) {
          console.error(`Failed to request ${card} permission:`, failure);
        }
      }
    } finally {
      setRequesting(null);
    }
  };

  const finish = async () => {
    try {
      await invoke("complete_onboarding");
      onComplete?.();
    } catch (failure) {
      console.error("Failed to complete onboarding:", failure);
      notify("error", "Failed to complete setup. Please try again.");
    }
  };

  let content: ReactNode;
  if (step === "welcome") {
    content = (
      <div className="flex w-full max-w-[48rem] flex-col items-center gap-6 text-center">
        <div className="flex flex-col gap-2">
          <Heading>One App. One AI. Zero Busywork.</Heading>
          <p className="text-muted-foreground">Not another tool in your stack. Wexlor replaces the stack.</p>
        </div>
        <div className="grid w-full grid-cols-2 gap-4">
          {WELCOME_CARDS.map((card) => (
            <InfoCard key={card.title} {...card} capitalize />
          ))}
        </div>
        <Button size="lg" onClick={() => void next()}>
          Get Started <ChevronRightIcon className="size-4" aria-hidden />
        </Button>
      </div>
    );
  } else if (step === "features") {
    content = (
      <div className="flex w-full max-w-[48rem] flex-col items-center gap-6 text-center">
        <div className="flex flex-col items-center gap-2">
          <Heading>One shortcut. Two superpowers.</Heading>
          <p className="max-w-[42rem] text-muted-foreground">
            The world's first voice-to-text and voice-to-action AI. Type faster across any app, or say "Hey Kuv" and it
            takes care of the busywork for you.
          </p>
        </div>
        <div className="flex w-full max-w-[28rem] flex-col gap-2 text-left">
          <div className="flex items-center gap-2 text-sm font-medium">
            <KeyboardIcon className="size-4" aria-hidden /> Recording Hotkey
          </div>
          <HotkeyInput value={shortcut} onChange={recordShortcut} onEditingChange={setRecordingShortcut} />
          <p className="flex items-center gap-1.5 text-xs text-muted-foreground">
            <InfoIcon className="size-3.5" aria-hidden /> Double tap ESC to cancel recording
          </p>
        </div>
        <div className="grid w-full grid-cols-2 gap-4">
          {FEATURE_CARDS.map((card) => (
            <InfoCard key={card.title} {...card} />
          ))}
        </div>
        <div className="flex justify-center gap-3">
          <Button variant="outline" onClick={back}>
            <ChevronLeftIcon className="size-4" aria-hidden /> Back
          </Button>
          <Button disabled={recordingShortcut} onClick={() => void next()}>
            Continue <ChevronRightIcon className="size-4" aria-hidden />
          </Button>
        </div>
      </div>
    );
  } else if (step === "permissions") {
    const micStatus = statusOf(microphone);
    const axStatus = statusOf(accessibility);
    content = (
      <div className="flex w-full max-w-[48rem] flex-col items-center gap-6 text-center">
        <div className="flex flex-col gap-2">
          <h1 className="text-2xl font-bold">System Permissions</h1>
          <p className="text-muted-foreground">Grant required permissions to continue</p>
        </div>
        <div className="flex flex-col items-center gap-4">
          <PermissionCard
            icon={<MicIcon className="size-5" aria-hidden />}
            title="Microphone"
            description="Record your voice"
            status={micStatus}
            requesting={requesting === "microphone"}
            onGrant={() => void grant("microphone")}
          />
          <PermissionCard
            icon={<KeyboardIcon className="size-5" aria-hidden />}
            title="Accessibility"
            description="Global hotkeys"
            status={axStatus}
            requesting={requesting === "accessibility"}
            onGrant={() => void grant("accessibility")}
          />
        </div>
        <div className="flex justify-center gap-3">
          <Button size="sm" variant="outline" onClick={back}>
            <ChevronLeftIcon className="size-4" aria-hidden /> Back
          </Button>
          <Button size="sm" disabled={micStatus !== "granted" || axStatus !== "granted"} onClick={() => void next()}>
            Continue <ChevronRightIcon className="size-4" aria-hidden />
          </Button>
        </div>
      </div>
    );
  } else {
    content = (
      <div className="flex w-full max-w-[28rem] flex-col items-center gap-6 text-center">
        <div className="animate-pulse-once rounded-[1rem] bg-green-500/10 p-4">
          <CircleCheckIcon className="size-12 text-green-600" aria-hidden />
        </div>
        <div className="flex flex-col items-center gap-2">
          <h1 className="text-[30px] font-bold">You're all set!</h1>
          <p className="max-w-[36rem] text-muted-foreground">
            Now you only have one app to run, grow, and automate your entire business.
          </p>
        </div>
        <Button size="lg" className="min-w-[200px]" onClick={() => void finish()}>
          Go to dashboard
        </Button>
      </div>
    );
  }

  return (
    <main className="flex min-h-screen items-center justify-center bg-background p-6" data-step={step}>
      <div key={step} className="flex w-full animate-fade-in justify-center">
        {content}
      </div>
    </main>
  );
}
