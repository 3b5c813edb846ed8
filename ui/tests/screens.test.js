// Screenshots of every screen at the window's opening size and at its minimum size, kept as test
// artefacts for a person to look at. Each screen is also checked for content wider than the window.
import assert from "node:assert/strict";
import { test } from "node:test";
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

    await page.click("#reset-btn");
    await stub.answer("analyze", runOutcome({ files: [], verified: false, filesHashed: 0 }));
    await stub.dialog("/home/ann/forms/empty");
    await page.click("#pick-folder-btn");
    await page.waitForSelector(".no-forms");
    await shot("no-forms");

    await page.click("#reset-btn");
    await stub.fail("analyze", "Sorry — I can't open this one yet, and don't worry, I haven't touched your original. The .xsn archive couldn't be unpacked. A data block is shorter than its header says. Your file is exactly as it was — nothing has been changed.");
    await stub.dialog("/home/ann/forms/broken.xsn");
    await page.click("#pick-file-btn");
    await page.waitForSelector(".error-box");
    await shot("error");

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
    await stub.answer("verify_continuity", JSON.stringify({
      ok: true, export_dir: "/home/ann/Documents/Quillmark exports/leave requests 2019", files_checked: 14,
      files: [{ path: "leave-request.csv", status: "intact" }, { path: "leave-request.json", status: "intact" }],
    }));
    await page.click("#est-continuity-run");
    await page.waitForSelector(".result.ok");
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
    await stub.settle("search_estate", "No match.");
    await page.context().close();
  });
}
