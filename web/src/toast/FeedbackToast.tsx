// The feedback toast: a black bubble with the assistant's label and either the progress of a
// voice action (action mode) or a short message about a dictation (message mode).
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { CircleCheck, CircleX, Loader } from "lucide-react";
import { invoke, subscribeAll } from "../lib";
import { actionStore, useActionState, type ActionPhase } from "./actionStore";
import { formatToolName } from "./formatToolName";
import { EVENTS, type EventName } from "../generated/contract";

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
export const MESSAGE_EVENTS: ReadonlyArray<readonly [EventName, (payload: unknown) => string, number]> = [
  [EVENTS.ESC_FIRST_PRESS, payloadText, 1200],
  [EVENTS.TRANSCRIPTION_EMPTY, payloadText, 1000],
  [EVENTS.RECORDING_STOPPED_SILENCE, () => "No sound detected", 1000],
  [EVENTS.RECORDING_NO_SPEECH, textOr("No speech detected"), 1500],
  [EVENTS.RECORDING_TOO_SHORT, textOr("Recording too short"), 1000],
  [EVENTS.RECORDING_ERROR, textOr("Recording error"), 1500],
  [EVENTS.TRANSCRIPTION_ERROR, textOr("Transcription error"), 1500],
  [EVENTS.PASTE_ERROR, payloadText, 1500],
  [EVENTS.INFO, payloadText, INFO_MS],
  [EVENTS.RECORDING_REFUSED, payloadText, 2000],
];

// The events whose message reports a failure: announced at once, not when the reader is idle.
const FAILURE_EVENTS = new Set<EventName>([
  EVENTS.RECORDING_ERROR,
  EVENTS.TRANSCRIPTION_ERROR,
  EVENTS.PASTE_ERROR,
  EVENTS.RECORDING_REFUSED,
]);
// A press that recorded nothing is told during an action too: the bubble shows it for its time,
// then the action again, and the window stays up for the action.
const OVER_ACTION_EVENTS = new Set<EventName>([EVENTS.RECORDING_REFUSED]);

// Type and spacing of the bubble, largest first. The window is as high as one line of the first;
// a text that wraps takes the first of these whose bubble still fits in the window, so a
// message always shows whole.
const FITS: ReadonlyArray<{ fontSize: string; lineHeight: string; padding: string }> = [
  { fontSize: "", lineHeight: "", padding: "" },
  { fontSize: "12px", lineHeight: "16px", padding: "4px 16px" },
  { fontSize: "11px", lineHeight: "14px", padding: "3px 14px" },
  { fontSize: "10px", lineHeight: "12px", padding: "2px 12px" },
];

function fitBubble(bubble: HTMLElement) {
  for (const fit of FITS) {
    bubble.style.fontSize = fit.fontSize;
    bubble.style.lineHeight = fit.lineHeight;
    bubble.style.padding = fit.padding;
    if (bubble.offsetHeight <= window.innerHeight) return;
  }
}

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
  const [message, setMessage] = useState({ text: "", failure: false, overAction: false });
  const bubble = useRef<HTMLDivElement>(null);
  const messageTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const endTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const showMessage = useCallback((text: string, durationMs: number, failure: boolean, overAction: boolean) => {
    if (actionStore.get().phase !== "idle" && !overAction) {
      console.log("[FeedbackToast] Ignoring message during action:", text);
      return;
    }
    if (messageTimer.current !== null) clearTimeout(messageTimer.current);
    setMessage({ text, failure, overAction });
    messageTimer.current = setTimeout(() => {
      messageTimer.current = null;
      setMessage({ text: "", failure: false, overAction: false });
      if (actionStore.get().phase === "idle") hideWindow();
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
        setMessage({ text: "", failure: false, overAction: false });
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
      MESSAGE_EVENTS.map(([event, text, durationMs]) => [
        event,
        (payload: unknown) =>
          showMessage(text(payload), durationMs, FAILURE_EVENTS.has(event), OVER_ACTION_EVENTS.has(event)),
      ]),
    );
    subscription.ready.catch((failure) => console.error("[FeedbackToast] Failed to listen:", failure));
    return () => {
      void subscription.release();
      if (messageTimer.current !== null) clearTimeout(messageTimer.current);
      messageTimer.current = null;
    };
  }, [showMessage]);

  const actionMode = phase !== "idle" && !(message.overAction && message.text !== "");
  const status = statusOf(phase);
  const text = actionMode ? displayText(phase, stepName) : message.text;
  const failure = actionMode ? status === "error" : message.failure;

  useLayoutEffect(() => {
    if (bubble.current) fitBubble(bubble.current);
  }, [text, actionMode, status]);

  // One live region for progress and notes, one for failures; both stay mounted, so a reader
  // hears every change of their text.
  const colour = actionMode && failure ? "text-red-300" : "text-white";
  const spoken = (
    <div className="min-w-0 break-words" data-testid={actionMode ? undefined : "toast-message"}>
      <span role="status" className={colour}>
        {failure ? "" : text}
      </span>
      <span role="alert" className={colour}>
        {failure ? text : ""}
      </span>
    </div>
  );

  return (
    <main className="fixed inset-0 flex items-center justify-center p-2" aria-label="Wexlor feedback">
      <h1 className="sr-only">Wexlor Feedback</h1>
      <div
        ref={bubble}
        className="flex w-fit min-w-[100px] max-w-[380px] items-center gap-2 rounded-lg bg-black px-4 py-2 font-sans text-sm text-white shadow-lg"
        data-testid="toast-bubble"
        data-mode={actionMode ? "action" : "message"}
      >
        <span className="shrink-0 font-semibold text-white/70">Kuv</span>
        <span className="shrink-0 text-white/30" aria-hidden>
          |
        </span>
        {actionMode ? (
          <div className="flex min-w-0 shrink items-center gap-2" data-status={status}>
            <StatusIcon status={status} />
            {spoken}
          </div>
        ) : (
          spoken
        )}
      </div>
    </main>
  );
}
