// The progress of the voice action, one per page, fed by the native action events. The page
// keeps it outside any component so it outlives re-renders and the window being hidden.
import { useEffect, useSyncExternalStore } from "react";
import { subscribeAll } from "../lib";
import { EVENTS } from "../generated/contract";

export type ActionPhase = "idle" | "processing" | "tool" | "complete" | "error";

export interface ActionState {
  phase: ActionPhase;
  stepName: string;
}

const INITIAL: ActionState = { phase: "idle", stepName: "" };

let current: ActionState = INITIAL;
const subscribers = new Set<() => void>();
// Set while the action listeners are registered or being registered.
let listenersRegistered = false;

function notify() {
  for (const subscriber of [...subscribers]) subscriber();
}

export const actionStore = {
  get: (): ActionState => current,
  update(change: Partial<ActionState>) {
    current = { ...current, ...change };
    notify();
  },
  reset() {
    current = INITIAL;
    notify();
  },
  subscribe(subscriber: () => void): () => void {
    subscribers.add(subscriber);
    return () => subscribers.delete(subscriber);
  },
};

const toolName = (payload: unknown) =>
  typeof payload === "object" && payload !== null && typeof (payload as { tool_name?: unknown }).tool_name === "string"
    ? (payload as { tool_name: string }).tool_name
    : "";

// Registers the six action listeners once per page; a failed registration is undone and tried
// again by the next caller.
export function ensureActionListeners() {
  if (listenersRegistered) return;
  listenersRegistered = true;
  const subscription = subscribeAll([
    [
      EVENTS.ACTION_STARTED,
      (payload) => {
        console.debug("[useActionState] Received action-started event:", payload);
        const text = typeof payload === "string" ? payload : "";
        actionStore.update({ phase: "processing", stepName: text === "" ? "Working on it" : text });
      },
    ],
    [EVENTS.ACTION_TOOL, (payload) => actionStore.update({ phase: "tool", stepName: toolName(payload) })],
    [EVENTS.ACTION_TOOL_DONE, (payload) => actionStore.update({ phase: "tool", stepName: toolName(payload) })],
    [
      EVENTS.ACTION_COMPLETE,
      (payload) =>
        actionStore.update({
          phase: "complete",
          stepName: typeof payload === "string" && payload.trim() !== "" ? payload : "Done",
        }),
    ],
    [EVENTS.ACTION_ERROR, () => actionStore.update({ phase: "error", stepName: "Oops! Try again" })],
    [EVENTS.ACTION_CANCELLED, () => actionStore.update({ phase: "error", stepName: "Cancelled" })],
  ]);
  subscription.ready.then(
    () => console.log("[useActionState] Event listeners initialized"),
    (failure) => {
      console.error("[useActionState] Failed to initialize listeners:", failure);
      void subscription.release();
      listenersRegistered = false;
    },
  );
}

export function useActionState(): ActionState {
  useEffect(ensureActionListeners);
  return useSyncExternalStore(actionStore.subscribe, actionStore.get);
}
