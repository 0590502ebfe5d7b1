import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { EventName } from "../generated/contract";
import { installFakeNative, removeFakeNative, type FakeNative } from "../test/fakeNative";
import { useAccessibilityPermission, useMicrophonePermission } from "./permissions";

// Each hook with its commands and the events it hears (names the native side declares).
const HOOKS: Array<{
  hook: typeof useMicrophonePermission;
  name: string;
  check: string;
  request: string;
  granted: EventName;
  denied: EventName;
  checkFailure: string;
  requestFailure: string;
}> = [
  {
    hook: useMicrophonePermission,
    name: "useMicrophonePermission",
    check: "check_microphone_permission",
    request: "request_microphone_permission",
    granted: "microphone-granted",
    denied: "microphone-denied",
    checkFailure: "Failed to check microphone permission:",
    requestFailure: "Failed to request microphone permission:",
  },
  {
    hook: useAccessibilityPermission,
    name: "useAccessibilityPermission",
    check: "check_accessibility_permission",
    request: "request_accessibility_permission",
    granted: "accessibility-granted",
    denied: "accessibility-denied",
    checkFailure: "Failed to check accessibility permission:",
    requestFailure: "Failed to request accessibility permission:",
  },
];

let native: FakeNative;
const settle = () => act(() => native.settle());

beforeEach(() => {
  for (const level of ["log", "error"] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
});
afterEach(() => {
  vi.restoreAllMocks();
  removeFakeNative();
});

describe.each(HOOKS)("$name", (spec) => {
  it("checks once when mounted and follows the grant events", async () => {
    native = installFakeNative({ [spec.check]: () => false });
    const { result, unmount } = renderHook(() => spec.hook());
    expect(result.current.hasPermission).toBeNull();
    await settle();
    expect(result.current.hasPermission).toBe(false);
    expect(result.current.isChecking).toBe(false);
    expect(native.commands()).toEqual([spec.check]);
    expect(native.listening()).toEqual([spec.granted, spec.denied].sort());

    // Granted elsewhere (another page's request): no new check is needed.
    act(() => native.emit(spec.granted));
    expect(result.current.hasPermission).toBe(true);
    expect(console.log).toHaveBeenCalledWith(`[${spec.name}] Permission granted event received`);
    act(() => native.emit(spec.denied));
    expect(result.current.hasPermission).toBe(false);
    expect(native.commands()).toEqual([spec.check]);

    unmount();
    await settle();
    expect(native.listening()).toEqual([]);
  });

  it("counts a failed check as refused", async () => {
    native = installFakeNative({
      [spec.check]: () => {
        throw "bridge gone";
      },
    });
    const { result } = renderHook(() => spec.hook());
    await settle();
    expect(result.current.hasPermission).toBe(false);
    expect(console.error).toHaveBeenCalledWith(spec.checkFailure, "bridge gone");
  });

  it("takes the request's answer, and keeps what it knew when the request fails", async () => {
    let answer: () => unknown = () => true;
    native = installFakeNative({ [spec.check]: () => false, [spec.request]: () => answer() });
    const { result } = renderHook(() => spec.hook());
    await settle();
    let granted: boolean | undefined;
    await act(async () => {
      granted = await result.current.requestPermission();
    });
    expect(granted).toBe(true);
    expect(result.current.hasPermission).toBe(true);

    answer = () => {
      throw "no bridge";
    };
    await act(async () => {
      granted = await result.current.requestPermission();
    });
    expect(granted).toBe(false);
    expect(result.current.hasPermission).toBe(true);
    expect(console.error).toHaveBeenCalledWith(spec.requestFailure, "no bridge");
  });

  it("reports isChecking while a check runs", async () => {
    let finish: (granted: boolean) => void = () => undefined;
    native = installFakeNative({ [spec.check]: () => new Promise<boolean>((resolve) => (finish = resolve)) });
    const { result } = renderHook(() => spec.hook());
    await settle();
    expect(result.current.isChecking).toBe(true);
    await act(async () => finish(true));
    await settle();
    expect(result.current.isChecking).toBe(false);
    expect(result.current.hasPermission).toBe(true);
  });
});
