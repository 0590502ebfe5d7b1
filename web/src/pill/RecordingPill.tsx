// The recording pill: a black capsule around the bars, centred in its panel.
import { useEffect, useState } from "react";
import { subscribeAll } from "../lib";
import { AudioBars } from "./AudioBars";
import { useRecordingState } from "./useRecordingState";
import { visualStateOf } from "./visualState";

export function RecordingPill() {
  const { state } = useRecordingState();
  const visual = visualStateOf(state);
  const [level, setLevel] = useState(0);

  // The level is only followed while listening, so other states cost no event traffic.
  useEffect(() => {
    if (visual !== "listening") return;
    const subscription = subscribeAll([
      ["audio-level", (payload: number) => setLevel(typeof payload === "number" ? payload : 0)],
    ]);
    subscription.ready.catch((failure) => console.error("[RecordingPill] Failed to listen for audio-level:", failure));
    return () => {
      void subscription.release();
      setLevel(0);
    };
  }, [visual]);

  return (
    <div className="flex h-full w-full items-center justify-center">
      <div
        className="flex items-center justify-center rounded-full bg-black shadow-lg select-none"
        style={{ padding: "5px 10px" }}
        data-testid="pill-capsule"
      >
        <AudioBars state={visual} audioLevel={visual === "listening" ? level : 0} />
      </div>
    </div>
  );
}
