// The feedback toast: a black bubble with the assistant's label and either the progress of a
// voice action (action mode) or a short message about a dictation (message mode).
import { useCallback, useEffect, useRef, useState } from "react";
import { CircleCheck, CircleX, Loader } from "lucide-react";
import { invoke, subscribeAll } from "../lib";
import { actionStore, useActionState, type ActionPhase } from "./actionStore";
import { formatToolName } from "./formatToolName";

// How long the bubble holds the outcome of an action before the page hides the window.
export const ACTION_HOLD_MS = 3000;
// The wake-phrase hint's own time: the sender keeps the window up this long.
export const INFO_MS = 2500;

type Status = "in_progress" | "success" | "error";

const statusOf = (phase: ActionPhase): Status =>
  phase === "complete" ? "success" : phase === "error" ? "error" : "in_progress";

function displayText(phase: ActionPhase, stepName: string) {
  const formatted = formatToolName(stepName);
  if (formatted !== "") return formatted;
  if (stepName !== "") return stepName;
  return phase === "error" ? "Action failed" : phase === "complete" ? "Done" : "Working on it";
}

const textOr = (fallback: string) => (payload: unknown) =>
  typeof payload === "string" && payload !== "" ? payload : fallback;
const payloadText = (payload: unknown) => (typeof payload === "string" ? payload : "");

// The message events: what each shows and for how long.
export const MESSAGE_EVENTS: ReadonlyArray<readonly [string, (payload: unknown) => string, number]> = [
  ["esc-first-press", payloadText, 1200],
  ["transcription-empty", payloadText, 1000],
  ["recording-stopped-silence", () => "No sound detected", 1000],
  ["recording-no-speech", textOr("No speech detected"), 1500],
  ["recording-too-short", textOr("Recording too short"), 1000],
  ["recording-error", textOr("Recording error"), 1500],
  ["transcription-error", textOr("Transcription error"), 1500],
  ["paste-error", payloadText, 1500],
  ["info", payloadText, INFO_MS],
];

function hideWindow() {
  invoke("hide_toast_window").catch((failure) => console.error("[FeedbackToast] Failed to hide toast:", failure));
}

function StatusIcon({ status }: { status: Status }) {
  const className = "size-4 shrink-0";
  if (status === "success") return <CircleCheck className={`${className} text-green-400`} aria-label="success" />;
  if (status === "error") return <CircleX className={`${className} text-red-400`} aria-label="error" />;
  return <Loader className={`${className} animate-spin text-white`} aria-label="in progress" />;
}

export function FeedbackToast() {
  const { phase, stepName } = useActionState();
  const [message, setMessage] = useState("");
  const messageTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const endTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const showMessage = useCallback((text: string, durationMs: number) => {
    if (actionStore.get().phase !== "idle") {
      console.log("[FeedbackToast] Ignoring message during action:", text);
      return;
    }
    if (messageTimer.current !== null) clearTimeout(messageTimer.current);
    setMessage(text);
    messageTimer.current = setTimeout(() => {
      messageTimer.current = null;
      setMessage("");
      hideWindow();
    }, durationMs);
  }, []);

  // The hold after an action follows every change of the store, not only the rendered ones.
  useEffect(() => {
    const cancelEnd = () => {
      if (endTimer.current !== null) clearTimeout(endTimer.current);
      endTimer.current = null;
    };
    const onChange = () => {
      cancelEnd();
      const { phase: now } = actionStore.get();
      if (now !== "complete" && now !== "error") return;
      endTimer.current = setTimeout(() => {
        endTimer.current = null;
        actionStore.reset();
        setMessage("");
        hideWindow();
      }, ACTION_HOLD_MS);
    };
    const unsubscribe = actionStore.subscribe(onChange);
    return () => {
      unsubscribe();
      cancelEnd();
    };
  }, []);

  useEffect(() => {
    const subscription = subscribeAll(
      MESSAGE_EVENTS.map(([event, text, durationMs]) => [event, (payload: unknown) => showMessage(text(payload), durationMs)]),
    );
    subscription.ready.catch((failure) => console.error("[FeedbackToast] Failed to listen:", failure));
    return () => {
      void subscription.release();
      if (messageTimer.current !== null) clearTimeout(messageTimer.current);
      messageTimer.current = null;
    };
  }, [showMessage]);

  const actionMode = phase !== "idle";
  const status = statusOf(phase);

  return (
    <div className="fixed inset-0 flex items-center justify-center p-2">
      <div
        className="flex w-fit min-w-[100px] max-w-[380px] items-center gap-2 rounded-lg bg-black px-4 py-2 font-sans text-sm text-white shadow-lg"
        data-testid="toast-bubble"
        data-mode={actionMode ? "action" : "message"}
      >
        <span className="shrink-0 font-semibold text-white/70">Kuv</span>
        <span className="shrink-0 text-white/30">|</span>
        {actionMode ? (
          <div className="flex min-w-0 shrink items-center gap-2" data-status={status}>
            <StatusIcon status={status} />
            <span className={`min-w-0 break-words ${status === "error" ? "text-red-300" : "text-white"}`}>
              {displayText(phase, stepName)}
            </span>
          </div>
        ) : (
          <span className="min-w-0 break-words" data-testid="toast-message">
            {message}
          </span>
        )}
      </div>
    </div>
  );
}
