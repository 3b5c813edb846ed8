// The estate inventory and the integrity report as a whole run publishes them over the real sample
// folder: an export run publishes the inventory's three files and the integrity report, and every
// count in them agrees with the run report (checked by Python's json and html.parser); a preview
// run over the same folder publishes none of the four. What the run's files say of the originals
// goes no further than the digests taken around each file's reading.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "run/run.hpp"
#include "support/cab_builder.hpp"
#include "support/pdf_tools.hpp"
#include "support/run_fixture.hpp"
#include "support/test_support.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Reads the run report, the inventory JSON and the integrity report page of one export run and
// prints "ok" or one line per disagreement.
constexpr const char* kAgreementChecker = R"PY(
import collections, html.parser, json, os, sys

export, report_path = sys.argv[1], sys.argv[2]
problems = []
def problem(text):
    problems.append(text)

def no_duplicates(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)): raise ValueError('duplicate key')
    return dict(pairs)

with open(report_path, encoding='utf-8') as f:
    report = json.load(f, object_pairs_hook=no_duplicates)
with open(os.path.join(export, 'estate-inventory.json'), encoding='utf-8') as f:
    inventory = json.load(f, object_pairs_hook=no_duplicates)

files = report['files']
status = collections.Counter(f['status'] for f in files)
recovered = [f for f in files if f['status'] == 'recovered']
unparsed = [f for f in files if f['status'] != 'recovered']
no_name = '(no solution name recovered)'
summary = inventory['summary']
templates = inventory['templates']

def expect(what, got, want):
    if got != want:
        problem('%s: %r, the run report gives %r' % (what, got, want))

expect('source files scanned', summary['source_files_scanned'], len(files))
expect('unparsed sources', summary['unparsed_sources'], status['failed'] + status['unsupported'])
expect('unparsed source entries', len(inventory['unparsed_sources']), len(unparsed))
expect('unparsed source names and statuses',
       [(u['source_file'], u['status']) for u in inventory['unparsed_sources']],
       [(os.path.basename(f['source_path']), f['status']) for f in unparsed])
expect('total records', summary['total_records'], sum(f['records_recovered'] for f in files))
expect('sum of the templates\' records', sum(t['record_count'] for t in templates),
       sum(f['records_recovered'] for f in recovered))
expect('sum of the templates\' source files', sum(t['source_files'] for t in templates),
       len(recovered))
expect('distinct templates', summary['distinct_templates'], len(templates))
expect('total source bytes', summary['total_source_bytes'],
       sum(os.path.getsize(f['source_path']) for f in files))

# Per solution: the sources, records and template sources the report gives for each name.
groups = collections.defaultdict(lambda: [0, 0, False])
for f in recovered:
    g = groups[f['solution_name'] if f['solution_name'] is not None else no_name]
    g[0] += 1
    g[1] += f['records_recovered']
    g[2] = g[2] or f['input_kind'] == 'template'
expect('solutions', sorted(t['solution_name'] for t in templates), sorted(groups))
for t in templates:
    g = groups.get(t['solution_name'], [0, 0, False])
    expect('source files of ' + t['solution_name'], t['source_files'], g[0])
    expect('records of ' + t['solution_name'], t['record_count'], g[1])
    expect('template source of ' + t['solution_name'], t['has_template_source'], g[2])

# The integrity report: its two tables list every source in input order, and its chips give the
# report's counts.
class Page(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tables, self.chips, self.cell, self.chip = [], [], None, None
    def handle_starttag(self, tag, attrs):
        if tag == 'table': self.tables.append([])
        elif tag == 'tr' and self.tables: self.tables[-1].append([])
        elif tag in ('td', 'th'): self.cell = ''
        elif tag == 'div' and ('class', 'chip') in attrs: self.chip = ''
    def handle_endtag(self, tag):
        if tag in ('td', 'th') and self.cell is not None:
            self.tables[-1][-1].append(self.cell)
            self.cell = None
        elif tag == 'div' and self.chip is not None:
            self.chips.append(self.chip)
            self.chip = None
    def handle_data(self, data):
        if self.cell is not None: self.cell += data
        if self.chip is not None: self.chip += data

page = Page()
with open(os.path.join(export, 'recovery-integrity-report.html'), encoding='utf-8') as f:
    page.feed(f.read())
names = [os.path.basename(f['source_path']) for f in files]
if len(page.tables) != 2:
    problem('integrity report has %d tables, not 2' % len(page.tables))
else:
    expect('sources in the originals table', [row[0] for row in page.tables[0][1:]], names)
    expect('verdicts', set(row[3] for row in page.tables[0][1:]),
           {'yes \u2014 matched'} if files else set())
    expect('sources in the file-by-file table', [row[0] for row in page.tables[1][1:]], names)
    expect('outcomes', [row[4].split(' \u2014 ')[0] for row in page.tables[1][1:]],
           [f['status'] for f in files])
records = sum(f['records_recovered'] for f in files)
attachments = sum(len(f['attachments']) for f in files)
expect('chips', page.chips, ['%dfiles seen' % len(files), '%drecovered' % status['recovered'],
                             '%dfailed' % status['failed'], '%dunsupported' % status['unsupported'],
                             '%drecords recovered' % records,
                             '%dattachments decoded' % attachments])

# The inventory page and PDF are there and are what they claim to be.
with open(os.path.join(export, 'estate-inventory.html'), encoding='utf-8') as f:
    text = f.read()
    if not text.lower().startswith('<!doctype html>') or not text.rstrip().endswith('</html>'):
        problem('estate-inventory.html is not a whole page')
with open(os.path.join(export, 'estate-inventory.pdf'), 'rb') as f:
    data = f.read()
    if not data.startswith(b'%PDF-') or not data.rstrip().endswith(b'%%EOF'):
        problem('estate-inventory.pdf is not a whole PDF')
print('\n'.join(problems) if problems else 'ok')
)PY";

std::string check_agreement(const fs::path& export_dir, const fs::path& report) {
    return test::python_output(kAgreementChecker, {export_dir.string(), report.string()});
}

TEST(EstateRun, RealSamplesExportRunPublishesAgreeingInventoryAndIntegrityReport) {
    QM_REQUIRE_REAL_DATA(real);
    test::TempDir dir;
    const fs::path out = dir / "out";
    const auto tally = run_recovery(test::run_options(real, out, /*export_run=*/true));
    ASSERT_TRUE(tally) << tally.error().display();
    ASSERT_GT(tally->total, 0u);
    for (const char* name : test::kExportOnlyFiles)
        EXPECT_TRUE(fs::is_regular_file(out / name)) << name;
    EXPECT_EQ(check_agreement(out, tally->report_path), "ok\n");
}

// The same agreement where some sources fail or are unsupported: the bundled samples (one of them
// not a form) beside a form whose XML is broken and a template that is not a cabinet.
TEST(EstateRun, ExportRunWithUnparsedSourcesAgrees) {
    test::TempDir dir;
    const fs::path in = dir / "in";
    fs::create_directories(in / "sub");
    for (const auto& entry : fs::directory_iterator(test::kSampleForms)) {
        fs::copy_file(entry.path(), in / entry.path().filename());
    }
    test::write_file(in / "sub" / "broken.xml", "<?xml version=\"1.0\"?><f><name>unclosed</f>");
    test::write_file(in / "sub" / "not-a-cabinet.xsn", "MSCF but nothing else");
    const fs::path out = dir / "out";
    const auto tally = run_recovery(test::run_options(in, out, /*export_run=*/true));
    ASSERT_TRUE(tally) << tally.error().display();
    EXPECT_EQ(tally->total, 7u);
    EXPECT_EQ(tally->failed, 2u);
    EXPECT_EQ(tally->unsupported, 1u);
    for (const char* name : test::kExportOnlyFiles)
        EXPECT_TRUE(fs::is_regular_file(out / name)) << name;
    EXPECT_EQ(check_agreement(out, tally->report_path), "ok\n");
}

// The run hashes each source just before and just after reading it, and the receipt once more
// later; nothing vouches for the originals over the whole run. So no run file may say they were
// untouched or proven unchanged by the run: not the integrity report, not the inventory's three
// files, and not the per-source texts the report and the inventory carry (the masking sentence and
// the message of a template with nothing in it are among them).
TEST(EstateRun, RunFilesClaimNothingForTheWholeRun) {
    test::TempDir dir;
    const fs::path in = dir / "in";
    fs::create_directories(in);
    test::write_file(in / "person.xml",
                     "<f><DateOfBirth>1970-01-02</DateOfBirth><Town>Leeds</Town></f>");
    const auto empty_template = test::CabBuilder::stored({{"readme.txt", "not a form"}}).bytes();
    test::write_file(in / "empty.xsn", std::string(empty_template.begin(), empty_template.end()));
    test::write_file(in / "notes.xml", "plain text, not a form");
    const fs::path out = dir / "out";
    RunOptions options = test::run_options(in, out, /*export_run=*/true);
    options.mask_sensitive = true;
    const auto tally = run_recovery(options);
    ASSERT_TRUE(tally) << tally.error().display();
    ASSERT_EQ(tally->recovered, 1u);
    ASSERT_EQ(tally->unsupported, 2u);

    std::vector<std::pair<std::string, std::string>> texts;
    for (const char* name :
         {"recovery-report.json", "recovery-integrity-report.html", "estate-inventory.json",
          "estate-inventory.html", "archive-index.html", "archive-manifest.csv"}) {
        texts.emplace_back(name, test::read_file(out / name));
    }
    const auto pdf = test::inspect_pdf(test::read_file(out / "estate-inventory.pdf"));
    if (pdf.tools_present) {
        std::string all;
        for (const auto& page : pdf.pages) all += page;
        texts.emplace_back("estate-inventory.pdf", test::collapse_space(all));
    }
    // Both per-source texts are there, so the search below reads them.
    EXPECT_NE(texts[0].second.find("Masking changes the exports only"), std::string::npos);
    EXPECT_NE(texts[0].second.find("No export was written, and nothing was written to your "
                                   "original file."),
              std::string::npos);
    for (const auto& [name, text] : texts) {
        for (const char* claim :
             {"untouched", "never modified", "proves", "before and after the run",
              "</strong> the run.", "unchanged, as always"}) {
            EXPECT_EQ(text.find(claim), std::string::npos) << name << " says \"" << claim << "\"";
        }
    }
    EXPECT_NE(texts[1].second.find("<th>Unchanged while read</th>"), std::string::npos);
    EXPECT_NE(texts[2].second.find("These checksums cover the reading of each file, not the whole "
                                   "run."),
              std::string::npos);
}

TEST(EstateRun, RealSamplesPreviewRunPublishesNoneOfThem) {
    QM_REQUIRE_REAL_DATA(real);
    test::TempDir dir;
    const fs::path out = dir / "out";
    const auto tally = run_recovery(test::run_options(real, out, /*export_run=*/false));
    ASSERT_TRUE(tally) << tally.error().display();
    ASSERT_GT(tally->total, 0u);
    EXPECT_TRUE(fs::is_regular_file(tally->report_path));
    for (const char* name : test::kExportOnlyFiles) EXPECT_FALSE(fs::exists(out / name)) << name;
}

}  // namespace
}  // namespace qm
