// Shared set-up of the page tests: a loopback server for the page, Debian's Chromium, and a stub in
// place of the native side that records every call and answers from a script the test writes.
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { dirname, join, resolve } from "node:path";
import { after, before } from "node:test";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const uiDir = resolve(here, "..");
export const artefactsDir = process.env.QM_UI_ARTEFACTS || resolve(uiDir, "..", "build", "test-artefacts", "ui");

export const kWide = { width: 980, height: 780 };
export const kNarrow = { width: 720, height: 560 };

const kChromiumArgs = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];

/** The page's files as the build embeds them: the script's hash goes into the policy. */
export function pageFiles() {
  const script = readFileSync(join(uiDir, "index.js"));
  const hash = createHash("sha256").update(script).digest("base64");
  const html = readFileSync(join(uiDir, "index.html"), "utf8").replace("'sha256-QM_SCRIPT_HASH'", `'sha256-${hash}'`);
  const policy = /http-equiv="Content-Security-Policy" content="([^"]*)"/.exec(html)[1];
  return {
    policy,
    files: {
      "/index.html": { type: "text/html; charset=utf-8", body: Buffer.from(html) },
      "/index.css": { type: "text/css; charset=utf-8", body: readFileSync(join(uiDir, "index.css")) },
      "/index.js": { type: "text/javascript; charset=utf-8", body: script },
    },
  };
}

/**
 * Serves the page on loopback, its HTML with the policy as a response header too, as the shell does;
 * "/meta-only.html" is the same page without that header, so that the meta element stands alone.
 */
export async function startServer() {
  const { policy, files } = pageFiles();
  const server = createServer((request, response) => {
    const path = new URL(request.url, "http://localhost").pathname;
    const metaOnly = path === "/meta-only.html";
    const file = path === "/" || metaOnly ? files["/index.html"] : files[path];
    if (!file) {
      response.writeHead(404).end();
      return;
    }
    const headers = { "Content-Type": file.type, "Cache-Control": "no-store" };
    if (file.type.startsWith("text/html") && !metaOnly) headers["Content-Security-Policy"] = policy;
    response.writeHead(200, headers).end(file.body);
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((done) => server.close(done)) };
}

// The stand-in for window.__QM__. Answers and dialog choices are queued by the test (window.__stub);
// a call without a queued answer stays pending until the test settles it.
function installStub(options) {
  const stub = {
    calls: [],
    dialogs: [],
    answers: {},
    pending: [],
    dragCallback: null,
    settle(command, answer) {
      const index = this.pending.findIndex((call) => call.command === command);
      if (index < 0) throw new Error(`no pending ${command}`);
      const [call] = this.pending.splice(index, 1);
      if ("error" in answer) call.reject(answer.error);
      else call.resolve(answer.value);
    },
  };
  window.__stub = stub;
  window.__QM__ = {
    invoke(command, args) {
      stub.calls.push({ command, args: JSON.parse(JSON.stringify(args)) });
      return new Promise((resolve, reject) => {
        stub.pending.push({ command, resolve, reject });
        const queue = stub.answers[command];
        if (queue && queue.length > 0) stub.settle(command, queue.shift());
      });
    },
    dialogOpen(options) {
      stub.calls.push({ command: "dialog", args: JSON.parse(JSON.stringify(options)) });
      const next = stub.dialogs.shift() ?? { value: null };
      return "error" in next ? Promise.reject(next.error) : Promise.resolve(next.value);
    },
    onDragDrop(callback) {
      if (options.dragThrows) throw new Error("drag and drop is not available");
      stub.dragCallback = callback;
    },
    _emit(event) {
      stub.dragCallback(event);
    },
  };
}

export async function launchBrowser() {
  return chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: kChromiumArgs });
}

/** A fresh page (own context) of the given size, with the stub in place, showing the start screen. */
export async function openPage(browser, url, viewport = kWide, stubOptions = {}) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  page.errors = [];
  page.on("pageerror", (error) => page.errors.push(error));
  await page.addInitScript(installStub, stubOptions);
  await page.goto(url);
  await page.waitForSelector("#app header");
  return page;
}

/**
 * Gives pages showing a freshly loaded start screen. Loading the page again in one tab is much
 * cheaper than a new tab, so the tab is shared; stub options get a tab of their own.
 */
export function pageSession(browser, url, viewport = kWide) {
  let shared = null;
  return async (stubOptions) => {
    if (stubOptions) return openPage(browser, url, viewport, stubOptions);
    if (!shared) {
      shared = await openPage(browser, url, viewport);
    } else {
      shared.errors.length = 0;
      await shared.goto(url);
      await shared.waitForSelector("#app header");
    }
    return shared;
  };
}

/**
 * Starts the page server and the browser before the tests of a file and stops them after;
 * `session()` gives a freshly loaded page (see pageSession).
 */
export function browserSuite() {
  const suite = {};
  before(async () => {
    suite.server = await startServer();
    suite.browser = await launchBrowser();
    suite.session = pageSession(suite.browser, suite.server.url);
  });
  after(async () => {
    await suite.browser?.close();
    await suite.server?.close();
  });
  return suite;
}

/** Test-side handle on the stub of one page. */
export function stubOf(page) {
  return {
    answer: (command, value) => page.evaluate(([c, v]) => {
      (window.__stub.answers[c] ??= []).push({ value: v });
    }, [command, value]),
    fail: (command, error) => page.evaluate(([c, e]) => {
      (window.__stub.answers[c] ??= []).push({ error: e });
    }, [command, error]),
    settle: (command, value) => page.evaluate(([c, v]) => window.__stub.settle(c, { value: v }), [command, value]),
    settleError: (command, error) => page.evaluate(([c, e]) => window.__stub.settle(c, { error: e }), [command, error]),
    dialog: (value) => page.evaluate((v) => window.__stub.dialogs.push({ value: v }), value),
    dialogFails: (error) => page.evaluate((e) => window.__stub.dialogs.push({ error: e }), error),
    calls: () => page.evaluate(() => window.__stub.calls),
    commands: () => page.evaluate(() => window.__stub.calls.map((call) => call.command)),
    drag: (event) => page.evaluate((e) => window.__QM__._emit(e), event),
  };
}

/** Lets queued promise callbacks run and the page settle. */
export async function settled(page) {
  await page.evaluate(() => new Promise((done) => setTimeout(done, 0)));
}

/** Keeps what the window shows (or the whole page) as build/test-artefacts/ui/<name>-<w>x<h>.png. */
export async function screenshot(page, name, { fullPage = false } = {}) {
  mkdirSync(artefactsDir, { recursive: true });
  const size = page.viewportSize();
  await page.screenshot({ path: join(artefactsDir, `${name}-${size.width}x${size.height}.png`), fullPage, animations: "disabled" });
}

// ------------------------------------------------------------------ fixtures

/** One entry of the run report's `files`. */
export function reportFile(overrides = {}) {
  return {
    source_path: "C:\\Forms\\leave-request.xsn",
    status: "recovered",
    input_kind: "template",
    solution_name: "Leave request",
    fields_recovered: 12,
    records_recovered: 0,
    views_recovered: 1,
    export_paths: [],
    integrity_notes: [],
    limitations: [],
    attachments: [],
    source_modified: false,
    source_sha256_before: null,
    source_sha256_after: null,
    error: null,
    ...overrides,
  };
}

export function exported(names) {
  return names.map((name, index) => (typeof name === "string" ? { name, bytes: 1000 + index } : name));
}

/** A preview or export RunOutcome holding a run report of `files`. */
export function runOutcome({ files = [reportFile()], exportedFiles, verified = true, filesHashed, reportJson, version = "1.0.18", exportDir = "/tmp/preview/run-1" } = {}) {
  const report = { tool: "Quillmark", version, input: "/forms", export_dir: exportDir, generated_unix_seconds: 1, archive_manifests: [], files };
  return {
    reportJson: reportJson ?? JSON.stringify(report, null, 2),
    exportDir,
    exportedFiles: exportedFiles ?? exported(["archive-index.html", "archive-manifest.csv", "leave-request.csv", "recovery-report.json"]),
    integrity: {
      algorithm: "SHA-256",
      before: "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
      after: "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
      verified,
      files_hashed: filesHashed ?? files.length,
    },
    engineVersion: version,
  };
}

/** Drives the page from the start screen to the report of `outcome` (or the screen that stands for it). */
export async function showReport(page, outcome, path = "/home/ann/forms/leave-request.xsn") {
  const stub = stubOf(page);
  await stub.answer("analyze", outcome);
  await stub.dialog(path);
  await page.click("#pick-file-btn");
  await page.waitForSelector(".export-card, .error-box, .no-forms");
}
