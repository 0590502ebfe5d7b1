// The recording state as the native side reports it: asked for once at mount, then followed
// through the state broadcast and the pipeline's own events. Whatever arrives last wins.
import { useEffect, useState } from "react";
import { invoke, subscribeAll } from "../lib";
import { EVENTS } from "../generated/contract";

export interface RecordingStateValue {
  state: string;
  error: string | null;
}

const INITIAL: RecordingStateValue = { state: "idle", error: null };

function isStateReply(reply: unknown): reply is { state: string; error?: unknown } {
  return typeof reply === "object" && reply !== null && typeof (reply as { state?: unknown }).state === "string";
}

const textOrNull = (value: unknown) => (typeof value === "string" && value !== "" ? value : null);

export function useRecordingState(): RecordingStateValue {
  const [value, setValue] = useState<RecordingStateValue>(INITIAL);

  useEffect(() => {
    let mounted = true;
    invoke("get_current_recording_state").then(
      (reply) => {
        if (!mounted || !isStateReply(reply)) return;
        console.log("[Recording Hook] Initial state:", reply);
        setValue({ state: reply.state, error: textOrNull(reply.error) });
      },
      (failure) => console.error("[Recording Hook] Failed to get initial state:", failure),
    );

    const subscription = subscribeAll([
      [
        EVENTS.RECORDING_STATE_CHANGED,
        (payload) => {
          console.log("[Recording Hook] State changed:", payload);
          if (typeof payload?.state !== "string") return;
          setValue({ state: payload.state, error: textOrNull(payload.error) });
        },
      ],
      [
        EVENTS.RECORDING_STARTED,
        () => {
          console.log("[Recording Hook] Recording started");
          setValue({ state: "recording", error: null });
        },
      ],
      [
        EVENTS.RECORDING_TIMEOUT,
        () => {
          console.log("[Recording Hook] Recording timeout");
          setValue((current) => ({ ...current, state: "stopping" }));
        },
      ],
      [EVENTS.RECORDING_STOPPED_SILENCE, () => console.log("[Recording Hook] Recording stopped due to silence")],
      [
        EVENTS.TRANSCRIPTION_STARTED,
        () => {
          console.log("[Recording Hook] Transcription started");
          setValue((current) => ({ ...current, state: "transcribing" }));
        },
      ],
      [
        EVENTS.TRANSCRIPTION_ERROR,
        (text) => {
          console.error("[Recording Hook] Transcription error:", text);
          setValue({ state: "error", error: text });
        },
      ],
      [
        EVENTS.RECORDING_ERROR,
        (text) => {
          console.error("[Recording Hook] Recording error:", text);
          setValue({ state: "error", error: text });
        },
      ],
    ]);
    subscription.ready.catch((failure) => console.error("[Recording Hook] Failed to listen:", failure));
    return () => {
      mounted = false;
      void subscription.release();
    };
  }, []);

  return value;
}
