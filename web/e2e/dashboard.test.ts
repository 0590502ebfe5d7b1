// The built dashboard page in headless Chromium at the dashboard window's size, behind the
// policy the application serves it with, on a fake native side. The screenshots are kept for a
// look; the checks catch what a reader would see as broken: text cut off or overflowing the
// window, controls that do not answer, failures of the page itself.
import { mkdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type BrowserContext, type Page } from "playwright-core";
import { type Browser, fakeNativeScript, launchBrowser, ORIGIN, servePages } from "./browser";
import { count, decode, red } from "./pixels";
import { DEFAULT_SETTINGS } from "../src/generated/contract";

const shots = resolve(process.env.WEXLOR_SCREENSHOT_DIR ?? join(import.meta.dirname, "..", "screenshots", "chromium"));
const WIDTH = 900;
const HEIGHT = 700;

interface Scenario {
  mac: boolean;
  signedIn: boolean;
  micGranted: boolean;
  // What the updater's check answers: an offered version, or nothing.
  offer?: string;
}

// The native side of the dashboard: the record, the account, the devices and the grants.
function fakeNative({ mac, signedIn, micGranted, offer }: Scenario) {
  const answers = {
    get_settings: {
      ...DEFAULT_SETTINGS,
      launch_at_startup: true,
      onboarding_completed: true,
      selected_microphone: "USB Headset",
    },
    get_auth_tokens: signedIn
      ? { access_token: "t", user_id: "u", business_domain: "acme", business_id: "b" }
      : { access_token: null, user_id: null, business_domain: null, business_id: null },
    get_audio_devices: ["Built-in Microphone", "USB Headset", "Studio Condenser Microphone (USB Audio CODEC)"],
    set_audio_device: null,
    save_settings: null,
    check_microphone_permission: micGranted,
    check_accessibility_permission: false,
    "app.version": "1.0.3",
    "autostart.is_enabled": true,
    "updater.check": offer ? { rid: 1, version: offer, currentVersion: "1.0.3", date: null, body: "" } : null,
    "window.show": null,
    "window.set_focus": null,
  };
  return fakeNativeScript(answers, {
    before: mac ? 'Object.defineProperty(globalThis, "__WEXLOR_OS_INTERNALS__", { value: { os_type: "macos" } });' : "",
  });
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

async function openDashboard(scenario: Scenario): Promise<{ tab: Page; problems: string[] }> {
  const tab = await browser.newPage();
  await tab.setViewportSize({ width: WIDTH, height: HEIGHT });
  const problems: string[] = [];
  tab.on("pageerror", (error) => problems.push(String(error)));
  tab.on("console", (line) => {
    if (/Content Security Policy|Refused/.test(line.text())) problems.push(line.text());
  });
  await tab.addInitScript(fakeNative(scenario));
  await servePages(tab);
  await tab.goto(`${ORIGIN}/index.html`);
  await tab.getByText("Reset Options").waitFor();
  await tab.waitForTimeout(300);
  return { tab, problems };
}

// Elements whose own text is cut off or runs past the window's right edge (truncation that
// the page chose, with an ellipsis, does not count).
function cutOff(tab: Page) {
  return tab.evaluate((width) => {
    const found: string[] = [];
    for (const element of document.querySelectorAll<HTMLElement>("body *")) {
      const text = [...element.childNodes]
        .filter((n) => n.nodeType === 3)
        .map((n) => n.textContent ?? "")
        .join("")
        .trim();
      if (text === "") continue;
      const style = getComputedStyle(element);
      if (style.textOverflow === "ellipsis") continue;
      const box = element.getBoundingClientRect();
      if (box.width === 0) continue;
      if (element.scrollWidth > element.clientWidth + 1 || box.right > width + 0.5) found.push(text);
    }
    return found;
  }, WIDTH);
}

// fullPage: the whole panel, its scrolling body laid out at full height for the picture.
async function shot(tab: Page, name: string, fullPage = false) {
  if (fullPage) {
    await tab.addStyleTag({ content: ".h-screen{height:auto!important}.overflow-y-auto{overflow:visible!important}" });
  }
  const png = await tab.screenshot({ fullPage });
  writeFileSync(join(shots, `${name}.png`), png);
  return decode(png);
}

describe("dashboard page in Chromium", () => {
  it("signed out on Linux: the banner, the cards, no Permissions group, nothing cut off", async () => {
    const { tab, problems } = await openDashboard({ mac: false, signedIn: false, micGranted: true });
    expect(await tab.title()).toBe("Wexlor");
    await expect.poll(() => tab.getByText("Enable WexlorKuv AI in your Wexlor workspace settings").count()).toBe(1);
    expect(await tab.getByText("Recording", { exact: true }).count()).toBe(1);
    expect(await tab.getByText("Permissions", { exact: true }).count()).toBe(0);
    expect(await tab.getByRole("switch").getAttribute("aria-checked")).toBe("true");
    expect(await tab.getByText("v1.0.3").count()).toBe(1);
    await shot(tab, "dashboard-signed-out");
    await shot(tab, "dashboard-signed-out-full", true);
    expect(await cutOff(tab)).toEqual([]);
    // The window does not scroll sideways.
    expect(await tab.evaluate(() => document.documentElement.scrollWidth)).toBeLessThanOrEqual(WIDTH);
    expect(problems).toEqual([]);
    await tab.close();
  }, 30_000);

  it("signed in on macOS: no banner, the Permissions group with the missing list", async () => {
    const { tab, problems } = await openDashboard({ mac: true, signedIn: true, micGranted: false });
    expect(await tab.getByText("Enable WexlorKuv AI", { exact: false }).count()).toBe(0);
    expect(await tab.getByText("Accessibility permission required").count()).toBe(1);
    await tab.getByText("Missing permissions:").scrollIntoViewIfNeeded();
    expect(await tab.getByText("Microphone: Required for voice recording").count()).toBe(1);
    expect(await tab.getByText("Accessibility: Required for global hotkeys").count()).toBe(1);
    await shot(tab, "dashboard-signed-in-macos-full", true);
    expect(await cutOff(tab)).toEqual([]);
    expect(problems).toEqual([]);
    await tab.close();
  }, 30_000);

  it("the microphone picker opens over the page, filters, and Escape closes it", async () => {
    const { tab, problems } = await openDashboard({ mac: false, signedIn: true, micGranted: true });
    const trigger = tab.getByRole("combobox", { name: "Microphone" });
    expect(await trigger.textContent()).toContain("USB Headset");
    await trigger.click();
    const search = tab.getByPlaceholder("Search microphone...");
    await search.waitFor();
    expect(await tab.getByRole("option").allTextContents()).toEqual([
      "Default",
      "Built-in Microphone",
      "USB Headset",
      "Studio Condenser Microphone (USB Audio CODEC)",
    ]);
    await shot(tab, "dashboard-microphone-picker");
    // The popover lies inside the window: nothing of it is cut off at the right edge.
    const box = await tab.getByRole("listbox").boundingBox();
    expect(box && box.x + box.width).toBeLessThanOrEqual(WIDTH);
    await search.fill("studio");
    expect(await tab.getByRole("option").allTextContents()).toEqual(["Studio Condenser Microphone (USB Audio CODEC)"]);
    await search.fill("zzz");
    expect(await tab.getByText("No microphone found.").count()).toBe(1);
    await tab.keyboard.press("Escape");
    await expect.poll(() => search.count()).toBe(0);
    // The focus is back on the picker, where the keyboard left it.
    expect(await tab.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Microphone");
    expect(problems).toEqual([]);
    await tab.close();
  }, 30_000);

  it("Check for Updates opens the update dialog over the page", async () => {
    const { tab, problems } = await openDashboard({ mac: false, signedIn: true, micGranted: true, offer: "1.0.4" });
    // The profile is shared by the tests, so the automatic check at load may be skipped as too
    // soon after an earlier one: the button asks regardless.
    const dialog = tab.getByRole("dialog", { name: "🎉 Update Available" });
    if ((await dialog.count()) === 0) await tab.getByRole("button", { name: "Check for Updates" }).click();
    await dialog.waitFor({ timeout: 5000 });
    expect(await dialog.getByText("v1.0.4").count()).toBe(1);
    expect(await dialog.getByRole("button", { name: "Update Now" }).isEnabled()).toBe(true);
    await shot(tab, "dashboard-update-dialog");
    const box = (await dialog.boundingBox())!;
    expect(box.x).toBeGreaterThanOrEqual(0);
    expect(box.x + box.width).toBeLessThanOrEqual(WIDTH);
    expect(box.y + box.height).toBeLessThanOrEqual(HEIGHT);
    await tab.keyboard.press("Escape");
    expect(await dialog.count()).toBe(1);
    expect(problems).toEqual([]);
    await tab.close();
  }, 30_000);

  it("the keyboard reaches every control in the order they are drawn", async () => {
    const { tab } = await openDashboard({ mac: false, signedIn: true, micGranted: true });
    const reached: string[] = [];
    for (let i = 0; i < 9; i++) {
      await tab.keyboard.press("Tab");
      reached.push(
        await tab.evaluate(() => {
          const e = document.activeElement as HTMLButtonElement | null;
          return (
            e?.getAttribute("aria-label") || e?.labels?.[0]?.textContent || e?.textContent?.trim() || e?.tagName || ""
          );
        }),
      );
    }
    expect(reached.slice(0, 7)).toEqual([
      "Toggle",
      "Change hotkey",
      "Microphone",
      "Launch at Startup",
      "Check for Updates",
      "Reset",
      "Reset App Data",
    ]);
    await tab.close();
  }, 30_000);

  it("draws the reset button in the destructive red", async () => {
    const { tab } = await openDashboard({ mac: false, signedIn: true, micGranted: true });
    const button = tab.getByRole("button", { name: "Reset App Data" });
    await button.scrollIntoViewIfNeeded();
    const box = (await button.boundingBox())!;
    const image = await shot(tab, "dashboard-reset");
    const area = {
      x: Math.round(box.x),
      y: Math.round(box.y),
      width: Math.round(box.width),
      height: Math.round(box.height),
    };
    expect(count(image, red, area)).toBeGreaterThan(area.width * area.height * 0.5);
    await tab.close();
  }, 30_000);
});
