import { afterEach, describe, expect, it, vi } from "vitest";
import type { EventName } from "../generated/contract";
import { invoke, listen, once, type Transport } from "./wexlor";

// A name outside the event table, for the bridge's own bookkeeping.
const made = (name: string) => name as EventName;

type Host = {
  __WEXLOR_INTERNALS__?: {
    transport?: Transport;
    runCallback(id: number, data: unknown): void;
    dispatchEvent(event: string, payload: unknown): void;
  };
};
const host = globalThis as unknown as Host;

// A native side that records calls, answers event registrations with increasing ids and lets a
// test script the answer of any other command.
function fakeNative(answer: (cmd: string, args: Record<string, unknown>) => unknown = () => null) {
  const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  let nextEventId = 100;
  const transport: Transport = {
    invoke: vi.fn(async (cmd: string, args: Record<string, unknown>) => {
      calls.push({ cmd, args });
      if (cmd === "event.listen") return nextEventId++;
      if (cmd === "event.unlisten") return null;
      return answer(cmd, args);
    }),
  };
  // As the native bootstrap does: only the transport, before any page code runs.
  host.__WEXLOR_INTERNALS__ = { transport } as Host["__WEXLOR_INTERNALS__"];
  const deliver = (handlerId: number, eventId: number, event: string, payload: unknown) =>
    host.__WEXLOR_INTERNALS__!.runCallback(handlerId, { event, id: eventId, payload });
  return { calls, deliver };
}

afterEach(() => {
  host.__WEXLOR_INTERNALS__ = undefined;
});

describe("invoke", () => {
  it("sends the command with its arguments untouched and answers the JSON result", async () => {
    const native = fakeNative((cmd) => (cmd === "get_current_recording_state" ? { state: "idle", error: null } : null));
    await expect(invoke("get_current_recording_state")).resolves.toEqual({ state: "idle", error: null });
    await invoke("set_mcp_credentials", { accessToken: "t", userId: "u", businessDomain: "d", businessId: "b" });
    expect(native.calls).toEqual([
      { cmd: "get_current_recording_state", args: {} },
      { cmd: "set_mcp_credentials", args: { accessToken: "t", userId: "u", businessDomain: "d", businessId: "b" } },
    ]);
  });

  it.each([
    ["a text", "Command get_settings not allowed by ACL", "Command get_settings not allowed by ACL"],
    ["an Error", new Error("Command open_logs_folder not found"), "Command open_logs_folder not found"],
    ["a structured value", { code: 7 }, '{"code":7}'],
  ])("rejects with plain text when the native side rejects with %s", async (_kind, reason, text) => {
    fakeNative(() => {
      throw reason;
    });
    // @ts-expect-error: a name outside the command table does not type-check; the bridge refuses it too
    await expect(invoke("any_command")).rejects.toBe(text);
  });

  it("types the framework's service commands from their native rows", async () => {
    const native = fakeNative((cmd) => (cmd === "app.version" ? "1.2.3" : null));
    const version: string = await invoke("app.version");
    expect(version).toBe("1.2.3");
    // @ts-expect-error: shell.open takes the address under `path`
    await invoke("shell.open", { url: "https://example.com" });
    expect(native.calls.map((c) => c.cmd)).toEqual(["app.version", "shell.open"]);
  });

  it("rejects with a text when no native side is attached", async () => {
    await expect(invoke("get_settings")).rejects.toBe("native bridge unavailable");
  });
});

describe("listen", () => {
  it("delivers events to its handler until unlistened", async () => {
    const native = fakeNative();
    const received: unknown[] = [];
    const unlisten = await listen<{ state: string }>("recording-state-changed", (e) => received.push(e.payload));

    const registration = native.calls.find((c) => c.cmd === "event.listen")!;
    expect(registration.args).toMatchObject({ event: "recording-state-changed", target: { kind: "Any" } });
    const handlerId = registration.args.handler as number;

    native.deliver(handlerId, 100, "recording-state-changed", { state: "recording" });
    await unlisten();
    native.deliver(handlerId, 100, "recording-state-changed", { state: "idle" });
    await unlisten(); // a second call sends nothing more

    expect(received).toEqual([{ state: "recording" }]);
    expect(native.calls.filter((c) => c.cmd === "event.unlisten")).toEqual([
      { cmd: "event.unlisten", args: { event: "recording-state-changed", eventId: 100 } },
    ]);
  });

  it("keeps two listeners of one event apart", async () => {
    const native = fakeNative();
    const first = vi.fn();
    const second = vi.fn();
    await listen("settings-changed", first);
    const stopSecond = await listen("settings-changed", second, { target: { kind: "Window", label: "pill" } });
    const [a, b] = native.calls.filter((c) => c.cmd === "event.listen").map((c) => c.args);
    expect(a.handler).not.toBe(b.handler);
    expect(b.target).toEqual({ kind: "Window", label: "pill" });

    await stopSecond();
    native.deliver(a.handler as number, 100, "settings-changed", null);
    native.deliver(b.handler as number, 101, "settings-changed", null);
    expect(first).toHaveBeenCalledTimes(1);
    expect(second).not.toHaveBeenCalled();
  });

  it("hands a native event to every listener of its name, and only to those", async () => {
    fakeNative();
    const got: string[] = [];
    const stopA = await listen<number>(made("level"), (e) => got.push(`a:${e.id}:${e.payload}`));
    await listen<number>(made("level"), () => {
      throw new Error("listener bug");
    });
    await listen<number>(made("level"), (e) => got.push(`c:${e.id}:${e.payload}`));
    await listen(made("other"), () => got.push("other"));
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);

    host.__WEXLOR_INTERNALS__!.dispatchEvent("level", 1);
    await stopA();
    host.__WEXLOR_INTERNALS__!.dispatchEvent("level", 2);

    expect(got).toEqual(["a:100:1", "c:102:1", "c:102:2"]);
    expect(error).toHaveBeenCalledTimes(2);
    error.mockRestore();
  });

  it("passes a refused registration on as text", async () => {
    fakeNative();
    host.__WEXLOR_INTERNALS__!.transport = {
      invoke: async () => Promise.reject("Command event.listen not allowed by ACL"),
    };
    await expect(listen("info", () => undefined)).rejects.toBe("Command event.listen not allowed by ACL");
  });
});

describe("once", () => {
  it("fires one time and then unregisters", async () => {
    const native = fakeNative();
    const handler = vi.fn();
    await once("tray-check-updates", handler);
    const handlerId = native.calls.find((c) => c.cmd === "event.listen")!.args.handler as number;
    native.deliver(handlerId, 100, "tray-check-updates", null);
    native.deliver(handlerId, 100, "tray-check-updates", null);
    await Promise.resolve();
    expect(handler).toHaveBeenCalledTimes(1);
    expect(native.calls.some((c) => c.cmd === "event.unlisten")).toBe(true);
  });
});
