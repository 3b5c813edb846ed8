// The bridge script that the window injects (bridge.js), over a stand-in for the window's message
// handler, with the page running on it.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { browserSuite, uiDir } from "./support.js";

const suite = browserSuite();
const bridgeSource = readFileSync(join(uiDir, "bridge.js"), "utf8");

// The window's handler: records each message and answers from window.__replies (by command), a
// reply being { value } or { error }.
function installChannel() {
  window.__posted = [];
  window.__replies = {};
  window.webkit = {
    messageHandlers: {
      quillmark: {
        postMessage(message) {
          window.__posted.push(JSON.parse(JSON.stringify(message)));
          const reply = window.__replies[message.command] ?? { value: null };
          return "error" in reply ? Promise.reject(reply.error) : Promise.resolve(reply.value);
        },
      },
    },
  };
}

async function bridgedPage({ channel = true } = {}) {
  const context = await suite.browser.newContext();
  const page = await context.newPage();
  page.errors = [];
  page.on("pageerror", (error) => page.errors.push(error));
  if (channel) await page.addInitScript(installChannel);
  await page.addInitScript({ content: bridgeSource });
  await page.goto(suite.server.url);
  await page.waitForSelector("#app header");
  return page;
}

test("calls go to the window's handler as a command and its arguments; answers come back as they are", async () => {
  const page = await bridgedPage();
  const outcome = await page.evaluate(async () => {
    window.__replies.analyze = { value: { reportJson: "{}" } };
    window.__replies["plugin:dialog|open"] = { value: "/forms/a.xsn" };
    return {
      analyze: await window.__QM__.invoke("analyze", { inputPath: "/forms" }),
      dialog: await window.__QM__.dialogOpen({ directory: true }),
      bare: await window.__QM__.invoke(7),
    };
  });
  assert.deepEqual(outcome, { analyze: { reportJson: "{}" }, dialog: "/forms/a.xsn", bare: null });
  assert.deepEqual(await page.evaluate(() => window.__posted), [
    { command: "analyze", args: { inputPath: "/forms" } },
    { command: "plugin:dialog|open", args: { directory: true } },
    { command: "7", args: {} },
  ]);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("an error reply rejects with its text alone", async () => {
  const page = await bridgedPage();
  const rejections = await page.evaluate(async () => {
    const cases = [new Error("That folder no longer exists."), "plain text", 42, null];
    const seen = [];
    for (const error of cases) {
      window.__replies.reveal_folder = { error };
      seen.push(await window.__QM__.invoke("reveal_folder", { path: "/x" }).then(() => "resolved", (e) => e));
    }
    return seen;
  });
  assert.deepEqual(rejections, ["That folder no longer exists.", "plain text", "42", "null"]);
  await page.context().close();
});

test("drops reach the page's callback, and the bridge cannot be replaced", async () => {
  const page = await bridgedPage();
  await page.evaluate(() => window.__QM__._emit({ type: "over" }));
  assert.equal(await page.locator("#dropzone.drag-over").count(), 1, "the page subscribed through the bridge");
  const sealed = await page.evaluate(() => {
    const before = window.__QM__;
    try { window.__QM__ = {}; } catch { /* strict code throws; either way nothing changes */ }
    try { before.invoke = null; } catch { /* frozen */ }
    let called = 0;
    before.onDragDrop(() => { called += 1; });
    before.onDragDrop("not a function");
    before._emit({ type: "over" });
    return { same: window.__QM__ === before, invoke: typeof before.invoke, called };
  });
  assert.deepEqual(sealed, { same: true, invoke: "function", called: 0 });
  await page.context().close();
});

test("without the window's handler there is no bridge, and the page says so only when used", async () => {
  const page = await bridgedPage({ channel: false });
  assert.equal(await page.evaluate(() => "__QM__" in window), false);
  await page.click("#pick-file-btn");
  await page.waitForSelector(".error-box");
  assert.equal(await page.locator(".error-box p").first().innerText(),
    "The file picker couldn't open (the native bridge is not available).");
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
