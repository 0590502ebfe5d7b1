import { afterEach, describe, expect, expectTypeOf, it } from "vitest";
import { EVENTS, type EventPayloads } from "../generated/contract";
import { installFakeNative, removeFakeNative } from "../test/fakeNative";
import { subscribeAll, type PayloadHandler } from "./subscribe";

afterEach(removeFakeNative);

describe("subscribeAll", () => {
  it("hands each listener its own event's payload, typed by the event's name", async () => {
    const native = installFakeNative();
    const seen: unknown[] = [];
    const subscription = subscribeAll([
      [
        EVENTS.RECORDING_STATE_CHANGED,
        (payload) => {
          expectTypeOf(payload).toEqualTypeOf<EventPayloads["recording-state-changed"]>();
          seen.push(payload.state);
        },
      ],
      [
        EVENTS.AUDIO_LEVEL,
        (level) => {
          expectTypeOf(level).toEqualTypeOf<number>();
          seen.push(level);
        },
      ],
      [EVENTS.ACTION_TOOL, (payload) => seen.push(payload.tool_name)],
    ]);
    await subscription.ready;
    native.emit("recording-state-changed", { error: null, state: "recording" });
    native.emit("audio-level", 0.5);
    native.emit("action-tool", { tool_name: "search_documents" });
    expect(seen).toEqual(["recording", 0.5, "search_documents"]);
    await subscription.release();
  });

  it("declares the payloads the native side builds", () => {
    expectTypeOf<EventPayloads["action-error"]>().toEqualTypeOf<{ step_name: string; details: string }>();
    expectTypeOf<EventPayloads["recording-error"]>().toEqualTypeOf<string | null>();
    expectTypeOf<EventPayloads["action-cancelled"]>().toEqualTypeOf<null>();
    expectTypeOf<Parameters<PayloadHandler<"mcp-credentials-changed">>[0]>().toEqualTypeOf<boolean>();
  });

  it("refuses at the type check a listener or a sent payload of another shape", () => {
    const native = installFakeNative();
    const wrongListener = () =>
      // @ts-expect-error the audio level is a number
      subscribeAll([[EVENTS.AUDIO_LEVEL, (level: string) => level.length]]);
    // @ts-expect-error a tool's event carries its record, not the bare name
    const wrongPayload = () => native.emit("action-tool", "search_documents");
    expect(typeof wrongListener).toBe("function");
    expect(typeof wrongPayload).toBe("function");
  });
});
