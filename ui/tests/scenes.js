// Every screen of the page, each reached from a freshly loaded start screen through the stub with
// answers laid out as the program writes them; shared by the accessibility audit and the layout
// checks. The names in them (paths, solution, notes, errors) can be swapped for hostile ones.
import { exported, reportFile, runOutcome, stubOf } from "./support.js";

const kDigest = (c) => c.repeat(64);

/** A continuity check's answer over `files`: [path, verdict] pairs. */
export function continuityAnswer(exportDir, files) {
  const tally = (verdict) => files.filter(([, v]) => v === verdict).length;
  return JSON.stringify({
    report: "continuity-verify",
    export_dir: exportDir,
    run_generated_unix_seconds: 1765712400,
    summary: {
      files_checked: files.length,
      unchanged: tally("unchanged"),
      changed: tally("CHANGED"),
      missing: tally("missing"),
      unverifiable: tally("unverifiable"),
      all_unchanged: files.length > 0 && tally("unchanged") === files.length,
    },
    files: files.map(([path, verdict]) => ({
      source_path: "/home/ann/forms/leave-request.xsn",
      path,
      recorded_sha256: verdict === "unverifiable" ? "" : kDigest("a"),
      actual_sha256: verdict === "missing" ? null : verdict === "CHANGED" ? kDigest("b") : kDigest("a"),
      verdict,
    })),
    statement: "This attestation states a fact about file bytes only: for each output file, the SHA-256 computed now either equals the SHA-256 the original run recorded (unchanged) or does not (changed / missing). It is a byte-identity check, not a judgement about the meaning, completeness, or standing of any file. All checking is local and read-only.",
  }, null, 2);
}

/** A pack verification's answer: `entries` are [name, matches] pairs. */
export function packAnswer(pack, entries, {
  unlisted = [], rootMatches = entries.every(([, m]) => m), asWritten = unlisted.length === 0, repeated = null,
} = {}) {
  const ok = rootMatches && entries.every(([, m]) => m) && unlisted.length === 0 && asWritten && repeated === null;
  return JSON.stringify({
    report: "verify-pack",
    pack,
    ok,
    recorded_root: kDigest("c"),
    recomputed_root: rootMatches ? kDigest("c") : kDigest("d"),
    entries_checked: entries.length,
    mismatches: entries.filter(([, m]) => !m).length,
    entries: entries.map(([name, matches]) => ({
      name, recorded_sha256: kDigest("e"), actual_sha256: matches ? kDigest("e") : kDigest("f"), matches,
    })),
    statement: "This verification states a fact about file bytes only.",
    unlisted_entries: unlisted,
    manifest_as_written: asWritten,
    repeated_entry: repeated,
  }, null, 2);
}

/** A search's answer: `matches` are the members of each match that differ, `skipped` the paths of the sources it could not read. */
export function searchAnswer(exportDir, query, matches, skipped = []) {
  return JSON.stringify({
    report: "estate-search",
    corpus: { directories: [exportDir], records_searched: 4, templates_searched: 1, fields_searched: 96 },
    query,
    match_kind: "case-insensitive substring match over recovered field values",
    summary: { match_count: matches.length, matched_records: matches.length },
    matches: matches.map((match) => ({ export_dir: exportDir, record_index: 0, field_path: "my:employee/my:name", value: query, ...match })),
    completeness: `Every one of the 4 record(s) in this corpus (across 1 template(s)) was examined for the query; ${skipped.length === 0
      ? "none was skipped or sampled."
      : `none was sampled. Skipped: ${skipped.length} recovered source(s) whose per-source JSON export could not be read, is not the one the receipt recorded, or holds no records (each is listed with its reason); their records are not in this corpus.`}`,
    statement: "This report states facts about a search over recovered form data.",
    skipped_sources: skipped.map((source) => ({
      export_dir: exportDir,
      source_path: source,
      reason: `${source.replace(/^.*\//, "").replace(/\.xml$/, ".json")} has changed since the run (its SHA-256 is not the one the receipt recorded)`,
    })),
  }, null, 2);
}

/** The names that the screens show; with `run`, each holds a run of that many characters without a space. */
export function names(run = null) {
  const word = (text) => (run === null ? text : `${text}-${"x".repeat(run)}`);
  return {
    form: `/home/ann/forms/${word("leave-request")}.xsn`,
    folder: `/home/ann/forms/${word("leave")}`,
    file: `${word("leave-request")}.xsn`,
    data: `${word("leave-request-4711")}.xml`,
    solution: word("Leave request"),
    note: `Field '${word("dob")}' (my:employee/my:dob) looks like it holds a date of birth.`,
    limitation: `Form rules in ${word("rules")} are listed, not run.`,
    error: `This doesn't look like an InfoPath form: ${word("root")}.`,
    exportDir: `/home/ann/Documents/Quillmark exports/${word("leave-requests-2019")}`,
    pack: `/home/ann/Documents/${word("custody-pack")}.zip`,
    receipt: `/home/ann/Documents/Quillmark exports/${word("2018")}/recovery-receipt.json`,
    query: word("Ann Smith"),
  };
}

/**
 * A preview or export of three forms: a template, a filled-in form and a file that is no form (or,
 * with `third` "failed", one that could not be read); `modified` flags the template as changed;
 * `reportJson` stands in for the run report's text.
 */
function preview(n, { third = "unsupported", verified = true, modified = false, reportJson } = {}) {
  return runOutcome({
    verified,
    reportJson,
    files: [
      reportFile({
        source_path: `/home/ann/forms/${n.file}`, solution_name: n.solution, fields_recovered: 24, records_recovered: 3,
        integrity_notes: ["Read 24 field definitions from the template's schema.", n.note], limitations: [n.limitation],
        source_modified: modified,
      }),
      reportFile({
        source_path: `/home/ann/forms/${n.data}`, input_kind: "form-data", solution_name: n.solution, records_recovered: 1,
        integrity_notes: ["Matched the template by its solution name."],
      }),
      reportFile({
        source_path: "/home/ann/forms/readme.xml", status: third, input_kind: null, solution_name: null,
        fields_recovered: 0, error: n.error,
      }),
    ],
    exportDir: n.exportDir,
    exportedFiles: exported(["archive-index.html", `${n.file}.csv`, `${n.file}-record-001.pdf`, "recovery-report.json"]),
  });
}

/**
 * A preview or export of a file that is no form; the export answers with the run's own files only.
 */
function notAForm(n, { exporting = false } = {}) {
  const runFiles = ["archive-index.html", "archive-manifest.csv", "recovery-receipt.json", "recovery-report.json"];
  const exportOnly = ["estate-inventory.html", "estate-inventory.json", "estate-inventory.pdf", "recovery-integrity-report.html"];
  return runOutcome({
    files: [
      reportFile({
        source_path: `/home/ann/forms/${n.data}`, status: "unsupported", input_kind: null, solution_name: null,
        fields_recovered: 0, error: n.error, integrity_notes: ["No export was written."], limitations: [n.limitation],
      }),
    ],
    exportDir: n.exportDir,
    exportedFiles: exported(exporting ? [...runFiles, ...exportOnly].sort() : runFiles),
  });
}

/** Makes the given estate choices through the pickers: [[button id, path], ...]. */
export async function choose(page, choices) {
  const stub = stubOf(page);
  for (const [id, path] of choices) {
    await stub.dialog(path);
    await page.click(`#${id}`);
    await page.waitForFunction((p) => [...document.querySelectorAll(".pill")].some((el) => el.title === p), path);
  }
}

// What each estate tool needs chosen, its command, and an answer of the program's to it.
function tools(n) {
  const output = `${n.file}.csv`;
  return [
    {
      run: "est-continuity-run", command: "verify_continuity", choices: [["est-continuity-pick", n.exportDir]],
      answer: continuityAnswer(n.exportDir, [[output, "unchanged"], ["recovery-report.json", "unchanged"]]),
      failing: continuityAnswer(n.exportDir, [[output, "CHANGED"], ["recovery-report.json", "missing"], ["archive-index.html", "unchanged"]]),
    },
    {
      run: "est-delta-run", command: "verify_delta",
      choices: [["est-delta-pick-a", n.receipt], ["est-delta-pick-b", `${n.exportDir}/recovery-receipt.json`]],
      answer: JSON.stringify({
        report: "delta-rescan", receipt_a: n.receipt, receipt_b: `${n.exportDir}/recovery-receipt.json`,
        summary: { new: 1, removed: 0, modified: 1, unchanged: 2, fill_rate_available: false },
        sources: [{ source_path: `/home/ann/forms/${n.data}`, change: "modified", sha_a: kDigest("1"), sha_b: kDigest("2") }],
        fields: [], statement: "A comparison of two receipts.",
      }),
    },
    {
      run: "est-search-run", command: "search_estate", choices: [["est-search-add", n.exportDir]], query: n.query,
      answer: searchAnswer(n.exportDir, n.query, [{ template: n.solution, source_path: `/home/ann/forms/${n.data}`, output_file: output }]),
      failing: searchAnswer(n.exportDir, n.query, [], [`/home/ann/forms/${n.data}`]),
    },
    {
      run: "est-custody-run", command: "create_custody_pack", choices: [["est-custody-pick", n.exportDir]],
      answer: JSON.stringify({ pack_zip: n.pack, root_algorithm: "SHA-256 chain", root_digest: kDigest("c"), entries: [{ name: `artifacts/${output}`, size_bytes: 1000 }] }),
    },
    {
      run: "est-verifypack-run", command: "verify_custody_pack", choices: [["est-verifypack-pick", n.pack]],
      answer: packAnswer(n.pack, [[`artifacts/${output}`, true], ["README.txt", true]]),
      failing: packAnswer(n.pack, [[`artifacts/${output}`, false], ["README.txt", false]], { unlisted: [`artifacts/${n.file}.extra`] }),
    },
    {
      run: "est-consolidate-run", command: "consolidate_estate",
      choices: [["est-consolidate-add", n.exportDir], ["est-consolidate-out", n.folder]],
      answer: JSON.stringify({ templates: [{ solution_name: n.solution, records: 4, sources: [`/home/ann/forms/${n.data}`] }] }),
    },
  ];
}

/** Clicks a tool's run button and waits while its command is under way (it answers when settled). */
async function startTool(page, tool) {
  if (tool.query) await page.fill("#est-search-query", tool.query);
  await page.click(`#${tool.run}`);
  await page.waitForSelector(`#${tool.run}[aria-busy="true"]`);
}

/** Settles the command under way with `settle` and waits for the page to show its outcome. */
async function endTool(page, tool, settle) {
  await settle(stubOf(page));
  await page.waitForSelector(`#${tool.run}:not([aria-busy])`);
}

/**
 * The screens: [{ name, fresh, reach(page) }]. A fresh one is reached from a freshly loaded start
 * screen; the others go on from the screen before them (the estate box's screens follow one another
 * on one page, its choices made once). The report screen is shown with every disclosure open, so
 * that what they hold is laid out too.
 */
export function scenes(n = names()) {
  const showPreview = async (page, outcome = preview(n)) => {
    const stub = stubOf(page);
    await stub.answer("analyze", outcome);
    await stub.dialog(n.folder);
    await page.click("#pick-folder-btn");
    await page.waitForSelector(".export-card");
    await page.evaluate(() => document.querySelectorAll("details").forEach((d) => { d.open = true; }));
  };
  const exportFrom = async (page, outcome = preview(n)) => {
    await showPreview(page, outcome);
    await stubOf(page).dialog(n.exportDir);
    await page.click("#export-btn");
    await page.waitForSelector(".spinner");
  };
  const list = [
    { name: "idle", reach: async () => {} },
    {
      name: "working",
      reach: async (page) => {
        await stubOf(page).dialog(n.form);
        await page.click("#pick-file-btn");
        await page.waitForSelector(".spinner");
      },
    },
    { name: "report", reach: (page) => showPreview(page) },
    { name: "report with a source change flagged", reach: (page) => showPreview(page, preview(n, { modified: true })) },
    { name: "report not verified", reach: (page) => showPreview(page, preview(n, { verified: false })) },
    {
      name: "report with masking ticked",
      reach: async (page) => {
        await showPreview(page);
        await page.check("#mask-toggle");
      },
    },
    { name: "exporting", reach: exportFrom },
    {
      name: "done",
      reach: async (page) => {
        await exportFrom(page);
        await stubOf(page).settle("export_all", { ...preview(n), exportDir: n.exportDir });
        await page.waitForSelector(".done-banner");
      },
    },
    {
      name: "done with a form left out and originals that changed",
      reach: async (page) => {
        await exportFrom(page);
        await stubOf(page).settle("export_all", { ...preview(n, { third: "failed", verified: false }), exportDir: n.exportDir });
        await page.waitForSelector(".done-banner.warn");
      },
    },
    {
      name: "done with a report that cannot be read",
      reach: async (page) => {
        await exportFrom(page);
        await stubOf(page).settle("export_all", { ...preview(n, { reportJson: "" }), exportDir: n.exportDir });
        await page.waitForSelector(".done-banner.warn");
      },
    },
    { name: "report of a file that is not a form", reach: (page) => showPreview(page, notAForm(n)) },
    {
      name: "done with no form",
      reach: async (page) => {
        await exportFrom(page, notAForm(n));
        await stubOf(page).settle("export_all", notAForm(n, { exporting: true }));
        await page.waitForSelector(".done-banner.warn");
      },
    },
    {
      name: "error",
      reach: async (page) => {
        const stub = stubOf(page);
        await stub.fail("analyze", `That path no longer exists: ${n.form}. Nothing has been written.`);
        await stub.dialog(n.form);
        await page.click("#pick-file-btn");
        await page.waitForSelector(".error-box");
      },
    },
    {
      name: "error of a preview whose report cannot be read",
      reach: async (page) => {
        const stub = stubOf(page);
        await stub.answer("analyze", preview(n, { reportJson: "{" }));
        await stub.dialog(n.folder);
        await page.click("#pick-folder-btn");
        await page.waitForSelector(".error-box");
      },
    },
    {
      // As the window shows it above the start screen once it has loaded the page again after the
      // page's process ended (page_notice_script in the window module).
      name: "notice after the page's process ended",
      reach: (page) => page.evaluate(() => {
        const card = document.createElement("section");
        card.className = "card";
        card.setAttribute("role", "alert");
        const box = card.appendChild(document.createElement("div"));
        box.className = "error-box";
        box.appendChild(document.createElement("p")).textContent = "Sorry — the page stopped unexpectedly and " +
          "has been reloaded; anything it was showing is gone. Quillmark opens your originals read-only and never writes to them.";
        document.querySelector("#app main").prepend(card);
      }),
    },
    {
      name: "no forms",
      reach: async (page) => {
        const stub = stubOf(page);
        await stub.answer("analyze", runOutcome({ files: [], verified: false, filesHashed: 0 }));
        await stub.dialog(n.folder);
        await page.click("#pick-folder-btn");
        await page.waitForSelector(".no-forms");
      },
    },
    {
      name: "estate local check",
      reach: async (page) => {
        await page.click("#est-search-run");
        await page.waitForSelector(".result.fail");
      },
    },
    {
      name: "estate choices made",
      reach: (page) => choose(page, tools(n).flatMap((tool) => tool.choices)),
    },
  ].map((scene) => ({ fresh: true, ...scene }));
  const failure = (tool) => `Couldn't read ${tool.choices[0][1]}: No such file or directory. Nothing has been changed.`;
  for (const tool of tools(n)) {
    list.push(
      { name: `${tool.run} busy`, reach: (page) => startTool(page, tool) },
      { name: `${tool.run} answered`, reach: (page) => endTool(page, tool, (stub) => stub.settle(tool.command, tool.answer)) },
      {
        name: `${tool.run} failed`,
        reach: async (page) => {
          await startTool(page, tool);
          await endTool(page, tool, (stub) => stub.settleError(tool.command, failure(tool)));
        },
      },
    );
    if (tool.failing) {
      list.push({
        name: `${tool.run} check failed`,
        reach: async (page) => {
          await startTool(page, tool);
          await endTool(page, tool, (stub) => stub.settle(tool.command, tool.failing));
        },
      });
    }
  }
  return list.map((scene) => ({ fresh: false, ...scene }));
}
