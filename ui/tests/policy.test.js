// The page's files as the build expects them, and its content-security policy at work.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { browserSuite, openPage, uiDir } from "./support.js";

const html = readFileSync(join(uiDir, "index.html"), "utf8");
const script = readFileSync(join(uiDir, "index.js"), "utf8");

const occurrences = (text, part) => text.split(part).length - 1;

test("the document references its style sheet and module script once each and carries the policy", () => {
  assert.equal(occurrences(html, '<link rel="stylesheet" href="./index.css">'), 1);
  assert.equal(occurrences(html, '<script type="module" src="./index.js"></script>'), 1);
  assert.equal(occurrences(html, "./index.css"), 1);
  assert.equal(occurrences(html, "./index.js"), 1);
  assert.equal(occurrences(html, "<script"), 1, "no inline script");
  assert.equal(occurrences(html, "'sha256-QM_SCRIPT_HASH'"), 1);
  const policy = /<meta http-equiv="Content-Security-Policy" content="([^"]*)">/.exec(html)?.[1];
  assert.equal(policy, "default-src 'self'; script-src 'self' 'sha256-QM_SCRIPT_HASH'; style-src 'self' 'unsafe-inline'; " +
    "img-src 'self' data:; font-src 'self' data:; connect-src 'self' ipc:; object-src 'none'; base-uri 'self'; " +
    "frame-ancestors 'none'");
  assert.match(html, /<meta charset="utf-8">/);
  assert.match(html, /<meta name="viewport" content="width=device-width, initial-scale=1.0">/);
  assert.match(html, /<body>\s*<div id="app"><\/div>\s*<\/body>/);
  assert.doesNotMatch(script, /\son[a-z]+=/, "no inline event handlers in the markup the script writes");
  assert.doesNotMatch(script, /\sstyle=/, "no style attributes in the markup the script writes");
  assert.doesNotMatch(script, /=\s*'[^']*'(?=[\s>])/, "only double-quoted attributes");
});

const suite = browserSuite();

test("the page runs under its policy, which blocks injected inline script and handlers", async () => {
  for (const url of [suite.server.url, `${suite.server.url}meta-only.html`]) {
    const page = await openPage(suite.browser, url);
    assert.equal(await page.locator("#dropzone").count(), 1, "the module script ran");
    const outcome = await page.evaluate(async () => {
      const seen = [];
      document.addEventListener("securitypolicyviolation", (event) => seen.push(event.effectiveDirective));
      const inline = document.createElement("script");
      inline.textContent = "window.__inline = 1;";
      document.body.append(inline);
      document.getElementById("app").insertAdjacentHTML("beforeend", '<img src="data:," onerror="window.__handler = 1">');
      const remote = document.createElement("script");
      remote.src = "http://192.0.2.1/x.js";
      document.body.append(remote);
      await new Promise((done) => setTimeout(done, 300));
      return { seen: [...new Set(seen)].sort(), inline: window.__inline, handler: window.__handler };
    });
    assert.deepEqual(outcome, { seen: ["script-src-attr", "script-src-elem"], inline: undefined, handler: undefined }, url);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  }
});
