// The page with a keyboard, a screen reader and hostile names: an accessibility engine's audit of
// every screen, where the focus goes after each kind of drawing, the live region, bidi isolation of
// recovered text, and the contrast of what is not text.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { describe, test } from "node:test";
import { scenes } from "./scenes.js";
import { browserSuite, reportFile, runOutcome, settled, showReport, stubOf } from "./support.js";

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

const suite = browserSuite();

async function fresh() {
  const page = await suite.session();
  return { page, stub: stubOf(page) };
}

const focusedId = (page) => page.evaluate(() => document.activeElement.id || document.activeElement.tagName);
const announced = (page) => page.evaluate(() => document.getElementById("announcer").textContent.trim());
/** Whether the whole of the element at `selector` lies within the window (to the pixel). */
const inView = (page, selector) => page.locator(selector).evaluate((el) => {
  const box = el.getBoundingClientRect();
  return box.top >= -1 && box.bottom <= window.innerHeight + 1;
});

/** Presses Enter on the control with `id`, reached by the keyboard. */
async function pressOn(page, id) {
  await page.focus(`#${id}`);
  await page.keyboard.press("Enter");
}

describe("focus", () => {
  test("a picker choice and the busy state leave the focus on the control; the answer and a local check bring the result into view and focus it", async () => {
    const { page, stub } = await fresh();
    await stub.dialog("/e/run");
    await pressOn(page, "est-continuity-pick");
    await page.waitForSelector('.pill[title="/e/run"]');
    assert.equal(await focusedId(page), "est-continuity-pick");
    await page.keyboard.press("Tab");
    assert.equal(await focusedId(page), "est-continuity-run");

    await page.keyboard.press("Enter");
    await page.waitForSelector('#est-continuity-run[aria-busy="true"]');
    assert.equal(await focusedId(page), "est-continuity-run", "the busy button keeps the focus");
    await stub.settle("verify_continuity", '{"ok":true}');
    await page.waitForSelector(".result.ok");
    assert.equal(await focusedId(page), "est-result-body");
    assert.equal(await inView(page, ".result"), true);
    await page.keyboard.press("Shift+Tab");
    assert.equal(await focusedId(page), "est-consolidate-run", "the result box comes last in the tab order");

    await page.evaluate(() => window.scrollTo(0, 0));
    await pressOn(page, "est-delta-run"); // the local check answers at once
    await page.waitForSelector(".result.fail");
    assert.equal(await focusedId(page), "est-result-body");
    assert.equal(await inView(page, ".result"), true);
    // A click that does not move the focus (as in WebKit) is followed the same way.
    await page.evaluate(() => { document.activeElement.blur(); window.scrollTo(0, 0); });
    await page.evaluate(() => document.getElementById("est-custody-run").click());
    await page.waitForFunction(() => document.querySelector(".result-head").textContent.startsWith("Chain-of-custody"));
    assert.equal(await focusedId(page), "est-result-body");
    assert.equal(await inView(page, ".result"), true);
  });

  test("the result box takes the focus from the keyboard and is named by its heading", async () => {
    const { page } = await fresh();
    await page.click("#est-verifypack-run");
    await page.waitForSelector(".result.fail");
    await page.focus("#est-consolidate-run");
    await page.keyboard.press("Tab");
    assert.equal(await focusedId(page), "est-result-body");
    const box = await page.locator("#est-result-body").evaluate((el) => ({
      role: el.getAttribute("role"),
      name: document.getElementById(el.getAttribute("aria-labelledby")).textContent,
      height: getComputedStyle(el).maxHeight,
    }));
    assert.deepEqual(box, { role: "region", name: "Verify custody pack — couldn't complete", height: "340px" });
  });

  test("Clear hands the focus to its tool's Add folder button, since it goes away itself", async () => {
    const { page, stub } = await fresh();
    await stub.dialog("/e/one");
    await pressOn(page, "est-consolidate-add");
    await page.waitForSelector("#est-consolidate-clear");
    assert.equal(await focusedId(page), "est-consolidate-add");
    await page.keyboard.press("Tab");
    assert.equal(await focusedId(page), "est-consolidate-clear");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#est-consolidate-clear", { state: "detached" });
    assert.equal(await focusedId(page), "est-consolidate-add");
  });

  test("typing in the search box while the preview answers keeps the focus, the caret and the selection", async () => {
    const { page, stub } = await fresh();
    await stub.dialog("/forms");
    await page.click("#pick-folder-btn");
    await page.waitForSelector(".spinner");
    await page.click("#est-search-query");
    await page.keyboard.type("Ann Smith");
    await page.evaluate(() => document.getElementById("est-search-query").setSelectionRange(4, 9, "backward"));
    await stub.settle("analyze", runOutcome());
    await page.waitForSelector(".export-card");
    const field = await page.evaluate(() => {
      const input = document.activeElement;
      return [input.id, input.value, input.selectionStart, input.selectionEnd, input.selectionDirection];
    });
    assert.deepEqual(field, ["est-search-query", "Ann Smith", 4, 9, "backward"]);
    await page.keyboard.type("Jones");
    assert.equal(await page.inputValue("#est-search-query"), "Ann Jones");
  });

  test("a field disabled while a command runs gets the focus and its caret back with the answer", async () => {
    const { page, stub } = await fresh();
    await stub.dialog("/e/one");
    await page.click("#est-search-add");
    await page.waitForSelector("#est-search-clear");
    await page.click("#est-search-query");
    await page.keyboard.type("Ann Smith");
    await page.keyboard.press("ArrowLeft");
    // A click that does not move the focus (as in WebKit, where buttons take no focus on a click).
    await page.evaluate(() => document.getElementById("est-search-run").click());
    await page.waitForSelector("#est-search-query:disabled");
    await stub.settle("search_estate", "{}");
    await page.waitForSelector(".result.ok");
    await page.keyboard.type("!");
    assert.equal(await page.inputValue("#est-search-query"), "Ann Smit!h");
  });

  test("a new screen takes the focus to its first heading when the control that had it went away", async () => {
    const { page, stub } = await fresh();
    await stub.dialog("/forms/a.xsn");
    await pressOn(page, "dropzone");
    await page.waitForSelector(".spinner");
    assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), "Reading your form(s)…");
    await stub.settle("analyze", runOutcome());
    await page.waitForSelector(".export-card");
    assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()),
      "✓ Your original is untouched — checksum verified");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "How we checked");

    await pressOn(page, "reset-btn");
    await page.waitForSelector("#dropzone");
    assert.equal(await page.evaluate(() => document.activeElement.textContent),
      "Drop in an InfoPath form — or a whole folder of them");
    await page.keyboard.press("Tab");
    assert.equal(await focusedId(page), "dropzone");
  });
});

describe("announcements", () => {
  test("one polite live region says Working… and then each estate result or failure", async () => {
    const { page, stub } = await fresh();
    const polite = () => page.locator('[aria-live="polite"], [role="status"]').count();
    assert.equal(await polite(), 1);
    assert.equal(await announced(page), "");

    await page.click("#est-continuity-run");
    await page.waitForSelector(".result.fail");
    assert.equal(await announced(page), "Continuity check — couldn't complete. Choose an export folder first.");
    const first = await page.evaluate(() => document.getElementById("announcer").textContent);
    await page.click("#est-continuity-run");
    assert.notEqual(await page.evaluate(() => document.getElementById("announcer").textContent), first,
      "the same failure again is announced again");

    await stub.dialog("/e/run");
    await page.click("#est-continuity-pick");
    await page.waitForSelector('.pill[title="/e/run"]');
    await page.click("#est-continuity-run");
    await page.waitForSelector('#est-continuity-run[aria-busy="true"]');
    assert.equal(await announced(page), "Working…");
    assert.deepEqual(await page.locator('[aria-busy="true"]').evaluateAll((els) => els.map((el) => el.id)),
      ["est-continuity-run"]);
    await stub.settle("verify_continuity", "{}");
    await page.waitForSelector(".result.ok");
    assert.equal(await announced(page), "✓ Continuity check");
    assert.equal(await page.locator("[aria-busy]").count(), 0);

    await page.click("#est-continuity-run");
    await stub.settleError("verify_continuity", "Couldn't verify that export folder (gone). Nothing has been changed.");
    await page.waitForSelector(".result.fail");
    assert.equal(await announced(page),
      "Continuity check — couldn't complete. Couldn't verify that export folder (gone). Nothing has been changed.");

    await stub.dialog("/forms");
    await page.click("#pick-folder-btn");
    await page.waitForSelector(".spinner");
    assert.equal(await announced(page), "Working…");
    assert.equal(await polite(), 1);
  });
});

describe("announcements of the recovery runs", () => {
  const preview = runOutcome({
    files: [
      reportFile({ fields_recovered: 12, records_recovered: 0 }),
      reportFile({ input_kind: "form-data", fields_recovered: 12, records_recovered: 3 }),
      reportFile({ status: "failed", error: "The archive is cut short." }),
    ],
    exportedFiles: [{ name: "leave-request-record-001.pdf", bytes: 1 }, { name: "leave-request.csv", bytes: 2 }],
  });
  const toReport = async (page, stub, answer) => {
    await stub[answer.error ? "fail" : "answer"]("analyze", answer.error ?? answer.value);
    await stub.dialog("/forms");
    await page.click("#pick-folder-btn");
  };
  const toDone = async (page, stub, answer) => {
    await showReport(page, preview);
    await stub[answer.error ? "fail" : "answer"]("export_all", answer.error ?? answer.value);
    await stub.dialog("/home/ann/out");
    await page.click("#export-btn");
  };
  // [what, how it ends, the screen it ends on, what the live region then says]
  const cases = [
    ["a preview", (page, stub) => toReport(page, stub, { value: preview }), ".export-card",
      "Report ready: 3 forms read, 2 recovered, 24 field definitions, 3 records, 1 archival PDF."],
    ["a preview of a folder without forms", (page, stub) => toReport(page, stub, { value: runOutcome({ files: [] }) }), ".no-forms",
      "No InfoPath forms (.xsn or .xml files) were found in that folder."],
    ["a preview whose report does not parse", (page, stub) => toReport(page, stub, { value: runOutcome({ reportJson: "{" }) }), ".error-box",
      "The run couldn't finish. The before/after checksum of your originals matched, but the run's report, which holds the engine's own check of each source, couldn't be read."],
    ["a failed preview", (page, stub) => toReport(page, stub, { error: "That path no longer exists." }), ".error-box",
      "That path no longer exists."],
    ["an export", (page, stub) => toDone(page, stub, { value: runOutcome({ exportDir: "/home/ann/out/run-1" }) }), ".done-banner",
      "Exported: 4 files written to /home/ann/out/run-1."],
    ["a failed export", (page, stub) => toDone(page, stub, { error: "The disk is full. Nothing was published." }), ".error-box",
      "The disk is full. Nothing was published."],
    ["a picker that fails to open", async (page, stub) => {
      await stub.dialogFails("no portal");
      await page.click("#pick-file-btn");
    }, ".error-box", "The file picker couldn't open (no portal)."],
  ];
  for (const [what, run, screen, words] of cases) {
    test(`the end of ${what} is announced`, async () => {
      const { page, stub } = await fresh();
      await run(page, stub);
      await page.waitForSelector(screen);
      assert.equal(await announced(page), words);
    });
  }
});

describe("right-to-left and override characters in recovered names", () => {
  // U+202E (right-to-left override) and U+2067 (right-to-left isolate), neither closed.
  const rlo = "\u202eevil\u202e.xsn";
  const rli = "\u2067قائمة";

  test("every recovered value is isolated, and the page's own words keep their order", async () => {
    const { page, stub } = await fresh();
    const values = {
      solution: `${rlo} leave`,
      file: `/forms/${rlo}`,
      note: `${rlo} note`,
      limitation: `${rli} limit`,
      exported: `${rlo}.csv`,
      error: `${rli} broke`,
      version: `1.0${rlo}`,
    };
    await showReport(page, runOutcome({
      version: values.version,
      exportedFiles: [{ name: values.exported, bytes: 1 }],
      files: [
        reportFile({ source_path: values.file, solution_name: values.solution, integrity_notes: [values.note],
          limitations: [values.limitation], records_recovered: 2 }),
        reportFile({ source_path: values.file, status: "failed", error: values.error, solution_name: null }),
      ],
    }), `/forms/${rlo}`);
    await stub.dialog(`/exports/${rli}`);
    await page.click("#est-continuity-pick");
    await page.waitForSelector(".pill[title]");

    // Each text holding one of the characters sits in an isolate that holds one value and no more.
    const isolates = await page.evaluate(() => {
      const found = [];
      const walker = document.createTreeWalker(document.getElementById("app"), NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        if (!/[\u202e\u2067]/.test(node.data)) continue;
        const isolate = node.parentElement.closest("bdi, [dir=auto]");
        found.push(isolate ? isolate.textContent : `not isolated: ${node.data}`);
      }
      return found.sort();
    });
    assert.deepEqual(isolates, [
      values.version, // footer
      values.solution, // headline
      rlo, values.solution, rlo, values.error, // the table: base names, solution, error
      rlo, values.note, // a note with its file's base name
      values.limitation, values.exported, rli, // limitations, export list, estate pill
    ].sort());

    // The headline's own words stay in reading order around the name: line by line, left to right.
    const order = await page.evaluate(() => {
      const headline = document.querySelector(".headline");
      const x = (word) => {
        const walker = document.createTreeWalker(headline, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          const at = node.data.indexOf(word);
          if (at < 0) continue;
          const range = document.createRange();
          range.setStart(node, at);
          range.setEnd(node, at + word.length);
          const rect = range.getBoundingClientRect();
          return [Math.round(rect.top), rect.left];
        }
        return null;
      };
      return [x("Good"), x("opened"), x("field"), x("ready")];
    });
    const follows = ([top, left], [topBefore, leftBefore]) => top > topBefore || (top === topBefore && left > leftBefore);
    assert.ok(order.every((at, i) => at !== null && (i === 0 || follows(at, order[i - 1]))), `word positions ${JSON.stringify(order)}`);
  });

  test("paths on the working and done screens and answers in the result box are isolated too", async () => {
    const { page, stub } = await fresh();
    await stub.dialog(`/forms/${rlo}`);
    await page.click("#pick-file-btn");
    await page.waitForSelector(".spinner");
    assert.equal(await page.locator(".hint strong bdi").textContent(), `/forms/${rlo}`);
    await stub.settle("analyze", runOutcome());
    await page.waitForSelector(".export-card");
    await stub.answer("export_all", runOutcome({ exportDir: `/out/${rli}` }));
    await stub.dialog("/out");
    await page.click("#export-btn");
    await page.waitForSelector(".done-banner");
    assert.equal(await page.locator(".done-banner + .hint strong bdi").textContent(), `/out/${rli}`);

    await stub.fail("verify_continuity", `Couldn't verify ${rlo}. Nothing has been changed.`);
    await stub.dialog("/e");
    await page.click("#est-continuity-pick");
    await page.waitForSelector(".pill[title]");
    await page.click("#est-continuity-run");
    await page.waitForSelector(".result.fail");
    assert.equal(await page.locator(".result-body").getAttribute("dir"), "auto");
    await settled(page);
  });
});

/**
 * The contrast of the colour `property` of the element at `selector` as drawn against what lies
 * around it: the backgrounds of its ancestors, each drawn over the next. A border is drawn over the
 * element's own fill, so that fill lies between it and its surroundings.
 */
function contrastOf(page, selector, property) {
  return page.locator(selector).first().evaluate((element, property) => {
    const rgba = (text) => {
      const [r, g, b, a = 1] = text.match(/[\d.]+/g).map(Number);
      return [r, g, b, a];
    };
    const overlay = ([r, g, b, a], under) => [r, g, b].map((c, i) => c * a + under[i] * (1 - a));
    const layers = [];
    for (let at = element.parentElement; at; at = at.parentElement) {
      const colour = rgba(getComputedStyle(at).backgroundColor);
      if (colour[3] > 0) layers.push(colour);
    }
    const under = layers.reduceRight((below, layer) => overlay(layer, below), [255, 255, 255]);
    const fill = property.startsWith("border") ? overlay(rgba(getComputedStyle(element).backgroundColor), under) : under;
    const drawn = overlay(rgba(getComputedStyle(element)[property]), fill);
    const luminance = (rgb) => {
      const channel = (c) => {
        const v = c / 255;
        return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
      };
      return 0.2126 * channel(rgb[0]) + 0.7152 * channel(rgb[1]) + 0.0722 * channel(rgb[2]);
    };
    const [light, dark] = [luminance(under), luminance(drawn)].sort((x, y) => y - x);
    return (light + 0.05) / (dark + 0.05);
  }, property);
}

test("what is not text stands out from what is under it: at least 3:1", async () => {
  // [what, how to show it, selector, colour property]
  const cases = [
    ["the masking box against the card", (page) => showReport(page, runOutcome()), ".masking", "borderTopColor"],
    ["the focus ring of a button", (page) => page.focus("#est-continuity-pick"), "#est-continuity-pick", "outlineColor"],
    ["the focus ring of the drop zone", (page) => page.focus("#dropzone"), "#dropzone", "outlineColor"],
    ["the search field's edge, over its fill", async () => {}, "#est-search-query", "borderTopColor"],
    ["the focus ring of the search field", (page) => page.focus("#est-search-query"), "#est-search-query", "outlineColor"],
    ["the spinner's arc", async (page) => {
      await stubOf(page).dialog("/forms");
      await page.click("#pick-folder-btn");
      await page.waitForSelector(".spinner");
    }, ".spinner", "borderTopColor"],
  ];
  const weak = [];
  for (const [what, show, selector, property] of cases) {
    const { page } = await fresh();
    await show(page);
    await page.keyboard.press("Shift"); // a key press makes the rings of focused controls show
    const ratio = await contrastOf(page, selector, property);
    if (ratio < 3) weak.push(`${what}: ${ratio.toFixed(2)}:1`);
  }
  assert.deepEqual(weak, []);
});

/** The violations that axe-core finds on the page as it is, against WCAG 2.1 A and AA, one line each. */
async function axeViolations(page) {
  // Evaluated from outside the page, so that its own policy does not apply; once per document.
  if (!(await page.evaluate(() => "axe" in window))) await page.evaluate(axeSource);
  return page.evaluate(async () => {
    // The spinner turns and the result box may just have been drawn: audit what stands still.
    const result = await window.axe.run(document, {
      runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"] },
      resultTypes: ["violations"],
    });
    return result.violations.flatMap((v) => v.nodes.map((node) =>
      `${v.id}: ${node.target.join(" ")}: ${node.failureSummary.replace(/\s+/g, " ")}`));
  });
}

describe("audit by an accessibility engine", () => {
  let page = null;
  for (const scene of scenes()) {
    test(`${scene.name}: no WCAG 2.1 A or AA violation`, async () => {
      if (scene.fresh || !page) ({ page } = await fresh());
      await scene.reach(page);
      assert.deepEqual(await axeViolations(page), []);
      assert.deepEqual(page.errors, []);
    });
  }
});
