// @vitest-environment jsdom
// @vitest-environment-options {"url": "https://team.wexlor.com/app/home"}
//
// The scripts the application injects into the workspace window, run as the web view runs them:
// their source text, with the workspace domains written in, evaluated in a page on a workspace
// host.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const DOMAINS = ["wexlor.com", "wexlor-staging.com"];
const source = (name: string) => readFileSync(resolve(import.meta.dirname, name), "utf8");
const navigationHandler = source("navigation-handler.js").replace("__WEXLOR_DOMAINS__", JSON.stringify(DOMAINS));
const notificationBridge = source("notification-bridge.js");

type Host = typeof globalThis & { __WEXLOR__?: unknown; Notification: unknown };
const host = globalThis as Host;
// The injected scripts run as the page runs them: as source text, in the page's global scope.
// oxlint-disable-next-line typescript/no-implied-eval, typescript/no-unsafe-call, typescript/no-unsafe-return
const run = (text: string) => new Function(text)();

describe("navigation handler", () => {
  let opened: string[];
  let pageHandler: ReturnType<typeof vi.fn<(event: Event) => void>>;

  beforeEach(() => {
    opened = [];
    host.__WEXLOR__ = { invoke: vi.fn(), shell: { open: (args: { path: string }) => void opened.push(args.path) } };
    document.body.innerHTML = "";
    pageHandler = vi.fn<(event: Event) => void>();
    document.body.addEventListener("click", pageHandler);
    document.body.addEventListener("auxclick", pageHandler);
    // jsdom cannot load another page and says so on its console.
    vi.spyOn(console, "error").mockImplementation(() => undefined);
  });

  afterEach(() => {
    vi.restoreAllMocks();
    delete host.__WEXLOR__;
  });

  // Each load of the page installs the listeners once; the tests share one page.
  run(navigationHandler);

  function click(attrs: Record<string, string>, button = 0, type = button === 1 ? "auxclick" : "click") {
    const link = document.createElement("a");
    for (const [k, v] of Object.entries(attrs)) link.setAttribute(k, v);
    const inner = document.createElement("span");
    inner.textContent = "link";
    link.appendChild(inner);
    document.body.appendChild(link);
    const event = new MouseEvent(type, { bubbles: true, cancelable: true, button });
    inner.dispatchEvent(event);
    return { cancelled: event.defaultPrevented, reachedPage: pageHandler.mock.calls.length > 0 };
  }

  it.each([
    // [what, link attributes, button, opened in the system browser]
    ["an external link", { href: "https://example.org/article" }, 0, "https://example.org/article"],
    ["the development host", { href: "http://app.localhost:5173/x" }, 0, "http://app.localhost:5173/x"],
    ["a look-alike host", { href: "https://evilwexlor.com/" }, 0, "https://evilwexlor.com/"],
    [
      "a new-tab link on the same origin",
      { href: "/projects", target: "_blank" },
      0,
      "https://team.wexlor.com/projects",
    ],
    ["a middle click on the same origin", { href: "/projects" }, 1, "https://team.wexlor.com/projects"],
    [
      "a middle click on a workspace host",
      { href: "https://docs.wexlor-staging.com/a" },
      1,
      "https://docs.wexlor-staging.com/a",
    ],
    [
      "a new-tab workspace link",
      { href: "https://other.wexlor.com/", target: "_blank" },
      0,
      "https://other.wexlor.com/",
    ],
  ])("%s goes to the system browser and not to the page", (_what, attrs, button, address) => {
    const result = click(attrs, button);
    expect(opened).toEqual([address]);
    expect(result.cancelled).toBe(true);
    expect(result.reachedPage).toBe(false);
  });

  it.each([
    ["another workspace subdomain", { href: "https://docs.wexlor.com/guide" }],
    ["the bare staging domain", { href: "https://WEXLOR-STAGING.com/" }],
    ["the same host on another port", { href: "https://team.wexlor.com:8443/app" }],
    ["the same host over http", { href: "http://team.wexlor.com/app" }],
  ])("%s loads in place without the page seeing the click", (_what, attrs) => {
    const result = click(attrs);
    expect(opened).toEqual([]);
    expect(result.cancelled).toBe(true);
    expect(result.reachedPage).toBe(false);
  });

  it.each([
    ["a same-origin path", { href: "/projects" }, 0],
    ["an in-page anchor", { href: "#section" }, 0],
    ["an empty address", { href: "" }, 0],
    ["a script address", { href: "javascript:void(0)" }, 0],
    ["a mail link", { href: "mailto:someone@example.org" }, 0],
    ["an external link clicked with the right button", { href: "https://example.org/" }, 2],
    ["an element without an address", {}, 0],
  ])("%s is left to the page", (_what, attrs, button) => {
    const result = click(attrs, button, button === 2 ? "auxclick" : "click");
    expect(opened).toEqual([]);
    expect(result.cancelled).toBe(false);
    expect(result.reachedPage).toBe(true);
  });

  it("without the framework's interface an external link is cancelled and nothing opens", () => {
    delete host.__WEXLOR__;
    const result = click({ href: "https://example.org/" });
    expect(result.cancelled).toBe(true);
    expect(opened).toEqual([]);
  });
});

describe("notification bridge", () => {
  const original = host.Notification;
  let invoke: ReturnType<typeof vi.fn>;

  beforeEach(() => {
    vi.useFakeTimers();
    host.Notification = original;
    invoke = vi.fn(async () => null);
    vi.spyOn(console, "log").mockImplementation(() => undefined);
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    vi.spyOn(console, "error").mockImplementation(() => undefined);
  });

  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
    delete host.__WEXLOR__;
    host.Notification = original;
  });

  it("installs at once when the interface is there and turns notifications into show_notification", async () => {
    host.__WEXLOR__ = { invoke };
    run(notificationBridge);
    const N = host.Notification as unknown as {
      new (title: unknown, options?: unknown): Record<string, unknown>;
      permission: string;
      maxActions: number;
      requestPermission(cb?: (p: string) => void): Promise<string>;
    };
    expect(N).not.toBe(original);
    expect(console.log).toHaveBeenCalledWith(
      "%c[Wexlor Desktop] Notification bridge installed",
      "color: #10b981; font-weight: bold;",
    );
    const n = new N("Hi");
    expect(invoke).toHaveBeenCalledWith("show_notification", { title: "Hi", body: "" });
    expect(n).toMatchObject({ title: "Hi", body: "", icon: "", tag: "", data: null, silent: false });
    expect(n).toMatchObject({ requireInteraction: false, onclick: null, onclose: null, onerror: null, onshow: null });

    const shown: unknown[] = [];
    const m = new N(42, { body: "Build done", icon: "i.png", tag: "t", data: { id: 1 }, silent: true });
    m.onshow = (event: unknown) => shown.push(event);
    expect(invoke).toHaveBeenLastCalledWith("show_notification", { title: "42", body: "Build done" });
    expect(m.title).toBe(42);
    expect(m.data).toEqual({ id: 1 });
    await vi.advanceTimersByTimeAsync(0);
    expect(shown).toEqual([{ target: m }]);

    expect(N.permission).toBe("granted");
    expect(N.maxActions).toBe(2);
    const answered: string[] = [];
    await expect(N.requestPermission((p) => answered.push(p))).resolves.toBe("granted");
    expect(answered).toEqual(["granted"]);
  });

  it("a refused show_notification is written to the console and the object still works", async () => {
    invoke = vi.fn(async () => {
      throw "Command show_notification not allowed by ACL";
    });
    host.__WEXLOR__ = { invoke };
    run(notificationBridge);
    const N = host.Notification as unknown as new (title: string) => { onshow: unknown };
    const shown: unknown[] = [];
    const n = new N("Hi");
    n.onshow = () => shown.push(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(console.error).toHaveBeenCalledWith(
      "[Notification Bridge] Failed to show notification:",
      "Command show_notification not allowed by ACL",
    );
    expect(shown).toEqual([true]);
  });

  it("waits for the interface, checking every 100 ms", async () => {
    run(notificationBridge);
    expect(host.Notification).toBe(original);
    await vi.advanceTimersByTimeAsync(1000);
    expect(host.Notification).toBe(original);
    host.__WEXLOR__ = { invoke };
    await vi.advanceTimersByTimeAsync(100);
    expect(host.Notification).not.toBe(original);
  });

  it("gives up after 51 checks with one warning and keeps the browser's constructor", async () => {
    run(notificationBridge);
    await vi.advanceTimersByTimeAsync(4_900);
    expect(console.warn).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(100);
    expect(console.warn).toHaveBeenCalledTimes(1);
    expect(String(vi.mocked(console.warn).mock.calls[0][0])).toMatch(
      /^\[Wexlor Desktop\] Notification bridge failed to initialize - /,
    );
    host.__WEXLOR__ = { invoke };
    await vi.advanceTimersByTimeAsync(10_000);
    expect(host.Notification).toBe(original);
    expect(console.warn).toHaveBeenCalledTimes(1);
  });
});
