// The recording pill: a black capsule around the bars, centred in its panel.
import { useEffect, useState } from "react";
import { subscribeAll } from "../lib";
import { AudioBars } from "./AudioBars";
import { useRecordingState } from "./useRecordingState";
import { visualStateOf } from "./visualState";
import { EVENTS } from "../generated/contract";

const SPOKEN_STATE: Record<ReturnType<typeof visualStateOf>, string> = {
  listening: "Listening",
  transcribing: "Transcribing",
  idle: "",
};

export function RecordingPill() {
  const { state } = useRecordingState();
  const visual = visualStateOf(state);
  const [level, setLevel] = useState(0);

  // The level is only followed while listening, so other states cost no event traffic.
  useEffect(() => {
    if (visual !== "listening") return;
    const subscription = subscribeAll([
      [EVENTS.AUDIO_LEVEL, (payload) => setLevel(typeof payload === "number" ? payload : 0)],
    ]);
    subscription.ready.catch((failure) => console.error("[RecordingPill] Failed to listen for audio-level:", failure));
    return () => {
      void subscription.release();
      setLevel(0);
    };
  }, [visual]);

  return (
    <main className="flex h-full w-full items-center justify-center" aria-label="Wexlor recording">
      <h1 className="sr-only">Wexlor Recording</h1>
      {/* The bars say it to the eye; this says it to a screen reader. */}
      <p role="status" className="sr-only">
        {SPOKEN_STATE[visual]}
      </p>
      <div
        className="flex items-center justify-center rounded-full bg-black shadow-lg select-none"
        style={{ padding: "5px 10px" }}
        data-testid="pill-capsule"
      >
        <AudioBars state={visual} audioLevel={visual === "listening" ? level : 0} />
      </div>
    </main>
  );
}
