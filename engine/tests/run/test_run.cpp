// The recovery run: stems and output folders, the originals guard, whole runs over the bundled
// samples and the real sample folder checked from the outside (sources untouched, every output
// re-hashed, the run files parsed by Python), run files already taken, a failing run-level step,
// and a run killed part-way and run again into the same folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/path.hpp"
#include "base/text.hpp"
#include "publish/atomic.hpp"
#include "run/run.hpp"
#include "run/run_internal.hpp"
#include "support/export_fixtures.hpp"
#include "support/run_fixture.hpp"
#include "support/test_support.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Splices the value into a minimal form-data document unchanged, so callers pass text that is
// already valid inside an XML element; only the name varies between sources, the amount stays
// fixed.
std::string small_form(std::string_view value) {
    return "<?xml version=\"1.0\"?><f><name>" + std::string(value) +
           "</name><amount>12.50</amount></f>";
}

// The exact text the guard is expected to show. Both paths go through path_text as the caller
// spelled them, so the comparison also proves the message echoes the user's spelling (with "//",
// "./" or "..") rather than a resolved path.
std::string refusal(const fs::path& export_dir, const fs::path& input) {
    return "refusing to write exports inside the originals folder: export directory " +
           path_text(export_dir) + " is within the input directory " + path_text(input) +
           ". Choose an export directory outside the source tree.";
}

// Every entry below `root` (folders too, links not followed), with the bytes of each regular file.
std::map<fs::path, std::string> snapshot(const fs::path& root) {
    std::map<fs::path, std::string> out;
    // A regular file as root is recorded alone, because a recursive directory iterator cannot be
    // opened on a file. symlink_status keeps a link given as root from being taken for its target.
    if (fs::is_regular_file(fs::symlink_status(root))) {
        out[root] = test::read_file(root);
        return out;
    }
    // The iterator does not follow directory links by default. That matters in the guard tests,
    // where "alias" points at "." and following it would recurse without end; each link is
    // recorded by its target text instead.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const auto status = entry.symlink_status();
        if (fs::is_regular_file(status)) {
            out[entry.path()] = test::read_file(entry.path());
        } else if (fs::is_symlink(status)) {
            out[entry.path()] = "link to " + fs::read_symlink(entry.path()).string();
        } else {
            // Folders, pipes and other non-regular entries are recorded by the integer value of
            // their file_type, so a change of kind is seen but there are no bytes to compare.
            out[entry.path()] = std::string("(")
                                    .append(std::to_string(static_cast<int>(status.type())))
                                    .append(")");
        }
    }
    return out;
}

// Every regular file below `root`, relative to it.
std::set<std::string> files_in(const fs::path& root) {
    std::set<std::string> out;
    // A folder that a refused or failed run never created yields an empty set instead of an
    // exception from the iterator.
    if (!fs::exists(root)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // Only regular files are listed, as paths relative to root: out/sub/a.csv becomes
        // "sub/a.csv". Folders are left out, so an empty folder adds nothing.
        if (entry.is_regular_file()) out.insert(entry.path().lexically_relative(root).string());
    }
    return out;
}

// Puts the publisher's paths in the same relative form as files_in, so the two sets compare
// directly.
std::set<std::string> relative_set(const std::vector<fs::path>& paths, const fs::path& root) {
    std::set<std::string> out;
    for (const auto& path : paths) out.insert(path.lexically_relative(root).string());
    return out;
}

// Marker and temporary files left anywhere below `root`.
std::vector<std::string> leftovers(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& name : files_in(root)) {
        // A leftover is any file whose own name is the marker name, or whose relative path
        // contains ".tmp-" anywhere, folder names included.
        if (fs::path(name).filename() == kMarkerName || name.find(".tmp-") != std::string::npos)
            out.push_back(name);
    }
    return out;
}

// The run files of one finished run, as the publisher named them.
struct RunFiles {
    // report is a full path, not a name, because options.report_path may place the report outside
    // the export folder. The three names default to the first-choice names; a run that met taken
    // names overrides them with the numbered ones.
    fs::path export_dir;
    fs::path report;
    std::string receipt = "recovery-receipt.json";
    std::string manifest = "archive-manifest.csv";
    std::string index = "archive-index.html";
};

// Checks finished runs from the outside with Python's json, csv, html.parser and hashlib: the
// report and receipt parse (no duplicate keys) and agree, the invariant holds, every source the
// receipt names re-hashes to its digest where it can be read, every output it lists re-hashes to
// its size and digest, the manifest is a rectangular CSV, and every link of the index resolves to a
// file below the export folder, every record PDF and attachment being linked. Prints "ok" or the
// problems.
constexpr std::string_view kRunChecker = R"PY(
import csv, hashlib, html.parser, json, os, sys, urllib.parse

def no_duplicates(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError('duplicate key')
    return dict(pairs)

def load(path):
    with open(path, encoding='utf-8') as f:
        return json.load(f, object_pairs_hook=no_duplicates)

def digest(path):
    h = hashlib.sha256()
    with open(path, 'rb') as f:
        for chunk in iter(lambda: f.read(1 << 20), b''):
            h.update(chunk)
    return h.hexdigest()

class Links(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.hrefs = []
    def handle_starttag(self, tag, attrs):
        if tag == 'a':
            self.hrefs += [v for k, v in attrs if k == 'href']

problems = []
args = sys.argv[1:]
for i in range(0, len(args), 5):
    export, report_path, receipt_name, manifest_name, index_name = args[i:i + 5]
    def problem(text):
        problems.append(export + ': ' + text)
    report = load(report_path)
    receipt = load(os.path.join(export, receipt_name))
    if report['generated_unix_seconds'] != receipt['generated_unix_seconds']:
        problem('report and receipt disagree on the start time')
    if not receipt['invariant']['ok']:
        problem('invariant not ok')
    if [f['status'] for f in report['files']] != [s['disposition'] for s in receipt['sources']]:
        problem('report and receipt disagree on the dispositions')
    listed = set()
    for source in receipt['sources']:
        path = source['source_path']
        if os.path.isfile(path) and source['source_sha256'] != digest(path):
            problem('source digest differs: ' + path)
        if source['disposition'] == 'recovered' and not source['outputs']:
            problem('recovered without outputs: ' + path)
        if source['disposition'] != 'recovered' and not source['error']:
            problem('no error for ' + path)
        for output in source['outputs']:
            if '\ufffd' in output['path']:
                # written as text: a name that is not valid UTF-8 cannot be found again by it
                continue
            full = output['path']
            if not os.path.isabs(full):
                full = os.path.join(export, full)
            listed.add(os.path.normpath(full))
            if not os.path.isfile(full):
                problem('output missing: ' + full)
            elif os.path.getsize(full) != output['size_bytes'] or digest(full) != output['sha256']:
                problem('output does not re-hash: ' + full)
    for f in report['files']:
        for p in f['export_paths']:
            if os.path.normpath(p) not in listed and '\ufffd' not in p:
                problem('export path not in the receipt: ' + p)
    with open(os.path.join(export, manifest_name), newline='', encoding='utf-8') as f:
        rows = list(csv.reader(f))
    if not rows or any(len(row) != len(rows[0]) for row in rows):
        problem('manifest is not rectangular')
    parser = Links()
    with open(os.path.join(export, index_name), encoding='utf-8') as f:
        parser.feed(f.read())
    linked = set()
    for href in parser.hrefs:
        if not href.startswith('./'):
            problem('link not relative: ' + href)
            continue
        target = os.path.normpath(
            os.path.join(os.fsencode(export), urllib.parse.unquote_to_bytes(href[2:])))
        inside = target.startswith(os.fsencode(os.path.normpath(export) + os.sep))
        if not inside or not os.path.isfile(target):
            problem('link does not resolve: ' + href)
        linked.add(os.fsdecode(target))
    for p in listed:
        record_pdf = p.endswith('.pdf') and '-record-' in os.path.basename(p)
        if record_pdf or '-attachments' + os.sep in p:
            if p not in linked:
                problem('not linked from the index: ' + p)
print('\n'.join(problems) if problems else 'ok')
)PY";

// Flattens each run into five arguments in the order the script unpacks them with args[i:i + 5],
// so every run is checked by one Python process. The result is "ok\n" or one line per problem.
std::string check_runs(const std::vector<RunFiles>& runs) {
    std::vector<std::string> args;
    for (const auto& run : runs) {
        args.insert(args.end(), {run.export_dir.string(), run.report.string(), run.receipt,
                                 run.manifest, run.index});
    }
    return test::python_output(kRunChecker, args);
}

// The statuses of the report's sources, in order.
std::string statuses(const fs::path& report) {
    // Each expression given to python_json reads the parsed report as v. Five sources give four
    // spaces, which the count of separators further down relies on.
    return test::python_json(test::read_file(report), "' '.join(f['status'] for f in v['files'])");
}

// --- stems and output folders --------------------------------------------------------------------

TEST(RunPaths, AbsolutePathResolvesNothing) {
    // Absolute paths come back unchanged and relative ones are prefixed with the current folder.
    // Neither "." nor ".." is resolved, and the path need not exist.
    EXPECT_EQ(absolute_path("/a/../b/./c"), fs::path("/a/../b/./c"));
    EXPECT_EQ(absolute_path("x/../y"), fs::current_path() / "x/../y");
    EXPECT_EQ(absolute_path("never-made/z"), fs::current_path() / "never-made/z");
}

// Components are compared, not string prefixes, so "/in-2" and "/inner" are not within "/in".
// Empty components, "." and trailing separators are ignored, letter case counts, and ".." is never
// resolved, so "/other/../in/sub" is outside "/in".
TEST(RunPaths, LiesWithinComparesComponents) {
    struct Case {
        const char* inner;
        const char* outer;
        bool within;
    } cases[] = {
        {"/in", "/in", true},
        {"/in/sub", "/in", true},
        {"/in//sub/", "/in", true},
        {"/in/./sub", "/in", true},
        {"/in/", "/in", true},
        {"/in", "/in/", true},
        {"/in", "//in/.", true},
        {"/in/../x", "/in", true},  // ".." is an ordinary component here
        {"/in-2", "/in", false},
        {"/in-2/sub", "/in", false},
        {"/", "/in", false},
        {"/IN/sub", "/in", false},
        {"/other/../in/sub", "/in", false},
        {"/inner", "/in", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lies_within(c.inner, c.outer), c.within) << c.inner << " within " << c.outer;
    }
}

TEST(RunPaths, OutputFoldersMirrorSubfoldersOfAFolderInput) {
    const std::vector<fs::path> listing = {"in/a.xml", "in/sub/b.xml", "in/sub/deeper/c.xml"};
    // For a folder input each source maps to the export folder plus its parent's path relative to
    // the input: in/sub/deeper/c.xml becomes out/sub/deeper.
    EXPECT_EQ(output_folders(listing, true, "out", "in"),
              (std::vector<fs::path>{"out", "out/sub", "out/sub/deeper"}));
    // Doubled and trailing separators on either side do not change the mapping.
    EXPECT_EQ(output_folders({"in//a.xml", "in/sub/b.xml"}, true, "out", "in/"),
              (std::vector<fs::path>{"out", "out/sub"}));
    EXPECT_EQ(output_folders({"./in/sub/b.xml"}, true, "out", "./in"),
              (std::vector<fs::path>{"out/sub"}));
    // With false, meaning a file input, the source goes into the export folder itself, however
    // deep it lies.
    EXPECT_EQ(output_folders({"in/sub/deeper/c.xml"}, false, "out", "in/sub/deeper/c.xml"),
              (std::vector<fs::path>{"out"}));
    // A source that does not lie under the input folder falls back to the export folder.
    EXPECT_EQ(output_folders({"elsewhere/x.xml"}, true, "out", "in"),
              (std::vector<fs::path>{"out"}));
}

// Each é is two UTF-8 bytes, so 150 of them take 300 bytes. This lets the stem-cutting case check
// that the cut does not split a character.
std::string e_acute_times(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "\xC3\xA9";
    return out;
}

// The cases show the order of candidates. A taken stem is first tried as stem plus "__" plus the
// lowercased extension, then with "-2", "-3" and so on, and taken-ness ignores letter case. With
// "in/a__xsn.xml" listed before "a.xsn", the candidate "a__xsn" is gone, so "a.xsn" gets
// "a__xsn-2". Names that are not valid UTF-8 become "recovered". Reserved run-file stems are taken
// only in the export folder itself. The last case cuts "x" plus 300 bytes of é to 199 bytes, on a
// character boundary.
TEST(RunPaths, StemsUniqueWithinEachOutputFolder) {
    struct Case {
        const char* what;
        std::vector<fs::path> listing;
        std::vector<fs::path> folders;  // empty: every source in "out"
        std::vector<std::string> stems;
    } cases[] = {
        {"template beside its form data", {"in/a.xml", "in/a.xsn"}, {}, {"a", "a__xsn"}},
        {"letter case", {"in/A.xsn", "in/a.XSN", "in/a.xsn"}, {}, {"A", "a__xsn", "a__xsn-2"}},
        {"candidates built from the base",
         {"in/a.xml", "in/a__xsn.xml", "in/a.xsn"},
         {},
         {"a", "a__xsn", "a__xsn-2"}},
        {"a stem taken by a whole candidate",
         {"in/a.xml", "in/a.xsn", "in/a__xsn.xml"},
         {},
         {"a", "a__xsn", "a__xsn__xml"}},
        {"not valid UTF-8",
         {"in/\xFE.xml", "in/\xFF.xml", "in/\xFF\xFE.xsn"},
         {},
         {"recovered", "recovered__xml", "recovered__xsn"}},
        {"only the last dot counts", {"in/a.b.xml", "in/a.b.xsn"}, {}, {"a.b", "a.b__xsn"}},
        {"run files' stems are taken in the export folder",
         {"in/recovery-report.xml", "in/Archive-Index.xml", "in/recovery-receipt.xsn",
          "in/estate-inventory.xml", "in/archive-manifest.xml", "in/recovery-integrity-report.xml"},
         {},
         {"recovery-report__xml", "Archive-Index__xml", "recovery-receipt__xsn",
          "estate-inventory__xml", "archive-manifest__xml", "recovery-integrity-report__xml"}},
        {"so are the estate tools' files' stems",
         {"in/continuity-verification.xml", "in/Estate-Search.xml", "in/estate-search.xsn",
          "in/estate-search-methodology.xml", "in/custody-pack.xml", "in/custody-pack.json"},
         {},
         {"continuity-verification__xml", "Estate-Search__xml", "estate-search__xsn",
          "estate-search-methodology__xml", "custody-pack__xml", "custody-pack__json"}},
        {"but not in its subfolders",
         {"in/recovery-report.xml", "in/sub/recovery-report.xml"},
         {"out", "out/sub"},
         {"recovery-report__xml", "recovery-report"}},
        {"a file input without an extension", {"recovery-report"}, {}, {"recovery-report-2"}},
        {"same names in two subfolders",
         {"in/one/Report.XML", "in/two/report.xml"},
         {"out/one", "out/two"},
         {"Report", "report"}},
        {"repeats without an extension", {"in/x", "in/x", "in/x"}, {}, {"x", "x-2", "x-3"}},
        {"long names cut before uniqueness",
         {"in/" + std::string(250, 'n') + "a.xml", "in/" + std::string(250, 'n') + "b.xml",
          "in/" + std::string(kMaxStemBytes, 'n') + ".xsn"},
         {},
         {std::string(kMaxStemBytes, 'n'), std::string(kMaxStemBytes, 'n') + "__xml",
          std::string(kMaxStemBytes, 'n') + "__xsn"}},
        {"long names cut at a character",
         {"in/x" + e_acute_times(150) + ".xml"},
         {},
         {"x" + e_acute_times(99)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty folder list stands for every source going into "out", one entry per source, so
        // the two vectors keep the same length.
        const auto folders =
            c.folders.empty() ? std::vector<fs::path>(c.listing.size(), "out") : c.folders;
        // "out" is the export folder, the only folder whose run-file names count as taken.
        EXPECT_EQ(choose_stems(c.listing, folders, "out"), c.stems);
    }
}

TEST(RunPaths, StemsAndFoldersInARun) {
    test::TempDir dir;
    const fs::path in = dir / "in";
    const fs::path out = dir / "out";
    const std::string long_name = std::string(250, 'n') + ".xml";
    // Each name is copied into a std::string, so long_name's c_str() can sit in the same list as
    // the literals. The names cover invalid UTF-8, URL-special characters and a stem too long to
    // keep.
    for (const std::string name :
         {"a.xml", "a.xsn", "recovery-report.xml", "sub/recovery-report.xml", "sub/deeper/x.xml",
          "one/Report.XML", "two/report.xml", "\xFE.xml", "\xFF.xml", "\xFE/y.xml",
          "odd/javascript:x.xml", "odd/a#b.xml", "odd/50%.xml", "odd/q?.xml", "odd/sp ace.xml",
          "odd/\xC3\xA9.xml", long_name.c_str()}) {
        fs::create_directories((in / name).parent_path());
        // lossy_utf8 keeps the form's own text valid even when the file name is not valid UTF-8.
        test::write_file(in / name, small_form(lossy_utf8(name)));
    }
    // An attachment name with "#", a space and "%" checks that the exported file keeps its name
    // exactly on disk.
    test::write_file(
        in / "sub" / "att.xml",
        "<f><file>" + test::attachment_value("scan #1 100%.txt", "scanned") + "</file></f>");
    // Mismatched tags give one failed source; CSV text under an .xml name gives one unsupported
    // source.
    test::write_file(in / "broken.xml", "<f><a>1</b></f>");
    test::write_file(in / "budget.xml", "Cost centre,Budget\n");
    const auto before = snapshot(in);

    const auto tally = run_recovery(test::run_options(in, out));
    ASSERT_TRUE(tally) << tally.error().display();
    // 20 sources: the 17 named forms plus att.xml recovered (18), broken.xml failed and budget.xml
    // unsupported.
    EXPECT_EQ(*tally, (RunTally{20, 18, 1, 1, out / "recovery-report.json"}));
    EXPECT_EQ(test::read_file(out / "sub" / "att-attachments" / "scan #1 100%.txt"), "scanned");
    std::set<std::string> csv;
    for (const auto& name : files_in(out)) {
        if (name.ends_with(".csv")) csv.insert(name);
    }
    // The expected names show the stem rules in a real run. The two invalid-UTF-8 files become
    // "recovered" and "recovered__xml", while the "\xFE" folder keeps its bytes. The top-level
    // recovery-report.xml yields to the reserved name, and its copy in sub does not. broken.xml
    // and budget.xml write no CSV, and archive-manifest.csv is the run's own manifest.
    EXPECT_EQ(csv,
              (std::set<std::string>{
                  "a.csv", "a__xsn.csv", "archive-manifest.csv", "one/Report.csv", "recovered.csv",
                  "recovered__xml.csv", "recovery-report__xml.csv", "sub/deeper/x.csv",
                  "sub/recovery-report.csv", "two/report.csv", "\xFE/y.csv", "odd/javascript:x.csv",
                  "odd/a#b.csv", "odd/50%.csv", "odd/q?.csv", "odd/sp ace.csv", "odd/\xC3\xA9.csv",
                  "sub/att.csv", std::string(kMaxStemBytes, 'n') + ".csv"}));
    // The cut stem also names the record PDF.
    EXPECT_TRUE(fs::is_regular_file(out / (std::string(kMaxStemBytes, 'n') + "-record-001.pdf")));
    const std::string report_statuses = statuses(out / "recovery-report.json");
    // 20 statuses joined by single spaces leave 19 spaces.
    EXPECT_EQ(std::count(report_statuses.begin(), report_statuses.end(), ' '), 19);
    EXPECT_NE(report_statuses.find("failed unsupported"), std::string::npos) << report_statuses;
    const std::string report = test::read_file(out / "recovery-report.json");
    EXPECT_EQ(test::python_json(
                  report,
                  "[(f['integrity_notes'], f['limitations'], f['input_kind'], f['export_paths'], "
                  "f['source_sha256_before'] == f['source_sha256_after'] != None) "
                  "for f in v['files'] if f['status'] != 'recovered']"),
              "[(['Malformed or hostile input was rejected without panic.', 'Original "
              "source file was opened read-only.'], ['No recovery attempted after validation "
              "failure.'], None, [], True), (['No export was written.', 'Original source file "
              "was opened read-only.'], ['Input was not a recognised InfoPath .xsn template "
              "or form-data XML.'], None, [], True)]\n");
    EXPECT_EQ(test::python_json(report,
                                "[f['error'] for f in v['files'] if f['status'] == 'unsupported']"),
              "['unrecognized container (expected an .xsn CAB archive starting with MSCF, or an "
              "XML form-data instance); extension was xml']\n");
    EXPECT_EQ(
        test::python_json(report,
                          "set(f['integrity_notes'][-1] for f in v['files'] if f['status'] == "
                          "'recovered')"),
        "{'Original source file was opened read-only and not rewritten.'}\n");
    // The originals are byte-for-byte as before, no marker or temporary file remains, and the
    // external checker agrees.
    EXPECT_EQ(snapshot(in), before);
    EXPECT_EQ(leftovers(out), std::vector<std::string>{});
    EXPECT_EQ(check_runs({{out, out / "recovery-report.json"}}), "ok\n");

    // A single file goes straight into the export folder, whatever folder it lies in.
    const fs::path single = dir / "single";
    // The file input lies in sub/deeper, yet x.csv must land directly in the export folder, with
    // no sub/deeper below it.
    const auto one = run_recovery(test::run_options(in / "sub" / "deeper" / "x.xml", single));
    ASSERT_TRUE(one) << one.error().display();
    EXPECT_EQ(*one, (RunTally{1, 1, 0, 0, single / "recovery-report.json"}));
    EXPECT_TRUE(fs::is_regular_file(single / "x.csv"));
    EXPECT_EQ(check_runs({{single, single / "recovery-report.json"}}), "ok\n");
}

// --- the originals guard
// ---------------------------------------------------------------------------

TEST(RunGuard, ExportFolderInsideTheInputFolderIsRefused) {
    // The links make the guard see through aliases. "link" points at "input", and "alias" at the
    // test folder itself, so "alias/input" is "input". Every refused case spells the export folder
    // differently but reaches the input or a folder inside it. The cases that may run include "."
    // (the input's parent) and the folder of a file input.
    struct Case {
        const char* what;
        std::string input;
        std::string export_dir;
        bool refused;
    } cases[] = {
        {"equal", "input", "input", true},
        {"inside", "input", "input/sub", true},
        {"repeated separators and trailing separator", "input", "input//sub/", true},
        {"dot component", "input", "input/./sub", true},
        {"trailing separator", "input", "input/", true},
        {"input with a trailing separator", "input/", "input/sub", true},
        {"through a link to the input folder", "input", "link/sub", true},
        {"through the link itself", "input", "link", true},
        {"via ..", "input", "other/../input/sub", true},
        {"via .. through a folder that exists", "input", "input-2/../input/sub", true},
        {"input through a link to its parent", "alias/input", "input/sub", true},
        {"input given as a link to the folder", "link", "input/sub", true},
        {"input given as a link, export through it", "link", "link/sub", true},
        {"sibling with a longer name", "input", "input-2", false},
        {"inside the sibling", "input", "input-2/out", false},
        {"parent", "input", ".", false},
        {"beside", "input", "out", false},
        {"a file input's own folder", "input/f.xml", "input", false},
        {"a folder below a file input's folder", "input/f.xml", "input/out", false},
    };
    // Each case gets a fresh folder, so a run allowed by one case cannot leave output that changes
    // the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path root = dir.path();
        fs::create_directories(root / "input");
        fs::create_directories(root / "input-2");
        test::write_file(root / "input" / "f.xml", small_form("guarded"));
        // Relative link targets resolve against the link's own folder, which here is root.
        fs::create_directory_symlink("input", root / "link");
        fs::create_directory_symlink(".", root / "alias");
        // Built by string concatenation so that separators and dots stay exactly as the case wrote
        // them; the refusal message is expected to echo these spellings.
        const fs::path input = root.string() + "/" + c.input;
        const fs::path export_dir = root.string() + "/" + c.export_dir;
        // The snapshot records the links as links, so the loop through "alias" is never walked.
        const auto before = snapshot(root);

        const auto tally = run_recovery(test::run_options(input, export_dir));
        if (c.refused) {
            ASSERT_FALSE(tally);
            EXPECT_EQ(tally.error().kind(), ErrorKind::Invalid);
            EXPECT_EQ(tally.error().reason(), ErrorReason::ExportInsideOriginals);
            EXPECT_EQ(tally.error().display(), refusal(export_dir, input));
            // A refused run must write nothing at all, not even the export folder or a marker.
            EXPECT_EQ(snapshot(root), before);
        } else {
            // In the allowed cases the source must still be recovered and left byte-for-byte as it
            // was.
            ASSERT_TRUE(tally) << tally.error().display();
            EXPECT_EQ(tally->recovered, 1u);
            EXPECT_EQ(test::read_file(root / "input" / "f.xml"), small_form("guarded"));
        }
    }
}

// The current folder is input/deeper. Each case reaches the input and the export folder through
// different mixes of "..", ".", relative and absolute spellings, and every pair ends up with the
// export inside the input.
TEST(RunGuard, RelativePathsAreComparedFromTheCurrentFolder) {
    test::TempDir dir;
    fs::create_directories(dir / "input" / "deeper");
    test::write_file(dir / "input" / "f.xml", small_form("guarded"));
    test::CurrentFolder here(dir / "input" / "deeper");
    const auto before = snapshot(dir.path());
    struct Case {
        std::string input;
        fs::path export_dir;
    } cases[] = {
        {"..", dir / "input" / "out"},
        {"../", "out"},
        {".", "."},
        {(dir / "input").string(), "out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input + " / " + c.export_dir.string());
        const auto tally = run_recovery(test::run_options(c.input, c.export_dir));
        ASSERT_FALSE(tally);
        // The message repeats the relative spellings rather than the absolute paths they were
        // compared as.
        EXPECT_EQ(tally.error().display(), refusal(c.export_dir, c.input));
    }
    EXPECT_EQ(snapshot(dir.path()), before);
}

TEST(RunGuard, InputsThatCannotBeListedWriteNothing) {
    test::TempDir dir;
    // A named pipe is neither a regular file nor a folder, so it cannot be listed as a source.
    ASSERT_EQ(::mkfifo((dir / "pipe.xml").c_str(), 0600), 0) << std::strerror(errno);
    const auto fifo = run_recovery(test::run_options(dir / "pipe.xml", dir / "out"));
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().kind(), ErrorKind::Invalid);
    // The pipe is refused as Invalid without the originals-guard reason, and a missing input is a
    // Read error. Neither run creates the export folder.
    EXPECT_EQ(fifo.error().reason(), ErrorReason::None);
    const auto missing = run_recovery(test::run_options(dir / "missing", dir / "out"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::Read);
    EXPECT_FALSE(fs::exists(dir / "out"));
}

// The marker of an interrupted run that is also one of the sources (the same file) is never
// written to, however the source reaches it: the run is refused and nothing is written.
TEST(RunGuard, AMarkerThatIsASourceIsRefused) {
    // The marker's text starts with kMarkerPrefix, which is how a marker is recognised as one
    // rather than as an unrelated file of that name.
    const std::string marker = std::string(kMarkerPrefix) + "1\n";
    struct Case {
        const char* what;
        const char* input;  // below the test's folder
    } cases[] = {
        {"a hard link in the input folder", "in"},
        {"the input file itself", "out/RUN-INCOMPLETE"},
        {"a link given as the input", "link.xml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        fs::create_directories(dir / "in");
        fs::create_directories(dir / "out");
        test::write_file(dir / "in" / "f.xml", small_form("kept"));
        test::write_file(dir / "out" / kMarkerName, marker);
        // The hard link makes the marker's data reachable as in/marker.xml, so a folder run lists
        // it as a source. The symlink reaches it the same way for a file run.
        fs::create_hard_link(dir / "out" / kMarkerName, dir / "in" / "marker.xml");
        fs::create_symlink(dir / "out" / kMarkerName, dir / "link.xml");
        const auto before = snapshot(dir.path());
        const auto tally = run_recovery(test::run_options(dir / c.input, dir / "out"));
        ASSERT_FALSE(tally);
        // Unlike the guard's Invalid, this is Refused. The snapshot check then shows the marker,
        // the links and the form untouched.
        EXPECT_EQ(tally.error().kind(), ErrorKind::Refused);
        EXPECT_EQ(tally.error().display(),
                  "The file named \"RUN-INCOMPLETE\" in the export folder is one of the forms "
                  "being recovered (the same file), and marking this run in it would change that "
                  "form. Nothing was written. Choose another export folder.");
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

// A source that another program writes to while the run reads it is flagged, and only that one.
TEST(RunEndToEnd, ASourceWrittenToDuringTheRunIsFlagged) {
    test::TempDir dir;
    fs::create_directories(dir / "in");
    for (const char* name : {"a.xml", "b.xml", "c.xml"})
        test::write_file(dir / "in" / name, small_form(name));
    const fs::path changing = dir / "in" / "b.xml";
    // The hook runs after each source has been read and appends a newline to b.xml only. Its
    // after-digest therefore differs from the before-digest, while the two other files stay
    // unchanged.
    detail::set_after_source_read([&changing](const fs::path& source) {
        if (source != changing) return;
        const int fd = ::open(changing.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        // A failing ASSERT inside the lambda returns only from the lambda, not from the test.
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "\n", 1), 1);
        ::close(fd);
    });
    const auto tally = run_recovery(test::run_options(dir / "in", dir / "out"));
    // The hook is cleared before any assertion can end the test, so it never stays set for later
    // tests.
    detail::set_after_source_read({});
    ASSERT_TRUE(tally) << tally.error().display();
    // A changed source is still recovered; it is flagged, not failed.
    EXPECT_EQ(tally->recovered, 3u);
    // Per source: whether it is flagged, and whether its digests differ.
    EXPECT_EQ(
        test::python_output("import json,sys\n"
                            "for f in json.load(open(sys.argv[1]))['files']:\n"
                            "    print(f['source_path'].rsplit('/', 1)[1], f['source_modified'],\n"
                            "          f['source_sha256_before'] != f['source_sha256_after'])\n",
                            {tally->report_path.string()}),
        "a.xml False False\nb.xml True True\nc.xml False False\n");
}

// --- whole runs
// ------------------------------------------------------------------------------------

TEST(RunEndToEnd, BundledSamples) {
    test::TempDir dir;
    const auto before = snapshot(test::kSampleForms);
    const fs::path out = dir / "out";
    const auto tally = run_recovery(test::run_options(test::kSampleForms, out));
    ASSERT_TRUE(tally) << tally.error().display();
    // Five samples: four recovered, and one unsupported, which the statuses below show comes
    // first.
    EXPECT_EQ(*tally, (RunTally{5, 4, 0, 1, out / "recovery-report.json"}));
    EXPECT_EQ(snapshot(test::kSampleForms), before);
    EXPECT_EQ(leftovers(out), std::vector<std::string>{});
    // The publisher's list matches the folder exactly, so nothing was written without being
    // recorded and nothing recorded is absent.
    EXPECT_EQ(relative_set(tally->published, out), files_in(out));
    EXPECT_EQ(check_runs({{out, out / "recovery-report.json"}}), "ok\n");
    EXPECT_EQ(statuses(out / "recovery-report.json"),
              "unsupported recovered recovered recovered recovered\n");
    // The attachment of the first record is reported as record 1.
    EXPECT_EQ(
        test::python_json(
            test::read_file(out / "recovery-report.json"),
            "[(a['record'], a['exported_file']) for f in v['files'] for a in f['attachments']]"),
        "[(1, 'receipt-0142.txt')]\n");

    // The checker itself notices a changed output and a link to a file that is gone.
    test::write_file(out / "expense-claim.csv", "changed");
    // Changing one output and deleting one linked attachment shows that the checker reports both
    // kinds of problem.
    fs::remove(out / "expense-claim-0142-attachments" / "receipt-0142.txt");
    const std::string found = check_runs({{out, out / "recovery-report.json"}});
    EXPECT_NE(found.find("output does not re-hash: " + (out / "expense-claim.csv").string()),
              std::string::npos)
        << found;
    EXPECT_NE(
        found.find("link does not resolve: ./expense-claim-0142-attachments/receipt-0142.txt"),
        std::string::npos)
        << found;
}

TEST(RunEndToEnd, MaskingReachesEveryExport) {
    test::TempDir dir;
    fs::create_directories(dir / "in");
    test::write_file(dir / "in" / "p.xml",
                     "<f><DateOfBirth>1970-01-02</DateOfBirth><Town>Leeds</Town></f>");
    // Each pass writes to its own folder, so the second run does not meet the first run's files
    // under the same names.
    for (const bool mask : {false, true}) {
        SCOPED_TRACE(mask ? "masked" : "not masked");
        const fs::path out = dir / (mask ? "masked" : "plain");
        RunOptions options = test::run_options(dir / "in", out);
        options.mask_sensitive = mask;
        const auto tally = run_recovery(options);
        ASSERT_TRUE(tally) << tally.error().display();
        for (const char* name : {"p.csv", "p.json", "p.html"}) {
            const std::string text = test::read_file(out / name);
            EXPECT_EQ(text.find("1970-01-02") != std::string::npos, !mask) << name;
            // With masking on, the date of birth is replaced by its label in every one of the
            // three exports. The town is not treated as sensitive and always stays.
            EXPECT_EQ(text.find("[masked: date of birth]") != std::string::npos, mask) << name;
            EXPECT_NE(text.find("Leeds"), std::string::npos) << name;
        }
    }
}

TEST(RunEndToEnd, PreviewRunLeavesOutTheExportOnlyFiles) {
    test::TempDir dir;
    const auto preview =
        run_recovery(test::run_options(test::kSampleForms, dir / "preview", false));
    ASSERT_TRUE(preview) << preview.error().display();
    const auto exported = run_recovery(test::run_options(test::kSampleForms, dir / "export", true));
    ASSERT_TRUE(exported) << exported.error().display();
    EXPECT_EQ(preview->total, exported->total);
    const auto preview_files = files_in(dir / "preview");
    const auto export_files = files_in(dir / "export");
    for (const char* name : test::kExportOnlyFiles)
        EXPECT_FALSE(preview_files.contains(name)) << name;
    // std::includes needs sorted ranges, which std::set provides. Together with the loop, this
    // shows the export holds the preview's files plus only names from kExportOnlyFiles.
    EXPECT_TRUE(std::includes(export_files.begin(), export_files.end(), preview_files.begin(),
                              preview_files.end()));
    for (const auto& name : export_files) {
        if (!preview_files.contains(name)) {
            EXPECT_NE(std::find(std::begin(test::kExportOnlyFiles),
                                std::end(test::kExportOnlyFiles), name),
                      std::end(test::kExportOnlyFiles))
                << name;
        }
    }
}

TEST(RunEndToEnd, RealSamplesAsOneFolder) {
    QM_REQUIRE_REAL_DATA(real);
    test::TempDir dir;
    const auto before = snapshot(real);
    const fs::path out = dir / "out";
    const auto tally = run_recovery(test::run_options(real, out));
    ASSERT_TRUE(tally) << tally.error().display();
    // Every .xsn and .xml file below the real folder; the expected tally requires all of them to
    // be recovered.
    const auto forms = test::files_below(real, {".xsn", ".xml"});
    // Every real template and form-data file is recovered: nothing there should fail.
    EXPECT_EQ(*tally, (RunTally{forms.size(), forms.size(), 0, 0, out / "recovery-report.json"}));
    // Reduces the report to the set of (lowercased extension, status, input kind) triples, so any
    // unexpected kind or status shows up as an extra triple.
    const std::string kinds =
        test::python_json(test::read_file(out / "recovery-report.json"),
                          "sorted(set((f['source_path'].rsplit('.', 1)[1].lower(), f['status'], "
                          "f['input_kind']) for f in v['files']))");
    EXPECT_EQ(kinds, "[('xml', 'recovered', 'form-data'), ('xsn', 'recovered', 'template')]\n");
    EXPECT_EQ(snapshot(real), before);
    EXPECT_EQ(leftovers(out), std::vector<std::string>{});
    EXPECT_EQ(relative_set(tally->published, out), files_in(out));
    EXPECT_EQ(check_runs({{out, out / "recovery-report.json"}}), "ok\n");
}

TEST(RunEndToEnd, RealSamplesFileByFile) {
    QM_REQUIRE_REAL_DATA(real);
    test::TempDir dir;
    const auto before = snapshot(real);
    std::vector<RunFiles> runs;
    std::size_t n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(real)) {
        if (!entry.is_regular_file()) continue;
        const fs::path source = entry.path();
        SCOPED_TRACE(source.string());
        // Each source gets its own export folder, run-0, run-1 and so on, so no run meets
        // another's names.
        const fs::path out = dir / ("run-" + std::to_string(n++));
        const auto tally = run_recovery(test::run_options(source, out));
        ASSERT_TRUE(tally) << tally.error().display();
        const auto ext = source.extension().string();
        // The extension is compared as written, so only lowercase .xsn and .xml count as forms
        // here.
        const bool form = ext == ".xsn" || ext == ".xml";
        // A single file is taken whatever its name; only the two form extensions are read.
        EXPECT_EQ(*tally,
                  (RunTally{1, form ? 1u : 0u, 0, form ? 0u : 1u, out / "recovery-report.json"}));
        // A file of any other extension is still taken as a single input, and reported unsupported
        // with this exact error.
        if (!form) {
            EXPECT_EQ(
                test::python_json(test::read_file(out / "recovery-report.json"),
                                  "v['files'][0]['error']"),
                path_text(source) + " is not an InfoPath .xsn template or .xml form-data file\n");
        }
        EXPECT_EQ(leftovers(out), std::vector<std::string>{});
        runs.push_back({out, out / "recovery-report.json"});
    }
    // The real sample folder is expected to hold more than 40 files, so this pass covers many runs
    // at once.
    EXPECT_GT(runs.size(), 40u);
    // All runs are checked together in one Python process.
    EXPECT_EQ(check_runs(runs), "ok\n");
    EXPECT_EQ(snapshot(real), before);
}

TEST(RunEndToEnd, EmptyInputFolder) {
    test::TempDir dir;
    fs::create_directories(dir / "in");
    const fs::path out = dir / "out";
    for (const bool export_run : {false, true}) {
        SCOPED_TRACE(export_run ? "export run" : "preview run");
        const fs::path run_out = out / (export_run ? "export" : "preview");
        const auto tally = run_recovery(test::run_options(dir / "in", run_out, export_run));
        ASSERT_TRUE(tally) << tally.error().display();
        EXPECT_EQ(*tally, (RunTally{0, 0, 0, 0, run_out / "recovery-report.json"}));
        // Even with no sources, both kinds of run write the manifest, index, report and receipt,
        // and the checker accepts them.
        for (const char* name : {"archive-manifest.csv", "archive-index.html",
                                 "recovery-report.json", "recovery-receipt.json"}) {
            EXPECT_TRUE(fs::is_regular_file(run_out / name)) << name;
        }
        EXPECT_EQ(leftovers(run_out), std::vector<std::string>{});
        EXPECT_EQ(check_runs({{run_out, run_out / "recovery-report.json"}}), "ok\n");
    }
}

TEST(RunEndToEnd, RunFilesAlreadyTakenGetNumberedNames) {
    test::TempDir dir;
    fs::create_directories(dir / "in");
    test::write_file(dir / "in" / "f.xml", small_form("numbered"));
    const fs::path out = dir / "out";
    fs::create_directories(out);
    const char* const taken[] = {"archive-manifest.csv",  "archive-index.html",
                                 "recovery-report.json",  "recovery-receipt.json",
                                 "estate-inventory.json", "estate-inventory.html",
                                 "estate-inventory.pdf",  "recovery-integrity-report.html"};
    // Every run-level name is occupied beforehand, so the run must pick numbered names without
    // touching these files.
    for (const char* name : taken) test::write_file(out / name, "an earlier run's file");

    const auto tally = run_recovery(test::run_options(dir / "in", out));
    ASSERT_TRUE(tally) << tally.error().display();
    // The first free name for each run file is the one with " (2)" added before the extension.
    EXPECT_EQ(*tally, (RunTally{1, 1, 0, 0, out / "recovery-report (2).json"}));
    for (const char* name : taken)
        EXPECT_EQ(test::read_file(out / name), "an earlier run's file") << name;
    EXPECT_EQ(test::python_json(test::read_file(tally->report_path), "v['files'][0]['status']"),
              "recovered\n");
    // The checker is told the numbered names, because the defaults would point at the earlier
    // run's files.
    EXPECT_EQ(check_runs({{out, tally->report_path, "recovery-receipt (2).json",
                           "archive-manifest (2).csv", "archive-index (2).html"}}),
              "ok\n");
    EXPECT_EQ(leftovers(out), std::vector<std::string>{});
}

// Fills every name the publisher would try for `name` in `folder`.
void take_every_name(const fs::path& folder, const std::string& stem,
                     const std::string& extension) {
    // Writes the plain name and then " (2)" through " (1000)", 1000 files in all.
    fs::create_directories(folder);
    test::write_file(folder / (stem + extension), "taken");
    for (int n = 2; n <= 1000; ++n)
        test::write_file(folder / (stem + " (" + std::to_string(n) + ")" + extension), "taken");
}

TEST(RunFailure, FailingRunLevelStepLeavesTheMarker) {
    enum class Blocked { Manifest, Report, Receipt };
    struct Case {
        const char* what;
        Blocked blocked;
        // The run files expected to be published before the blocked step. Each later case adds
        // more, which shows the order: the manifest and index, then the estate inventory, then the
        // report and integrity page, then the receipt.
        std::vector<std::string> published_run_files;
    } cases[] = {
        {"archive manifest", Blocked::Manifest, {}},
        {"run report",
         Blocked::Report,
         {"archive-manifest.csv", "archive-index.html", "estate-inventory.html",
          "estate-inventory.json", "estate-inventory.pdf"}},
        {"receipt",
         Blocked::Receipt,
         {"archive-manifest.csv", "archive-index.html", "estate-inventory.html",
          "estate-inventory.json", "estate-inventory.pdf", "recovery-report.json",
          "recovery-integrity-report.html"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        fs::create_directories(dir / "in");
        test::write_file(dir / "in" / "f.xml", small_form("one"));
        test::write_file(dir / "in" / "g.xml", small_form("two"));
        const fs::path out = dir / "out";
        RunOptions options = test::run_options(dir / "in", out);
        if (c.blocked == Blocked::Manifest) take_every_name(out, "archive-manifest", ".csv");
        if (c.blocked == Blocked::Receipt) take_every_name(out, "recovery-receipt", ".json");
        // The report's parent is a regular file, so no folder can be made there and the report
        // cannot be written.
        if (c.blocked == Blocked::Report) {
            test::write_file(dir / "not-a-folder", "");
            options.report_path = dir / "not-a-folder" / "recovery-report.json";
        }
        const auto files_before = files_in(out);

        // A publisher of the test's own, so that published_files can be read after the run has
        // failed.
        Publisher publisher;
        const auto tally = run_recovery(publisher, options);
        ASSERT_FALSE(tally);
        EXPECT_EQ(tally.error().kind(), ErrorKind::Save) << tally.error().display();
        // The failed run leaves its marker, which is what lets the next run treat this folder's
        // files as the interrupted run's own.
        ASSERT_TRUE(fs::is_regular_file(out / kMarkerName));
        EXPECT_TRUE(test::read_file(out / kMarkerName).starts_with(kMarkerPrefix));

        // What the run published is exactly what is new in the folder, the marker aside.
        std::set<std::string> added;
        for (const auto& name : files_in(out)) {
            if (!files_before.contains(name) && name != kMarkerName) added.insert(name);
        }
        EXPECT_EQ(relative_set(publisher.published_files(), out), added);
        // Each source's four outputs are published before any run-level step, whichever step
        // fails.
        std::set<std::string> expected = {"f.csv", "f.json", "f.html", "f-record-001.pdf",
                                          "g.csv", "g.json", "g.html", "g-record-001.pdf"};
        expected.insert(c.published_run_files.begin(), c.published_run_files.end());
        EXPECT_EQ(added, expected);

        // Once the obstacle is gone, a new run adopts the marker, replaces the interrupted run's
        // own files under their names and records that the earlier run was incomplete.
        if (c.blocked == Blocked::Report) options.report_path = out / "recovery-report.json";
        const auto again = run_recovery(options);
        if (c.blocked != Blocked::Report) {
            ASSERT_FALSE(again);  // the obstacle is still there
            continue;
        }
        ASSERT_TRUE(again) << again.error().display();
        EXPECT_FALSE(fs::exists(out / kMarkerName));
        // No numbered names appear: the files the interrupted run left were replaced under their
        // own names, and the marker was removed.
        EXPECT_FALSE(fs::exists(out / "f (2).csv"));
        EXPECT_FALSE(fs::exists(out / "archive-manifest (2).csv"));
        EXPECT_EQ(test::python_json(test::read_file(out / "recovery-receipt.json"),
                                    "v['prior_run_incomplete']"),
                  "True\n");
        EXPECT_EQ(check_runs({{out, out / "recovery-report.json"}}), "ok\n");
    }
}

void killed_run_is_adopted(unsigned workers) {
    constexpr int kSources = 40;
    test::TempDir dir;
    const fs::path in = dir / "in";
    const fs::path out = dir / "out";
    fs::create_directories(in);
    // Zero-padded names, f-000 to f-039, so f-003.csv is among the first sources published.
    for (int i = 0; i < kSources; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f-%03d.xml", i);
        test::write_file(in / name, small_form(name));
    }

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child exits with _exit, so gtest's teardown and the parent's exit handlers do not run in
    // the child.
    if (child == 0) {
        RunOptions options = test::run_options(in, out);
        options.workers = workers;
        const auto tally = run_recovery(options);
        ::_exit(tally ? 0 : 1);
    }
    // Kill the run once it has published a few sources' files.
    bool killed = false;
    // Polls about every 2 ms. waited counts milliseconds up to 60000, about a minute, before
    // giving up.
    for (int waited = 0; waited < 60000 && !killed; waited += 2) {
        int status = 0;
        // If the child finished on its own, the loop stops and the ASSERT below reports that it
        // could not be interrupted.
        if (::waitpid(child, &status, WNOHANG) == child) break;
        // Kills once the marker exists and at least one source's outputs (f-003.csv) are
        // published, so the folder holds a partial run.
        if (fs::exists(out / kMarkerName) && fs::exists(out / "f-003.csv")) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            killed = true;
        }
        ::usleep(2000);
    }
    ASSERT_TRUE(killed) << "the run ended before it could be interrupted";
    ASSERT_TRUE(fs::exists(out / kMarkerName));
    // No receipt shows that the killed run never reached its last step.
    ASSERT_FALSE(fs::exists(out / "recovery-receipt.json"));

    // A file of the interrupted run that someone changed since, and a file the run never reached.
    test::write_file(out / "f-000.csv", "changed by hand");
    test::write_file(out / "f-039.csv", "someone else's file");
    // The interrupted run's f-001.json is kept unchanged. The rerun's version must land under the
    // same name with the same bytes, not as "f-001 (2).json".
    const std::string leftover_json = test::read_file(out / "f-001.json");

    RunOptions options = test::run_options(in, out);
    options.workers = workers;
    const auto tally = run_recovery(options);
    ASSERT_TRUE(tally) << tally.error().display();
    EXPECT_EQ(*tally, (RunTally{kSources, kSources, 0, 0, out / "recovery-report.json"}));
    EXPECT_FALSE(fs::exists(out / kMarkerName));
    EXPECT_EQ(test::read_file(out / "f-000.csv"), "changed by hand");
    EXPECT_EQ(test::read_file(out / "f-039.csv"), "someone else's file");
    EXPECT_TRUE(fs::is_regular_file(out / "f-000 (2).csv"));
    EXPECT_TRUE(fs::is_regular_file(out / "f-039 (2).csv"));
    // The interrupted run's own, unchanged files were replaced under their names.
    EXPECT_FALSE(fs::exists(out / "f-001 (2).json"));
    EXPECT_EQ(test::read_file(out / "f-001.json"), leftover_json);
    EXPECT_EQ(test::python_json(test::read_file(out / "recovery-receipt.json"),
                                "v['prior_run_incomplete']"),
              "True\n");
    EXPECT_EQ(check_runs({{out, out / "recovery-report.json"}}), "ok\n");
}

// With one worker and with eight preparing sources ahead (whose files are then written, not yet
// published, when the run is killed).
TEST(RunFailure, KilledRunIsAdoptedWithoutReplacingForeignFiles) {
    // Eight workers prepare sources ahead, so the kill can leave files that are written but not
    // yet published; one worker leaves no such files.
    for (const unsigned workers : {1u, 8u}) {
        SCOPED_TRACE(workers);
        killed_run_is_adopted(workers);
    }
}

}  // namespace
}  // namespace qm
