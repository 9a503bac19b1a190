// The browser rig: the built front end served from a Node http server on 127.0.0.1,
// Debian's chromium driven through playwright-core, and a recording double of the
// window shell's bridge in every page.
import { createServer, type Server } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize, resolve } from "node:path";
import type { AddressInfo } from "node:net";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, expect } from "vitest";

export const CHROMIUM = "/usr/lib/chromium/chromium";
const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
  "--disable-dev-shm-usage",
];

const TYPES: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".mjs": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
  ".woff2": "font/woff2",
};

export const dist = resolve(process.env.VELTRINO_UI_DIST ?? join(import.meta.dirname, "../../dist"));

// Files a test serves beside dist, by path: the previews' fixtures.
export const servedFiles = new Map<string, { type: string; body: Buffer }>();

// Serves dist the way the program serves its embedded table: an unknown path is the page.
export async function serveDist(): Promise<{ origin: string; close: () => Promise<void> }> {
  const server: Server = createServer(async (request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url ?? "/", "http://x").pathname));
    const served = servedFiles.get(path);
    if (served) {
      response.writeHead(200, { "content-type": served.type, "content-length": served.body.length, "accept-ranges": "none" });
      response.end(served.body);
      return;
    }
    let file = join(dist, path);
    if (!file.startsWith(dist)) file = join(dist, "index.html");
    let body: Buffer;
    try {
      body = await readFile(file);
    } catch {
      file = join(dist, "index.html");
      body = await readFile(file);
    }
    response.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
    response.end(body);
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((done) => server.close(() => done())),
  };
}

export function launch(): Promise<Browser> {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
}

// An answer of the double: a value, a rejection, or no answer at all.
export type Answer = { ok: unknown } | { err: unknown } | { hang: true };
export type Answers = Record<string, Answer>;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

// The page side of the double. It answers from window.__answers (which a test may
// change at any time), logs every call in window.__calls, and sends emits to the rig,
// which hands them to every page.
function installDouble(initial: Answers) {
  const w = window as unknown as Record<string, unknown>;
  w.__answers = initial;
  const calls: Call[] = [];
  w.__calls = calls;
  const listeners = new Map<string, Set<(event: { event: string; payload: unknown }) => void>>();
  const invoke = (cmd: string, args?: Record<string, unknown>) => {
    calls.push({ cmd, args: args ?? {} });
    const answers = w.__answers as Answers;
    const key = cmd === "get_setting" && args ? `get_setting:${String(args.key)}` : cmd;
    const answer = answers[key] ?? answers[cmd] ?? { ok: null };
    if ("hang" in answer) return new Promise(() => undefined);
    if ("err" in answer) return Promise.reject(answer.err);
    return Promise.resolve(structuredClone(answer.ok));
  };
  w.__VELTRINO__ = {
    label: "main",
    invoke,
    async listen(event: string, handler: (event: { event: string; payload: unknown }) => void) {
      calls.push({ cmd: "plugin:event|listen", args: { event } });
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)!.delete(handler);
    },
    async emit(event: string, payload: unknown) {
      calls.push({ cmd: "plugin:event|emit", args: { event, payload } });
      await (w.__rigEmit as (event: string, payload: unknown) => Promise<void>)(event, payload);
      return null;
    },
    fileSrc: (path: string) => `veltrino-file://localhost${path}`,
    _dispatch(event: string, payload: unknown) {
      for (const handler of Array.from(listeners.get(event) ?? [])) handler({ event, payload });
    },
  };
}

export interface OpenOptions {
  // Local storage before the page starts; by default past the first-run screens.
  storage?: Record<string, string>;
  // A script that runs after the double is in place, before the page's own.
  afterDouble?: { script: (arg: never) => void; arg: unknown };
  // The page's timers and clock on a fake clock, paused from the start: only page.clock
  // moves it.
  fakeClock?: boolean;
}

export interface Rig {
  context: BrowserContext;
  pages: Page[];
  problems: string[];
  open(query?: string, answers?: Answers, options?: OpenOptions): Promise<Page>;
  calls(page: Page): Promise<Call[]>;
  answer(page: Page, key: string, answer: Answer): Promise<void>;
  close(): Promise<void>;
}

// One browser context (one local storage) whose pages share emits like the program's
// windows do. Any request off the served origin, and any console error, is a problem.
export async function openRig(
  browser: Browser,
  origin: string,
  viewport = { width: 380, height: 580 },
  deviceScaleFactor = 1,
): Promise<Rig> {
  const context = await browser.newContext({ viewport, locale: "en-US", deviceScaleFactor });
  const pages: Page[] = [];
  const problems: string[] = [];
  await context.exposeBinding("__rigEmit", async (_source, event: string, payload: unknown) => {
    for (const page of pages) {
      await page
        .evaluate(([e, p]) => (window as unknown as { __VELTRINO__: { _dispatch: (e: string, p: unknown) => void } }).__VELTRINO__._dispatch(e as string, p), [event, payload] as const)
        .catch(() => undefined);
    }
  });
  context.on("request", (request) => {
    const url = request.url();
    if (!url.startsWith(`${origin}/`) && !url.startsWith("data:")) problems.push(`request off the server: ${url}`);
  });
  return {
    context,
    pages,
    problems,
    async open(query = "", answers = {}, options = {}) {
      const { storage = { onboarded: "true", fileManagerIntroSeen: "true" }, afterDouble, fakeClock } = options;
      const page = await context.newPage();
      page.on("console", (message) => {
        if (message.type() === "error") problems.push(`console error: ${message.text()}`);
      });
      page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
      await page.addInitScript(
        ([store]) => {
          for (const [key, value] of Object.entries(store as Record<string, string>)) {
            if (localStorage.getItem(key) === null) localStorage.setItem(key, value);
          }
        },
        [storage] as const,
      );
      await page.addInitScript(installDouble, answers);
      if (afterDouble) await page.addInitScript(afterDouble.script as (arg: unknown) => void, afterDouble.arg);
      if (fakeClock) {
        // The installed clock runs until it is paused, so it starts a second early: on a
        // busy machine the pause could otherwise come after the start and be refused.
        const start = new Date("2026-01-05T09:00:00Z");
        await page.clock.install({ time: new Date(start.getTime() - 1000) });
        await page.clock.pauseAt(start);
      }
      pages.push(page);
      await page.goto(`${origin}/index.html${query}`);
      return page;
    },
    calls: (page) => page.evaluate(() => (window as unknown as { __calls: Call[] }).__calls.slice()),
    answer: (page, key, answer) =>
      page.evaluate(
        ([k, a]) => {
          ((window as unknown as { __answers: Answers }).__answers as Record<string, unknown>)[k as string] = a;
        },
        [key, answer] as const,
      ),
    close: () => context.close(),
  };
}

// Hands an event to the page's listeners as the program would.
export function dispatch(page: Page, event: string, payload: unknown = null): Promise<void> {
  return page.evaluate(
    ([e, p]) =>
      (window as unknown as { __VELTRINO__: { _dispatch: (e: string, p: unknown) => void } }).__VELTRINO__._dispatch(
        e as string,
        p,
      ),
    [event, payload] as const,
  );
}

export function snapshotReply(overrides: Record<string, unknown> = {}) {
  return {
    seq: 1,
    captured_at_ms: 0,
    health: { uptime_secs: 5, memory_rss_bytes: null, subsystems: [] },
    connectivity: "online",
    visibility: "everyone",
    visibility_expires_in_secs: null,
    everyone_is_temporary: false,
    device_id: "3f2a9c1e-0000-4000-8000-000000000001",
    display_name: "Studio Desk",
    network_ssid: "Harbour",
    auth: { signed_in: false, email: null, user_id: null },
    devices: [],
    paired_devices: [],
    pending_sas: [],
    modules: [{ module: "share", payload: { active_transfers: [], pending_offers: [] } }],
    ...overrides,
  };
}

// One browser and one server per test file, and a fresh rig per test whose problems
// (requests off the server, console errors) fail that test.
export function browserSuite() {
  let browser: Browser | undefined;
  let server: Awaited<ReturnType<typeof serveDist>> | undefined;
  let current: Rig | undefined;
  beforeAll(async () => {
    server = await serveDist();
    browser = await launch();
  });
  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });
  afterEach(async () => {
    const problems = current?.problems ?? [];
    await current?.close();
    current = undefined;
    expect(problems).toEqual([]);
  });
  return {
    async rig(viewport?: { width: number; height: number }, deviceScaleFactor?: number): Promise<Rig> {
      current = await openRig(browser!, server!.origin, viewport, deviceScaleFactor);
      return current;
    },
    origin: () => server!.origin,
  };
}
