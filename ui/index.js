// Quillmark's desktop page: the recovery screens and the estate tools.
// `state` is the page's only memory. Views are functions of it that return markup; the page draws
// them into three regions (the current screen, the estate box, the footer's first line) and draws
// again only the region that an event changed, giving the focus back to the control that had it.
// One listener per kind of event on #app dispatches on the controls' data-action / data-tool /
// data-field attributes. The native side is reached only through window.__QM__ (ui/bridge.js).

const state = {
  phase: "idle", // "idle" | "scanning" | "report" | "exporting" | "done" | "error"; set by setPhase only
  inputPath: null,
  outcome: null,
  report: null,
  exportOutcome: null,
  exportDir: null,
  errorMessage: null,
  // The masking choice is kept here, not in the checkbox, so that a render while the export
  // card is shown cannot silently turn it off.
  maskSensitive: false,
  estate: {
    running: null,
    result: null,
    continuityDir: null,
    deltaA: null,
    deltaB: null,
    searchDirs: [],
    searchQuery: "",
    custodyDir: null,
    verifyPackZip: null,
    consolidateDirs: [],
    consolidateOut: null,
  },
};

const kListedExports = 12;

// Run files that an export writes and a preview does not: the estate inventory's three files and
// the integrity report. The export card counts and lists them beside the preview's own files.
const kExportOnlyFiles = [
  "estate-inventory.html", "estate-inventory.json", "estate-inventory.pdf", "recovery-integrity-report.html"];

// ---------------------------------------------------------------- helpers

const kEscapes = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

/** Escapes any value for use in element content or a double-quoted attribute. */
function esc(value) {
  return String(value ?? "").replace(/[&<>"']/g, (c) => kEscapes[c]);
}

/**
 * A recovered value (a name, path, note or answer) escaped and isolated, so that right-to-left or
 * direction-override characters in it cannot reorder the page's own words around it.
 */
function iso(value) {
  return `<bdi>${esc(value)}</bdi>`;
}

function baseName(path) {
  const text = String(path ?? "");
  const cut = Math.max(text.lastIndexOf("/"), text.lastIndexOf("\\"));
  return cut < 0 ? text : text.slice(cut + 1);
}

function formatSize(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024) return `${n} B`;
  if (n < 1048576) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1048576).toFixed(1)} MB`;
}

function plural(number, one, many = `${one}s`) {
  return number === 1 ? one : many;
}

/** "1 record", "2 records": a count and its noun in agreement. */
function counted(number, one, many = `${one}s`) {
  return `${number} ${plural(number, one, many)}`;
}

function count(value) {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

function textList(value) {
  return Array.isArray(value) ? value.filter((line) => typeof line === "string") : [];
}

function errorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  return String(error);
}

function bridge() {
  const qm = window.__QM__;
  if (!qm) throw new Error("the native bridge is not available");
  return qm;
}

function invoke(command, args) {
  try {
    return Promise.resolve(bridge().invoke(command, args));
  } catch (error) {
    return Promise.reject(error);
  }
}

/** Opens the native picker; resolves with one path, or null when nothing was chosen. */
async function pick(options) {
  const answer = await bridge().dialogOpen({ multiple: false, ...options });
  return typeof answer === "string" && answer !== "" ? answer : null;
}

function reportFiles(report) {
  const files = report && Array.isArray(report.files) ? report.files : [];
  return files.filter((file) => file && typeof file === "object");
}

/**
 * How many of a report's files are InfoPath forms. Files that are not (status "unsupported") are
 * counted apart, neither as forms nor as failures, as on the command line.
 */
function formCount(files) {
  return files.filter((file) => file.status !== "unsupported").length;
}

/** "is not an InfoPath form", "are not InfoPath forms": what `number` files that are no form are. */
function notForms(number) {
  return plural(number, "is not an InfoPath form", "are not InfoPath forms");
}

function exportedFiles(outcome) {
  return outcome && Array.isArray(outcome.exportedFiles) ? outcome.exportedFiles : [];
}

/** What an export of the previewed input will write: the preview's files, the export-only ones among them by name. */
function exportPlan(outcome) {
  const plan = exportedFiles(outcome).map((file) => ({ name: String(file && file.name), bytes: file && file.bytes }));
  for (const name of kExportOnlyFiles) {
    const at = plan.findIndex((file) => file.name > name);
    plan.splice(at < 0 ? plan.length : at, 0, { name, bytes: null });
  }
  return plan;
}

/** A run's report, or null when its text does not parse or holds no list of files: it cannot say what the run did. */
function parseReport(text) {
  if (typeof text !== "string") return null;
  let report;
  try {
    report = JSON.parse(text);
  } catch {
    return null;
  }
  return report && typeof report === "object" && Array.isArray(report.files) ? report : null;
}

// ---------------------------------------------------------------- frame

function headerView() {
  return `<header class="site-header">
  <div class="brand">
    <div class="maker"><strong>by Brightmoor</strong></div>
    <h1>Quillmark</h1>
    <p class="tagline">Get the data back out of InfoPath forms — locally, read-only, for keeps.</p>
  </div>
  <div class="badges">
    <span class="badge" title="This app only reads your files. It never writes to your originals."><span class="dot" aria-hidden="true"></span>Read-only · originals never written to</span>
    <span class="badge" title="Nothing is uploaded: every form is read and written on this computer."><span class="dot" aria-hidden="true"></span>Local-only · your forms never leave this computer</span>
  </div>
</header>`;
}

/** The footer's first line, which names the engine of the preview once there is one. */
function footerLineView(outcome) {
  const version = outcome && outcome.engineVersion;
  const engine = typeof version === "string" && version !== "" ? ` Engine v${iso(version)}.` : "";
  return `Quillmark Studio reads InfoPath forms on this computer and never writes to them.${engine}`;
}

function footerView(outcome) {
  return `<footer class="site-footer">
  <p class="footer-line">${footerLineView(outcome)}</p>
  <p class="notice">Independent software — not affiliated with, endorsed by, or connected to Microsoft Corporation. "Microsoft" and "InfoPath" are used only to describe the file format this tool reads.</p>
</footer>`;
}

// ---------------------------------------------------------------- recovery screens
// Each screen's first heading takes tabindex="-1": the focus goes there when the control that had
// it went away with the screen before.

// The drop zone is named by what it shows (with what a press does first, for a screen reader), so
// that a user who speaks its visible words reaches it.
function startScreen() {
  return `<section class="card">
  <div class="step">Step 1</div>
  <h2 tabindex="-1">Drop in an InfoPath form — or a whole folder of them</h2>
  <div id="dropzone" class="dropzone" tabindex="0" role="button" data-action="pick-form">
    <span class="visually-hidden">Choose an InfoPath .xsn template or form .xml:</span>
    <div class="dropzone-icon" aria-hidden="true">📁</div>
    <div class="dropzone-title"><strong>Drag a .xsn template or a filled-in form (.xml) here</strong></div>
    <div class="hint">A folder works too — every form inside it is wrenfolded in one pass, with a full estate inventory.</div>
  </div>
  <div class="actions">
    <button type="button" id="pick-file-btn" class="btn primary" data-action="pick-form">Choose a form…</button>
    <button type="button" id="pick-folder-btn" class="btn ghost" data-action="pick-folder">Choose a folder of forms…</button>
  </div>
  <p class="hint">Your originals are opened read-only and never written to — the app compares a checksum of them before and after every run.</p>
</section>`;
}

// The spinner is only a picture here: the page's one live region (#announcer) says "Working…".
function workingScreen(step, heading, inputPath) {
  return `<section class="card">
  <div class="step">${step}</div>
  <h2 class="working" tabindex="-1"><span class="spinner" role="img" aria-label="Working"></span>&nbsp; ${heading}</h2>
  <p class="hint">Working on <strong>${inputPath === null ? "" : iso(inputPath)}</strong>. Your originals are only ever read — never written to.</p>
</section>`;
}

// What a run's own data says of the originals: "untouched" only when the before/after checksum of
// the originals was verified and the engine's per-file check flagged no source; "flagged" when the
// checksum held but the engine saw a source change; "unchecked" when the checksum held but the
// run's report, which holds the engine's per-file check, could not be read (`files` null);
// "unconfirmed" when the checksum differed or was not confirmed (`verified` false or missing);
// "unhashed" when not one original could be hashed, so that there is no checksum to speak of.
function originalsState(outcome, files) {
  const integrity = outcome && outcome.integrity;
  if (integrity && integrity.verified !== true && integrity.files_hashed === 0) return "unhashed";
  if (!integrity || integrity.verified !== true) return "unconfirmed";
  if (files === null) return "unchecked";
  return files.some((file) => file.source_modified === true) ? "flagged" : "untouched";
}

const kUnconfirmedPreview = "The before/after checksum couldn't be confirmed this time (the file may have been moved or edited by another app during the run). The engine itself opens sources read-only and never writes to them.";
// Without any checksum, only what the program did with the originals.
const kUnhashed = "No checksum of your originals could be taken in this run. Quillmark opened them read-only and wrote nothing to them.";
const kUnchecked = "The before/after checksum of your originals matched, but the run's report, which holds the engine's own check of each source, couldn't be read.";
// What the page knows of the originals without a run's data: what the program does with them.
const kReadOnly = "Quillmark opens your originals read-only and never writes to them.";
const kFlagged = "the engine flagged a source change — please tell us; this should never happen.";
const kFlaggedWarning = `Warning: ${kFlagged}`;

/** The integrity card's warning when its originals are not shown untouched, as plain text; null when they are. */
function integrityWarning(originals) {
  if (originals === "unconfirmed") return kUnconfirmedPreview;
  if (originals === "unhashed") return kUnhashed;
  return originals === "flagged" ? kFlaggedWarning : null;
}

function integrityCard(outcome, files) {
  const originals = originalsState(outcome, files);
  if (originals === "unconfirmed" || originals === "unhashed") {
    return `<section class="card integrity warn">
  <h2 class="integrity-head" tabindex="-1">Read-only check</h2>
  <p class="hint">${integrityWarning(originals)}</p>
</section>`;
  }
  const integrity = outcome.integrity;
  const hashed = integrity.files_hashed;
  const first = hashed === 1
    ? "SHA-256 of your original, before the run and after it, byte-for-byte identical."
    : `Combined SHA-256 of all ${iso(hashed)} source files, before the run and after it, identical.`;
  const before = String(integrity.before ?? "").slice(0, 16);
  // A source change that the engine flagged is said outside the disclosure, where it is seen unopened.
  const untouched = originals === "untouched";
  const heading = untouched
    ? `<span class="tick" aria-hidden="true">✓</span> Your original is untouched — checksum verified`
    : "The checksum matched, but a source may have changed";
  return `<section class="card integrity${untouched ? "" : " warn"}">
  <h2 class="integrity-head" tabindex="-1">${heading}</h2>
  ${untouched ? "" : `<p class="integrity-warning"><strong>Warning:</strong> ${kFlagged}</p>`}
  <details>
    <summary>How we checked</summary>
    <ul class="list">
      <li>${first}</li>
      <li>Checksum: <code>${iso(before)}</code>… (${iso(integrity.algorithm ?? "")})</li>
      ${untouched ? "<li>The engine's own per-file check agrees: no source file was rewritten.</li>" : ""}
    </ul>
  </details>
</section>`;
}

// Counts forms only; the files that are no form are named apart, after what was found in the forms.
function headline({ forms, others, recovered, fields, records }, originals) {
  // "and" joins two counts, so the verb stays plural whatever they are.
  const tail = `${counted(fields, "field definition")} and ${counted(records, "record")} are ready to export`;
  const apart = others === 0 ? "" : ` ${counted(others, "other file")} ${notForms(others)}.`;
  if (recovered.length === 0) {
    // The originals are said to be as they were only when the run's own check says so.
    const asTheyWere = originals === "untouched" ? " — and your originals are exactly as they were" : "";
    if (forms === 0) {
      return `No InfoPath form was found: ${counted(others, "file")} ${plural(others, "was", "were")} read and ${notForms(others)}${asTheyWere}.`;
    }
    return `Nothing recoverable was found${asTheyWere}.${apart}`;
  }
  if (recovered.length === 1) {
    const file = recovered[0];
    const kind = file.input_kind === "template" ? "template" : "filled-in form";
    const name = typeof file.solution_name === "string" && file.solution_name !== ""
      ? ` “${iso(file.solution_name)}”` : "";
    return `Good news — your ${kind}${name} opened cleanly: ${tail}.${apart}`;
  }
  return `Good news — ${recovered.length} of ${forms} forms opened cleanly: ${tail}, with a full estate inventory of the library.${apart}`;
}

function tally(number, label, tone) {
  return `<div class="tally"><div class="tally-number ${tone}">${number}</div><div class="tally-label">${label}</div></div>`;
}

function kindText(kind) {
  if (kind === "template") return "template (.xsn)";
  if (kind === "form-data") return "filled-in form";
  return "—";
}

function statusCell(status) {
  if (status === "recovered") return `<span class="status ok">✓ recovered</span>`;
  if (status === "unsupported") return `<span class="status warn">not an InfoPath form</span>`;
  return `<span class="status fail">couldn't be read</span>`;
}

function recoveredCell(file) {
  if (file.status === "recovered") {
    return `${counted(count(file.fields_recovered), "field")} · ${counted(count(file.records_recovered), "record")}`;
  }
  return typeof file.error === "string" ? iso(file.error) : "";
}

function fileTable(files) {
  // Each cell names its column too: a narrow window shows every file as a block of labelled lines.
  const rows = files.map((file) => `<tr>
      <td>${iso(baseName(file.source_path))}</td>
      <td data-label="Kind">${kindText(file.input_kind)}</td>
      <td data-label="Form / solution">${typeof file.solution_name === "string" ? iso(file.solution_name) : "—"}</td>
      <td data-label="Recovered">${recoveredCell(file)}</td>
      <td data-label="Status">${statusCell(file.status)}</td>
    </tr>`).join("");
  return `<table class="files">
    <thead><tr><th>File</th><th>Kind</th><th>Form / solution</th><th>Recovered</th><th>Status</th></tr></thead>
    <tbody>${rows}</tbody>
  </table>`;
}

function notesDisclosure(files) {
  const several = files.length > 1;
  const lines = [];
  for (const file of files) {
    const prefix = several && file.status === "recovered" ? `${iso(baseName(file.source_path))}: ` : "";
    for (const note of textList(file.integrity_notes)) lines.push(`<li>${prefix}${iso(note)}</li>`);
  }
  if (lines.length === 0) return "";
  return `<details class="notes">
    <summary>Exactly what was done, file by file</summary>
    <ul class="list">${lines.join("")}</ul>
  </details>`;
}

/**
 * The preview's counts: its forms and the other files, its recovered files, their fields and
 * records, and the archival PDFs.
 */
function previewCounts(outcome, files) {
  const recovered = files.filter((file) => file.status === "recovered");
  const forms = formCount(files);
  return {
    forms,
    others: files.length - forms,
    recovered,
    fields: recovered.reduce((sum, file) => sum + count(file.fields_recovered), 0),
    records: recovered.reduce((sum, file) => sum + count(file.records_recovered), 0),
    pdfs: exportedFiles(outcome).filter((file) => /-record-[0-9]+\.pdf$/.test(String(file && file.name))).length,
  };
}

function findingsCard(outcome, files) {
  const counts = previewCounts(outcome, files);
  const { forms, recovered, fields, records, pdfs } = counts;
  const recoveredTone = recovered.length < forms ? "ink" : "ok";
  return `<section class="card">
  <div class="step">Step 2 · What was found</div>
  <h2>Here's what's genuinely in your form${files.length === 1 ? "" : "s"}</h2>
  <p class="headline">${headline(counts, originalsState(outcome, files))}</p>
  <div class="tallies">
    ${tally(forms, plural(forms, "form read", "forms read"), "ok")}
    ${tally(recovered.length, "recovered", recoveredTone)}
    ${tally(fields, plural(fields, "field definition"), "ok")}
    ${tally(records, plural(records, "record"), "ok")}
    ${tally(pdfs, plural(pdfs, "archival PDF"), "ok")}
  </div>
  <section class="file-section">
    <h3>File by file</h3>
    ${fileTable(files)}
  </section>
  ${notesDisclosure(files)}
</section>`;
}

function limitationsCard(files) {
  const seen = new Set();
  for (const file of files) for (const line of textList(file.limitations)) seen.add(line);
  if (seen.size === 0) return "";
  return `<section class="card">
  <h2>Being straight with you</h2>
  <p class="hint">What this recovery genuinely can't do — so there are no surprises:</p>
  <ul class="list">${[...seen].map((line) => `<li>${iso(line)}</li>`).join("")}</ul>
</section>`;
}

function maskingHeading(files) {
  let flagged = 0;
  for (const file of files) {
    flagged += textList(file.integrity_notes).filter((line) => line.includes("looks like it holds")).length;
  }
  if (flagged === 0) return "No field name in this form matched the names that usually hold regulated data.";
  return flagged === 1
    ? "1 field has a name that usually holds regulated data."
    : `${flagged} fields have names that usually hold regulated data.`;
}

function exportCard(outcome, files, maskSensitive) {
  const plan = exportPlan(outcome);
  const listed = plan.slice(0, kListedExports).map((file) => file.bytes === null
    ? `<li>${iso(file.name)}</li>`
    : `<li>${iso(file.name)} <span class="hint">(${formatSize(file.bytes)})</span></li>`).join("");
  const rest = plan.length - kListedExports;
  const more = rest > 0 ? `<li class="more">… and ${rest} more</li>` : "";
  // Without a recovered form the export writes nothing of a source: no spreadsheet, page or PDF.
  const writes = files.some((file) => file.status === "recovered")
    ? "the spreadsheets, the readable HTML, one archival PDF per record, the archive manifest and the estate inventory"
    : "no form was recovered, so only the run's own files";
  return `<section class="card export-card">
  <div class="step">Step 3</div>
  <h2>Export everything to a folder you choose</h2>
  <p class="hint">Exporting will write ${counted(plan.length, "file")} — ${writes}:</p>
  <ul class="list export-list">${listed}${more}</ul>
  <div class="masking">
    <div class="masking-head">${maskingHeading(files)}</div>
    <label class="masking-toggle"><input type="checkbox" id="mask-toggle" data-field="mask"${maskSensitive ? " checked" : ""}> Replace those values in every exported file</label>
    <p class="masking-hint">Off unless you tick it. When ticked, the flagged values are replaced everywhere at once — the spreadsheets, the JSON, the readable HTML and every archival PDF — with a label naming what was removed, so you can still see that a value was there. This looks at field <em>names</em> and types, never at the values inside them, so a personal detail typed into an ordinary field will not be caught: treat it as a first pass for your own review. Your original file is never written to either way.</p>
  </div>
  <div class="actions">
    <button type="button" id="export-btn" class="btn gold" data-action="export">Export to a folder…</button>
    <button type="button" id="reset-btn" class="btn ghost" data-action="reset">Wrenfold something else</button>
  </div>
</section>`;
}

// A folder without a single .xsn or .xml file: nothing was read, so there is nothing to vouch for
// and nothing to export.
function noFormsScreen() {
  return `<section class="card no-forms">
  <div class="step">Step 2 · What was found</div>
  <h2 tabindex="-1">No InfoPath forms (.xsn or .xml files) were found in that folder, so there is nothing to export.</h2>
  <div class="actions">
    <button type="button" id="reset-btn" class="btn ghost" data-action="reset">Wrenfold something else</button>
  </div>
</section>`;
}

function reportScreen(view) {
  if (view.report === null) return errorScreen(null, previewErrorOriginals(view.outcome));
  const files = reportFiles(view.report);
  if (files.length === 0) return noFormsScreen();
  return integrityCard(view.outcome, files) + findingsCard(view.outcome, files) + limitationsCard(files) +
    exportCard(view.outcome, files, view.maskSensitive);
}

const kOriginalsAfterExport = {
  untouched: "Your originals are still untouched (checksum re-verified).",
  unconfirmed: "The before/after checksum of your originals differed or couldn't be confirmed this time: another program may have changed them during the run. The engine itself opened them read-only and never wrote to them.",
  flagged: kFlaggedWarning,
  unchecked: kUnchecked,
  unhashed: kUnhashed,
};

const kStandsAlone = "That folder now stands on its own — spreadsheets, readable HTML, archival PDFs, the archive manifest, the estate inventory and the recovery report. No InfoPath needed, ever again.";
// What a run writes when it recovers no form: its own files, and nothing of a source.
const kRunFilesOnly = "Only the run's own files were written there: the recovery report, the receipt, the archive manifest and index, the estate inventory and the integrity report.";

/**
 * What the done screen claims of an export: success only when its report can be read, lists a
 * form, every form is in it (sources that are not InfoPath forms are no failure) and its originals
 * are shown untouched; otherwise a banner that says what is not so first, and a note on the
 * originals. An export whose report cannot be read is a failed run: it cannot say which forms it
 * recovered, nor what the engine's per-file check found. `folder` says what the export folder now
 * holds, null when the run cannot say. `{ passed, banner, note, folder }`.
 */
function exportVerdict(exportOutcome) {
  const report = parseReport(exportOutcome && exportOutcome.reportJson);
  if (report === null) {
    return {
      passed: false,
      banner: "Export failed — its report couldn't be read back, so it can't say which forms were recovered",
      note: `Treat this export as failed and run it again. ${kOriginalsAfterExport[originalsState(exportOutcome, null)]}`,
      folder: null,
    };
  }
  const files = reportFiles(report);
  const failed = files.filter((file) => file.status === "failed").length;
  const forms = formCount(files);
  const originals = originalsState(exportOutcome, files);
  // Not a failure, but nothing of a source was written either.
  if (forms === 0) {
    return {
      passed: false, banner: "No InfoPath form was found, so none was exported", note: kOriginalsAfterExport[originals],
      folder: kRunFilesOnly,
    };
  }
  if (failed === 0 && originals === "untouched") {
    return { passed: true, banner: "✓ Exported — and your original is still untouched (checksum re-verified)", note: null, folder: kStandsAlone };
  }
  const banner = failed > 0
    ? `Exported — but ${failed} of ${counted(forms, "form")} couldn't be read and ${plural(failed, "is", "are")} not in this export`
    : originals === "unhashed"
      ? "Exported — but no checksum of your originals could be taken"
      : "Exported — but your originals may have changed during the run";
  return { passed: false, banner, note: kOriginalsAfterExport[originals], folder: kStandsAlone };
}

function doneScreen(exportOutcome, exportDir) {
  const verdict = exportVerdict(exportOutcome);
  const note = verdict.note === null ? "" : `<p class="done-note">${verdict.note}</p>`;
  const written = exportedFiles(exportOutcome).length;
  const folder = verdict.folder === null ? "" : `<br>${verdict.folder}`;
  return `<section class="card">
  <div class="done-banner ${verdict.passed ? "ok" : "warn"}" tabindex="-1"><p class="done-head">${verdict.banner}</p>${note}</div>
  <p class="hint">${counted(written, "file")} written to:<br><strong>${exportDir === null ? "" : iso(exportDir)}</strong>${folder}</p>
  <div class="actions">
    <button type="button" id="reveal-btn" class="btn primary" data-action="reveal">Show me the folder</button>
    <button type="button" id="reset-btn" class="btn ghost" data-action="reset">Wrenfold something else</button>
  </div>
</section>`;
}

/**
 * What the error screen of a preview whose report cannot be read says of the originals, from the
 * run's checksum; the report's per-file check is not at hand.
 */
function previewErrorOriginals(outcome) {
  const originals = originalsState(outcome, null);
  return originals === "unchecked" ? kUnchecked : integrityWarning(originals);
}

// The error text is the program's (or the page's own for a picker), and says what it knows of the
// originals; the screen adds the run's checksum when it has a run (`originals`), and otherwise only
// what the program does with originals.
function errorScreen(message, originals = null) {
  return `<section class="card">
  <div class="error-box warn" role="alert">
    <h2 tabindex="-1">Sorry — I can't open this one yet.</h2>
    <p>${iso(message ?? "The run couldn't finish.")}</p>
    <p class="error-originals">${originals ?? kReadOnly}</p>
  </div>
  <div class="actions">
    <button type="button" id="reset-btn" class="btn ghost" data-action="reset">Try a different file</button>
  </div>
</section>`;
}

function screenView(view) {
  switch (view.phase) {
    case "scanning": return workingScreen("Step 2 · Reading", "Reading your form(s)…", view.inputPath);
    case "report": return reportScreen(view);
    case "exporting": return workingScreen("Step 3 · Exporting", "Writing your exports…", view.inputPath);
    case "done": return doneScreen(view.exportOutcome, view.exportDir);
    case "error": return errorScreen(view.errorMessage);
    default: return startScreen();
  }
}
// ---------------------------------------------------------------- estate box

const kTools = {
  "est-continuity-run": {
    op: "Continuity check",
    command: "verify_continuity",
    label: "Verify this folder",
    checks: (e) => [[!e.continuityDir, "Choose an export folder first."]],
    args: (e) => ({ exportDir: e.continuityDir }),
    verdict: (doc) => withSideFiles(continuityVerdict(doc), doc),
  },
  "est-delta-run": {
    op: "Delta re-scan",
    command: "verify_delta",
    label: "Compare runs",
    checks: (e) => [[!e.deltaA || !e.deltaB, "Choose both receipt A and receipt B first."]],
    args: (e) => ({ receiptA: e.deltaA, receiptB: e.deltaB }),
  },
  "est-search-run": {
    op: "SAR / eDiscovery search",
    command: "search_estate",
    label: "Search",
    checks: (e) => [
      [e.searchDirs.length === 0, "Add at least one export folder to search first."],
      [e.searchQuery.trim() === "", "Enter a search term first."],
    ],
    args: (e) => ({ exportDirs: [...e.searchDirs], query: e.searchQuery.trim() }),
    verdict: (doc) => withSideFiles(searchVerdict(doc), doc),
  },
  "est-custody-run": {
    op: "Chain-of-custody pack",
    command: "create_custody_pack",
    label: "Build evidence pack",
    checks: (e) => [[!e.custodyDir, "Choose an export folder first."]],
    args: (e) => ({ exportDir: e.custodyDir }),
  },
  "est-verifypack-run": {
    op: "Verify custody pack",
    command: "verify_custody_pack",
    label: "Verify pack",
    checks: (e) => [[!e.verifyPackZip, "Choose a custody pack (.zip) first."]],
    args: (e) => ({ packZip: e.verifyPackZip }),
    verdict: (doc) => withSideFiles(packVerdict(doc), doc),
  },
  "est-consolidate-run": {
    op: "Consolidate",
    command: "consolidate_estate",
    label: "Consolidate",
    checks: (e) => [
      [e.consolidateDirs.length === 0, "Add at least one export folder to merge first."],
      [!e.consolidateOut, "Choose an output folder first."],
    ],
    args: (e) => ({ outDir: e.consolidateOut, exportDirs: [...e.consolidateDirs] }),
    verdict: registerVerdict,
  },
};

// What each picker of the box asks for and which choice it fills: `set` replaces one choice,
// `add` appends to a list unless the path is in it already; `tool` is the run button of the tool
// whose input it is.
const kJson = [{ name: "JSON", extensions: ["json"] }];
const kPickers = {
  "est-continuity-pick": { directory: true, title: "Choose the export folder to verify", set: "continuityDir", tool: "est-continuity-run" },
  "est-delta-pick-a": { directory: false, title: "Choose receipt A (recovery-receipt.json)", filters: kJson, set: "deltaA", tool: "est-delta-run" },
  "est-delta-pick-b": { directory: false, title: "Choose receipt B (recovery-receipt.json)", filters: kJson, set: "deltaB", tool: "est-delta-run" },
  "est-search-add": { directory: true, title: "Add an export folder to the search", add: "searchDirs", tool: "est-search-run" },
  "est-custody-pick": { directory: true, title: "Choose the export folder to package", set: "custodyDir", tool: "est-custody-run" },
  "est-verifypack-pick": {
    directory: false,
    title: "Choose the custody pack (.zip) to verify",
    filters: [{ name: "Custody pack", extensions: ["zip"] }],
    set: "verifyPackZip",
    tool: "est-verifypack-run",
  },
  "est-consolidate-add": { directory: true, title: "Add an export folder to consolidate", add: "consolidateDirs", tool: "est-consolidate-run" },
  "est-consolidate-out": { directory: true, title: "Choose where to write the master register", set: "consolidateOut", tool: "est-consolidate-run" },
};

// The two Clear buttons: the list each empties, the tool it belongs to, and where the focus goes
// once the button is gone.
const kClears = {
  "est-search-clear": { list: "searchDirs", tool: "est-search-run", focus: "est-search-add" },
  "est-consolidate-clear": { list: "consolidateDirs", tool: "est-consolidate-run", focus: "est-consolidate-add" },
};

function pill(path, placeholder) {
  if (!path) return `<span class="pill empty">${esc(placeholder)}</span>`;
  return `<span class="pill" title="${esc(path)}">${iso(baseName(path))}</span>`;
}

function pills(paths, placeholder) {
  if (paths.length === 0) return pill(null, placeholder);
  return paths.map((path) => pill(path, placeholder)).join(" ");
}

/**
 * A button of the box. While a command runs every one is disabled, except that the one at work is
 * only marked so (aria-disabled, aria-busy): it keeps the focus, and clicks on it are ignored.
 */
function estateButton(estate, id, action, label, kind) {
  const atWork = estate.running === id;
  const flags = atWork ? ' aria-disabled="true" aria-busy="true"' : estate.running !== null ? " disabled" : "";
  return `<button type="button" id="${id}" class="btn small ${kind}" data-action="${action}" data-tool="${id}"${flags}>${esc(atWork ? "Working…" : label)}</button>`;
}

function pickButton(estate, id, label) {
  return estateButton(estate, id, "pick", label, "ghost");
}

function runButton(estate, id) {
  return estateButton(estate, id, "run", kTools[id].label, "gold");
}

function clearButton(estate, id, list) {
  return list.length > 0 ? estateButton(estate, id, "clear", "Clear", "ghost") : "";
}

// ---------------------------------------------------------------- verdicts
// A check's answer is a document that says whether what it checked passed. The command itself
// succeeds either way, so the page reads the verdict out of the document: a failed check must not
// read as a success. Each returns { passed, text } or null when the document carries no verdict.

/** A continuity check's summary: how many recorded files changed, went missing or had no digest. */
function continuityVerdict(doc) {
  const summary = doc && doc.summary;
  if (!summary || typeof summary !== "object" || typeof summary.all_unchanged !== "boolean") return null;
  const checked = count(summary.files_checked);
  if (summary.all_unchanged) {
    return { passed: true, text: checked === 1 ? "1 file unchanged" : `all ${checked} files unchanged` };
  }
  const found = [["changed", summary.changed], ["missing", summary.missing], ["unverifiable", summary.unverifiable]]
    .filter(([, number]) => count(number) > 0)
    .map(([word, number]) => `${count(number)} ${word}`);
  return { passed: false, text: found.length > 0 ? found.join(", ") : "the receipt records no files" };
}

/**
 * A verdict with the side files that were not written added to its text: the folder then holds no
 * copy of this result, an earlier one, or a file that is not the tool's (the answer's sentences say
 * which).
 */
function withSideFiles(verdict, doc) {
  const unwritten = textList(doc && doc.side_files_not_written).length;
  if (!verdict || unwritten === 0) return verdict;
  return { passed: verdict.passed, text: `${verdict.text}, ${counted(unwritten, "result file")} not written` };
}

/** A register's sources whose records could not be taken; without any the register gives no verdict. */
function registerVerdict(doc) {
  const missed = count(doc && doc.summary && doc.summary.records_not_taken);
  if (missed === 0) return null;
  return { passed: false, text: `records of ${counted(missed, "source")} not taken` };
}

/** A pack verification's `ok`, with its mismatched, unlisted and repeated entries and its manifest. */
function packVerdict(doc) {
  if (!doc || typeof doc !== "object" || typeof doc.ok !== "boolean") return null;
  if (doc.ok) return { passed: true, text: `verified, ${counted(count(doc.entries_checked), "entry", "entries")} checked` };
  const mismatches = count(doc.mismatches);
  const unlisted = Array.isArray(doc.unlisted_entries) ? doc.unlisted_entries.length : 0;
  const found = [];
  if (mismatches > 0) found.push(counted(mismatches, "mismatch", "mismatches"));
  if (unlisted > 0) found.push(`${unlisted} unlisted ${plural(unlisted, "entry", "entries")}`);
  // A manifest that lists a name twice is refused before anything is hashed; one that is not byte
  // for byte what the pack writer writes fails even when every digest and the root agree.
  if (found.length === 0) {
    if (typeof doc.repeated_entry === "string") found.push("an entry listed twice");
    else if (doc.manifest_as_written === false) found.push("manifest altered");
    else found.push(doc.recorded_root ? "root digest differs" : "no root digest recorded");
  }
  return { passed: false, text: found.join(", ") };
}

/** A search's match count; sources that it could not read were not searched, so it did not pass. */
function searchVerdict(doc) {
  const summary = doc && doc.summary;
  if (!summary || typeof summary.match_count !== "number" || !Array.isArray(doc.skipped_sources)) return null;
  const matches = counted(count(summary.match_count), "match", "matches");
  const skipped = doc.skipped_sources.length;
  if (skipped === 0) return { passed: true, text: matches };
  return { passed: false, text: `${matches}, ${counted(skipped, "source")} not searched` };
}

/** The verdict of a tool's answer text, or null when the tool gives none or the text is no document. */
function answerVerdict(tool, answer) {
  if (!tool.verdict) return null;
  let doc = answer;
  if (typeof answer === "string") {
    try {
      doc = JSON.parse(answer);
    } catch {
      return null;
    }
  }
  return tool.verdict(doc);
}

/** Whether a result reads as a success: the command answered and its document, if any, says passed. */
function resultPassed(result) {
  return result.ok && (!result.verdict || result.verdict.passed);
}

function resultHeading(result) {
  if (!result.ok) return `${result.op} — couldn't complete`;
  const verdict = result.verdict ? ` — ${result.verdict.text}` : "";
  return `${resultPassed(result) ? "✓ " : ""}${result.op}${verdict}`;
}

// The body scrolls within its 340 px: it takes the focus (in every engine) so that the keyboard
// can scroll it, and is named by its heading.
function resultBox(result) {
  if (!result) return "";
  return `<div class="result ${resultPassed(result) ? "ok" : "fail"}">
    <div class="result-head" id="est-result-head">${esc(resultHeading(result))}</div>
    <pre class="result-body" id="est-result-body" dir="auto" tabindex="0" role="region" aria-labelledby="est-result-head">${esc(result.body)}</pre>
  </div>`;
}

/** The inside of the estate box (the box itself stays, so that drawing it keeps its place). */
function estateView(e) {
  const busy = e.running !== null;
  return `<div class="step">Estate tools</div>
  <h2>Estate verification &amp; discovery</h2>
  <p class="hint">Check, compare, search, package and merge exports you made earlier. These tools only read an export folder; the files they add sit beside what they checked.</p>
  <div class="tools">
    <div class="tool">
      <h3 class="tool-title">Continuity check</h3>
      <p class="hint">Re-hash every file a past export recorded and confirm each still matches, byte-for-byte.</p>
      <div class="row">
        ${pill(e.continuityDir, "Choose an export folder…")}
        ${pickButton(e, "est-continuity-pick", "Choose folder…")}
        ${runButton(e, "est-continuity-run")}
      </div>
      <p class="hint sub-hint">Delta re-scan — compare two runs' receipts to see exactly what changed between them.</p>
      <div class="row">
        ${pill(e.deltaA, "Receipt A (recovery-receipt.json)…")}
        ${pickButton(e, "est-delta-pick-a", "Receipt A…")}
        ${pill(e.deltaB, "Receipt B…")}
        ${pickButton(e, "est-delta-pick-b", "Receipt B…")}
        ${runButton(e, "est-delta-run")}
      </div>
    </div>
    <div class="tool">
      <h3 class="tool-title">SAR / eDiscovery search</h3>
      <p class="hint">Search across one or more recovered export folders for a name, term or reference.</p>
      <div class="row">
        ${pills(e.searchDirs, "Add export folders to search…")}
        ${pickButton(e, "est-search-add", "Add folder…")}
        ${clearButton(e, "est-search-clear", e.searchDirs)}
      </div>
      <div class="row">
        <input type="text" id="est-search-query" class="search-input" data-field="search-query" placeholder="Search term (e.g. a name or reference)" aria-label="Search term" autocomplete="off" spellcheck="false" value="${esc(e.searchQuery)}"${busy ? " disabled" : ""}>
        ${runButton(e, "est-search-run")}
      </div>
    </div>
    <div class="tool">
      <h3 class="tool-title">Chain-of-custody evidence pack</h3>
      <p class="hint">Package a past export as a single evidence file with a hash-chained manifest.</p>
      <div class="row">
        ${pill(e.custodyDir, "Choose an export folder…")}
        ${pickButton(e, "est-custody-pick", "Choose folder…")}
        ${runButton(e, "est-custody-run")}
      </div>
      <p class="hint sub-hint">Already have a pack? Check that every file in it still matches its manifest and that the hash chain is unbroken.</p>
      <div class="row">
        ${pill(e.verifyPackZip, "Choose custody-pack.zip…")}
        ${pickButton(e, "est-verifypack-pick", "Choose pack…")}
        ${runButton(e, "est-verifypack-run")}
      </div>
    </div>
    <div class="tool">
      <h3 class="tool-title">Consolidate into one register</h3>
      <p class="hint">Merge several recovered export folders into a single master register, folding duplicates and flagging orphans.</p>
      <div class="row">
        ${pills(e.consolidateDirs, "Add export folders to merge…")}
        ${pickButton(e, "est-consolidate-add", "Add folder…")}
        ${clearButton(e, "est-consolidate-clear", e.consolidateDirs)}
      </div>
      <div class="row">
        ${pill(e.consolidateOut, "Choose an output folder…")}
        ${pickButton(e, "est-consolidate-out", "Output folder…")}
        ${runButton(e, "est-consolidate-run")}
      </div>
    </div>
  </div>
  ${resultBox(e.result)}`;
}

/**
 * Writes a JSON text again with two-space indentation, keeping every string and number exactly as
 * it came (so no number loses digits and no member is reordered or dropped); null when the text is
 * not one JSON document.
 */
function reindentJson(text) {
  try {
    JSON.parse(text);
  } catch {
    return null;
  }
  const tokens = text.match(/"(?:[^"\\]|\\.)*"|[{}[\]:,]|[^\s{}[\]:,"]+/g) || [];
  let out = "";
  let depth = 0;
  const newline = () => "\n" + "  ".repeat(depth);
  for (let i = 0; i < tokens.length; i += 1) {
    const token = tokens[i];
    if (token === "{" || token === "[") {
      const close = token === "{" ? "}" : "]";
      if (tokens[i + 1] === close) {
        out += token + close;
        i += 1;
      } else {
        depth += 1;
        out += token + newline();
      }
    } else if (token === "}" || token === "]") {
      depth -= 1;
      out += newline() + token;
    } else if (token === ",") {
      out += "," + newline();
    } else if (token === ":") {
      out += ": ";
    } else {
      out += token;
    }
  }
  return out;
}

function answerBody(answer) {
  if (typeof answer !== "string") return JSON.stringify(answer, null, 2) ?? String(answer);
  return reindentJson(answer) ?? answer;
}

// ---------------------------------------------------------------- drawing

// The stable elements that the regions are drawn into, set once by mount().
const regions = { main: null, estate: null, footerLine: null, announcer: null };
let drawnPhase = null;
// The control (id, and caret and selection of a text field) that had the focus when a drawing
// disabled it; it gets the focus back once a later drawing enables it again.
let pendingFocus = null;

function focusable(element) {
  return element !== null && !element.disabled && element.isConnected;
}

/**
 * Applies `change` (which replaces part of the page) and gives the focus back: to the control with
 * the id of the one that had it, with the caret and selection of a text field; when there is no
 * such control any more, to `fallback()`. A focused element that the change left in place keeps
 * the focus by itself.
 */
function keepingFocus(change, fallback = () => null) {
  const active = document.activeElement;
  const focused = active && active !== document.body ? active : null;
  const wanted = focused ? {
    id: focused.id,
    selection: typeof focused.selectionStart === "number"
      ? [focused.selectionStart, focused.selectionEnd, focused.selectionDirection] : null,
  } : pendingFocus;
  change();
  if (focused && focused.isConnected) {
    pendingFocus = null; // the user has moved on
    return;
  }
  if (!wanted) return;
  const again = wanted.id ? document.getElementById(wanted.id) : null;
  if (again && again.disabled) {
    pendingFocus = wanted;
    return;
  }
  pendingFocus = null;
  const target = again ?? (focused ? fallback() : null);
  if (!focusable(target)) return;
  target.focus({ preventScroll: true });
  if (again && wanted.selection) again.setSelectionRange(...wanted.selection);
}

/** Draws the current screen and the footer's line; the estate box stays as it is. */
function drawScreen() {
  const { main, estate } = regions;
  keepingFocus(() => {
    while (main.firstChild !== estate) main.firstChild.remove();
    estate.insertAdjacentHTML("beforebegin", screenView(state));
    regions.footerLine.innerHTML = footerLineView(state.outcome);
  }, () => main.querySelector('[tabindex="-1"]'));
  // A new screen starts at the top.
  if (state.phase !== drawnPhase) window.scrollTo(0, 0);
  drawnPhase = state.phase;
}

/** Draws the estate box alone; `focusAfter` takes the focus when its control went away. */
function drawEstate(focusAfter = null) {
  keepingFocus(() => {
    regions.estate.innerHTML = estateView(state.estate);
  }, () => (focusAfter ? document.getElementById(focusAfter) : null));
}

/** Says `text` through the page's one polite live region. */
function announce(text) {
  const region = regions.announcer;
  // The same words again still count as a change, so that they are read again.
  region.textContent = region.textContent === text ? `${text}\u00a0` : text;
}

// ---------------------------------------------------------------- moves between screens

// The moves between screens: for each event, the screens it may happen on and the screen it leads
// to. An event on any other screen changes nothing (a picker's answer or a drop that arrives after
// the screen changed, for instance).
const kMoves = {
  pathChosen: { from: ["idle"], to: "scanning" }, // from a picker or a drop
  pickerFailed: { from: ["idle"], to: "error" },
  previewAnswered: { from: ["scanning"], to: "report" },
  previewFailed: { from: ["scanning"], to: "error" },
  exportFolderChosen: { from: ["report"], to: "exporting" },
  exportAnswered: { from: ["exporting"], to: "done" },
  exportFailed: { from: ["exporting"], to: "error" },
  reset: { from: ["report", "done", "error"], to: "idle" },
};

/**
 * Makes the move of `event` with the state `changes` and draws the new screen; false, with nothing
 * changed, when the event cannot happen on the current screen.
 */
function setPhase(event, changes = {}) {
  const move = kMoves[event];
  if (!move.from.includes(state.phase)) return false;
  Object.assign(state, changes, { phase: move.to });
  drawScreen();
  const words = kAnnouncements[move.to]?.(state);
  if (words) announce(words);
  return true;
}

/** What the live region says of the preview's report: that it is ready, with its counts, and what the integrity card warns of. */
function reportAnnouncement(view) {
  if (view.report === null) return `${errorAnnouncement({ errorMessage: null })} ${previewErrorOriginals(view.outcome)}`;
  const files = reportFiles(view.report);
  if (files.length === 0) return "No InfoPath forms (.xsn or .xml files) were found in that folder.";
  const { forms, others, recovered, fields, records, pdfs } = previewCounts(view.outcome, files);
  const warning = integrityWarning(originalsState(view.outcome, files));
  // The files that are no form are named apart, as "other" files beside any forms.
  const apart = others === 0 ? ""
    : `, ${counted(others, forms === 0 ? "file" : "other file")} not ${plural(others, "an InfoPath form", "InfoPath forms")}`;
  return `Report ready: ${counted(forms, "form read", "forms read")}${apart}, ${recovered.length} recovered, ` +
    `${counted(fields, "field definition")}, ${counted(records, "record")}, ${counted(pdfs, "archival PDF")}.` +
    (warning === null ? "" : ` ${warning}`);
}

/** What the live region says of an export: where its files went, after what the banner warns of. */
function doneAnnouncement(view) {
  const written = counted(exportedFiles(view.exportOutcome).length, "file");
  const where = view.exportDir === null ? `${written} written.` : `${written} written to ${view.exportDir}.`;
  const verdict = exportVerdict(view.exportOutcome);
  if (verdict.passed) return `Exported: ${where}`;
  // Files written by an export of no form are said to be the run's own, lest they be taken for exports.
  const folder = verdict.folder === kRunFilesOnly ? ` ${kRunFilesOnly}` : "";
  return `${verdict.banner}. ${verdict.note} ${where}${folder}`;
}

// The error texts are whole sentences that say what failed.
function errorAnnouncement(view) {
  return view.errorMessage ?? "The run couldn't finish.";
}

// What the live region says on arriving at each screen: a start, and the end of every run, whether
// it went well or not. The start screen says nothing.
const kAnnouncements = {
  scanning: () => "Working…",
  exporting: () => "Working…",
  report: reportAnnouncement,
  done: doneAnnouncement,
  error: errorAnnouncement,
};

// ---------------------------------------------------------------- recovery actions

async function chooseInput(directory) {
  const options = directory
    ? { directory: true, title: "Choose the folder of InfoPath forms" }
    : { directory: false, title: "Choose an InfoPath form", filters: [{ name: "InfoPath forms", extensions: ["xsn", "xml"] }] };
  let path;
  try {
    path = await pick(options);
  } catch (error) {
    setPhase("pickerFailed", { errorMessage: `The file picker couldn't open (${errorText(error)}).` });
    return;
  }
  if (path !== null) startPreview(path);
}

async function startPreview(path) {
  if (!setPhase("pathChosen", { inputPath: path })) return;
  try {
    const outcome = await invoke("analyze", { inputPath: path });
    setPhase("previewAnswered", { outcome, report: parseReport(outcome && outcome.reportJson) });
  } catch (error) {
    setPhase("previewFailed", { errorMessage: errorText(error) });
  }
}

async function startExport() {
  if (state.inputPath === null) return;
  let destDir;
  try {
    destDir = await pick({ directory: true, title: "Choose where to write the exports" });
  } catch {
    return; // the report stays as it is
  }
  if (destDir === null) return;
  const maskSensitive = state.maskSensitive;
  if (!setPhase("exportFolderChosen")) return;
  try {
    const outcome = await invoke("export_all", { inputPath: state.inputPath, destDir, maskSensitive });
    setPhase("exportAnswered", {
      exportOutcome: outcome,
      exportDir: outcome && typeof outcome.exportDir === "string" ? outcome.exportDir : null,
    });
  } catch (error) {
    setPhase("exportFailed", { errorMessage: errorText(error) });
  }
}

function revealFolder() {
  if (!state.exportDir) return;
  invoke("reveal_folder", { path: state.exportDir }).catch((error) => window.alert(errorText(error)));
}

function reset() {
  setPhase("reset", {
    inputPath: null, outcome: null, report: null, exportOutcome: null, exportDir: null, errorMessage: null,
    maskSensitive: false,
  });
}

// ---------------------------------------------------------------- estate actions

function syncSearchQuery() {
  const input = document.getElementById("est-search-query");
  if (input) state.estate.searchQuery = input.value;
}

/**
 * Shows a tool's outcome. When the focus is, once drawn, on `from` (the control that asked for it),
 * on an earlier result or nowhere, the result is brought into view and takes the focus, as it may
 * appear far below that control; a user who has moved on keeps their place.
 */
function showResult(result, from) {
  state.estate.result = result;
  drawEstate();
  const heading = resultHeading(result);
  announce(result.ok ? heading : `${heading}. ${result.body}`);
  const active = document.activeElement;
  if (active && active !== document.body && active.id !== from && active.id !== "est-result-body") return;
  const body = document.getElementById("est-result-body");
  body.closest(".result").scrollIntoView({ block: "nearest" });
  body.focus({ preventScroll: true });
}

async function runTool(id) {
  const e = state.estate;
  if (e.running !== null) return;
  const tool = kTools[id];
  if (id === "est-search-run") syncSearchQuery();
  const failed = tool.checks(e).find(([missing]) => missing);
  if (failed) {
    showResult({ tool: id, op: tool.op, ok: false, body: failed[1] }, id);
    return;
  }
  e.running = id;
  drawEstate();
  announce("Working…");
  let result;
  try {
    const answer = await invoke(tool.command, tool.args(e));
    result = { tool: id, op: tool.op, ok: true, body: answerBody(answer), verdict: answerVerdict(tool, answer) };
  } catch (error) {
    result = { tool: id, op: tool.op, ok: false, body: errorText(error) };
  }
  e.running = null;
  showResult(result, id);
}

/** An answer belongs to the inputs it was given: a change of them takes the answer of `tool` away. */
function inputChanged(tool) {
  const e = state.estate;
  if (e.result && e.result.tool === tool) e.result = null;
}

async function runPicker(id) {
  const e = state.estate;
  if (e.running !== null) return;
  const picker = kPickers[id];
  if (id === "est-search-add") syncSearchQuery();
  const options = { directory: picker.directory, title: picker.title };
  if (picker.filters) options.filters = picker.filters;
  let path;
  try {
    path = await pick(options);
  } catch {
    return; // a picker that fails to open changes nothing
  }
  if (path === null) return;
  if (picker.add) {
    if (e[picker.add].includes(path)) return;
    e[picker.add].push(path);
  } else {
    e[picker.set] = path;
  }
  inputChanged(picker.tool);
  // The focus may have been on the answer's box (a click does not move it in WebKit).
  drawEstate(id);
}

function clearList(id) {
  const e = state.estate;
  if (e.running !== null) return;
  if (id === "est-search-clear") syncSearchQuery();
  e[kClears[id].list] = [];
  inputChanged(kClears[id].tool);
  drawEstate(kClears[id].focus);
}

// ---------------------------------------------------------------- events

const kActions = {
  "pick-form": () => chooseInput(false),
  "pick-folder": () => chooseInput(true),
  export: startExport,
  reveal: revealFolder,
  reset,
  run: runTool,
  pick: runPicker,
  clear: clearList,
};

// Fields whose every change is copied into the state, without drawing anything.
const kFields = {
  "search-query": (input) => { state.estate.searchQuery = input.value; },
  mask: (input) => { state.maskSensitive = input.checked; },
};

function act(control) {
  if (control.disabled || control.getAttribute("aria-disabled") === "true") return;
  kActions[control.dataset.action]?.(control.dataset.tool);
}

function onClick(event) {
  const control = event.target.closest("[data-action]");
  if (control) act(control);
}

// The drop zone is a button made of a div: Enter and Space press it (without scrolling the page).
function onKeyDown(event) {
  if (event.key !== "Enter" && event.key !== " ") return;
  if (!event.target.matches('[role="button"][data-action]')) return;
  event.preventDefault();
  act(event.target);
}

function onFieldChange(event) {
  const field = event.target.dataset && event.target.dataset.field;
  if (field) kFields[field](event.target);
}

function onDragEvent(event) {
  const zone = document.getElementById("dropzone");
  const type = event && event.type;
  if (type === "enter" || type === "over") {
    if (zone) zone.classList.add("drag-over");
    return;
  }
  if (zone) zone.classList.remove("drag-over");
  if (type !== "drop") return;
  const paths = Array.isArray(event.paths) ? event.paths : [];
  if (typeof paths[0] === "string" && paths[0] !== "") startPreview(paths[0]);
}

// ---------------------------------------------------------------- start

/** Draws the whole page once and binds the listeners on #app, which stays for the page's life. */
function mount() {
  const app = document.getElementById("app");
  app.innerHTML = `${headerView()}<main>${screenView(state)}<section class="card estate">${estateView(state.estate)}</section></main>${footerView(state.outcome)}<div id="announcer" class="visually-hidden" role="status" aria-live="polite"></div>`;
  regions.main = app.querySelector("main");
  regions.estate = app.querySelector("section.estate");
  regions.footerLine = app.querySelector(".footer-line");
  regions.announcer = app.querySelector("#announcer");
  drawnPhase = state.phase;
  app.addEventListener("click", onClick);
  app.addEventListener("keydown", onKeyDown);
  app.addEventListener("input", onFieldChange);
  app.addEventListener("change", onFieldChange);
}

function start() {
  try {
    bridge().onDragDrop(onDragEvent);
  } catch {
    // without drag and drop the pickers still work
  }
  // Files dropped on the page itself must never make the view navigate away from it.
  for (const type of ["dragover", "drop"]) document.addEventListener(type, (event) => event.preventDefault());
  mount();
}

start();
