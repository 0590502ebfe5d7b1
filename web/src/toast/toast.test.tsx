import { act, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { EventName } from "../generated/contract";
import { installFakeNative, removeFakeNative, type FakeNative } from "../test/fakeNative";
import { formatToolName } from "./formatToolName";

// The store and its listener flag live for a page's lifetime: each test loads a fresh page.
async function loadPage() {
  vi.resetModules();
  const [{ FeedbackToast }, { actionStore }] = await Promise.all([import("./FeedbackToast"), import("./actionStore")]);
  return { FeedbackToast, actionStore };
}

let native: FakeNative;
const settle = () => act(() => vi.advanceTimersByTimeAsync(0));
const wait = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const hides = () => native.commands().filter((c) => c === "hide_toast_window").length;

async function mountToast() {
  const page = await loadPage();
  const view = render(<page.FeedbackToast />);
  await settle();
  const bubble = () => view.getByTestId("toast-bubble");
  return {
    ...page,
    view,
    mode: () => bubble().dataset.mode,
    // What the user reads after the label and the separator, spaces collapsed as drawn.
    text: () =>
      bubble()
        .textContent!.replace(/^Kuv\|/, "")
        .replace(/\s+/g, " ")
        .trim(),
    status: () => bubble().querySelector("[data-status]")?.getAttribute("data-status") ?? null,
    send: (event: EventName, payload: unknown = null) => act(() => native.emit(event, payload)),
  };
}

beforeEach(() => {
  vi.useFakeTimers();
  for (const level of ["log", "error", "debug"] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
  native = installFakeNative({ hide_toast_window: () => null });
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  removeFakeNative();
});

describe("formatToolName", () => {
  it.each([
    ["createTask", "Creating task"],
    ["getUserProfile", "Getting user profile"],
    ["create_task", "Create_task"],
    ["sendEmail2Team", "Sending email2 team"],
    ["scheduleMeeting", "Scheduling meeting"],
    ["lookup", "Lookup"],
    ["Working on it", "Working on it"],
    ["Done", "Done"],
    ["Cancelled", "Cancelled"],
    ["Oops! Try again", "Oops!  try again"],
    ["", ""],
    [undefined, ""],
  ])("%s reads %s", (name, shown) => {
    expect(formatToolName(name)).toBe(shown);
  });
});

describe("action store", () => {
  it("merges updates, notifies every subscriber and resets to idle", async () => {
    const { actionStore } = await loadPage();
    const first = vi.fn();
    const second = vi.fn();
    const stopFirst = actionStore.subscribe(first);
    actionStore.subscribe(second);
    const before = actionStore.get();
    actionStore.update({ phase: "tool" });
    expect(actionStore.get()).toEqual({ phase: "tool", stepName: "" });
    expect(actionStore.get()).not.toBe(before);
    actionStore.update({ stepName: "createTask" });
    expect(actionStore.get()).toEqual({ phase: "tool", stepName: "createTask" });
    stopFirst();
    actionStore.reset();
    expect(actionStore.get()).toEqual({ phase: "idle", stepName: "" });
    expect(first).toHaveBeenCalledTimes(2);
    expect(second).toHaveBeenCalledTimes(3);
  });
});

describe("message mode", () => {
  it.each<[EventName, unknown, string, number]>([
    ["esc-first-press", "Press ESC again to cancel", "Press ESC again to cancel", 1200],
    [
      "transcription-empty",
      "No speech detected - try speaking closer to the microphone",
      "No speech detected - try speaking closer to the microphone",
      1000,
    ],
    ["recording-stopped-silence", "ignored", "No sound detected", 1000],
    ["recording-no-speech", "No speech detected", "No speech detected", 1500],
    ["recording-no-speech", "", "No speech detected", 1500],
    ["recording-too-short", "No audio captured", "No audio captured", 1000],
    ["recording-too-short", null, "Recording too short", 1000],
    ["recording-error", "Microphone busy", "Microphone busy", 1500],
    ["recording-error", "", "Recording error", 1500],
    ["transcription-error", "Check your internet connection", "Check your internet connection", 1500],
    ["transcription-error", null, "Transcription error", 1500],
    ["paste-error", "Paste failed - text in clipboard", "Paste failed - text in clipboard", 1500],
    ["info", "Please provide a command after 'Hey Kuv'", "Please provide a command after 'Hey Kuv'", 2500],
    [
      "recording-refused",
      "Not recording - still finishing your last dictation",
      "Not recording - still finishing your last dictation",
      2000,
    ],
  ])("%s with %j shows %j for %i ms, then hides the window", async (event, payload, shown, ms) => {
    const page = await mountToast();
    expect(page.text()).toBe("");
    page.send(event, payload);
    expect(page.mode()).toBe("message");
    expect(page.text()).toBe(shown);
    await wait(ms - 1);
    expect(page.text()).toBe(shown);
    expect(hides()).toBe(0);
    await wait(1);
    expect(page.text()).toBe("");
    expect(hides()).toBe(1);
  });

  it("lets a newer message replace the shown one, on its own time", async () => {
    const page = await mountToast();
    page.send("recording-no-speech", "No speech detected");
    await wait(500);
    page.send("recording-error", "Microphone busy");
    await wait(1499);
    expect(page.text()).toBe("Microphone busy");
    expect(hides()).toBe(0);
    await wait(1);
    expect(page.text()).toBe("");
    expect(hides()).toBe(1);
  });

  it("clears the message even when hiding the window is refused", async () => {
    const page = await mountToast();
    native.answer("hide_toast_window", () => {
      throw "window toast not found";
    });
    page.send("recording-too-short", "No audio captured");
    await wait(1000);
    expect(page.text()).toBe("");
    expect(console.error).toHaveBeenCalledWith("[FeedbackToast] Failed to hide toast:", "window toast not found");
  });
});

describe("action mode", () => {
  it("shows an action's progress, its outcome, and resets 3 s after the end", async () => {
    const page = await mountToast();
    const steps: Array<[EventName, unknown, string, string]> = [
      ["action-started", "Working on it", "Working on it", "in_progress"],
      ["action-tool", { tool_name: "createTask" }, "Creating task", "in_progress"],
      ["action-tool-done", { tool_name: "getUserProfile" }, "Getting user profile", "in_progress"],
      ["action-tool", { tool_name: "create_task" }, "Create_task", "in_progress"],
      ["action-tool", {}, "Working on it", "in_progress"],
      ["action-started", "", "Working on it", "in_progress"],
      ["action-complete", "Task created for Sam", "Task created for sam", "success"],
    ];
    for (const [event, payload, shown, status] of steps) {
      page.send(event, payload);
      expect([page.mode(), page.text(), page.status()], event).toEqual(["action", shown, status]);
    }
    await wait(2999);
    expect(page.mode()).toBe("action");
    await wait(1);
    expect(page.actionStore.get()).toEqual({ phase: "idle", stepName: "" });
    expect([page.mode(), page.text()]).toEqual(["message", ""]);
    expect(hides()).toBe(1);
  });

  it.each([
    ["a blank completion", [["action-complete", "   "]], "Done", "success"],
    [
      "an error, whose payload is never shown",
      [["action-error", { step_name: "x", details: "boom" }]],
      "Oops! try again",
      "error",
    ],
    [
      "a cancel, which the sender follows with an error",
      [
        ["action-cancelled", null],
        ["action-error", { details: "Action cancelled" }],
      ],
      "Oops! try again",
      "error",
    ],
  ])("ends on %s", async (_case, events, shown, status) => {
    const page = await mountToast();
    page.send("action-started", "Working on it");
    for (const [event, payload] of events as Array<[EventName, unknown]>) page.send(event, payload);
    expect([page.text(), page.status()]).toEqual([shown, status]);
    const text = page.view.getByText(
      (_, element) =>
        element?.tagName === "SPAN" && element.textContent === formatToolName(page.actionStore.get().stepName),
    );
    expect(text.className).toContain(status === "error" ? "text-red-300" : "text-white");
  });

  it("drops messages during an action instead of queueing them", async () => {
    const page = await mountToast();
    page.send("action-started", "Working on it");
    page.send("recording-error", "Microphone busy");
    expect(page.text()).toBe("Working on it");
    expect(console.log).toHaveBeenCalledWith("[FeedbackToast] Ignoring message during action:", "Microphone busy");
    page.send("action-complete", "Done");
    await wait(3000);
    expect(page.text()).toBe("");
    await wait(5000);
    expect(page.text()).toBe("");
    expect(hides()).toBe(1);
  });

  // A press that recorded nothing must be seen while the action's bubble is up: shown over the
  // action for its time, then the action again, and the window left up for the action.
  it("shows a refused press over the action and then the action again", async () => {
    const page = await mountToast();
    page.send("action-started", "Working on it");
    page.send("recording-refused", "Not recording - an action is still running");
    expect([page.mode(), page.text()]).toEqual(["message", "Not recording - an action is still running"]);
    expect(page.view.getByRole("alert").textContent).toBe("Not recording - an action is still running");
    await wait(2000);
    expect([page.mode(), page.text(), page.status()]).toEqual(["action", "Working on it", "in_progress"]);
    expect(hides()).toBe(0);
    page.send("action-complete", "Done");
    page.send("recording-refused", "Not recording - an action is still running");
    await wait(2000);
    expect([page.mode(), page.text(), page.status()]).toEqual(["action", "Done", "success"]);
    await wait(1000);
    expect([page.mode(), page.text()]).toEqual(["message", ""]);
    expect(hides()).toBe(1);
  });

  it("cancels the pending reset when a new action starts within the hold", async () => {
    const page = await mountToast();
    page.send("action-started", "Working on it");
    page.send("action-complete", "Done");
    await wait(2000);
    page.send("action-started", "Working on it");
    await wait(5000);
    expect([page.mode(), page.text(), page.status()]).toEqual(["action", "Working on it", "in_progress"]);
    expect(hides()).toBe(0);
  });

  it("tries the listener registration again at the next render after a refusal", async () => {
    let refuse = true;
    const transport = (
      globalThis as { __WEXLOR_INTERNALS__?: { transport: { invoke: (c: string, a: unknown) => Promise<unknown> } } }
    ).__WEXLOR_INTERNALS__!.transport;
    const real = transport.invoke;
    transport.invoke = async (cmd, args) => {
      if (refuse && cmd === "event.listen" && (args as { event: string }).event === "action-tool") {
        throw "Command event.listen not allowed by ACL";
      }
      return real(cmd, args);
    };
    const page = await mountToast();
    expect(console.error).toHaveBeenCalledWith(
      "[useActionState] Failed to initialize listeners:",
      "Command event.listen not allowed by ACL",
    );
    expect(native.listening().filter((e) => e.startsWith("action-"))).toEqual([]);
    refuse = false;
    page.send("recording-error", "Microphone busy"); // any re-render
    await settle();
    expect(native.listening().filter((e) => e.startsWith("action-"))).toHaveLength(6);
    expect(console.log).toHaveBeenCalledWith("[useActionState] Event listeners initialized");
  });
});
