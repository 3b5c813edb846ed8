// The estate box: choices, local checks, the busy state and the result box.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { continuityAnswer, packAnswer, searchAnswer } from "./scenes.js";
import { browserSuite, runOutcome, settled, showReport, stubOf } from "./support.js";

const kOk = "rgb(47, 122, 77)";
const kWarn = "rgb(160, 96, 24)";

const suite = browserSuite();

async function fresh() {
  const page = await suite.session();
  return { page, stub: stubOf(page) };
}

const kRunButtons = [
  "est-continuity-run", "est-delta-run", "est-search-run", "est-custody-run", "est-verifypack-run", "est-consolidate-run"];
const kPickButtons = [
  "est-continuity-pick", "est-delta-pick-a", "est-delta-pick-b", "est-search-add", "est-custody-pick",
  "est-verifypack-pick", "est-consolidate-add", "est-consolidate-out"];

const kPickers = [
  { id: "est-continuity-pick", options: { directory: true, multiple: false, title: "Choose the export folder to verify" } },
  {
    id: "est-delta-pick-a",
    options: { directory: false, multiple: false, title: "Choose receipt A (recovery-receipt.json)", filters: [{ name: "JSON", extensions: ["json"] }] },
  },
  {
    id: "est-delta-pick-b",
    options: { directory: false, multiple: false, title: "Choose receipt B (recovery-receipt.json)", filters: [{ name: "JSON", extensions: ["json"] }] },
  },
  { id: "est-search-add", options: { directory: true, multiple: false, title: "Add an export folder to the search" } },
  { id: "est-custody-pick", options: { directory: true, multiple: false, title: "Choose the export folder to package" } },
  {
    id: "est-verifypack-pick",
    options: { directory: false, multiple: false, title: "Choose the custody pack (.zip) to verify", filters: [{ name: "Custody pack", extensions: ["zip"] }] },
  },
  { id: "est-consolidate-add", options: { directory: true, multiple: false, title: "Add an export folder to consolidate" } },
  { id: "est-consolidate-out", options: { directory: true, multiple: false, title: "Choose where to write the master register" } },
];

/** Makes the given choices through the pickers: [[button id, path], ...]. */
async function choose(page, stub, choices) {
  for (const [id, path] of choices) {
    await stub.dialog(path);
    await page.click(`#${id}`);
    await page.waitForFunction((p) => [...document.querySelectorAll(".pill")].some((el) => el.title === p), path);
  }
}

/** Tags the box's current drawing, so that a test can tell whether the box has been drawn since. */
const tag = (page) => page.evaluate(() => { document.querySelector(".estate .tools").dataset.tagged = "yes"; });
const stillTagged = (page) => page.evaluate(() => document.querySelector(".estate .tools").dataset.tagged === "yes");

const resultOf = async (page) => ({
  heading: await page.locator(".result-head").textContent(),
  body: await page.locator(".result-body").textContent(),
});

describe("estate box", () => {
  test("texts, placeholders and labels", async () => {
    const { page } = await fresh();
    const box = page.locator("section.estate");
    assert.equal(await box.locator(".step").innerText(), "ESTATE TOOLS");
    assert.equal(await box.locator("h2").innerText(), "Estate verification & discovery");
    assert.deepEqual(await box.locator(".tool-title").allInnerTexts(), [
      "Continuity check", "SAR / eDiscovery search", "Chain-of-custody evidence pack", "Consolidate into one register"]);
    const hints = await box.locator(".tool .hint").allInnerTexts();
    assert.equal(hints[0], "Re-hash every file a past export recorded and confirm each still matches, byte-for-byte.");
    assert.equal(hints[1], "Delta re-scan — compare two runs' receipts to see exactly what changed between them.");
    assert.equal(hints[2], "Search across one or more recovered export folders for a name, term or reference.");
    assert.equal(hints[3], "Package a past export as a single evidence file with a hash-chained manifest.");
    assert.equal(hints[5], "Merge several recovered export folders into a single master register, folding duplicates and flagging orphans.");
    assert.deepEqual(await box.locator(".pill.empty").allInnerTexts(), [
      "Choose an export folder…", "Receipt A (recovery-receipt.json)…", "Receipt B…", "Add export folders to search…",
      "Choose an export folder…", "Choose custody-pack.zip…", "Add export folders to merge…", "Choose an output folder…"]);
    const labels = {};
    for (const id of [...kPickButtons, ...kRunButtons]) labels[id] = await page.locator(`#${id}`).innerText();
    assert.deepEqual(labels, {
      "est-continuity-pick": "Choose folder…", "est-delta-pick-a": "Receipt A…", "est-delta-pick-b": "Receipt B…",
      "est-search-add": "Add folder…", "est-custody-pick": "Choose folder…", "est-verifypack-pick": "Choose pack…",
      "est-consolidate-add": "Add folder…", "est-consolidate-out": "Output folder…",
      "est-continuity-run": "Verify this folder", "est-delta-run": "Compare runs", "est-search-run": "Search",
      "est-custody-run": "Build evidence pack", "est-verifypack-run": "Verify pack", "est-consolidate-run": "Consolidate",
    });
    for (const id of kRunButtons) assert.match(await page.locator(`#${id}`).getAttribute("class"), /gold/);
    for (const id of kPickButtons) assert.match(await page.locator(`#${id}`).getAttribute("class"), /ghost/);
    assert.equal(await page.locator("#est-search-clear, #est-consolidate-clear").count(), 0);
    const input = page.locator("#est-search-query");
    assert.equal(await input.getAttribute("placeholder"), "Search term (e.g. a name or reference)");
    assert.equal(await input.getAttribute("aria-label"), "Search term");
    assert.equal(await input.getAttribute("autocomplete"), "off");
    assert.equal(await input.getAttribute("spellcheck"), "false");
    assert.equal(await page.locator(".result").count(), 0);
  });

  test("every picker asks with its own options and fills its pill", async () => {
    const { page, stub } = await fresh();
    for (const [index, { id }] of kPickers.entries()) await choose(page, stub, [[id, `/exports/run-${index}/pick.x`]]);
    const calls = await stub.calls();
    assert.deepEqual(calls.map((call) => call.args), kPickers.map((picker) => picker.options));
    const pills = await page.locator(".pill").evaluateAll((els) => els.map((el) => [el.textContent, el.title]));
    assert.deepEqual(pills, kPickers.map((_, index) => ["pick.x", `/exports/run-${index}/pick.x`]));
    assert.equal(await page.locator(".pill.empty").count(), 0);
  });

  test("lists keep each folder once, in order; no choice or a repeat renders nothing; Clear empties", async () => {
    const { page, stub } = await fresh();
    await choose(page, stub, [["est-search-add", "/e/one"], ["est-search-add", "C:\\e\\two"]]);
    await tag(page);
    await stub.dialog("/e/one");
    await page.click("#est-search-add");
    await page.click("#est-search-add"); // cancelled
    await stub.dialogFails("no portal");
    await page.click("#est-consolidate-out");
    await settled(page);
    assert.equal(await stillTagged(page), true);
    assert.deepEqual(await page.locator(".tool:nth-child(2) .pill").allTextContents(), ["one", "two"]);
    assert.equal(await page.locator(".result").count(), 0);
    assert.equal(await page.locator("#est-search-clear").innerText(), "Clear");
    await page.click("#est-search-clear");
    assert.deepEqual(await page.locator(".tool:nth-child(2) .pill").allTextContents(), ["Add export folders to search…"]);
    assert.equal(await page.locator("#est-search-clear").count(), 0);

    await choose(page, stub, [["est-consolidate-add", "/e/a"], ["est-consolidate-add", "/e/b"]]);
    await page.click("#est-consolidate-clear");
    assert.deepEqual(await page.locator(".tool:nth-child(4) .row").first().locator(".pill").allTextContents(),
      ["Add export folders to merge…"]);
  });

  test("local checks answer in the result box and call nothing", async () => {
    const cases = [
      { run: "est-continuity-run", op: "Continuity check", message: "Choose an export folder first." },
      { run: "est-delta-run", op: "Delta re-scan", message: "Choose both receipt A and receipt B first." },
      { choices: [["est-delta-pick-a", "/r/a.json"]], run: "est-delta-run", op: "Delta re-scan", message: "Choose both receipt A and receipt B first." },
      { run: "est-search-run", op: "SAR / eDiscovery search", message: "Add at least one export folder to search first." },
      { query: "Ann", run: "est-search-run", op: "SAR / eDiscovery search", message: "Add at least one export folder to search first." },
      { choices: [["est-search-add", "/e/one"]], query: "   ", run: "est-search-run", op: "SAR / eDiscovery search", message: "Enter a search term first." },
      { run: "est-custody-run", op: "Chain-of-custody pack", message: "Choose an export folder first." },
      { run: "est-verifypack-run", op: "Verify custody pack", message: "Choose a custody pack (.zip) first." },
      { run: "est-consolidate-run", op: "Consolidate", message: "Add at least one export folder to merge first." },
      { choices: [["est-consolidate-out", "/out"]], run: "est-consolidate-run", op: "Consolidate", message: "Add at least one export folder to merge first." },
      { choices: [["est-consolidate-add", "/e/one"]], run: "est-consolidate-run", op: "Consolidate", message: "Choose an output folder first." },
    ];
    for (const c of cases) {
      const { page, stub } = await fresh();
      await choose(page, stub, c.choices ?? []);
      if (c.query) await page.fill("#est-search-query", c.query);
      await page.click(`#${c.run}`);
      await page.waitForSelector(".result");
      assert.deepEqual(await resultOf(page), { heading: `${c.op} — couldn't complete`, body: c.message }, c.run);
      assert.deepEqual((await stub.commands()).filter((name) => name !== "dialog"), [], c.run);
      if (c.query) assert.equal(await page.inputValue("#est-search-query"), c.query);
    }
  });

  test("each tool sends its command with its arguments", async () => {
    const cases = [
      {
        choices: [["est-continuity-pick", "/e/run 1"]],
        run: "est-continuity-run",
        call: { command: "verify_continuity", args: { exportDir: "/e/run 1" } },
      },
      {
        choices: [["est-delta-pick-a", "/r/a.json"], ["est-delta-pick-b", "/r/b.json"]],
        run: "est-delta-run",
        call: { command: "verify_delta", args: { receiptA: "/r/a.json", receiptB: "/r/b.json" } },
      },
      {
        choices: [["est-search-add", "/e/2"], ["est-search-add", "/e/1"]],
        query: "  Ann Smith ",
        run: "est-search-run",
        call: { command: "search_estate", args: { exportDirs: ["/e/2", "/e/1"], query: "Ann Smith" } },
      },
      {
        choices: [["est-custody-pick", "/e/run"]],
        run: "est-custody-run",
        call: { command: "create_custody_pack", args: { exportDir: "/e/run" } },
      },
      {
        choices: [["est-verifypack-pick", "/e/run/custody-pack.zip"]],
        run: "est-verifypack-run",
        call: { command: "verify_custody_pack", args: { packZip: "/e/run/custody-pack.zip" } },
      },
      {
        choices: [["est-consolidate-add", "/e/b"], ["est-consolidate-add", "/e/a"], ["est-consolidate-out", "/reg"]],
        run: "est-consolidate-run",
        call: { command: "consolidate_estate", args: { outDir: "/reg", exportDirs: ["/e/b", "/e/a"] } },
      },
    ];
    for (const c of cases) {
      const { page, stub } = await fresh();
      await choose(page, stub, c.choices);
      if (c.query) await page.fill("#est-search-query", c.query);
      await stub.answer(c.call.command, "{}");
      await page.click(`#${c.run}`);
      await page.waitForSelector(".result.ok");
      assert.deepEqual((await stub.calls()).at(-1), c.call);
      if (c.query) assert.equal(await page.inputValue("#est-search-query"), c.query);
    }
  });

  test("typed search text survives the renders of Add folder and Clear", async () => {
    const { page, stub } = await fresh();
    await page.fill("#est-search-query", "ref 42 ");
    await choose(page, stub, [["est-search-add", "/e/one"]]);
    assert.equal(await page.inputValue("#est-search-query"), "ref 42 ");
    await page.fill("#est-search-query", "ref 43");
    await page.click("#est-search-clear");
    assert.equal(await page.inputValue("#est-search-query"), "ref 43");
    await page.fill("#est-search-query", "ref 44");
    await page.click("#est-continuity-run"); // renders without reading the input
    assert.equal(await page.inputValue("#est-search-query"), "ref 44");
  });

  test("busy state: one command at a time, the rest of the page stays usable", async () => {
    const { page, stub } = await fresh();
    await choose(page, stub, [["est-continuity-pick", "/e/run"], ["est-search-add", "/e/s"], ["est-consolidate-add", "/e/c"]]);
    await page.click("#est-continuity-run");
    await page.waitForSelector('#est-continuity-run[aria-busy="true"]');
    assert.equal(await page.locator("#est-continuity-run").innerText(), "Working…");
    const controls = [...kRunButtons, ...kPickButtons, "est-search-clear", "est-consolidate-clear", "est-search-query"];
    for (const id of controls) assert.equal(await page.locator(`#${id}`).isDisabled(), true, id);
    for (const id of kRunButtons.slice(1)) assert.notEqual(await page.locator(`#${id}`).innerText(), "Working…");
    assert.equal(await page.locator("#pick-file-btn").isDisabled(), false);

    // A preview can start, and its renders keep the busy state.
    await stub.dialog("/forms/a.xsn");
    await page.click("#pick-file-btn");
    await page.waitForSelector(".spinner");
    assert.equal(await page.locator("#est-continuity-run").innerText(), "Working…");
    await stub.settle("analyze", runOutcome());
    await page.waitForSelector(".export-card");
    assert.equal(await page.locator("#est-continuity-run").innerText(), "Working…");
    assert.equal(await page.locator("#est-search-query").isDisabled(), true);

    await stub.settle("verify_continuity", '{"ok":true}');
    await page.waitForSelector(".result.ok");
    for (const id of controls) assert.equal(await page.locator(`#${id}`).isDisabled(), false, id);
    assert.equal(await page.locator("#est-continuity-run").innerText(), "Verify this folder");
    assert.deepEqual((await stub.commands()).filter((name) => name !== "dialog"), ["verify_continuity", "analyze"]);
  });

  test("answers: JSON re-indented with two spaces, other text as it came, errors as failures", async () => {
    const cases = [
      {
        answer: '{"ok":true,"count":12345678901234567890,"files":[{"name":"a \\"b\\"","ok":false}],"empty":[],"none":{},"note":"x\\u0001"}',
        heading: "✓ Continuity check",
        body: '{\n  "ok": true,\n  "count": 12345678901234567890,\n  "files": [\n    {\n      "name": "a \\"b\\"",\n      "ok": false\n    }\n  ],\n  "empty": [],\n  "none": {},\n  "note": "x\\u0001"\n}',
        tone: kOk,
      },
      { answer: "[1,2]", heading: "✓ Continuity check", body: "[\n  1,\n  2\n]", tone: kOk },
      { answer: "Verified: 3 files\n  all intact", heading: "✓ Continuity check", body: "Verified: 3 files\n  all intact", tone: kOk },
      { answer: "{\"a\":1", heading: "✓ Continuity check", body: "{\"a\":1", tone: kOk },
      {
        error: "Couldn't verify that export folder (recovery-receipt.json: No such file or directory (os error 2)). Nothing has been changed.",
        heading: "Continuity check — couldn't complete",
        body: "Couldn't verify that export folder (recovery-receipt.json: No such file or directory (os error 2)). Nothing has been changed.",
        tone: kWarn,
      },
    ];
    for (const c of cases) {
      const { page, stub } = await fresh();
      await choose(page, stub, [["est-continuity-pick", "/e/run"]]);
      if ("error" in c) await stub.fail("verify_continuity", c.error);
      else await stub.answer("verify_continuity", c.answer);
      await page.click("#est-continuity-run");
      await page.waitForSelector(".result");
      assert.deepEqual(await resultOf(page), { heading: c.heading, body: c.body });
      assert.equal(await page.locator(".result-head").evaluate((el) => getComputedStyle(el).color), c.tone);
      const border = await page.locator(".result").evaluate((el) => getComputedStyle(el).borderTopColor);
      assert.equal(border, c.tone === kOk ? "rgba(47, 122, 77, 0.35)" : "rgba(176, 106, 26, 0.35)");
    }
  });

  test("a check's verdict: a failed check reads as a failure in the heading, its colours and the announcement", async () => {
    const files = (verdicts) => verdicts.map((verdict, i) => [`out-${i}.csv`, verdict]);
    const entries = (matches) => matches.map((match, i) => [`artifacts/out-${i}.csv`, match]);
    const unchanged = Array(17).fill("unchanged");
    // [tool's picker (or its [picker, path] choices), run button, command, answer, heading, passed]
    const cases = [
      ["est-continuity-pick", "est-continuity-run", "verify_continuity", continuityAnswer("/e/run", files(unchanged)),
        "✓ Continuity check — all 17 files unchanged", true],
      ["est-continuity-pick", "est-continuity-run", "verify_continuity", continuityAnswer("/e/run", files(["unchanged"])),
        "✓ Continuity check — 1 file unchanged", true],
      ["est-continuity-pick", "est-continuity-run", "verify_continuity",
        continuityAnswer("/e/run", files(["unchanged", "CHANGED", "missing"])), "Continuity check — 1 changed, 1 missing", false],
      ["est-continuity-pick", "est-continuity-run", "verify_continuity",
        continuityAnswer("/e/run", files(["CHANGED", "CHANGED", "unverifiable"])), "Continuity check — 2 changed, 1 unverifiable", false],
      ["est-continuity-pick", "est-continuity-run", "verify_continuity", continuityAnswer("/e/run", []),
        "Continuity check — the receipt records no files", false],
      // A side file the folder would not take: the check's verdict stands, and the heading says so.
      ["est-continuity-pick", "est-continuity-run", "verify_continuity",
        JSON.stringify({ ...JSON.parse(continuityAnswer("/e/run", files(unchanged))), side_files_not_written: [
          "continuity-verification.txt could not be written (Permission denied (os error 13)); the earlier copy in that folder could not be removed (Permission denied (os error 13)) and holds an earlier check's result, not this one."] }),
        "✓ Continuity check — all 17 files unchanged, 1 result file not written", true],
      [[["est-consolidate-add", "/e/run"], ["est-consolidate-out", "/e/reg"]], "est-consolidate-run", "consolidate_estate",
        JSON.stringify({ report: "estate-consolidation", summary: { total_sources: 10, unique_sources: 5, records_not_taken: 2 } }),
        "Consolidate — records of 2 sources not taken", false],
      [[["est-consolidate-add", "/e/run"], ["est-consolidate-out", "/e/reg"]], "est-consolidate-run", "consolidate_estate",
        JSON.stringify({ report: "estate-consolidation", summary: { total_sources: 10, unique_sources: 5, records_not_taken: 0 } }),
        "✓ Consolidate", true],
      ["est-verifypack-pick", "est-verifypack-run", "verify_custody_pack", packAnswer("/e/p.zip", entries([true, true, true])),
        "✓ Verify custody pack — verified, 3 entries checked", true],
      ["est-verifypack-pick", "est-verifypack-run", "verify_custody_pack", packAnswer("/e/p.zip", entries([true, false, false])),
        "Verify custody pack — 2 mismatches", false],
      // Someone's file under the verification's name beside the pack, left as it is.
      ["est-verifypack-pick", "est-verifypack-run", "verify_custody_pack",
        JSON.stringify({ ...JSON.parse(packAnswer("/e/p.zip", entries([true, true, true]))), side_files_not_written: [
          "p-verification.txt was not written (the file there is not an earlier result of this check)."] }),
        "✓ Verify custody pack — verified, 3 entries checked, 1 result file not written", true],
      ["est-verifypack-pick", "est-verifypack-run", "verify_custody_pack",
        JSON.stringify({ ...JSON.parse(packAnswer("/e/p.zip", entries([false]))), side_files_not_written: [
          "p-verification.txt was not written (the file there is not an earlier result of this check)."] }),
        "Verify custody pack — 1 mismatch, 1 result file not written", false],
      ["est-verifypack-pick", "est-verifypack-run", "verify_custody_pack",
        packAnswer("/e/p.zip", entries([false]), { unlisted: ["extra.txt"] }), "Verify custody pack — 1 mismatch, 1 unlisted entry", false],
      ["est-verifypack-pick", "est-verifypack-run", "verify_custody_pack",
        packAnswer("/e/p.zip", entries([true]), { rootMatches: false }), "Verify custody pack — root digest differs", false],
      ["est-verifypack-pick", "est-verifypack-run", "verify_custody_pack",
        packAnswer("/e/p.zip", entries([true, true]), { asWritten: false }), "Verify custody pack — manifest altered", false],
      ["est-verifypack-pick", "est-verifypack-run", "verify_custody_pack",
        packAnswer("/e/p.zip", [], { rootMatches: false, asWritten: false, repeated: "artifacts/out-0.csv" }),
        "Verify custody pack — an entry listed twice", false],
      // An answer of another tool carries no verdict, whatever it holds.
      ["est-custody-pick", "est-custody-run", "create_custody_pack", '{"ok":false,"summary":{"all_unchanged":false}}',
        "✓ Chain-of-custody pack", true],
    ];
    for (const [picker, run, command, answer, heading, passed] of cases) {
      const { page, stub } = await fresh();
      await choose(page, stub, Array.isArray(picker) ? picker : [[picker, "/e/run"]]);
      await stub.answer(command, answer);
      await page.click(`#${run}`);
      await page.waitForSelector(".result");
      const shown = await page.locator(".result").evaluate((box) => ({
        heading: box.querySelector(".result-head").textContent,
        tone: getComputedStyle(box.querySelector(".result-head")).color,
        box: box.className,
        announced: document.getElementById("announcer").textContent,
      }));
      assert.deepEqual(shown, { heading, tone: passed ? kOk : kWarn, box: `result ${passed ? "ok" : "fail"}`, announced: heading });
    }
  });

  test("an answer goes when an input of its tool changes, and stays when another tool's does", async () => {
    const verified = continuityAnswer("/e/good", [["out.csv", "unchanged"]]);
    const pack = packAnswer("/e/good.zip", [["artifacts/out.csv", true]]);
    const search = searchAnswer("/e/one", "Ann", []);
    const again = (id, path) => async (page, stub) => {
      await stub.dialog(path);
      await page.click(`#${id}`);
      await settled(page);
    };
    // [what, the tool's choices, run button, command, answer, the change, whether the answer stays]
    const cases = [
      ["another export folder to verify", [["est-continuity-pick", "/e/good"]], "est-continuity-run", "verify_continuity",
        verified, async (page, stub) => {
          // A click that leaves the focus on the answer's box, as in WebKit: the focus goes to the picker.
          assert.equal(await page.evaluate(() => document.activeElement.id), "est-result-body");
          await stub.dialog("/e/suspect");
          await page.evaluate(() => document.getElementById("est-continuity-pick").click());
          await page.waitForSelector('.pill[title="/e/suspect"]');
          assert.equal(await page.evaluate(() => document.activeElement.id), "est-continuity-pick");
        }, false],
      ["another pack", [["est-verifypack-pick", "/e/good.zip"]], "est-verifypack-run", "verify_custody_pack",
        pack, (page, stub) => choose(page, stub, [["est-verifypack-pick", "/e/suspect.zip"]]), false],
      ["the same pack chosen again", [["est-verifypack-pick", "/e/good.zip"]], "est-verifypack-run", "verify_custody_pack",
        pack, again("est-verifypack-pick", "/e/good.zip"), false],
      ["another folder added to the search", [["est-search-add", "/e/one"]], "est-search-run", "search_estate",
        search, (page, stub) => choose(page, stub, [["est-search-add", "/e/two"]]), false],
      ["the search's folders cleared", [["est-search-add", "/e/one"]], "est-search-run", "search_estate",
        search, (page) => page.click("#est-search-clear"), false],
      ["a folder already in the search added again", [["est-search-add", "/e/one"]], "est-search-run", "search_estate",
        search, again("est-search-add", "/e/one"), true],
      ["a pack chosen after a continuity check", [["est-continuity-pick", "/e/good"]], "est-continuity-run", "verify_continuity",
        verified, (page, stub) => choose(page, stub, [["est-verifypack-pick", "/e/p.zip"]]), true],
      ["a receipt chosen after a continuity check", [["est-continuity-pick", "/e/good"]], "est-continuity-run", "verify_continuity",
        verified, (page, stub) => choose(page, stub, [["est-delta-pick-a", "/e/good/recovery-receipt.json"]]), true],
    ];
    for (const [what, choices, run, command, answer, change, stays] of cases) {
      const { page, stub } = await fresh();
      await choose(page, stub, choices);
      await page.fill("#est-search-query", "Ann");
      await stub.answer(command, answer);
      await page.click(`#${run}`);
      await page.waitForSelector(".result.ok");
      await change(page, stub);
      assert.equal(await page.locator(".result").count(), stays ? 1 : 0, what);
      assert.deepEqual(page.errors, [], what);
    }
  });

  test("choices and the result outlive the recovery screens and their reset", async () => {
    const { page, stub } = await fresh();
    await choose(page, stub, [["est-custody-pick", "/e/run"], ["est-search-add", "/e/s"]]);
    await page.fill("#est-search-query", "Ann");
    await page.click("#est-verifypack-run");
    await page.waitForSelector(".result");
    await showReport(page, runOutcome());
    await stub.answer("export_all", runOutcome({ exportDir: "/out" }));
    await stub.dialog("/out");
    await page.click("#export-btn");
    await page.waitForSelector(".done-banner");
    await page.click("#reset-btn");
    await page.waitForSelector("#dropzone");
    assert.deepEqual(await page.locator(".pill:not(.empty)").allTextContents(), ["s", "run"]);
    assert.equal(await page.inputValue("#est-search-query"), "Ann");
    assert.deepEqual(await resultOf(page), {
      heading: "Verify custody pack — couldn't complete", body: "Choose a custody pack (.zip) first." });
  });
});
