// Benchmark, not a test (ctest does not run it): what one estate action costs the page while a
// preview report of 10,000 files is on screen. Prints the median of 5 for an estate answer, the busy
// state that precedes it and a picker choice: the page's script time for the action, and the time
// from the action to the page laid out again (script, style and layout).
//   node bench-estate.js
import { launchBrowser, openPage, reportFile, runOutcome, showReport, startServer, stubOf } from "./support.js";

const kFiles = 10_000;
const kRounds = 5;

function bigOutcome() {
  const files = Array.from({ length: kFiles }, (_, i) => reportFile({
    source_path: `/home/ann/estate/department-${i % 40}/form-${String(i).padStart(5, "0")}.xml`,
    input_kind: "form-data",
    solution_name: `Solution ${i % 25}`,
    fields_recovered: 10 + (i % 7),
    records_recovered: 1 + (i % 3),
    integrity_notes: [`Read ${10 + (i % 7)} fields.`],
  }));
  const exportedFiles = Array.from({ length: kFiles * 3 }, (_, i) => ({ name: `form-${i}.csv`, bytes: 1000 + i }));
  return runOutcome({ files, exportedFiles });
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

/**
 * Runs `act` in the page; returns [script ms, action-to-layout ms]. The script time ends when the
 * page's own work for the action is done: the first mutation check after which `done` holds.
 */
async function measure(page, act, done) {
  return page.evaluate(async ([actSource, doneSource]) => {
    const finished = new Function(`return (${doneSource})()`);
    let scriptEnd = null;
    const observer = new MutationObserver(() => {
      if (scriptEnd === null && finished()) scriptEnd = performance.now();
    });
    observer.observe(document.getElementById("app"), { subtree: true, childList: true, attributes: true, characterData: true });
    const start = performance.now();
    new Function(actSource)();
    while (scriptEnd === null) await new Promise((next) => setTimeout(next, 0));
    observer.disconnect();
    document.body.getBoundingClientRect(); // style and layout, as the next frame would do them
    return [scriptEnd - start, performance.now() - start];
  }, [act, done]);
}

async function main() {
  const server = await startServer();
  const browser = await launchBrowser();
  try {
    const page = await openPage(browser, server.url);
    const stub = stubOf(page);
    await showReport(page, bigOutcome(), "/home/ann/estate");
    const rows = await page.locator("table.files tbody tr").count();
    if (rows !== kFiles) throw new Error(`the report shows ${rows} rows, not ${kFiles}`);

    const answer = JSON.stringify({ ok: true, files_checked: 14, files: [{ path: "a.csv", status: "intact" }] });
    const results = { answer: [], busy: [], picker: [] };
    for (let round = 0; round < kRounds; round += 1) {
      await stub.dialog(`/home/ann/exports/run-${round}`);
      results.picker.push(await measure(page,
        "document.getElementById('est-continuity-pick').click()",
        `() => [...document.querySelectorAll('.estate .pill')].some((p) => p.title === '/home/ann/exports/run-${round}')`));
      results.busy.push(await measure(page,
        "document.getElementById('est-continuity-run').click()",
        "() => document.getElementById('est-continuity-run').textContent === 'Working…'"));
      results.answer.push(await measure(page,
        `window.__stub.settle('verify_continuity', { value: ${JSON.stringify(answer)} })`,
        "() => document.getElementById('est-continuity-run').textContent !== 'Working…'"));
    }
    if (process.env.QM_BENCH_RAW) console.log(JSON.stringify(results));
    console.log(`estate actions with a ${kFiles}-file report on screen, median of ${kRounds} (ms):`);
    for (const [name, samples] of Object.entries(results)) {
      const script = median(samples.map(([s]) => s)).toFixed(1);
      const wall = median(samples.map(([, w]) => w)).toFixed(1);
      console.log(`  ${name.padEnd(7)} script ${script.padStart(8)}   action to layout ${wall.padStart(8)}`);
    }
  } finally {
    await browser.close();
    await server.close();
  }
}

await main();
