// The pill's four bars: they follow the level while listening, pulse in a wave while busy, and
// rest as round dots otherwise.
import { useEffect, useRef, useState, type CSSProperties } from "react";
import { BAR_GAP_PX, BAR_ROW_HEIGHT_PX, BAR_WIDTH_PX, barHeightPx, clampScale, restingBars, stepBars } from "./bars";
import type { VisualState } from "./visualState";

const EASE_OUT = "cubic-bezier(0, 0, 0.58, 1)";
const EASE_IN_OUT = "cubic-bezier(0.42, 0, 0.58, 1)";

function barStyle(state: VisualState, scale: number, index: number): CSSProperties {
  const base: CSSProperties = { width: BAR_WIDTH_PX, borderRadius: 9999, backgroundColor: "#ffffff" };
  if (state === "listening") {
    // The loop smooths the heights itself; a transition would only add lag.
    return { ...base, height: `${barHeightPx(scale)}px`, opacity: 0.95, transition: `opacity 0.2s ${EASE_OUT}` };
  }
  if (state === "transcribing") {
    return {
      ...base,
      height: `${BAR_WIDTH_PX}px`,
      opacity: 0.95,
      transition: `height 0.3s ${EASE_OUT}`,
      animationName: "pill-pulse",
      animationDuration: "1.2s",
      animationTimingFunction: EASE_IN_OUT,
      animationDelay: `${Math.round(120 * index) / 1000}s`,
      animationIterationCount: "infinite",
    };
  }
  return {
    ...base,
    height: `${BAR_WIDTH_PX}px`,
    opacity: 0.95,
    transition: `height 0.3s ${EASE_OUT}, opacity 0.2s ${EASE_OUT}`,
  };
}

export function AudioBars({ state, audioLevel = 0 }: { state: VisualState; audioLevel?: number }) {
  const [displayed, setDisplayed] = useState<number[]>(restingBars);
  const working = useRef<number[]>(restingBars());
  const level = useRef(audioLevel);
  const frame = useRef<number | null>(null);
  const running = useRef(false);

  // A new level only moves the targets; it never restarts the loop.
  level.current = audioLevel;

  useEffect(() => {
    const cancelFrame = () => {
      if (frame.current !== null) cancelAnimationFrame(frame.current);
      frame.current = null;
    };
    cancelFrame();
    if (state !== "listening") {
      running.current = false;
      working.current = restingBars();
      setDisplayed(restingBars());
      return;
    }
    const step = () => {
      working.current = stepBars(working.current, level.current, Date.now());
      setDisplayed(working.current.map(clampScale));
      frame.current = running.current ? requestAnimationFrame(step) : null;
    };
    if (!running.current) {
      running.current = true;
      step();
    }
    return () => {
      running.current = false;
      cancelFrame();
    };
  }, [state]);

  return (
    <div
      className="flex items-center justify-center"
      style={{ height: BAR_ROW_HEIGHT_PX, gap: BAR_GAP_PX }}
      data-visual-state={state}
    >
      {displayed.map((scale, index) => (
        <div key={index} data-bar={index} style={barStyle(state, scale, index)} />
      ))}
    </div>
  );
}
