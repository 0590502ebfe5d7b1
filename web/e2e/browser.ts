// What the page tests in headless Chromium share: the built pages served as the application's
// page scheme serves them, a fresh browser of their own, and the fake native side's transport.
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, resolve } from "node:path";
import { chromium, type BrowserContext, type Page } from "playwright-core";

export const dist = resolve(process.env.WEXLOR_PAGES_DIST ?? join(import.meta.dirname, "..", "dist"));
export const ORIGIN = "http://pages.test";
export const NONCE = "4242";
const TYPES: Record<string, string> = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

// As the application's page scheme does: the style nonce in the body and the policy header.
export function serve(path: string) {
  const file = join(dist, path === "/" ? "index.html" : path);
  let body: string | Buffer = readFileSync(file);
  const headers: Record<string, string> = { "content-type": TYPES[extname(file)] ?? "application/octet-stream" };
  if (file.endsWith(".html")) {
    body = body.toString("utf8").replaceAll("__WEXLOR_STYLE_NONCE__", NONCE);
    const panel = /(pill|toast)\.html$/.test(file);
    headers["content-security-policy"] = [
      "default-src 'self'",
      "script-src 'self'",
      panel ? `style-src 'self' 'unsafe-inline' 'nonce-${NONCE}'` : "style-src 'self' 'unsafe-inline'",
      "img-src 'self' data:",
    ].join("; ");
  }
  return { body, headers };
}

// Every request to the pages' origin answered by serve().
export function servePages(tab: Page) {
  return tab.route(`${ORIGIN}/**`, (route) =>
    route.fulfill({ status: 200, ...serve(new URL(route.request().url()).pathname) }),
  );
}

export interface Browser {
  context: BrowserContext;
  close(): Promise<void>;
}

// A fresh profile of our own: nothing from an earlier run or another browser.
export async function launchBrowser(): Promise<Browser> {
  const profile = mkdtempSync(join(tmpdir(), "wexlor-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.WEXLOR_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// The fake native side as a page script: answers the commands of `answers`, refuses any other
// as the framework does, and records every call in window.__calls (the command alone, or with
// its arguments when withArgs). `before` runs first (a page script of the test's own).
export function fakeNativeScript(answers: Record<string, unknown>, { withArgs = true, before = "" } = {}) {
  return `(() => {
    ${before}
    const answers = ${JSON.stringify(answers)};
    let nextId = 1;
    window.__calls = [];
    window.__WEXLOR_INTERNALS__ = { transport: { invoke: async (cmd, args) => {
      window.__calls.push(${withArgs ? "[cmd, args]" : "cmd"});
      if (cmd === "event.listen") return nextId++;
      if (cmd === "event.unlisten") return null;
      if (cmd in answers) return answers[cmd];
      throw "Command " + cmd + " not found";
    } } };
  })();`;
}
