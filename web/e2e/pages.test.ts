// The built pill and toast pages in a real browser engine, behind the same kind of policy the
// application serves them with, driven by native events through a fake native side. The
// screenshots are checked by their pixels and kept for a look.
import { mkdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type BrowserContext, type Page } from "playwright-core";
import { type Browser, fakeNativeScript, launchBrowser, ORIGIN, servePages } from "./browser";
import { bright, brightColumns, count, decode, green, lit, opaqueDark, red, transparentBorder } from "./pixels";

const shots = resolve(process.env.WEXLOR_SCREENSHOT_DIR ?? join(import.meta.dirname, "..", "screenshots", "chromium"));

// The native side: answers the few commands the pages call, records every call, and hands
// events to the page interface as the framework's event script does.
function fakeNative() {
  const answers = {
    get_current_recording_state: { state: "idle", error: null },
    get_settings: { hotkey: "CommandOrControl+Shift+Space", recording_mode: "toggle", language: "en" },
    hide_toast_window: null,
  };
  return fakeNativeScript(answers, { withArgs: false });
}

let started: Browser;
let browser: BrowserContext;

beforeAll(async () => {
  mkdirSync(shots, { recursive: true });
  started = await launchBrowser();
  browser = started.context;
}, 60_000);

afterAll(async () => {
  await started?.close();
});

async function openPanel(page: "pill" | "toast", width: number, height: number): Promise<Page> {
  const tab = await browser.newPage();
  await tab.setViewportSize({ width, height });
  const problems: string[] = [];
  tab.on("pageerror", (error) => problems.push(String(error)));
  tab.on("console", (line) => {
    if (/Content Security Policy|Refused/.test(line.text())) problems.push(line.text());
  });
  (tab as Page & { problems?: string[] }).problems = problems;
  await tab.addInitScript(fakeNative());
  await servePages(tab);
  await tab.goto(`${ORIGIN}/${page}.html`);
  // Every listener of the page is registered once the initial calls are out.
  await tab.waitForFunction(
    () =>
      (window as unknown as { __calls: string[] }).__calls.filter((c) => c === "event.listen").length >=
      (document.title.includes("Recording") ? 9 : 15),
  );
  return tab;
}

const emit = (tab: Page, event: string, payload: unknown = null) =>
  tab.evaluate(
    ([e, p]) =>
      (
        window as unknown as { __WEXLOR_INTERNALS__: { dispatchEvent(e: string, p: unknown): void } }
      ).__WEXLOR_INTERNALS__.dispatchEvent(e, p),
    [event, payload] as const,
  );

async function shot(tab: Page, name: string) {
  const png = await tab.screenshot({ omitBackground: true });
  writeFileSync(join(shots, `${name}.png`), png);
  return decode(png);
}

describe("pill page in Chromium", () => {
  it("draws four dots at rest, taller bars at a high level, and rests again while busy", async () => {
    const tab = await openPanel("pill", 120, 50);
    expect(await tab.title()).toBe("Wexlor Recording");

    const idle = await shot(tab, "pill-idle");
    expect(transparentBorder(idle)).toBe(1);
    expect(opaqueDark(...idle.at(60, 25 - 7))).toBe(true); // the capsule, above the bars
    const dots = brightColumns(idle);
    expect(dots).toHaveLength(4);
    for (const dot of dots) expect(dot.height).toBeLessThanOrEqual(6);

    await emit(tab, "recording-started");
    const heights = async (level: number, name: string) => {
      for (let i = 0; i < 8; i++) {
        await emit(tab, "audio-level", level);
        await tab.waitForTimeout(100);
      }
      const bars = brightColumns(await shot(tab, name));
      expect(bars).toHaveLength(4);
      return bars.map((bar) => bar.height);
    };
    const low = await heights(0.1, "pill-listening-low");
    const high = await heights(0.95, "pill-listening-high");
    for (let i = 0; i < 4; i++) {
      expect(high[i]).toBeGreaterThan(low[i]);
      expect(high[i]).toBeLessThanOrEqual(11);
    }
    expect(Math.min(high[1], high[2])).toBeGreaterThanOrEqual(9);

    await emit(tab, "transcription-started");
    await tab.waitForTimeout(500);
    const busy = brightColumns(await shot(tab, "pill-transcribing"), lit);
    expect(busy.map((bar) => bar.height <= 6)).toEqual([true, true, true, true]);
    expect((tab as Page & { problems?: string[] }).problems).toEqual([]);
    await tab.close();
  }, 30_000);
});

describe("toast page in Chromium", () => {
  const bubbleBox = (image: ReturnType<typeof decode>) => {
    let left = image.width;
    let right = -1;
    const y = Math.floor(image.height / 2);
    for (let x = 0; x < image.width; x++) {
      if (image.at(x, y)[3] > 240) {
        left = Math.min(left, x);
        right = Math.max(right, x);
      }
    }
    return { left, right };
  };

  it("draws the bubble and its text over a transparent window, for messages and actions", async () => {
    const tab = await openPanel("toast", 400, 48);
    expect(await tab.title()).toBe("Wexlor Feedback");

    const empty = await shot(tab, "toast-empty");
    expect(transparentBorder(empty)).toBe(1);
    const emptyBox = bubbleBox(empty);
    const emptyText = count(empty, bright);

    await emit(tab, "recording-no-speech", "No speech detected");
    const message = await shot(tab, "toast-message");
    expect(transparentBorder(message)).toBe(1);
    const messageBox = bubbleBox(message);
    expect(messageBox.right - messageBox.left).toBeGreaterThan(emptyBox.right - emptyBox.left + 60);
    expect(count(message, bright)).toBeGreaterThan(emptyText + 100);
    expect(opaqueDark(...message.at(Math.floor((messageBox.left + messageBox.right) / 2), 10))).toBe(true);

    await emit(tab, "info", "Please provide a command after 'Hey Kuv'");
    const info = await shot(tab, "toast-info");
    expect(bubbleBox(info).right - bubbleBox(info).left).toBeGreaterThan(messageBox.right - messageBox.left);

    await emit(tab, "action-started", "Working on it");
    await emit(tab, "action-tool", { tool_name: "createTask" });
    const progress = await shot(tab, "toast-action-progress");
    expect(count(progress, bright)).toBeGreaterThan(emptyText + 100);
    expect(count(progress, green)).toBe(0);

    await emit(tab, "action-complete", "Task created");
    const done = await shot(tab, "toast-action-complete");
    expect(count(done, green)).toBeGreaterThan(15);

    await emit(tab, "action-error", { step_name: "x", details: "boom" });
    const failed = await shot(tab, "toast-action-failed");
    expect(count(failed, red)).toBeGreaterThan(40);
    expect(count(failed, green)).toBe(0);
    expect(transparentBorder(failed)).toBe(1);
    expect((tab as Page & { problems?: string[] }).problems).toEqual([]);
    await tab.close();
  }, 30_000);

  it("shows a message or a tool name that wraps whole, inside the 48 px window", async () => {
    const tab = await openPanel("toast", 400, 48);
    const fitsWhole = () =>
      tab.evaluate(() => {
        const bubble = document.querySelector('[data-testid="toast-bubble"]')!.getBoundingClientRect();
        const spoken = [...document.querySelectorAll('[data-testid="toast-bubble"] [role]')].find(
          (e) => e.textContent !== "",
        )!;
        return { top: bubble.top, bottom: bubble.bottom, lines: spoken.getClientRects().length };
      });

    await emit(tab, "transcription-error", "Transcription failed: the speech-to-text service did not answer in time");
    const message = await fitsWhole();
    expect(message.lines).toBeGreaterThanOrEqual(2);
    expect(message.top).toBeGreaterThanOrEqual(0);
    expect(message.bottom).toBeLessThanOrEqual(48);
    const image = await shot(tab, "toast-two-lines");
    // Nothing of the bubble reaches the window's edges, where it would be cut.
    expect(transparentBorder(image)).toBe(1);

    await emit(tab, "action-started", "Working on it");
    await emit(tab, "action-tool", { tool_name: "createRecurringInvoiceForClientWithReminderSchedule" });
    const tool = await fitsWhole();
    expect(tool.lines).toBeGreaterThanOrEqual(2);
    expect(tool.top).toBeGreaterThanOrEqual(0);
    expect(tool.bottom).toBeLessThanOrEqual(48);
    expect(transparentBorder(await shot(tab, "toast-long-tool-name"))).toBe(1);
    await tab.close();
  }, 30_000);
});
