// Quillmark's desktop page: the recovery screens and the estate tools.
// Every screen is drawn from `state` by render(); the native side is reached only through window.__QM__.

const state = {
  phase: "idle", // "idle" | "scanning" | "report" | "exporting" | "done" | "error"
  inputPath: null,
  outcome: null,
  report: null,
  exportOutcome: null,
  exportDir: null,
  errorMessage: null,
  // The masking choice is kept here, not in the checkbox, so that a render while the export
  // card is shown (an estate answer, for instance) cannot silently turn it off.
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

// ---------------------------------------------------------------- helpers

const kEscapes = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

/** Escapes any value for use in element content or a double-quoted attribute. */
function esc(value) {
  return String(value ?? "").replace(/[&<>"']/g, (c) => kEscapes[c]);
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

function plural(count, word, many = `${word}s`) {
  return count === 1 ? word : many;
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

function reportFiles() {
  const files = state.report && Array.isArray(state.report.files) ? state.report.files : [];
  return files.filter((file) => file && typeof file === "object");
}

function exportedFiles(outcome) {
  return outcome && Array.isArray(outcome.exportedFiles) ? outcome.exportedFiles : [];
}

function parseReport(text) {
  if (typeof text !== "string") return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

// ---------------------------------------------------------------- frame

function headerHtml() {
  return `<header class="site-header">
  <div class="brand">
    <div class="maker"><strong>by Brightmoor</strong></div>
    <h1>Quillmark</h1>
    <p class="tagline">Get the data back out of InfoPath forms — locally, read-only, for keeps.</p>
  </div>
  <div class="badges">
    <span class="badge" title="This app only reads your files. Originals are never changed."><span class="dot" aria-hidden="true"></span>Read-only · originals never changed</span>
    <span class="badge" title="Nothing is uploaded: every form is read and written on this computer."><span class="dot" aria-hidden="true"></span>Local-only · your forms never leave this computer</span>
  </div>
</header>`;
}

function footerHtml() {
  const version = state.outcome && state.outcome.engineVersion;
  const engine = typeof version === "string" && version !== "" ? ` Engine v${esc(version)}.` : "";
  return `<footer class="site-footer">
  <p>Quillmark Studio reads InfoPath forms on this computer and never writes to them.${engine}</p>
  <p class="notice">Independent software — not affiliated with, endorsed by, or connected to Microsoft Corporation. "Microsoft" and "InfoPath" are used only to describe the file format this tool reads.</p>
</footer>`;
}

// ---------------------------------------------------------------- recovery screens

function startScreen() {
  return `<section class="card">
  <div class="step">Step 1</div>
  <h2>Drop in an InfoPath form — or a whole folder of them</h2>
  <div id="dropzone" class="dropzone" tabindex="0" role="button" aria-label="Choose an InfoPath .xsn template or form .xml">
    <div class="dropzone-icon" aria-hidden="true">📁</div>
    <div class="dropzone-title"><strong>Drag a .xsn template or a filled-in form (.xml) here</strong></div>
    <div class="hint">A folder works too — every form inside it is wrenfolded in one pass, with a full estate inventory.</div>
  </div>
  <div class="actions">
    <button type="button" id="pick-file-btn" class="btn primary">Choose a form…</button>
    <button type="button" id="pick-folder-btn" class="btn ghost">Choose a folder of forms…</button>
  </div>
  <p class="hint">Your originals are opened read-only and are never modified — the app proves it with a checksum before and after every run.</p>
</section>`;
}

function workingScreen(step, heading) {
  return `<section class="card" aria-live="polite">
  <div class="step">${step}</div>
  <h2 class="working"><span class="spinner" role="status" aria-label="Working"></span>&nbsp; ${heading}</h2>
  <p class="hint">Working on <strong>${esc(state.inputPath ?? "")}</strong>. Your originals are only ever read — never changed.</p>
</section>`;
}

function integrityCard(files) {
  const integrity = (state.outcome && state.outcome.integrity) || {};
  if (integrity.verified !== true) {
    return `<section class="card integrity">
  <h2 class="integrity-head">Read-only check</h2>
  <p class="hint">The before/after checksum couldn't be confirmed this time (the file may have been moved or edited by another app during the run). The engine itself opens sources read-only and never writes to them.</p>
</section>`;
  }
  const hashed = integrity.files_hashed;
  const first = hashed === 1
    ? "SHA-256 of your original, before the run and after it, byte-for-byte identical."
    : `Combined SHA-256 of all ${esc(hashed)} source files, before the run and after it, identical.`;
  const before = String(integrity.before ?? "").slice(0, 16);
  const third = files.some((file) => file.source_modified === true)
    ? "<strong>Warning:</strong> the engine flagged a source change — please tell us; this should never happen."
    : "The engine's own per-file check agrees: no source file was rewritten.";
  return `<section class="card integrity">
  <h2 class="integrity-head"><span class="tick" aria-hidden="true">✓</span> Your original is untouched — checksum verified</h2>
  <details>
    <summary>How we checked</summary>
    <ul class="list">
      <li>${first}</li>
      <li>Checksum: <code>${esc(before)}</code>… (${esc(integrity.algorithm ?? "")})</li>
      <li>${third}</li>
    </ul>
  </details>
</section>`;
}

function headline(files, recovered, fields, records) {
  const tail = `${fields} field definitions and ${records} ${plural(records, "record")} are ready to export`;
  if (recovered.length === 0) {
    return "Nothing recoverable was found — and your originals are exactly as they were.";
  }
  if (recovered.length === 1) {
    const file = recovered[0];
    const kind = file.input_kind === "template" ? "template" : "filled-in form";
    const name = typeof file.solution_name === "string" && file.solution_name !== ""
      ? ` “${esc(file.solution_name)}”` : "";
    return `Good news — your ${kind}${name} opened cleanly: ${tail}.`;
  }
  return `Good news — ${recovered.length} of ${files.length} forms opened cleanly: ${tail}, with a full estate inventory of the library.`;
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
    const records = file.records_recovered;
    return `${esc(file.fields_recovered)} fields · ${esc(records)} ${plural(records, "record")}`;
  }
  return typeof file.error === "string" ? esc(file.error) : "";
}

function fileTable(files) {
  if (files.length === 0) return `<p class="hint">No .xsn or .xml files were found in that folder.</p>`;
  const rows = files.map((file) => `<tr>
      <td>${esc(baseName(file.source_path))}</td>
      <td>${kindText(file.input_kind)}</td>
      <td>${typeof file.solution_name === "string" ? esc(file.solution_name) : "—"}</td>
      <td>${recoveredCell(file)}</td>
      <td>${statusCell(file.status)}</td>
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
    const prefix = several && file.status === "recovered" ? `${baseName(file.source_path)}: ` : "";
    for (const note of textList(file.integrity_notes)) lines.push(prefix + note);
  }
  if (lines.length === 0) return "";
  return `<details class="notes">
    <summary>Exactly what was done, file by file</summary>
    <ul class="list">${lines.map((line) => `<li>${esc(line)}</li>`).join("")}</ul>
  </details>`;
}

function findingsCard(files) {
  const recovered = files.filter((file) => file.status === "recovered");
  const fields = recovered.reduce((sum, file) => sum + count(file.fields_recovered), 0);
  const records = recovered.reduce((sum, file) => sum + count(file.records_recovered), 0);
  const pdfs = exportedFiles(state.outcome)
    .filter((file) => /-record-[0-9]+\.pdf$/.test(String(file && file.name))).length;
  const recoveredTone = recovered.length < files.length ? "ink" : "ok";
  return `<section class="card">
  <div class="step">Step 2 · What was found</div>
  <h2>Here's what's genuinely in your form${files.length === 1 ? "" : "s"}</h2>
  <p class="headline">${headline(files, recovered, fields, records)}</p>
  <div class="tallies">
    ${tally(files.length, plural(files.length, "form read", "forms read"), "ok")}
    ${tally(recovered.length, "recovered", recoveredTone)}
    ${tally(fields, "field definitions", "ok")}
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
  <ul class="list">${[...seen].map((line) => `<li>${esc(line)}</li>`).join("")}</ul>
</section>`;
}

function maskingHeading(files) {
  let flagged = 0;
  for (const file of files) {
    flagged += textList(file.integrity_notes).filter((line) => line.includes("looks like it holds")).length;
  }
  if (flagged === 0) return "No field name in this form matched the names that usually hold regulated data.";
  return `${flagged} field${flagged === 1 ? "" : "s"} ${flagged === 1 ? "has a name" : "have names"} that usually hold regulated data.`;
}

function exportCard(files) {
  const exported = exportedFiles(state.outcome);
  const listed = exported.slice(0, kListedExports).map((file) =>
    `<li>${esc(file && file.name)} <span class="hint">(${formatSize(file && file.bytes)})</span></li>`).join("");
  const rest = exported.length - kListedExports;
  const more = rest > 0 ? `<li class="more">… and ${rest} more</li>` : "";
  return `<section class="card export-card">
  <div class="step">Step 3</div>
  <h2>Export everything to a folder you choose</h2>
  <p class="hint">Exporting will write ${exported.length} file${exported.length === 1 ? "" : "s"} — the spreadsheets, the readable HTML, one archival PDF per record, the archive manifest and the estate inventory:</p>
  <ul class="list export-list">${listed}${more}</ul>
  <div class="masking">
    <div class="masking-head">${maskingHeading(files)}</div>
    <label class="masking-toggle"><input type="checkbox" id="mask-toggle"${state.maskSensitive ? " checked" : ""}> Replace those values in every exported file</label>
    <p class="masking-hint">Off unless you tick it. When ticked, the flagged values are replaced everywhere at once — the spreadsheets, the JSON, the readable HTML and every archival PDF — with a label naming what was removed, so you can still see that a value was there. This looks at field <em>names</em> and types, never at the values inside them, so a personal detail typed into an ordinary field will not be caught: treat it as a first pass for your own review. Your original file is never changed either way.</p>
  </div>
  <div class="actions">
    <button type="button" id="export-btn" class="btn gold">Export to a folder…</button>
    <button type="button" id="reset-btn" class="btn ghost">Wrenfold something else</button>
  </div>
</section>`;
}

function reportScreen() {
  if (state.report === null) return errorScreen();
  const files = reportFiles();
  return integrityCard(files) + findingsCard(files) + limitationsCard(files) + exportCard(files);
}

function doneScreen() {
  const outcome = state.exportOutcome;
  const verified = outcome && outcome.integrity && outcome.integrity.verified === true;
  const written = exportedFiles(outcome).length;
  return `<section class="card">
  <div class="done-banner">✓ Exported — and your original is still untouched${verified ? " (checksum re-verified)" : ""}</div>
  <p class="hint">${written} file${written === 1 ? "" : "s"} written to:<br><strong>${esc(state.exportDir ?? "")}</strong><br>That folder now stands on its own — spreadsheets, readable HTML, archival PDFs, the archive manifest, the estate inventory and the recovery report. No InfoPath needed, ever again.</p>
  <div class="actions">
    <button type="button" id="reveal-btn" class="btn primary">Show me the folder</button>
    <button type="button" id="reset-btn" class="btn ghost">Wrenfold something else</button>
  </div>
</section>`;
}

function errorScreen() {
  return `<section class="card">
  <div class="error-box" role="alert">
    <h2>Sorry — I can't open this one yet, and don't worry, I haven't touched your original.</h2>
    <p>${esc(state.errorMessage ?? "The run couldn't finish.")}</p>
    <p class="error-safe"><strong>Your original is exactly as it was — nothing has been changed.</strong></p>
  </div>
  <div class="actions">
    <button type="button" id="reset-btn" class="btn ghost">Try a different file</button>
  </div>
</section>`;
}

function screenHtml() {
  switch (state.phase) {
    case "scanning": return workingScreen("Step 2 · Reading", "Reading your form(s)…");
    case "report": return reportScreen();
    case "exporting": return workingScreen("Step 3 · Exporting", "Writing your exports…");
    case "done": return doneScreen();
    case "error": return errorScreen();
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
  },
};

// What each picker of the box asks for and which choice it fills: `set` replaces one choice,
// `add` appends to a list unless the path is in it already.
const kJson = [{ name: "JSON", extensions: ["json"] }];
const kPickers = {
  "est-continuity-pick": { directory: true, title: "Choose the export folder to verify", set: "continuityDir" },
  "est-delta-pick-a": { directory: false, title: "Choose receipt A (recovery-receipt.json)", filters: kJson, set: "deltaA" },
  "est-delta-pick-b": { directory: false, title: "Choose receipt B (recovery-receipt.json)", filters: kJson, set: "deltaB" },
  "est-search-add": { directory: true, title: "Add an export folder to the search", add: "searchDirs" },
  "est-custody-pick": { directory: true, title: "Choose the export folder to package", set: "custodyDir" },
  "est-verifypack-pick": {
    directory: false,
    title: "Choose the custody pack (.zip) to verify",
    filters: [{ name: "Custody pack", extensions: ["zip"] }],
    set: "verifyPackZip",
  },
  "est-consolidate-add": { directory: true, title: "Add an export folder to consolidate", add: "consolidateDirs" },
  "est-consolidate-out": { directory: true, title: "Choose where to write the master register", set: "consolidateOut" },
};

function pill(path, placeholder) {
  if (!path) return `<span class="pill empty">${esc(placeholder)}</span>`;
  return `<span class="pill" title="${esc(path)}">${esc(baseName(path))}</span>`;
}

function pills(paths, placeholder) {
  if (paths.length === 0) return pill(null, placeholder);
  return paths.map((path) => pill(path, placeholder)).join(" ");
}

function estateButton(id, label, kind) {
  const e = state.estate;
  const busy = e.running !== null;
  const text = busy && e.running === id ? "Working…" : label;
  return `<button type="button" id="${id}" class="btn small ${kind}"${busy ? " disabled" : ""}>${esc(text)}</button>`;
}

function runButton(id) {
  return estateButton(id, kTools[id].label, "gold");
}

function resultBox() {
  const result = state.estate.result;
  if (!result) return "";
  const heading = result.ok ? `✓ ${result.op}` : `${result.op} — couldn't complete`;
  return `<div class="result ${result.ok ? "ok" : "fail"}">
    <div class="result-head">${esc(heading)}</div>
    <pre class="result-body">${esc(result.body)}</pre>
  </div>`;
}

function estateBox() {
  const e = state.estate;
  const busy = e.running !== null;
  const searchClear = e.searchDirs.length > 0 ? estateButton("est-search-clear", "Clear", "ghost") : "";
  const consolidateClear = e.consolidateDirs.length > 0 ? estateButton("est-consolidate-clear", "Clear", "ghost") : "";
  return `<section class="card estate">
  <div class="step">Estate tools</div>
  <h2>Estate verification &amp; discovery</h2>
  <p class="hint">Check, compare, search, package and merge exports you made earlier. These tools only read an export folder; the files they add sit beside what they checked.</p>
  <div class="tools">
    <div class="tool">
      <h3 class="tool-title">Continuity check</h3>
      <p class="hint">Re-hash every file a past export recorded and confirm each still matches, byte-for-byte.</p>
      <div class="row">
        ${pill(e.continuityDir, "Choose an export folder…")}
        ${estateButton("est-continuity-pick", "Choose folder…", "ghost")}
        ${runButton("est-continuity-run")}
      </div>
      <p class="hint sub-hint">Delta re-scan — compare two runs' receipts to see exactly what changed between them.</p>
      <div class="row">
        ${pill(e.deltaA, "Receipt A (recovery-receipt.json)…")}
        ${estateButton("est-delta-pick-a", "Receipt A…", "ghost")}
        ${pill(e.deltaB, "Receipt B…")}
        ${estateButton("est-delta-pick-b", "Receipt B…", "ghost")}
        ${runButton("est-delta-run")}
      </div>
    </div>
    <div class="tool">
      <h3 class="tool-title">SAR / eDiscovery search</h3>
      <p class="hint">Search across one or more recovered export folders for a name, term or reference.</p>
      <div class="row">
        ${pills(e.searchDirs, "Add export folders to search…")}
        ${estateButton("est-search-add", "Add folder…", "ghost")}
        ${searchClear}
      </div>
      <div class="row">
        <input type="text" id="est-search-query" class="search-input" placeholder="Search term (e.g. a name or reference)" aria-label="Search term" autocomplete="off" spellcheck="false" value="${esc(e.searchQuery)}"${busy ? " disabled" : ""}>
        ${runButton("est-search-run")}
      </div>
    </div>
    <div class="tool">
      <h3 class="tool-title">Chain-of-custody evidence pack</h3>
      <p class="hint">Package a past export as a single evidence file with a hash-chained manifest.</p>
      <div class="row">
        ${pill(e.custodyDir, "Choose an export folder…")}
        ${estateButton("est-custody-pick", "Choose folder…", "ghost")}
        ${runButton("est-custody-run")}
      </div>
      <p class="hint sub-hint">Already have a pack? Check that every file in it still matches its manifest and that the hash chain is unbroken.</p>
      <div class="row">
        ${pill(e.verifyPackZip, "Choose custody-pack.zip…")}
        ${estateButton("est-verifypack-pick", "Choose pack…", "ghost")}
        ${runButton("est-verifypack-run")}
      </div>
    </div>
    <div class="tool">
      <h3 class="tool-title">Consolidate into one register</h3>
      <p class="hint">Merge several recovered export folders into a single master register, folding duplicates and flagging orphans.</p>
      <div class="row">
        ${pills(e.consolidateDirs, "Add export folders to merge…")}
        ${estateButton("est-consolidate-add", "Add folder…", "ghost")}
        ${consolidateClear}
      </div>
      <div class="row">
        ${pill(e.consolidateOut, "Choose an output folder…")}
        ${estateButton("est-consolidate-out", "Output folder…", "ghost")}
        ${runButton("est-consolidate-run")}
      </div>
    </div>
  </div>
  ${resultBox()}
</section>`;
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

async function runTool(id) {
  const e = state.estate;
  if (e.running !== null) return;
  const tool = kTools[id];
  if (id === "est-search-run") syncSearchQuery();
  const failed = tool.checks(e).find(([missing]) => missing);
  if (failed) {
    e.result = { op: tool.op, ok: false, body: failed[1] };
    render();
    return;
  }
  e.running = id;
  render();
  try {
    const answer = await invoke(tool.command, tool.args(e));
    e.result = { op: tool.op, ok: true, body: answerBody(answer) };
  } catch (error) {
    e.result = { op: tool.op, ok: false, body: errorText(error) };
  }
  e.running = null;
  render();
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
  render();
}

function syncSearchQuery() {
  const input = document.getElementById("est-search-query");
  if (input) state.estate.searchQuery = input.value;
}

function clearList(id) {
  const e = state.estate;
  if (e.running !== null) return;
  if (id === "est-search-clear") {
    syncSearchQuery();
    e.searchDirs = [];
  } else {
    e.consolidateDirs = [];
  }
  render();
}

function bindEstate() {
  for (const id of Object.keys(kTools)) on(id, "click", () => runTool(id));
  for (const id of Object.keys(kPickers)) on(id, "click", () => runPicker(id));
  on("est-search-clear", "click", () => clearList("est-search-clear"));
  on("est-consolidate-clear", "click", () => clearList("est-consolidate-clear"));
  on("est-search-query", "input", (event) => {
    state.estate.searchQuery = event.target.value;
  });
}

// ---------------------------------------------------------------- recovery actions

async function chooseInput(directory) {
  const options = directory
    ? { directory: true, title: "Choose the folder of InfoPath forms" }
    : { directory: false, title: "Choose an InfoPath form", filters: [{ name: "InfoPath forms", extensions: ["xsn", "xml"] }] };
  let path;
  try {
    path = await pick(options);
  } catch (error) {
    if (state.phase !== "idle") return;
    state.errorMessage = `The file picker couldn't open (${errorText(error)}).`;
    state.phase = "error";
    render();
    return;
  }
  if (path !== null && state.phase === "idle") startPreview(path);
}

async function startPreview(path) {
  state.inputPath = path;
  state.phase = "scanning";
  render();
  try {
    const outcome = await invoke("analyze", { inputPath: path });
    state.outcome = outcome;
    state.report = parseReport(outcome && outcome.reportJson);
    state.phase = "report";
  } catch (error) {
    state.errorMessage = errorText(error);
    state.phase = "error";
  }
  render();
}

async function startExport() {
  if (state.inputPath === null) return;
  let destDir;
  try {
    destDir = await pick({ directory: true, title: "Choose where to write the exports" });
  } catch {
    return; // the report stays as it is
  }
  if (destDir === null || state.phase !== "report") return;
  const maskSensitive = state.maskSensitive;
  state.phase = "exporting";
  render();
  try {
    const outcome = await invoke("export_all", { inputPath: state.inputPath, destDir, maskSensitive });
    state.exportOutcome = outcome;
    state.exportDir = outcome && typeof outcome.exportDir === "string" ? outcome.exportDir : null;
    state.phase = "done";
  } catch (error) {
    state.errorMessage = errorText(error);
    state.phase = "error";
  }
  render();
}

function revealFolder() {
  if (!state.exportDir) return;
  invoke("reveal_folder", { path: state.exportDir }).catch((error) => window.alert(errorText(error)));
}

function reset() {
  state.phase = "idle";
  state.inputPath = null;
  state.outcome = null;
  state.report = null;
  state.exportOutcome = null;
  state.exportDir = null;
  state.errorMessage = null;
  state.maskSensitive = false;
  render();
}

function bindRecovery() {
  const zone = document.getElementById("dropzone");
  if (zone) {
    zone.addEventListener("click", () => chooseInput(false));
    zone.addEventListener("keydown", (event) => {
      if (event.key === "Enter" || event.key === " ") {
        event.preventDefault();
        chooseInput(false);
      }
    });
  }
  on("pick-file-btn", "click", () => chooseInput(false));
  on("pick-folder-btn", "click", () => chooseInput(true));
  on("export-btn", "click", startExport);
  on("mask-toggle", "change", (event) => {
    state.maskSensitive = event.target.checked;
  });
  on("reveal-btn", "click", revealFolder);
  for (const button of document.querySelectorAll("#reset-btn")) button.addEventListener("click", reset);
}

function onDragEvent(event) {
  const zone = document.getElementById("dropzone");
  const type = event && event.type;
  if (type === "enter" || type === "over") {
    if (zone) zone.classList.add("drag-over");
    return;
  }
  if (zone) zone.classList.remove("drag-over");
  if (type !== "drop" || state.phase !== "idle") return;
  const paths = Array.isArray(event.paths) ? event.paths : [];
  if (typeof paths[0] === "string" && paths[0] !== "") startPreview(paths[0]);
}

// ---------------------------------------------------------------- render and start

function on(id, type, handler) {
  const element = document.getElementById(id);
  if (element) element.addEventListener(type, handler);
}

let drawnPhase = null;

function render() {
  const app = document.getElementById("app");
  app.innerHTML = `${headerHtml()}<main>${screenHtml()}${estateBox()}</main>${footerHtml()}`;
  bindRecovery();
  bindEstate();
  // A new screen starts at the top; renders of the same screen (estate answers) keep the place.
  if (state.phase !== drawnPhase) window.scrollTo(0, 0);
  drawnPhase = state.phase;
}

function start() {
  try {
    bridge().onDragDrop(onDragEvent);
  } catch {
    // without drag and drop the pickers still work
  }
  // Files dropped on the page itself must never make the view navigate away from it.
  for (const type of ["dragover", "drop"]) document.addEventListener(type, (event) => event.preventDefault());
  render();
}

start();
