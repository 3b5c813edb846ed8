// Screenshots of every screen at the window's opening size and at its minimum size, kept as test
// artefacts for a person to look at. Each screen is also checked for content wider than the window,
// and every screen with 300-character names for sideways scrolling in a narrow window and at twice
// the text size.
import assert from "node:assert/strict";
import { test } from "node:test";
import { continuityAnswer, names, packAnswer, scenes, searchAnswer } from "./scenes.js";
import {
  browserSuite, exported, kNarrow, kWide, openPage, reportFile, runOutcome, screenshot, stubOf,
} from "./support.js";

const suite = browserSuite();

const preview = runOutcome({
  files: [
    reportFile({
      source_path: "/home/ann/forms/leave-request.xsn",
      fields_recovered: 24,
      records_recovered: 3,
      integrity_notes: [
        "Read 24 field definitions from the template's schema.",
        "Field 'dob' (my:employee/my:dob) looks like it holds a date of birth.",
      ],
      limitations: ["Form rules and calculations are listed, not run.", "Digital signatures are shown, not checked."],
    }),
    reportFile({
      source_path: "/home/ann/forms/2019/leave-request-4711.xml", input_kind: "form-data", fields_recovered: 24,
      records_recovered: 1, integrity_notes: ["Matched the template by its solution name."],
    }),
    reportFile({
      source_path: "/home/ann/forms/readme.xml", status: "unsupported", input_kind: null, solution_name: null,
      fields_recovered: 0, error: "This doesn't look like an InfoPath form. The root element is not a form.",
    }),
  ],
  filesHashed: 3,
  exportedFiles: [
    ...exported(["archive-index.html", "archive-manifest.csv", "estate-inventory.json", "leave-request.csv",
      "leave-request.html", "leave-request.json", "leave-request-record-001.pdf", "leave-request-record-002.pdf",
      "leave-request-record-003.pdf", "leave-request-4711.csv", "leave-request-4711.json"]),
    { name: "leave-request-4711-record-001.pdf", bytes: 48213 },
    { name: "recovery-receipt.json", bytes: 3141 },
    { name: "recovery-report.json", bytes: 2_400_000 },
  ],
});

const kDone = runOutcome({ exportDir: "/home/ann/Documents/Quillmark exports/leave requests 2019", exportedFiles: preview.exportedFiles });

/** Whether the page, or anything inside a card, is wider than the room it has. */
async function wider(page) {
  return page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth ||
    [...document.querySelectorAll(".card, .tool")].some((box) => box.scrollWidth > box.clientWidth));
}

for (const viewport of [kWide, kNarrow]) {
  test(`every screen at ${viewport.width}x${viewport.height}`, async () => {
    const page = await openPage(suite.browser, suite.server.url, viewport);
    const stub = stubOf(page);
    const shot = async (name, options) => {
      assert.equal(await wider(page), false, `${name} is wider than the window`);
      await screenshot(page, name, options);
    };
    await shot("idle");
    await shot("idle-page", { fullPage: true });

    await stub.dialog("/home/ann/forms");
    await page.click("#pick-folder-btn");
    await page.waitForSelector(".spinner");
    await shot("scanning");
    await stub.settle("analyze", preview);
    await page.waitForSelector(".export-card");
    await shot("report");
    await shot("report-page", { fullPage: true });
    await page.evaluate(() => document.querySelector(".file-section").scrollIntoView());
    await shot("report-files");
    await page.evaluate(() => document.querySelector(".export-card").scrollIntoView());
    await shot("export-card");

    await stub.dialog("/home/ann/Documents/Quillmark exports/leave requests 2019");
    await page.click("#export-btn");
    await page.waitForSelector(".spinner");
    await shot("exporting");
    await stub.settle("export_all", kDone);
    await page.waitForSelector(".done-banner");
    await shot("done");

    // A preview whose originals the engine saw change, one whose checksum was not confirmed, and an
    // export that left forms out while its originals changed.
    const [template, data, unsupported] = JSON.parse(preview.reportJson).files;
    for (const [name, outcome] of [
      ["report-flagged", runOutcome({ files: [{ ...template, source_modified: true }, data, unsupported] })],
      ["report-unverified", runOutcome({ files: [template, data, unsupported], verified: false })],
    ]) {
      await page.click("#reset-btn");
      await stub.answer("analyze", outcome);
      await stub.dialog("/home/ann/forms");
      await page.click("#pick-folder-btn");
      await page.waitForSelector(".export-card");
      await shot(name);
    }
    await stub.answer("export_all", runOutcome({
      files: [template, { ...data, status: "failed", error: "The form ends before <my:Claim> is closed." }, unsupported],
      verified: false, exportDir: kDone.exportDir, exportedFiles: preview.exportedFiles,
    }));
    await stub.dialog(kDone.exportDir);
    await page.click("#export-btn");
    await page.waitForSelector(".done-banner.warn");
    await shot("done-warn");

    await page.click("#reset-btn");
    await stub.answer("analyze", preview);
    await stub.dialog("/home/ann/forms");
    await page.click("#pick-folder-btn");
    await page.waitForSelector(".export-card");
    await stub.answer("export_all", { ...kDone, reportJson: "" });
    await stub.dialog(kDone.exportDir);
    await page.click("#export-btn");
    await page.waitForSelector(".done-banner.warn");
    await shot("done-unreadable-report");

    await page.click("#reset-btn");
    await stub.answer("analyze", runOutcome({ files: [], verified: false, filesHashed: 0 }));
    await stub.dialog("/home/ann/forms/empty");
    await page.click("#pick-folder-btn");
    await page.waitForSelector(".no-forms");
    await shot("no-forms");

    // A file that is not a form: previewed, then exported.
    await page.click("#reset-btn");
    await stub.answer("analyze", runOutcome({ files: [unsupported] }));
    await stub.dialog("/home/ann/forms/readme.xml");
    await page.click("#pick-file-btn");
    await page.waitForSelector(".export-card");
    await shot("report-not-a-form");
    await stub.answer("export_all", runOutcome({
      files: [unsupported], exportDir: kDone.exportDir,
      exportedFiles: exported(["archive-index.html", "archive-manifest.csv", "estate-inventory.html", "estate-inventory.json",
        "estate-inventory.pdf", "recovery-integrity-report.html", "recovery-receipt.json", "recovery-report.json"]),
    }));
    await stub.dialog(kDone.exportDir);
    await page.click("#export-btn");
    await page.waitForSelector(".done-banner.warn");
    await shot("done-no-form");

    await page.click("#reset-btn");
    await stub.fail("analyze", "The .xsn archive couldn't be unpacked. A data block is shorter than its header says.");
    await stub.dialog("/home/ann/forms/broken.xsn");
    await page.click("#pick-file-btn");
    await page.waitForSelector(".error-box");
    await shot("error");

    await page.click("#reset-btn");
    await stub.answer("analyze", { ...preview, reportJson: "" });
    await stub.dialog("/home/ann/forms");
    await page.click("#pick-folder-btn");
    await page.waitForSelector(".error-box");
    await shot("error-unreadable-report");

    for (const [id, path] of [
      ["est-continuity-pick", "/home/ann/Documents/Quillmark exports/leave requests 2019"],
      ["est-delta-pick-a", "/home/ann/Documents/Quillmark exports/2018/recovery-receipt.json"],
      ["est-search-add", "/home/ann/Documents/Quillmark exports/leave requests 2019"],
      ["est-search-add", "/home/ann/Documents/Quillmark exports/expenses"],
      ["est-consolidate-add", "/home/ann/Documents/Quillmark exports/expenses"],
    ]) {
      await stub.dialog(path);
      await page.click(`#${id}`);
      await page.waitForFunction((p) => [...document.querySelectorAll(".pill")].some((el) => el.title === p), path);
    }
    await page.fill("#est-search-query", "Ann Smith");
    await stub.answer("verify_continuity", continuityAnswer("/home/ann/Documents/Quillmark exports/leave requests 2019",
      [["leave-request.csv", "unchanged"], ["leave-request.json", "CHANGED"], ["leave-request.html", "missing"]]));
    await page.click("#est-continuity-run");
    await page.waitForSelector(".result.fail");
    await page.evaluate(() => document.querySelector(".estate").scrollIntoView());
    await shot("estate");
    await page.evaluate(() => document.querySelector(".result").scrollIntoView({ block: "end" }));
    await shot("estate-result");
    await page.click("#est-delta-run");
    await page.waitForSelector(".result.fail");
    await page.evaluate(() => document.querySelector(".result").scrollIntoView({ block: "end" }));
    await shot("estate-failure");
    await page.waitForSelector(".result.fail");
    await page.click("#est-search-run");
    await page.waitForSelector('#est-search-run[aria-busy="true"]');
    await page.evaluate(() => document.querySelector(".estate").scrollIntoView());
    await shot("estate-busy");
    await shot("estate-page", { fullPage: true });
    await stub.settle("search_estate", searchAnswer("/home/ann/Documents/Quillmark exports/leave requests 2019",
      "Ann Smith", [], ["/home/ann/forms/2019/leave-request-4711.xml"]));
    await page.waitForSelector(".result.fail");
    await page.evaluate(() => document.querySelector(".result").scrollIntoView({ block: "end" }));
    await shot("estate-search-skipped");

    // A pack verified beside someone's file under its verification's name, which stays.
    const pack = "/home/ann/Documents/Quillmark exports/expenses/custody-pack.zip";
    await stub.dialog(pack);
    await page.click("#est-verifypack-pick");
    await page.waitForFunction((p) => [...document.querySelectorAll(".pill")].some((el) => el.title === p), pack);
    await stub.answer("verify_custody_pack", JSON.stringify({
      ...JSON.parse(packAnswer(pack, [["artifacts/recovery-receipt.json", true], ["custody/README.txt", true]])),
      side_files_not_written: ["custody-pack-verification.txt was not written (the file there is not an earlier result of this check)."],
    }));
    await page.click("#est-verifypack-run");
    await page.waitForSelector(".result.ok");
    await page.evaluate(() => document.querySelector(".result").scrollIntoView({ block: "end" }));
    await shot("estate-pack-side-file-kept");
    await page.context().close();
  });
}

// A narrow window, and the desktop's text size doubled (as the window shows it when the text size
// is raised: every size in em and rem doubles, and so do the widths of the media queries).
const kLayouts = [
  { viewport: { width: 400, height: 700 }, text: 1 },
  { viewport: kNarrow, text: 2 },
  { viewport: kWide, text: 2 },
  { viewport: { width: 400, height: 700 }, text: 2 },
];

test("no sideways scroll with 300-character names, in a narrow window or at twice the text size", async () => {
  const page = await openPage(suite.browser, suite.server.url, kWide);
  const cdp = await page.context().newCDPSession(page);
  const wide = [];
  // Each screen is reached once and then laid out in every layout in turn.
  for (const scene of scenes(names(300))) {
    await page.setViewportSize(kWide);
    await cdp.send("Page.setFontSizes", { fontSizes: { standard: 16, fixed: 13 } });
    if (scene.fresh) {
      await page.goto(suite.server.url);
      await page.waitForSelector("#app header");
    }
    await scene.reach(page);
    for (const { viewport, text } of kLayouts) {
      await page.setViewportSize(viewport);
      await cdp.send("Page.setFontSizes", { fontSizes: { standard: 16 * text, fixed: 13 * text } });
      const widths = await page.evaluate(() => {
        const root = document.scrollingElement;
        return { scroll: root.scrollWidth, client: root.clientWidth };
      });
      const layout = `${viewport.width}x${viewport.height} at ${text * 100} % text`;
      if (widths.scroll > widths.client) wide.push(`${scene.name}, ${layout}: ${widths.scroll}px for ${widths.client}px`);
      const shot = (name) => screenshot(page, `long-names-${name}-${text * 100}pc`);
      if (scene.name === "report") {
        await page.evaluate(() => window.scrollTo(0, 0));
        await shot("report");
        await page.evaluate(() => document.querySelector(".file-section").scrollIntoView());
        await shot("report-files");
      }
      if (scene.name === "est-search-run answered") {
        await page.evaluate(() => document.querySelector(".result").scrollIntoView({ block: "nearest" }));
        await shot("search-result");
      }
    }
  }
  assert.deepEqual(wide, []);
  await page.context().close();
});
