// The built pages in headless Chromium, checked by axe-core in every state a user meets them in
// (WCAG 2.1 A and AA, and axe's best practices), plus what axe does not measure: the contrast of
// the focus ring and of the switch track against the card (3:1), and the keyboard alone changing
// the recording shortcut in the dashboard and in the wizard.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type BrowserContext, type Page } from "playwright-core";
import { DEFAULT_SETTINGS } from "../src/generated/contract";
import { type Browser, fakeNativeScript, launchBrowser, ORIGIN, servePages } from "./browser";

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

interface Native {
  signedIn?: boolean;
  offer?: string;
}

// The native side of all four pages; records every command with its arguments.
function fakeNative({ signedIn = true, offer }: Native) {
  const answers = {
    get_settings: { ...DEFAULT_SETTINGS },
    get_auth_tokens: signedIn
      ? { access_token: "t", user_id: "u", business_domain: "acme", business_id: "b" }
      : { access_token: null, user_id: null, business_domain: null, business_id: null },
    get_audio_devices: ["Built-in Microphone", "USB Headset"],
    get_current_recording_state: { state: "idle", error: null },
    set_audio_device: null,
    save_settings: null,
    set_global_shortcut: null,
    complete_onboarding: null,
    hide_toast_window: null,
    check_microphone_permission: true,
    check_accessibility_permission: true,
    "app.version": "1.0.3",
    "autostart.is_enabled": false,
    "updater.check": offer ? { rid: 1, version: offer, currentVersion: "1.0.3", date: null, body: "Fixes" } : null,
    "window.show": null,
    "window.set_focus": null,
  };
  return fakeNativeScript(answers);
}

let started: Browser;
let browser: BrowserContext;

beforeAll(async () => {
  started = await launchBrowser();
  browser = started.context;
}, 60_000);

afterAll(async () => {
  await started?.close();
});

async function open(page: string, width: number, height: number, native: Native = {}): Promise<Page> {
  const tab = await browser.newPage();
  await tab.setViewportSize({ width, height });
  await tab.addInitScript(fakeNative(native));
  await servePages(tab);
  await tab.goto(`${ORIGIN}/${page}`);
  await tab.waitForTimeout(300);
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

interface Violation {
  id: string;
  impact: string;
  help: string;
  nodes: Array<{ target: string[]; failureSummary?: string }>;
}

// Every axe finding of the page as it is now, as "rule: element: why" lines.
async function axe(tab: Page): Promise<string[]> {
  // A step that is still fading in has not reached its colours yet; endless ones (spinners) aside.
  await tab.waitForFunction(() =>
    document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getTiming().iterations === Infinity),
  );
  // Evaluated through the debugger protocol, which the page's script policy does not govern.
  if (!(await tab.evaluate(() => "axe" in window))) await tab.evaluate(axeSource);
  const violations = await tab.evaluate(async () => {
    const result = await (
      window as unknown as { axe: { run(context: Document, options: object): Promise<{ violations: unknown[] }> } }
    ).axe.run(document, {
      runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "best-practice"] },
      resultTypes: ["violations"],
    });
    return result.violations;
  });
  return (violations as Violation[]).flatMap((v) =>
    v.nodes.map(
      (n) => `${v.id} (${v.impact}): ${n.target.join(" ")}: ${(n.failureSummary ?? v.help).replace(/\s+/g, " ")}`,
    ),
  );
}

// WCAG relative luminance contrast of two "rgb(...)" / "rgba(...)" colours, the second opaque.
function contrast(front: number[], back: number[]): number {
  const lum = ([r, g, b]: number[]) => {
    const c = [r, g, b].map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
  };
  const alpha = front[3] ?? 1;
  const mixed = [0, 1, 2].map((i) => front[i] * alpha + back[i] * (1 - alpha));
  const [a, b] = [lum(mixed), lum(back)].sort((x, y) => y - x);
  return (a + 0.05) / (b + 0.05);
}

// Colours as the browser computes them, in sRGB bytes (a 1 px canvas converts oklch and friends).
function colours(tab: Page, selector: string, properties: string[]) {
  return tab.evaluate(
    ([sel, props]) => {
      const element = document.querySelector(sel) as HTMLElement;
      const style = getComputedStyle(element);
      const canvas = document.createElement("canvas").getContext("2d", { willReadFrequently: true })!;
      const rgba = (css: string) => {
        canvas.clearRect(0, 0, 1, 1);
        canvas.fillStyle = css;
        canvas.fillRect(0, 0, 1, 1);
        const [r, g, b, a] = canvas.getImageData(0, 0, 1, 1).data;
        return [r, g, b, a / 255];
      };
      // The background the element sits on: the nearest ancestor with an opaque one.
      let parent = element.parentElement;
      let back = [255, 255, 255, 1];
      while (parent) {
        const c = rgba(getComputedStyle(parent).backgroundColor);
        if (c[3] > 0.99) {
          back = c;
          break;
        }
        parent = parent.parentElement;
      }
      return { back, ...Object.fromEntries(props.map((p) => [p, rgba(style.getPropertyValue(p))])) } as Record<
        string,
        number[]
      >;
    },
    [selector, properties] as const,
  );
}

const focused = (tab: Page) =>
  tab.evaluate(() => {
    const e = document.activeElement as HTMLElement | null;
    return e?.getAttribute("aria-label") || e?.textContent?.trim() || e?.tagName || "";
  });

async function tabTo(tab: Page, name: string, limit = 15) {
  for (let i = 0; i < limit; i++) {
    if ((await focused(tab)) === name) return;
    await tab.keyboard.press("Tab");
  }
  throw new Error(`Tab never reached "${name}" (last: "${await focused(tab)}")`);
}

describe("dashboard page", () => {
  it.each([
    ["signed out", { signedIn: false }],
    ["signed in", { signedIn: true }],
  ])(
    "has no axe findings %s, with the picker open and the recorder in edit mode",
    async (_name, native) => {
      const tab = await open("index.html", 900, 700, native);
      await tab.getByText("Reset Options").waitFor();
      await tab.waitForTimeout(300);
      expect(await axe(tab)).toEqual([]);
      if (native.signedIn) {
        await tab.getByRole("combobox", { name: "Microphone" }).click();
        await tab.getByPlaceholder("Search microphone...").waitFor();
        expect(await axe(tab)).toEqual([]);
        await tab.keyboard.press("Escape");
        await tab.getByRole("button", { name: "Change hotkey" }).click();
        await tab.keyboard.down("Control");
        await tab.keyboard.press("Alt+KeyT");
        await tab.keyboard.up("Control");
        expect(await tab.getByText("This hotkey may conflict").count()).toBe(1);
        expect(await axe(tab)).toEqual([]);
      }
      await tab.close();
    },
    60_000,
  );

  it("has no axe findings with the update dialog, which holds the focus", async () => {
    const tab = await open("index.html", 900, 700, { offer: "1.0.4" });
    const dialog = tab.getByRole("dialog", { name: "🎉 Update Available" });
    if ((await dialog.count()) === 0) await tab.getByRole("button", { name: "Check for Updates" }).click();
    await dialog.waitFor({ timeout: 5000 });
    await tab.waitForTimeout(200);
    expect(await axe(tab)).toEqual([]);
    // The first button has the focus, and Tab never leaves the dialog.
    expect(await focused(tab)).toBe("📋 View full changelog");
    const seen = new Set<string>();
    for (let i = 0; i < 8; i++) {
      await tab.keyboard.press("Tab");
      expect(await tab.evaluate(() => !!document.activeElement?.closest('[role="dialog"]'))).toBe(true);
      seen.add(await focused(tab));
    }
    await tab.keyboard.press("Shift+Tab");
    expect(await tab.evaluate(() => !!document.activeElement?.closest('[role="dialog"]'))).toBe(true);
    expect([...seen].sort()).toEqual(["Update Now", "📋 View full changelog"].sort());
    await tab.close();
  }, 60_000);

  it("draws the focus ring and the off switch track at 3:1 against the card", async () => {
    const tab = await open("index.html", 900, 700);
    await tab.getByText("Reset Options").waitFor();
    const track = await colours(tab, '[role="switch"]', ["background-color"]);
    expect(contrast(track["background-color"], track.back)).toBeGreaterThanOrEqual(3);
    await tabTo(tab, "Check for Updates");
    const ring = await colours(tab, ":focus-visible", ["outline-color", "--tw-ring-color"]);
    const drawn = ring["--tw-ring-color"][3] > 0 ? ring["--tw-ring-color"] : ring["outline-color"];
    expect(contrast(drawn, ring.back)).toBeGreaterThanOrEqual(3);
    await tab.close();
  }, 60_000);

  it("changes the shortcut from the keyboard alone", async () => {
    const tab = await open("index.html", 900, 700);
    await tab.getByText("Reset Options").waitFor();
    await tabTo(tab, "Change hotkey");
    await tab.keyboard.press("Enter");
    // The focus stays on the editing row, not on the page body.
    expect(await tab.evaluate(() => document.activeElement?.closest('[data-testid="hotkey-editor"]') !== null)).toBe(
      true,
    );
    await tab.keyboard.press("Control+Alt+KeyK");
    // Enter without a modifier saves; Tab moved nothing into the shortcut.
    await tab.keyboard.press("Tab");
    expect(await focused(tab)).toBe("Save hotkey");
    await tab.keyboard.press("Enter");
    await expect
      .poll(() =>
        tab.evaluate(() =>
          (window as unknown as { __calls: Array<[string, { shortcut?: string }]> }).__calls
            .filter(([c]) => c === "set_global_shortcut")
            .map(([, a]) => a.shortcut),
        ),
      )
      .toEqual(["CommandOrControl+Alt+K"]);
    await tab.close();
  }, 60_000);
});

describe("onboarding wizard", () => {
  it("has no axe findings on every step and goes through them from the keyboard, with a new shortcut", async () => {
    const tab = await open("onboarding.html", 800, 600);
    await tab.getByRole("button", { name: "Get Started" }).waitFor();
    expect(await axe(tab)).toEqual([]);
    await tabTo(tab, "Get Started");
    await tab.keyboard.press("Enter");
    await tab.getByText("One shortcut. Two superpowers.").waitFor();
    expect(await axe(tab)).toEqual([]);
    await tabTo(tab, "Change hotkey");
    await tab.keyboard.press("Enter");
    expect(await axe(tab)).toEqual([]);
    await tab.keyboard.press("Control+Shift+KeyD");
    await tab.keyboard.press("Enter");
    expect(await tab.getByText("Press keys to set hotkey").count()).toBe(0);
    await tabTo(tab, "Continue");
    await tab.keyboard.press("Enter");
    await tab.getByText("You're all set!").waitFor();
    expect(await axe(tab)).toEqual([]);
    const shortcuts = await tab.evaluate(() =>
      (window as unknown as { __calls: Array<[string, { shortcut?: string }]> }).__calls
        .filter(([c]) => c === "set_global_shortcut")
        .map(([, a]) => a.shortcut),
    );
    expect(shortcuts).toEqual(["CommandOrControl+Shift+D"]);
    await tab.close();
  }, 60_000);
});

describe("panels", () => {
  it("the pill has no axe findings while idle, listening and busy, and tells its state", async () => {
    const tab = await open("pill.html", 120, 50);
    expect(await axe(tab)).toEqual([]);
    await emit(tab, "recording-started");
    await emit(tab, "audio-level", 0.5);
    expect(await axe(tab)).toEqual([]);
    expect(await tab.getByRole("status").textContent()).toBe("Listening");
    await emit(tab, "transcription-started");
    expect(await axe(tab)).toEqual([]);
    expect(await tab.getByRole("status").textContent()).toBe("Transcribing");
    await tab.close();
  }, 60_000);

  it("the toast has no axe findings for messages and actions, and announces them", async () => {
    const tab = await open("toast.html", 400, 48);
    expect(await axe(tab)).toEqual([]);
    await emit(tab, "esc-first-press", "Press ESC again to cancel");
    expect(await tab.getByRole("status").textContent()).toContain("Press ESC again to cancel");
    expect(await axe(tab)).toEqual([]);
    await emit(tab, "recording-error", "Recording failed");
    expect(await tab.getByRole("alert").textContent()).toContain("Recording failed");
    await tab.waitForTimeout(1600);
    await emit(tab, "action-started", "Working on it");
    await emit(tab, "action-tool", { tool_name: "createTask" });
    expect(await tab.getByRole("status").textContent()).toContain("Creating task");
    expect(await axe(tab)).toEqual([]);
    await emit(tab, "action-error");
    expect(await tab.getByRole("alert").textContent()).toContain("Oops!");
    expect(await axe(tab)).toEqual([]);
    await tab.close();
  }, 60_000);
});
