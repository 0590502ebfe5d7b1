import { act, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { EventName } from "../generated/contract";
import { installFakeNative, removeFakeNative, type FakeNative } from "../test/fakeNative";
import { AudioBars } from "./AudioBars";
import { RecordingPill } from "./RecordingPill";
import { visualStateOf } from "./visualState";

const settle = () => act(() => vi.advanceTimersByTimeAsync(0));
// One display frame of the fake clock.
const frames = (count: number) => act(() => vi.advanceTimersByTimeAsync(16 * count));

const barHeights = (container: HTMLElement) =>
  [...container.querySelectorAll<HTMLElement>("[data-bar]")].map((bar) => parseFloat(bar.style.height));
const visualOf = (container: HTMLElement) =>
  container.querySelector("[data-visual-state]")!.getAttribute("data-visual-state");

beforeEach(() => {
  vi.useFakeTimers();
  for (const level of ["log", "error", "debug"] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  removeFakeNative();
});

describe("visual state", () => {
  it.each([
    ["recording", "listening"],
    ["stopping", "transcribing"],
    ["transcribing", "transcribing"],
    ["executingAction", "transcribing"],
    ["idle", "idle"],
    ["starting", "idle"],
    ["error", "idle"],
    ["somethingNew", "idle"],
  ])("%s looks %s", (state, visual) => {
    expect(visualStateOf(state)).toBe(visual);
  });
});

describe("AudioBars", () => {
  it("rests as four 5 px dots and settles back to exactly 5 px at level 0", async () => {
    const { container, rerender } = render(<AudioBars state="idle" />);
    expect(barHeights(container)).toEqual([5, 5, 5, 5]);
    rerender(<AudioBars state="listening" audioLevel={0.95} />);
    await frames(60);
    rerender(<AudioBars state="listening" audioLevel={0} />);
    await frames(400);
    expect(barHeights(container)).toEqual([5, 5, 5, 5]);
  });

  it.each([
    // level, middle bars' range and outer bars' range in px once settled
    [0.95, [9.8, 10], [8.09, 9.89]],
    [0.3, [5.9, 7.7], [5.36, 7.16]],
  ])("at level %s the bars stay within their targets", async (level, middle, outer) => {
    const { container } = render(<AudioBars state="listening" audioLevel={level} />);
    await frames(120); // the smoothing has caught up
    for (let i = 0; i < 150; i++) {
      await frames(1);
      const [a, b, c, d] = barHeights(container);
      for (const h of [b, c]) {
        expect(h).toBeGreaterThanOrEqual(middle[0] - 0.01);
        expect(h).toBeLessThanOrEqual(middle[1] + 0.01);
      }
      for (const h of [a, d]) {
        expect(h).toBeGreaterThanOrEqual(outer[0] - 0.01);
        expect(h).toBeLessThanOrEqual(outer[1] + 0.01);
      }
    }
  });

  it("never shows a bar above 10 px however loud, and the outer bars follow more slowly", async () => {
    const { container, rerender } = render(<AudioBars state="listening" audioLevel={0.95} />);
    // The loop's first step runs at once, before any frame.
    const [outer, middle] = barHeights(container);
    expect(middle).toBeGreaterThan(outer);
    rerender(<AudioBars state="listening" audioLevel={5} />);
    await frames(60);
    expect(barHeights(container)).toEqual([10, 10, 10, 10]);
  });

  it("stops asking for frames when it leaves listening and brings every bar back to rest", async () => {
    const { container, rerender } = render(<AudioBars state="listening" audioLevel={0.8} />);
    await frames(30);
    expect(Math.max(...barHeights(container))).toBeGreaterThan(8);
    rerender(<AudioBars state="transcribing" audioLevel={0.8} />);
    expect(barHeights(container)).toEqual([5, 5, 5, 5]);
    expect(vi.getTimerCount()).toBe(0);
    const bars = [...container.querySelectorAll<HTMLElement>("[data-bar]")];
    expect(bars.map((bar) => bar.style.animationDelay)).toEqual(["0s", "0.12s", "0.24s", "0.36s"]);
    expect(bars.map((bar) => bar.style.animationName)).toEqual(Array(4).fill("pill-pulse"));
    expect(bars[0].style.animationDuration).toBe("1.2s");
    expect(bars[0].style.animationIterationCount).toBe("infinite");
  });
});

describe("RecordingPill", () => {
  let native: FakeNative;
  const mount = async (initial: unknown = { state: "idle", error: null }) => {
    native = installFakeNative({ get_current_recording_state: () => initial });
    const view = render(<RecordingPill />);
    await settle();
    return view;
  };

  it("asks for the state once, then follows the events", async () => {
    const { container } = await mount({ state: "transcribing", error: null });
    expect(native.commands()).toEqual(["get_current_recording_state"]);
    expect(visualOf(container)).toBe("transcribing");
    const steps: Array<[EventName, unknown, string]> = [
      ["recording-state-changed", { state: "idle", error: null }, "idle"],
      ["recording-started", null, "listening"],
      ["recording-stopped-silence", null, "listening"],
      ["recording-timeout", null, "transcribing"],
      ["recording-state-changed", { state: "recording", error: null }, "listening"],
      ["transcription-started", null, "transcribing"],
      ["transcription-error", "Check your internet connection", "idle"],
      ["recording-state-changed", { state: "executingAction", error: null }, "transcribing"],
      ["recording-error", "Microphone busy", "idle"],
    ];
    for (const [event, payload, visual] of steps) {
      act(() => native.emit(event, payload));
      expect(visualOf(container), event).toBe(visual);
    }
  });

  it.each([
    ["a rejected call", undefined],
    ["a reply without a state text", { state: 3 }],
  ])("stays idle after %s", async (_case, reply) => {
    native = installFakeNative(reply === undefined ? {} : { get_current_recording_state: () => reply });
    const { container } = render(<RecordingPill />);
    await settle();
    expect(visualOf(container)).toBe("idle");
    expect(barHeights(container)).toEqual([5, 5, 5, 5]);
  });

  it("follows audio-level only while listening and starts again from rest", async () => {
    const { container } = await mount();
    act(() => native.emit("audio-level", 0.9));
    expect(native.listening()).not.toContain("audio-level");
    act(() => native.emit("recording-started"));
    await settle();
    expect(native.listening()).toContain("audio-level");
    act(() => native.emit("audio-level", 0.9));
    await frames(60);
    expect(Math.min(...barHeights(container))).toBeGreaterThan(7.5);

    act(() => native.emit("recording-state-changed", { state: "stopping", error: null }));
    await settle();
    expect(native.listening()).not.toContain("audio-level");
    act(() => native.emit("recording-started"));
    await settle();
    await frames(1);
    // The old level is gone: one frame from rest at level 0 stays at rest.
    expect(barHeights(container)).toEqual([5, 5, 5, 5]);
  });

  it("releases all of its listeners when it goes away", async () => {
    const view = await mount();
    expect(native.listening()).toHaveLength(7);
    view.unmount();
    await settle();
    expect(native.listening()).toEqual([]);
  });
});
