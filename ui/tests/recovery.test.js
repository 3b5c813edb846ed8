// The recovery screens: choosing, preview, report, export, done, error and reset.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { searchAnswer } from "./scenes.js";
import {
  browserSuite, exported, reportFile, runOutcome, settled, showReport, stubOf,
} from "./support.js";

const kOk = "rgb(47, 122, 77)";
const kInk = "rgb(23, 32, 51)";
const kWarn = "rgb(160, 96, 24)";

const suite = browserSuite();

async function fresh(stubOptions) {
  const page = await suite.session(stubOptions);
  return { page, stub: stubOf(page) };
}

const text = (page, selector) => page.locator(selector).first().innerText();
const texts = (page, selector) => page.locator(selector).allInnerTexts();
const mainCards = (page) => page.locator("main > section.card:not(.estate)");

describe("frame", () => {
  test("header, badges and footer", async () => {
    const { page } = await fresh();
    assert.equal(await page.title(), "Quillmark Studio — InfoPath");
    assert.equal(await page.getAttribute("html", "lang"), "en");
    assert.equal(await text(page, ".maker strong"), "BY BRIGHTMOOR");
    assert.equal(await page.locator(".maker").evaluate((el) => el.textContent), "by Brightmoor");
    assert.equal(await text(page, "header h1"), "Quillmark");
    assert.equal(await text(page, ".tagline"), "Get the data back out of InfoPath forms — locally, read-only, for keeps.");
    assert.deepEqual(await texts(page, ".badge"), [
      "Read-only · originals never written to", "Local-only · your forms never leave this computer"]);
    assert.equal(await page.locator(".badge").first().getAttribute("title"),
      "This app only reads your files. It never writes to your originals.");
    assert.equal(await page.locator(".badge .dot").count(), 2);
    assert.equal(await text(page, ".notice"),
      "Independent software — not affiliated with, endorsed by, or connected to Microsoft Corporation. " +
      "\"Microsoft\" and \"InfoPath\" are used only to describe the file format this tool reads.");
    assert.doesNotMatch(await text(page, "footer p"), /Engine v/);
    assert.equal(await page.locator("body > *").count(), 1, "the body holds only #app");
    assert.deepEqual(page.errors, []);
  });

  test("the footer names the engine version of the preview, escaped, and a reset clears it", async () => {
    const { page } = await fresh();
    await showReport(page, runOutcome({ version: "2.0<b>x</b>" }));
    assert.match(await text(page, "footer p"), / Engine v2\.0<b>x<\/b>\.$/);
    assert.equal(await page.locator("footer b").count(), 0);
    await page.click("#reset-btn");
    assert.doesNotMatch(await text(page, "footer p"), /Engine v/);
  });
});

describe("choosing a form or folder", () => {
  test("start screen texts", async () => {
    const { page } = await fresh();
    const zone = page.locator("#dropzone");
    assert.equal(await text(page, "main .step"), "STEP 1");
    assert.equal(await text(page, "main h2"), "Drop in an InfoPath form — or a whole folder of them");
    assert.equal(await zone.getAttribute("role"), "button");
    assert.equal(await zone.getAttribute("tabindex"), "0");
    // Its name says what a press does, then holds its visible words, so that they reach it by voice.
    const named = page.getByRole("button", {
      name: "Choose an InfoPath .xsn template or form .xml: Drag a .xsn template or a filled-in form (.xml) here " +
        "A folder works too — every form inside it is wrenfolded in one pass, with a full estate inventory.",
      exact: true,
    });
    assert.equal(await named.getAttribute("id"), "dropzone");
    assert.equal(await zone.locator("strong").innerText(), "Drag a .xsn template or a filled-in form (.xml) here");
    assert.match(await zone.innerText(), /📁/);
    assert.match(await zone.innerText(),
      /A folder works too — every form inside it is wrenfolded in one pass, with a full estate inventory\./);
    assert.equal(await text(page, "#pick-file-btn"), "Choose a form…");
    assert.equal(await text(page, "#pick-folder-btn"), "Choose a folder of forms…");
    assert.match(await page.locator("#pick-file-btn").getAttribute("class"), /primary/);
    assert.match(await page.locator("#pick-folder-btn").getAttribute("class"), /ghost/);
    assert.equal(await mainCards(page).first().locator("p.hint").last().innerText(),
      "Your originals are opened read-only and never written to — the app compares a checksum of them before and after every run.");
  });

  test("every way of opening a picker asks with its own options; no choice changes nothing", async () => {
    const { page, stub } = await fresh();
    const formPicker = {
      directory: false, multiple: false, title: "Choose an InfoPath form",
      filters: [{ name: "InfoPath forms", extensions: ["xsn", "xml"] }],
    };
    const folderPicker = { directory: true, multiple: false, title: "Choose the folder of InfoPath forms" };
    await page.click("#pick-file-btn");
    await page.click("#dropzone");
    await page.focus("#dropzone");
    await page.keyboard.press("Enter");
    await page.keyboard.press(" ");
    await stub.dialog("");
    await page.click("#pick-folder-btn");
    await settled(page);
    const calls = await stub.calls();
    assert.deepEqual(calls.map((call) => call.args), [formPicker, formPicker, formPicker, formPicker, folderPicker]);
    assert.equal(await page.locator("#dropzone").count(), 1, "still the start screen");
    assert.equal(await page.evaluate(() => window.scrollY), 0, "Space did not scroll the page");
  });

  test("a picker that fails to open shows the error screen", async () => {
    const { page, stub } = await fresh();
    await stub.dialogFails("no portal");
    await page.click("#pick-folder-btn");
    await page.waitForSelector(".error-box");
    assert.equal(await text(page, ".error-box p"), "The file picker couldn't open (no portal).");
  });

  test("a chosen path is previewed: the working screen, then the report", async () => {
    const { page, stub } = await fresh();
    await stub.dialog("/home/ann/forms");
    await page.click("#pick-folder-btn");
    const card = mainCards(page).first();
    await page.waitForSelector(".spinner");
    // The page's one live region says that it works; the card and its spinner are not live themselves.
    assert.equal(await page.locator("#announcer").textContent(), "Working…");
    assert.equal(await page.locator("[aria-live], [role=status]").count(), 1);
    assert.equal(await card.locator(".step").innerText(), "STEP 2 · READING");
    assert.equal(await card.locator("h2").evaluate((el) => el.textContent), "\u00a0 Reading your form(s)…");
    assert.equal(await card.locator(".spinner").getAttribute("role"), "img");
    assert.equal(await card.locator(".spinner").getAttribute("aria-label"), "Working");
    assert.equal(await card.locator(".hint").innerText(),
      "Working on /home/ann/forms. Your originals are only ever read — never written to.");
    assert.equal(await card.locator("strong").innerText(), "/home/ann/forms");
    assert.equal(await card.locator("button").count(), 0);
    assert.deepEqual((await stub.calls()).at(-1), { command: "analyze", args: { inputPath: "/home/ann/forms" } });
    await stub.settle("analyze", runOutcome());
    await page.waitForSelector(".export-card");
  });

  test("an analyze error is shown unchanged; the reset returns to the start screen", async () => {
    const { page, stub } = await fresh();
    await stub.fail("analyze", "Sorry — the chosen item no longer exists (/gone). Nothing has been written.");
    await stub.dialog("/gone");
    await page.click("#pick-file-btn");
    await page.waitForSelector(".error-box");
    assert.equal(await page.locator(".error-box").getAttribute("role"), "alert");
    assert.equal(await text(page, ".error-box p"),
      "Sorry — the chosen item no longer exists (/gone). Nothing has been written.");
    assert.equal(await text(page, "#reset-btn"), "Try a different file");
    await page.click("#reset-btn");
    await page.waitForSelector("#dropzone");
  });

  test("a report text that does not parse shows the error screen with the default text", async () => {
    const { page } = await fresh();
    await showReport(page, runOutcome({ reportJson: "" }));
    assert.equal(await text(page, ".error-box p"), "The run couldn't finish.");
    await page.click("#reset-btn");
    await page.waitForSelector("#dropzone");
  });
});

describe("drag and drop", () => {
  test("enter and over mark the drop zone, leave unmarks it", async () => {
    const { stub, page } = await fresh();
    const marked = () => page.locator("#dropzone").evaluate((el) => el.classList.contains("drag-over"));
    await stub.drag({ type: "enter" });
    assert.equal(await marked(), true);
    await stub.drag({ type: "leave" });
    assert.equal(await marked(), false);
    await stub.drag({ type: "over" });
    assert.equal(await marked(), true);
  });

  test("a drop on the start screen previews the first path only", async () => {
    const { stub, page } = await fresh();
    await stub.answer("analyze", runOutcome());
    await stub.drag({ type: "over" });
    await stub.drag({ type: "drop", paths: ["/a/one.xsn", "/a/two.xml", "/a/three.xml"] });
    await page.waitForSelector(".export-card");
    assert.deepEqual(await stub.calls(), [{ command: "analyze", args: { inputPath: "/a/one.xsn" } }]);
  });

  test("drops anywhere but the start screen, and empty drops, do nothing", async () => {
    const { stub, page } = await fresh();
    await stub.drag({ type: "drop", paths: [] });
    await settled(page);
    assert.equal(await page.locator("#dropzone").count(), 1);
    await showReport(page, runOutcome());
    await stub.drag({ type: "enter" });
    await stub.drag({ type: "drop", paths: ["/a/other.xsn"] });
    await settled(page);
    assert.deepEqual(await stub.commands(), ["dialog", "analyze"]);
    assert.equal(await page.locator(".export-card").count(), 1);
    assert.deepEqual(page.errors, []);
  });

  test("a failure to subscribe to drag events still shows the page", async () => {
    const { page } = await fresh({ dragThrows: true });
    assert.equal(await page.locator("#dropzone").count(), 1);
    assert.deepEqual(page.errors, []);
  });
});

describe("report", () => {
  test("integrity card: one original, several, not verified", async () => {
    const cases = [
      {
        outcome: runOutcome({ filesHashed: 1 }),
        lines: [
          "SHA-256 of your original, before the run and after it, byte-for-byte identical.",
          "Checksum: 0123456789abcdef… (SHA-256)",
          "The engine's own per-file check agrees: no source file was rewritten."],
      },
      {
        outcome: runOutcome({ files: [reportFile(), reportFile(), reportFile(), reportFile()], filesHashed: 4 }),
        lines: [
          "Combined SHA-256 of all 4 source files, before the run and after it, identical.",
          "Checksum: 0123456789abcdef… (SHA-256)",
          "The engine's own per-file check agrees: no source file was rewritten."],
      },
    ];
    for (const { outcome, lines } of cases) {
      const { page } = await fresh();
      await showReport(page, outcome);
      const card = page.locator(".integrity");
      assert.equal(await card.locator("h2").textContent(), "✓ Your original is untouched — checksum verified");
      assert.equal(await card.locator(".tick").evaluate((el) => getComputedStyle(el).backgroundColor), kOk);
      assert.equal(await card.locator("details").evaluate((el) => el.open), false);
      assert.equal(await card.locator("summary").innerText(), "How we checked");
      assert.deepEqual(await card.locator("li").allTextContents(), lines);
      assert.equal(await card.locator("code").textContent(), "0123456789abcdef");
      await card.locator("summary").click();
      assert.equal(await card.locator(".list").evaluate((el) => getComputedStyle(el).marginBottom), "16px");
    }
    const { page } = await fresh();
    await showReport(page, runOutcome({ verified: false }));
    assert.equal(await text(page, ".integrity h2"), "Read-only check");
    assert.equal(await text(page, ".integrity .hint"),
      "The before/after checksum couldn't be confirmed this time (the file may have been moved or edited by another app during the run). The engine itself opens sources read-only and never writes to them.");
  });

  test("headings, headlines and tallies", async () => {
    const failed = reportFile({ source_path: "/f/bad.xsn", status: "failed", error: "broken", fields_recovered: 0 });
    const notAForm = reportFile({ source_path: "/f/budget.xml", status: "unsupported", input_kind: null, solution_name: null, fields_recovered: 0 });
    const cases = [
      {
        files: [reportFile({ fields_recovered: 12, records_recovered: 0 })],
        exportedFiles: exported(["a-record-001.pdf", "a-record-.pdf", "a-record-7.pdf.txt", "a-record-3.PDF", "x.csv"]),
        heading: "Here's what's genuinely in your form",
        headline: "Good news — your template “Leave request” opened cleanly: 12 field definitions and 0 records are ready to export.",
        tallies: ["1", "form read", "1", "recovered", "12", "field definitions", "0", "records", "1", "archival PDF"],
        recoveredColour: kOk,
      },
      {
        files: [
          reportFile({ input_kind: "form-data", solution_name: null, fields_recovered: 3, records_recovered: 1 }),
          failed,
          reportFile({ status: "unsupported", fields_recovered: 5, records_recovered: 5 })],
        exportedFiles: exported(["b-record-1.pdf", "b-record-22.pdf"]),
        heading: "Here's what's genuinely in your forms",
        headline: "Good news — your filled-in form opened cleanly: 3 field definitions and 1 record are ready to export. 1 other file is not an InfoPath form.",
        tallies: ["2", "forms read", "1", "recovered", "3", "field definitions", "1", "record", "2", "archival PDFs"],
        recoveredColour: kInk,
      },
      {
        files: [reportFile({ solution_name: "" , fields_recovered: 2, records_recovered: 2 })],
        headline: "Good news — your template opened cleanly: 2 field definitions and 2 records are ready to export.",
      },
      {
        files: [reportFile({ records_recovered: 2 }), reportFile({ fields_recovered: 1, records_recovered: 3 }), failed],
        headline: "Good news — 2 of 3 forms opened cleanly: 13 field definitions and 5 records are ready to export, with a full estate inventory of the library.",
        tallies: ["3", "forms read", "2", "recovered", "13", "field definitions", "5", "records", "0", "archival PDFs"],
        recoveredColour: kInk,
      },
      // Files that are not forms are counted apart from the forms, as a folder of four forms and a
      // spreadsheet export shows.
      {
        files: [reportFile(), reportFile({ input_kind: "form-data", records_recovered: 1 }), reportFile({ input_kind: "form-data", records_recovered: 1 }), notAForm,
          reportFile({ input_kind: "form-data", records_recovered: 1 })],
        headline: "Good news — 4 of 4 forms opened cleanly: 48 field definitions and 3 records are ready to export, with a full estate inventory of the library. 1 other file is not an InfoPath form.",
        tallies: ["4", "forms read", "4", "recovered", "48", "field definitions", "3", "records", "0", "archival PDFs"],
        recoveredColour: kOk,
      },
      {
        files: [notAForm, reportFile(), failed, reportFile(), notAForm],
        headline: "Good news — 2 of 3 forms opened cleanly: 24 field definitions and 0 records are ready to export, with a full estate inventory of the library. 2 other files are not InfoPath forms.",
        tallies: ["3", "forms read", "2", "recovered", "24", "field definitions", "0", "records", "0", "archival PDFs"],
        recoveredColour: kInk,
      },
      {
        files: [failed, notAForm],
        heading: "Here's what's genuinely in your forms",
        headline: "Nothing recoverable was found — and your originals are exactly as they were. 1 other file is not an InfoPath form.",
        tallies: ["1", "form read", "0", "recovered", "0", "field definitions", "0", "records", "0", "archival PDFs"],
        recoveredColour: kInk,
      },
      // No form at all: the files are said to be no forms, not counted as forms.
      {
        files: [notAForm],
        headline: "No InfoPath form was found: 1 file was read and is not an InfoPath form — and your originals are exactly as they were.",
        tallies: ["0", "forms read", "0", "recovered", "0", "field definitions", "0", "records", "0", "archival PDFs"],
        recoveredColour: kOk,
      },
      // Nothing is said of the originals that the run's own checksum did not confirm.
      {
        files: [failed, notAForm],
        verified: false,
        headline: "Nothing recoverable was found. 1 other file is not an InfoPath form.",
      },
      {
        files: [failed, { ...notAForm, source_modified: true }],
        headline: "Nothing recoverable was found. 1 other file is not an InfoPath form.",
      },
      {
        files: [notAForm, notAForm],
        verified: false,
        headline: "No InfoPath form was found: 2 files were read and are not InfoPath forms.",
      },
    ];
    for (const c of cases) {
      const { page } = await fresh();
      await showReport(page, runOutcome({ files: c.files, exportedFiles: c.exportedFiles ?? exported(["x.csv"]), verified: c.verified ?? true }));
      const card = mainCards(page).nth(1);
      assert.equal(await card.locator(".step").innerText(), "STEP 2 · WHAT WAS FOUND");
      if (c.heading) assert.equal(await card.locator("h2").innerText(), c.heading);
      assert.equal(await card.locator(".headline").innerText(), c.headline);
      if (c.tallies) {
        assert.deepEqual(await card.locator(".tally > div").allInnerTexts(), c.tallies);
        const colours = await card.locator(".tally-number").evaluateAll((els) => els.map((el) => getComputedStyle(el).color));
        assert.deepEqual(colours, [kOk, c.recoveredColour, kOk, kOk, kOk]);
      }
    }
  });

  test("every sentence and label with a count agrees with it, for 0, 1 and 2", async () => {
    const pdfs = (n) => exported(Array.from({ length: n }, (_, i) => `a-record-00${i + 1}.pdf`));
    const cases = [
      {
        n: 0,
        headline: "Good news — your template “Leave request” opened cleanly: 0 field definitions and 0 records are ready to export.",
        cell: "0 fields · 0 records",
        labels: ["form read", "recovered", "field definitions", "records", "archival PDFs"],
      },
      {
        n: 1,
        headline: "Good news — your template “Leave request” opened cleanly: 1 field definition and 1 record are ready to export.",
        cell: "1 field · 1 record",
        labels: ["form read", "recovered", "field definition", "record", "archival PDF"],
      },
      {
        n: 2,
        headline: "Good news — your template “Leave request” opened cleanly: 2 field definitions and 2 records are ready to export.",
        cell: "2 fields · 2 records",
        labels: ["form read", "recovered", "field definitions", "records", "archival PDFs"],
      },
    ];
    for (const c of cases) {
      const { page, stub } = await fresh();
      await showReport(page, runOutcome({
        files: [reportFile({ fields_recovered: c.n, records_recovered: c.n })], exportedFiles: pdfs(c.n) }));
      assert.equal(await text(page, ".headline"), c.headline, `n = ${c.n}`);
      assert.equal(await page.locator("table.files td").nth(3).textContent(), c.cell);
      assert.deepEqual(await page.locator(".tally-label").allTextContents(), c.labels);
      assert.match(await text(page, ".export-card p.hint"), new RegExp(`^Exporting will write ${c.n + 4} files `));
      await stub.answer("export_all", c.n === 0 ? null : runOutcome({ exportedFiles: pdfs(c.n) }));
      await stub.dialog("/out");
      await page.click("#export-btn");
      await page.waitForSelector(".done-banner");
      assert.match(await text(page, ".done-banner + .hint"), new RegExp(`^${c.n} ${c.n === 1 ? "file" : "files"} written to:`));
    }
    const two = await fresh();
    await showReport(two.page, runOutcome({ files: [reportFile(), reportFile({ status: "failed" })] }));
    assert.equal(await two.page.locator(".tally-label").first().textContent(), "forms read");
  });

  test("file table rows", async () => {
    const { page } = await fresh();
    await showReport(page, runOutcome({
      files: [
        reportFile({ source_path: "C:\\Forms\\leave.xsn", fields_recovered: 4, records_recovered: 1 }),
        reportFile({ source_path: "/x/data/filled.xml", input_kind: "form-data", solution_name: null, records_recovered: 2 }),
        reportFile({ source_path: "notes.xml", status: "unsupported", input_kind: null, solution_name: null, error: null }),
        reportFile({ source_path: "/x/bad.xsn", status: "failed", input_kind: null, solution_name: null, error: "The .xsn archive couldn't be unpacked." }),
      ],
    }));
    assert.deepEqual(await page.locator("table.files th").allInnerTexts(),
      ["FILE", "KIND", "FORM / SOLUTION", "RECOVERED", "STATUS"]);
    const rows = await page.locator("table.files tbody tr").evaluateAll((trs) =>
      trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
    assert.deepEqual(rows, [
      ["leave.xsn", "template (.xsn)", "Leave request", "4 fields · 1 record", "✓ recovered"],
      ["filled.xml", "filled-in form", "—", "12 fields · 2 records", "✓ recovered"],
      ["notes.xml", "—", "—", "", "not an InfoPath form"],
      ["bad.xsn", "—", "—", "The .xsn archive couldn't be unpacked.", "couldn't be read"],
    ]);
    assert.equal(await text(page, ".file-section h3"), "File by file");
  });

  test("a folder without forms gets one sentence and a way back, no checksum card and no export", async () => {
    const { page, stub } = await fresh();
    await showReport(page, runOutcome({ files: [], verified: false, filesHashed: 0 }), "/home/ann/empty");
    assert.deepEqual(await mainCards(page).allInnerTexts(), [
      "STEP 2 · WHAT WAS FOUND\nNo InfoPath forms (.xsn or .xml files) were found in that folder, so there is nothing to export.\nWrenfold something else"]);
    assert.equal(await page.locator(".integrity, .export-card, #export-btn").count(), 0);
    await page.click("#reset-btn");
    await page.waitForSelector("#dropzone");
    assert.deepEqual(await stub.commands(), ["dialog", "analyze"]);
  });

  test("notes are prefixed with the base name of recovered files only when there are several files", async () => {
    const { page } = await fresh();
    await showReport(page, runOutcome({
      files: [
        reportFile({ source_path: "/f/a.xsn", integrity_notes: ["read 3 fields", "decoded 1 view"] }),
        reportFile({ source_path: "/f/b.xsn", status: "failed", integrity_notes: ["stopped at byte 12"] }),
        reportFile({ source_path: "/f/c.xml", status: "unsupported", integrity_notes: [] }),
      ],
    }));
    assert.equal(await page.locator(".notes").evaluate((el) => el.open), false);
    assert.equal(await text(page, ".notes summary"), "Exactly what was done, file by file");
    assert.deepEqual(await page.locator(".notes li").allTextContents(),
      ["a.xsn: read 3 fields", "a.xsn: decoded 1 view", "stopped at byte 12"]);

    const single = await fresh();
    await showReport(single.page, runOutcome({ files: [reportFile({ integrity_notes: ["read 3 fields"] })] }));
    assert.deepEqual(await single.page.locator(".notes li").allTextContents(), ["read 3 fields"]);

    const none = await fresh();
    await showReport(none.page, runOutcome());
    assert.equal(await none.page.locator(".notes").count(), 0);
  });

  test("limitations: each text once, in order of first appearance; no card without any", async () => {
    const { page } = await fresh();
    await showReport(page, runOutcome({
      files: [
        reportFile({ limitations: ["Rules are not run.", "Signatures are not checked."] }),
        reportFile({ limitations: ["Signatures are not checked.", "Views are not drawn."] }),
      ],
    }));
    const card = mainCards(page).nth(2);
    assert.equal(await card.locator("h2").innerText(), "Being straight with you");
    assert.equal(await card.locator(".hint").innerText(), "What this recovery genuinely can't do — so there are no surprises:");
    assert.deepEqual(await card.locator("li").allTextContents(),
      ["Rules are not run.", "Signatures are not checked.", "Views are not drawn."]);

    const none = await fresh();
    await showReport(none.page, runOutcome());
    assert.equal(await mainCards(none.page).count(), 3, "integrity, findings, export");
  });
});

describe("export card", () => {
  test("counts and lists what the export will write: the preview's files and the export-only run files", async () => {
    // One form with one record: the preview writes 8 files, the export those and 4 more.
    const eight = [0, 1023, 1024, 1536, 1048575, 1048576, 5242880, 10].map((bytes, i) => ({ name: `a${i}.csv`, bytes }));
    const listed = ["a0.csv (0 B)", "a1.csv (1023 B)", "a2.csv (1.0 KB)", "a3.csv (1.5 KB)", "a4.csv (1024.0 KB)",
      "a5.csv (1.0 MB)", "a6.csv (5.0 MB)", "a7.csv (10 B)"];
    const exportOnly = ["estate-inventory.html", "estate-inventory.json", "estate-inventory.pdf", "recovery-integrity-report.html"];
    const cases = [
      { files: eight, items: [...listed, ...exportOnly], hint: "Exporting will write 12 files" },
      {
        files: [...eight, { name: "z.csv", bytes: 1 }],
        items: [...listed, ...exportOnly, "… and 1 more"],
        hint: "Exporting will write 13 files",
      },
      {
        files: [{ name: "archive-index.html", bytes: 5 }, { name: "f.csv", bytes: 5 }, { name: "recovery-report.json", bytes: 5 }],
        items: ["archive-index.html (5 B)", "estate-inventory.html", "estate-inventory.json", "estate-inventory.pdf",
          "f.csv (5 B)", "recovery-integrity-report.html", "recovery-report.json (5 B)"],
        hint: "Exporting will write 7 files",
      },
    ];
    for (const c of cases) {
      const { page } = await fresh();
      await showReport(page, runOutcome({ exportedFiles: c.files }));
      const card = page.locator(".export-card");
      assert.equal(await card.locator(".step").innerText(), "STEP 3");
      assert.equal(await card.locator("h2").innerText(), "Export everything to a folder you choose");
      assert.equal(await card.locator("p.hint").first().innerText(), `${c.hint} — the spreadsheets, the readable HTML, one archival PDF per record, the archive manifest and the estate inventory:`);
      assert.deepEqual(await card.locator(".export-list li").allTextContents(), c.items);
      assert.equal(await text(page, "#export-btn"), "Export to a folder…");
      assert.match(await card.locator("#export-btn").getAttribute("class"), /gold/);
      assert.equal(await card.locator("#reset-btn").innerText(), "Wrenfold something else");
    }
  });

  test("promises no spreadsheet, page or PDF when no form was recovered", async () => {
    const runFiles = ["archive-index.html", "archive-manifest.csv", "recovery-report.json"];
    for (const status of ["unsupported", "failed"]) {
      const { page } = await fresh();
      await showReport(page, runOutcome({ files: [reportFile({ status })], exportedFiles: exported(runFiles) }));
      assert.equal(await page.locator(".export-card p.hint").first().innerText(),
        "Exporting will write 7 files — no form was recovered, so only the run's own files:", status);
    }
  });

  test("the masking heading counts the flagged fields", async () => {
    const flagged = (name) => `Field '${name}' (my:${name}) looks like it holds a date of birth.`;
    const cases = [
      [[], "No field name in this form matched the names that usually hold regulated data."],
      [[flagged("dob")], "1 field has a name that usually holds regulated data."],
      [[flagged("dob"), "read 3 fields", flagged("nhs")], "2 fields have names that usually hold regulated data."],
    ];
    for (const [notes, heading] of cases) {
      const { page } = await fresh();
      await showReport(page, runOutcome({ files: [reportFile({ integrity_notes: notes })] }));
      assert.equal(await text(page, ".masking-head"), heading);
      assert.equal(await text(page, ".masking-toggle"), "Replace those values in every exported file");
      assert.equal(await page.isChecked("#mask-toggle"), false);
      assert.equal(await text(page, ".masking-hint em"), "names");
      assert.match(await text(page, ".masking-hint"), /^Off unless you tick it\. When ticked, .* Your original file is never written to either way\.$/);
    }
  });
});

describe("exporting", () => {
  test("the folder picker: cancel or failure leave the report as it was", async () => {
    const { page, stub } = await fresh();
    await showReport(page, runOutcome());
    await page.click("#export-btn");
    await stub.dialogFails("no portal");
    await page.click("#export-btn");
    await settled(page);
    const calls = await stub.calls();
    assert.deepEqual(calls.slice(2).map((call) => call.args), [
      { directory: true, multiple: false, title: "Choose where to write the exports" },
      { directory: true, multiple: false, title: "Choose where to write the exports" }]);
    assert.equal(await page.locator(".export-card").count(), 1);
    assert.deepEqual(page.errors, []);
  });

  test("the masking choice is sent as ticked, survives re-renders, and is cleared by a reset", async () => {
    const cases = [
      { tick: false, rerender: false, expected: false },
      { tick: true, rerender: false, expected: true },
      { tick: true, rerender: true, expected: true },
    ];
    for (const c of cases) {
      const { page, stub } = await fresh();
      await showReport(page, runOutcome(), "/home/ann/forms");
      if (c.tick) await page.check("#mask-toggle");
      if (c.rerender) {
        await page.click("#est-continuity-run"); // a local check fails and the page renders again
        await page.waitForSelector(".result");
        assert.equal(await page.isChecked("#mask-toggle"), true);
      }
      await stub.dialog("/home/ann/exports");
      await page.click("#export-btn");
      await page.waitForSelector(".spinner");
      assert.deepEqual((await stub.calls()).at(-1), {
        command: "export_all",
        args: { inputPath: "/home/ann/forms", destDir: "/home/ann/exports", maskSensitive: c.expected },
      });
    }
    const { page } = await fresh();
    await showReport(page, runOutcome());
    await page.check("#mask-toggle");
    await page.click("#reset-btn");
    await showReport(page, runOutcome());
    assert.equal(await page.isChecked("#mask-toggle"), false);
  });

  test("working screen, done screen and showing the folder", async () => {
    const { page, stub } = await fresh();
    await showReport(page, runOutcome(), "/home/ann/forms");
    await stub.dialog("/home/ann/exports");
    await page.evaluate(() => document.querySelector("footer").scrollIntoView());
    await page.click("#export-btn");
    await page.waitForSelector(".spinner");
    assert.equal(await page.evaluate(() => window.scrollY), 0, "a new screen starts at the top");
    const card = mainCards(page).first();
    assert.equal(await card.locator(".step").innerText(), "STEP 3 · EXPORTING");
    assert.equal(await card.locator("h2").textContent(), "\u00a0 Writing your exports…");
    assert.equal(await card.locator(".hint").innerText(),
      "Working on /home/ann/forms. Your originals are only ever read — never written to.");
    assert.equal(await card.locator("button").count(), 0);
    await stub.settle("export_all", runOutcome({ exportDir: "/home/ann/exports", exportedFiles: exported(["a", "b", "c"]) }));
    await page.waitForSelector(".done-banner");
    assert.equal(await text(page, ".done-banner"), "✓ Exported — and your original is still untouched (checksum re-verified)");
    assert.equal(await page.locator(".done-banner").evaluate((el) => getComputedStyle(el).color), kOk);
    assert.equal(await page.locator(".done-banner + .hint").evaluate((el) => el.innerText),
      "3 files written to:\n/home/ann/exports\nThat folder now stands on its own — spreadsheets, readable HTML, archival PDFs, the archive manifest, the estate inventory and the recovery report. No InfoPath needed, ever again.");
    assert.equal(await text(page, "#reveal-btn"), "Show me the folder");
    assert.equal(await text(page, "#reset-btn"), "Wrenfold something else");
    await page.click("#reveal-btn");
    assert.deepEqual((await stub.calls()).at(-1), { command: "reveal_folder", args: { path: "/home/ann/exports" } });
    // The page does not wait for the answer: an error comes back as a message dialog.
    const shown = new Promise((done) => page.once("dialog", (dialog) => {
      done(dialog.message());
      dialog.dismiss();
    }));
    await stub.settleError("reveal_folder", "That folder no longer exists.");
    assert.equal(await shown, "That folder no longer exists.");
    await page.click("#reset-btn");
    await page.waitForSelector("#dropzone");
  });

  test("an export of one file", async () => {
    const { page, stub } = await fresh();
    await showReport(page, runOutcome());
    await stub.answer("export_all", runOutcome({ exportDir: "/e", exportedFiles: exported(["a"]) }));
    await stub.dialog("/e");
    await page.click("#export-btn");
    await page.waitForSelector(".done-banner");
    assert.match(await text(page, ".done-banner + .hint"), /^1 file written to:/);
  });

  test("an export of files none of which is a form says that only the run's own files were written", async () => {
    const { page, stub } = await fresh();
    const notAForm = reportFile({ source_path: "/f/budget.xml", status: "unsupported", input_kind: null, solution_name: null });
    await showReport(page, runOutcome({ files: [notAForm] }));
    const runFiles = ["archive-index.html", "archive-manifest.csv", "estate-inventory.html", "estate-inventory.json",
      "estate-inventory.pdf", "recovery-integrity-report.html", "recovery-receipt.json", "recovery-report.json"];
    await stub.answer("export_all", runOutcome({ files: [notAForm], exportDir: "/out", exportedFiles: exported(runFiles) }));
    await stub.dialog("/out");
    await page.click("#export-btn");
    await page.waitForSelector(".done-banner");
    assert.equal(await text(page, ".done-head"), "No InfoPath form was found, so none was exported");
    assert.equal(await text(page, ".done-note"), "Your originals are still untouched (checksum re-verified).");
    assert.equal(await page.locator(".done-banner + .hint").evaluate((el) => el.innerText),
      "8 files written to:\n/out\nOnly the run's own files were written there: the recovery report, the receipt, the archive manifest and index, the estate inventory and the integrity report.");
    assert.doesNotMatch(await mainCards(page).first().innerText(), /✓|stands on its own/);
  });

  test("an export error is shown unchanged", async () => {
    const { page, stub } = await fresh();
    await showReport(page, runOutcome());
    const refusal = "That's the folder your original forms live in — to keep your originals well away from the exports, please choose a different folder (a new empty one is perfect). Nothing has been changed.";
    await stub.fail("export_all", refusal);
    await stub.dialog("/home/ann/forms");
    await page.click("#export-btn");
    await page.waitForSelector(".error-box");
    assert.equal(await text(page, ".error-box p"), refusal);
  });
});

describe("what the end of a run or a search claims", () => {
  const recovered = reportFile();
  const failed = reportFile({ status: "failed", input_kind: null, error: "The form ends before <my:Claim> is closed." });
  const unsupported = reportFile({ status: "unsupported", input_kind: null, error: "Not an InfoPath form." });
  const modified = reportFile({ source_modified: true });
  /** A run outcome of `files` whose integrity says `verified` (left out when undefined), of `filesHashed` originals hashed. */
  const outcome = (files, verified, filesHashed) => {
    const run = runOutcome({ files, verified, filesHashed, exportDir: "/out/run", exportedFiles: exported(["a.csv", "b.csv"]) });
    if (verified === undefined) delete run.integrity.verified;
    return run;
  };
  /** Exports from a preview, the export answering with `run`. */
  const exportAnswering = (run) => async (page, stub) => {
    await showReport(page, runOutcome());
    await stub.answer("export_all", run);
    await stub.dialog("/out");
    await page.click("#export-btn");
    await page.waitForSelector(".done-banner");
  };
  const exportOf = (files, verified, filesHashed) => exportAnswering(outcome(files, verified, filesHashed));
  const previewOf = (files, verified, filesHashed) => (page) => showReport(page, outcome(files, verified, filesHashed));
  /** A run outcome like outcome() whose report text is `reportJson`, which cannot be read as a report. */
  const unreadable = (reportJson, verified, filesHashed) => ({ ...outcome([recovered], verified, filesHashed), reportJson });
  const exportUnreadable = (reportJson, verified) => exportAnswering(unreadable(reportJson, verified));
  const previewUnreadable = (reportJson, verified, filesHashed) => (page) => showReport(page, unreadable(reportJson, verified, filesHashed));
  const failing = (command, message) => async (page, stub) => {
    if (command === "export_all") await showReport(page, runOutcome());
    await stub.fail(command, message);
    await stub.dialog("/in/a.xsn");
    await page.click(command === "export_all" ? "#export-btn" : "#pick-file-btn");
    await page.waitForSelector(".error-box");
  };
  const pickerFailing = async (page, stub) => {
    await stub.dialogFails("no portal");
    await page.click("#pick-file-btn");
    await page.waitForSelector(".error-box");
  };
  const searchOf = (answer) => async (page, stub) => {
    await stub.dialog("/e/run");
    await page.click("#est-search-add");
    await page.waitForSelector("#est-search-clear");
    await page.fill("#est-search-query", "Ann");
    await stub.answer("search_estate", answer);
    await page.click("#est-search-run");
    await page.waitForSelector(".result");
  };
  const match = { template: "Leave request", source_path: "/f/a.xml", output_file: "a.json" };

  const untouched = "✓ Exported — and your original is still untouched (checksum re-verified)";
  const mayHaveChanged = "Exported — but your originals may have changed during the run";
  const differed = "The before/after checksum of your originals differed or couldn't be confirmed this time: another program may have changed them during the run. The engine itself opened them read-only and never wrote to them.";
  const flagged = "Warning: the engine flagged a source change — please tell us; this should never happen.";
  const stillUntouched = "Your originals are still untouched (checksum re-verified).";
  const written = "2 files written to /out/run.";
  const ready = (n, recoveredCount) => `Report ready: ${n} ${n === 1 ? "form read" : "forms read"}, ${recoveredCount} recovered, ` +
    `${12 * recoveredCount} field definitions, 0 records, 0 archival PDFs.`;
  const unconfirmedPreview = "The before/after checksum couldn't be confirmed this time (the file may have been moved or edited by another app during the run). The engine itself opens sources read-only and never writes to them.";
  const exportFailed = "Export failed — its report couldn't be read back, so it can't say which forms were recovered";
  const runAgain = "Treat this export as failed and run it again.";
  const checksumOnly = "The before/after checksum of your originals matched, but the run's report, which holds the engine's own check of each source, couldn't be read.";
  const sorry = "Sorry — I can't open this one yet.";
  const readOnly = "Quillmark opens your originals read-only and never writes to them.";
  const unhashed = "No checksum of your originals could be taken in this run. Quillmark opened them read-only and wrote nothing to them.";
  const runError = "Sorry — the export folder couldn't be prepared (Permission denied (os error 13)). Your originals were not opened.";
  const noForm = "No InfoPath form was found, so none was exported";
  const runFilesOnly = "Only the run's own files were written there: the recovery report, the receipt, the archive manifest and index, the estate inventory and the integrity report.";

  // [what, how to reach it, its heading, the warnings shown with it, whether it reads as a success, what is announced]
  const cases = [
    ["done, verified", exportOf([recovered], true), untouched, [], true, `Exported: ${written}`],
    ["done, not verified", exportOf([recovered], false), mayHaveChanged, [differed], false,
      `${mayHaveChanged}. ${differed} ${written}`],
    ["done, verified missing", exportOf([recovered], undefined), mayHaveChanged, [differed], false,
      `${mayHaveChanged}. ${differed} ${written}`],
    ["done, a source change flagged", exportOf([recovered, modified], true), mayHaveChanged, [flagged], false,
      `${mayHaveChanged}. ${flagged} ${written}`],
    ["done, 2 of 3 forms failed beside a file that is not a form", exportOf([recovered, failed, unsupported, failed], true),
      "Exported — but 2 of 3 forms couldn't be read and are not in this export", [stillUntouched], false,
      `Exported — but 2 of 3 forms couldn't be read and are not in this export. ${stillUntouched} ${written}`],
    ["done, the only form failed and not verified", exportOf([failed], false),
      "Exported — but 1 of 1 form couldn't be read and is not in this export", [differed], false,
      `Exported — but 1 of 1 form couldn't be read and is not in this export. ${differed} ${written}`],
    // No original could be hashed (the only one could not be read): no checksum to speak of.
    ["done, no original hashed", exportOf([failed], false, 0),
      "Exported — but 1 of 1 form couldn't be read and is not in this export", [unhashed], false,
      `Exported — but 1 of 1 form couldn't be read and is not in this export. ${unhashed} ${written}`],
    ["done, no original hashed, nothing failed", exportOf([recovered, unsupported], false, 0),
      "Exported — but no checksum of your originals could be taken", [unhashed], false,
      `Exported — but no checksum of your originals could be taken. ${unhashed} ${written}`],
    ["done, one recovered and one unsupported", exportOf([recovered, unsupported], true), untouched, [], true,
      `Exported: ${written}`],
    // No file was a form: not a failure, but no export of a form either, whatever the originals.
    ["done, no form among the files", exportOf([unsupported], true), noForm, [stillUntouched], false,
      `${noForm}. ${stillUntouched} ${written} ${runFilesOnly}`],
    ["done, no form among the files, not verified", exportOf([unsupported, unsupported], false), noForm, [differed], false,
      `${noForm}. ${differed} ${written} ${runFilesOnly}`],
    ["done, no form among the files, no original hashed", exportOf([unsupported], false, 0), noForm, [unhashed], false,
      `${noForm}. ${unhashed} ${written} ${runFilesOnly}`],
    ["preview, verified", previewOf([recovered], true), "✓ Your original is untouched — checksum verified", [], true,
      ready(1, 1)],
    ["preview, a source change flagged", previewOf([recovered, modified], true),
      "The checksum matched, but a source may have changed", [flagged], false, `${ready(2, 2)} ${flagged}`],
    ["preview, not verified", previewOf([recovered], false), "Read-only check", [unconfirmedPreview], false,
      `${ready(1, 1)} ${unconfirmedPreview}`],
    ["preview, no original hashed", previewOf([failed], false, 0), "Read-only check", [unhashed], false,
      `${ready(1, 0)} ${unhashed}`],
    // Files that are not forms are named apart from the forms.
    ["preview, four forms and a file that is not a form", previewOf([recovered, recovered, unsupported, recovered, recovered], true),
      "✓ Your original is untouched — checksum verified", [], true,
      "Report ready: 4 forms read, 1 other file not an InfoPath form, 4 recovered, 48 field definitions, 0 records, 0 archival PDFs."],
    ["preview, a form and two files that are not forms", previewOf([unsupported, recovered, unsupported], true),
      "✓ Your original is untouched — checksum verified", [], true,
      "Report ready: 1 form read, 2 other files not InfoPath forms, 1 recovered, 12 field definitions, 0 records, 0 archival PDFs."],
    ["preview, only a file that is not a form", previewOf([unsupported], true),
      "✓ Your original is untouched — checksum verified", [], true,
      "Report ready: 0 forms read, 1 file not an InfoPath form, 0 recovered, 0 field definitions, 0 records, 0 archival PDFs."],
    // A report that cannot be read says neither which forms were recovered nor what the engine's
    // per-file check found: the run's checksum is all there is to go on.
    ["done, report does not parse, verified", exportUnreadable("", true), exportFailed, [`${runAgain} ${checksumOnly}`],
      false, `${exportFailed}. ${runAgain} ${checksumOnly} ${written}`],
    ["done, report without files, not verified", exportUnreadable('{"files": 3}', false), exportFailed,
      [`${runAgain} ${differed}`], false, `${exportFailed}. ${runAgain} ${differed} ${written}`],
    ["preview, report does not parse, verified", previewUnreadable("{", true), sorry,
      ["The run couldn't finish.", checksumOnly], false, `The run couldn't finish. ${checksumOnly}`],
    ["preview, report without files, not verified", previewUnreadable("{}", false), sorry,
      ["The run couldn't finish.", unconfirmedPreview], false, `The run couldn't finish. ${unconfirmedPreview}`],
    ["preview, report does not parse, no original hashed", previewUnreadable("{", false, 0), sorry,
      ["The run couldn't finish.", unhashed], false, `The run couldn't finish. ${unhashed}`],
    // Without a run, the error's own text is all the page has; it adds only what the program does.
    ["error of a preview", failing("analyze", runError), sorry, [runError, readOnly], false, runError],
    ["error of an export", failing("export_all", runError), sorry, [runError, readOnly], false, runError],
    ["error of the form picker", pickerFailing, sorry, ["The file picker couldn't open (no portal).", readOnly], false,
      "The file picker couldn't open (no portal)."],
    ["search, nothing skipped", searchOf(searchAnswer("/e/run", "Ann", [match, match])),
      "✓ SAR / eDiscovery search — 2 matches", [], true, "✓ SAR / eDiscovery search — 2 matches"],
    ["search, one match", searchOf(searchAnswer("/e/run", "Ann", [match])),
      "✓ SAR / eDiscovery search — 1 match", [], true, "✓ SAR / eDiscovery search — 1 match"],
    ["search, no match and a source skipped", searchOf(searchAnswer("/e/run", "Ann", [], ["/f/b.xml"])),
      "SAR / eDiscovery search — 0 matches, 1 source not searched", [], false,
      "SAR / eDiscovery search — 0 matches, 1 source not searched"],
    ["search, a match and two sources skipped", searchOf(searchAnswer("/e/run", "Ann", [match], ["/f/b.xml", "/f/c.xml"])),
      "SAR / eDiscovery search — 1 match, 2 sources not searched", [], false,
      "SAR / eDiscovery search — 1 match, 2 sources not searched"],
  ];
  for (const [what, reach, heading, warnings, passed, words] of cases) {
    test(what, async () => {
      const { page, stub } = await fresh();
      await reach(page, stub);
      const shown = await page.evaluate(() => {
        const head = document.querySelector(".done-head, .integrity-head, .result-head, .error-box h2");
        const box = head.closest(".done-banner, .integrity, .result, .error-box");
        return {
          heading: head.textContent.trim(),
          tone: getComputedStyle(head).color,
          // the box's own style: the success or the failure colours
          failureStyle: box.classList.contains("warn") || box.classList.contains("fail"),
          // what can be read without opening anything
          warnings: [...box.querySelectorAll(".done-note, .integrity-warning, .integrity > .hint, .error-box > p")]
            .filter((el) => el.checkVisibility()).map((el) => el.textContent),
          announced: document.getElementById("announcer").textContent,
        };
      });
      assert.deepEqual(shown, { heading, tone: passed ? kOk : kWarn, failureStyle: !passed, warnings, announced: words });
      // Only a run whose checksum and per-file check both agree may say that the originals are untouched.
      if (!passed && !warnings.includes(stillUntouched)) {
        assert.doesNotMatch(await page.locator("main").innerText(),
          /untouched|exactly as (?:it|they) (?:was|were)|nothing has been changed/i);
      }
    });
  }
});

describe("hostile values", () => {
  test("text from the report, the outcome and the picker is shown as text, never as markup", async () => {
    const evil = `<img src=x onerror="window.__pwned=1">'"&amp;`;
    const { page, stub } = await fresh();
    await stub.answer("analyze", runOutcome({
      version: evil,
      exportedFiles: [{ name: evil, bytes: 1 }],
      files: [
        reportFile({
          source_path: `/f/${evil}`, solution_name: evil, integrity_notes: [evil], limitations: [evil],
        }),
        reportFile({ source_path: evil, status: "failed", error: evil, solution_name: evil }),
      ],
    }));
    await stub.drag({ type: "drop", paths: [evil] });
    await page.waitForSelector(".export-card");
    const body = await page.locator("#app").innerText();
    assert.ok(body.includes(`your template “${evil}” opened cleanly`));
    for (const selector of ["table.files tbody tr:first-child td", ".notes li", ".export-list li", "main > section.card:nth-child(3) li"]) {
      assert.ok((await page.locator(selector).first().textContent()).includes(evil), selector);
    }
    assert.ok((await text(page, "footer p")).endsWith(`Engine v${evil}.`));
    assert.equal(await page.locator("#app img").count(), 0);

    await stub.answer("export_all", runOutcome({ exportDir: evil }));
    await stub.dialog("/out");
    await page.click("#export-btn");
    await page.waitForSelector(".done-banner");
    assert.equal(await text(page, ".done-banner + .hint strong"), evil);

    await stub.dialog(evil);
    await page.click("#est-continuity-pick");
    await page.waitForSelector(".pill[title]");
    assert.equal(await page.locator(".pill[title]").getAttribute("title"), evil);
    await stub.fail("verify_continuity", evil);
    await page.click("#est-continuity-run");
    await page.waitForSelector(".result.fail");
    assert.equal(await text(page, ".result-body"), evil);

    await page.click("#reset-btn");
    await stub.fail("analyze", evil);
    await stub.dialog("/x");
    await page.click("#pick-file-btn");
    await page.waitForSelector(".error-box");
    assert.equal(await text(page, ".error-box p"), evil);
    assert.equal(await page.locator("#app img").count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(page.errors, []);
  });
});
