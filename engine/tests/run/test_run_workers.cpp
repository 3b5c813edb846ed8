// Runs with worker threads against runs without: the same export folder byte for byte (start times
// and the export folder's own path masked), the same published list and the same marker lines, over
// a generated estate, the bundled samples, the real sample folder, failing and unsupported sources,
// attachments of one name (one of them taken already), and a folder holding an earlier run.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "publish/atomic.hpp"
#include "run/run.hpp"
#include "support/estate_generator.hpp"
#include "support/export_fixtures.hpp"
#include "support/pdf_tools.hpp"
#include "support/run_fixture.hpp"
#include "support/test_support.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kModes[] = {1, 8};

std::string form_with(std::string_view body) {
    return "<?xml version=\"1.0\"?><f>" + std::string(body) + "</f>";
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// One run's outcome as compared between modes.
struct Outcome {
    std::string tally;
    std::vector<std::string> published;        // relative to the export folder
    std::map<std::string, std::string> files;  // every entry below the export folder, masked
};

// Start times are the only unix seconds the run files carry; every one from the run's first to its
// last second is masked, as is the export folder's path (the two folders' names have one length, so
// PDF offsets do not move).
std::string masked(std::string text, const fs::path& out, std::time_t first, std::time_t last) {
    replace_all(text, out.string(), "<export>");
    for (std::time_t t = first; t <= last; ++t) {
        replace_all(text, std::to_string(t), "<time>");
        char shown[32];
        std::tm parts{};
        gmtime_r(&t, &parts);
        std::strftime(shown, sizeof shown, "%Y-%m-%d %H:%M:%S", &parts);
        replace_all(text, shown, "<time>");
    }
    // The marker's digests of the run files, which carry the start time.
    std::string lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string line = text.substr(start, end - start);
        const std::size_t name_at = line.find(' ', 8);
        if (line.starts_with("emitted ") && name_at != std::string::npos) {
            const std::string name = line.substr(name_at + 1);
            if (name.starts_with("recovery-") || name.starts_with("archive-") ||
                name.starts_with("estate-")) {
                line = "emitted <digest> " + name;
            }
        }
        lines += line;
        if (end < text.size()) lines += '\n';
        start = end + 1;
    }
    return lines;
}

RunOptions options_for(const fs::path& input, const fs::path& out, unsigned workers,
                       bool export_run) {
    RunOptions options = test::run_options(input, out, export_run);
    options.workers = workers;
    return options;
}

// A generated estate of `forms` form-data files of 2 KB up to `max_kb`, and `templates` templates.
void generate_small_estate(const fs::path& root, std::uint64_t forms, std::uint64_t templates,
                           std::uint64_t max_kb, std::uint64_t attachment_every) {
    bench::EstateShape shape;
    shape.form_files = forms;
    shape.templates = templates;
    shape.min_bytes = 2 * 1024;
    shape.max_bytes = max_kb * 1024;
    shape.attachment_every = attachment_every;
    ASSERT_TRUE(bench::generate_estate(root, shape));
}

// `first`: a time before anything was written into `out`.
Outcome run_in_mode(const fs::path& input, const fs::path& out, unsigned workers, bool export_run,
                    std::time_t first) {
    Publisher publisher;
    const auto tally = run_recovery(publisher, options_for(input, out, workers, export_run));
    const std::time_t last = std::time(nullptr);

    Outcome outcome;
    outcome.tally = tally ? decimal(tally->total) + " " + decimal(tally->recovered) + " " +
                                decimal(tally->failed) + " " + decimal(tally->unsupported) + " " +
                                path_text(tally->report_path.filename())
                          : "error: " + masked(tally.error().display(), out, first, last);
    for (const auto& path : publisher.published_files())
        outcome.published.push_back(path.lexically_relative(out).string());
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
        const std::string name = entry.path().lexically_relative(out).string();
        const auto status = entry.symlink_status();
        outcome.files[name] = fs::is_regular_file(status)
                                  ? masked(test::read_file(entry.path()), out, first, last)
                              : fs::is_directory(status) ? "(folder)"
                                                         : "(other)";
    }
    return outcome;
}

// Runs over `input` with one worker and with eight, each into a fresh folder that `prepare` fills
// first, and checks that nothing differs. Returns the one-worker outcome.
Outcome expect_same_in_both_modes(const fs::path& input,
                                  const std::function<void(const fs::path&)>& prepare = {},
                                  bool export_run = true) {
    test::TempDir dir;
    std::vector<Outcome> outcomes;
    for (const unsigned workers : kModes) {
        // Same-length folder names: "run-1", "run-8".
        const fs::path out = dir / ("run-" + std::to_string(workers));
        fs::create_directories(out);
        const std::time_t first = std::time(nullptr);
        if (prepare) prepare(out);
        outcomes.push_back(run_in_mode(input, out, workers, export_run, first));
    }
    const Outcome& one = outcomes[0];
    const Outcome& many = outcomes[1];
    EXPECT_EQ(one.tally, many.tally);
    EXPECT_EQ(one.published, many.published);
    EXPECT_FALSE(one.published.empty());
    std::vector<std::string> names_one;
    std::vector<std::string> names_many;
    for (const auto& [name, bytes] : one.files) names_one.push_back(name);
    for (const auto& [name, bytes] : many.files) names_many.push_back(name);
    EXPECT_EQ(names_one, names_many);
    for (const auto& [name, bytes] : one.files) {
        const auto it = many.files.find(name);
        if (it == many.files.end()) continue;
        if (bytes == it->second) continue;
        const auto diff =
            std::mismatch(bytes.begin(), bytes.end(), it->second.begin(), it->second.end());
        const std::size_t at = static_cast<std::size_t>(diff.first - bytes.begin());
        const std::size_t from = at < 80 ? 0 : at - 80;
        ADD_FAILURE() << name << " differs between one worker and eight at byte " << at << ":\n"
                      << bytes.substr(from, 160) << "\n----\n"
                      << it->second.substr(from, 160);
    }
    return one;
}

TEST(RunWorkers, GeneratedEstate) {
    test::TempDir dir;
    generate_small_estate(dir / "estate", 60, 6, 24, 7);
    const Outcome one = expect_same_in_both_modes(dir / "estate");
    EXPECT_EQ(one.tally, "66 66 0 0 recovery-report.json");
}

TEST(RunWorkers, BundledSamplesExportAndPreview) {
    for (const bool export_run : {true, false}) {
        SCOPED_TRACE(export_run ? "export run" : "preview run");
        expect_same_in_both_modes(test::kSampleForms, {}, export_run);
    }
}

TEST(RunWorkers, RealSamples) {
    QM_REQUIRE_REAL_DATA(real);
    expect_same_in_both_modes(real);
}

TEST(RunWorkers, FailingAndUnsupportedSources) {
    test::TempDir dir;
    const fs::path in = dir / "in";
    fs::create_directories(in / "sub");
    test::write_file(in / "a-good.xml", form_with("<name>one</name>"));
    test::write_file(in / "b-malformed.xml", "<?xml version=\"1.0\"?><f><name>one</nam></f>");
    test::write_file(in / "c-broken.xsn", "MSCF\x01\x02 not a cabinet at all");
    test::write_file(in / "d-notes.txt", "plain text");
    test::write_file(in / "e-not-xml.xml", "not xml at all");
    test::write_file(in / "f-empty.xml", "");
    test::write_file(in / "g-nothing.xml", "<?xml version=\"1.0\"?>");
    test::write_file(in / "sub" / "a-good.xml", form_with("<name>two</name>"));
    test::write_file(in / "sub" / "h-bad-attachment.xml",
                     form_with("<file>" + test::base64_encode(std::string(80, 'x')) + "</file>"));
    const Outcome one = expect_same_in_both_modes(in);
    EXPECT_EQ(one.tally, "8 3 3 2 recovery-report.json");
}

TEST(RunWorkers, SourceFailingWhilePublishingLeavesNoWorkingFile) {
    // Every name for b's JSON is taken: b fails after its CSV was published, and the files written
    // ahead for it (page, record PDF) are removed, not left under temporary names.
    test::TempDir dir;
    const fs::path in = dir / "in";
    fs::create_directories(in);
    for (const char* name : {"a", "b", "c"})
        test::write_file(in / (std::string(name) + ".xml"), form_with("<v>1</v>"));
    const Outcome one = expect_same_in_both_modes(in, [](const fs::path& out) {
        test::write_file(out / "b.json", "taken");
        for (int n = 2; n <= 1000; ++n)
            test::write_file(out / ("b (" + std::to_string(n) + ").json"), "taken");
    });
    EXPECT_EQ(one.tally, "3 2 1 0 recovery-report.json");
    EXPECT_TRUE(one.files.contains("b.csv"));
    EXPECT_FALSE(one.files.contains("b.html"));
    EXPECT_FALSE(one.files.contains("b-record-001.pdf"));
    EXPECT_TRUE(one.files.contains("c-record-001.pdf"));
    for (const auto& [name, bytes] : one.files)
        EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
}

TEST(RunWorkers, AttachmentsOfTheSameName) {
    test::TempDir dir;
    const fs::path in = dir / "in";
    fs::create_directories(in);
    // Three attachments named alike in one form, the same name in other forms, and one form whose
    // wanted attachment name is taken already in the export folder, so that the publisher numbers
    // it and the record PDF names the numbered file.
    std::string body;
    for (const char* payload : {"first", "second", "third"}) {
        body += "<file>" + test::attachment_value("report.txt", payload) + "</file>";
    }
    for (int i = 0; i < 12; ++i) {
        test::write_file(in / ("form-" + std::to_string(i) + ".xml"),
                         form_with("<n>" + std::to_string(i) + "</n>" + body));
    }
    const Outcome one = expect_same_in_both_modes(in, [](const fs::path& out) {
        fs::create_directories(out / "form-3-attachments");
        fs::create_directories(out / "form-5-attachments");
        test::write_file(out / "form-3-attachments" / "report.txt", "someone else's file");
        test::write_file(out / "form-5-attachments" / "report (2).txt", "someone else's file");
    });
    EXPECT_EQ(one.files.at("form-3-attachments/report.txt"), "someone else's file");
    EXPECT_EQ(one.files.at("form-3-attachments/report (2).txt"), "first");
    EXPECT_EQ(one.files.at("form-5-attachments/report (2).txt"), "someone else's file");
    EXPECT_EQ(one.files.at("form-5-attachments/report (2) (2).txt"), "second");
    // The record PDF (rendered again once the publisher chose other names) names the files used.
    const auto pdf = test::inspect_pdf(one.files.at("form-3-record-001.pdf"));
    if (pdf.tools_present) {
        ASSERT_EQ(pdf.pages.size(), 1u);
        const std::string text = test::collapse_space(pdf.pages[0]);
        EXPECT_NE(text.find("attachment exported: report (2).txt (5 bytes)"), std::string::npos)
            << text;
        EXPECT_NE(text.find("attachment exported: report (2) (2).txt (6 bytes)"), std::string::npos)
            << text;
    }
}

TEST(RunWorkers, FolderHoldingAnEarlierRun) {
    const auto earlier_run = [](const fs::path& out) {
        ASSERT_TRUE(run_recovery(options_for(test::kSampleForms, out, 1, true)));
    };
    const Outcome one = expect_same_in_both_modes(test::kSampleForms, earlier_run);
    EXPECT_EQ(one.tally.substr(one.tally.rfind(' ') + 1), "(2).json");
}

TEST(RunWorkers, MarkerLinesOfAStoppedRun) {
    // The receipt cannot be published, so the run stops with its marker left: every line in it
    // (the emitted files and their digests) is the same with eight workers as with one.
    test::TempDir dir;
    generate_small_estate(dir / "estate", 24, 3, 8, 5);
    const Outcome one = expect_same_in_both_modes(dir / "estate", [](const fs::path& out) {
        test::write_file(out / "recovery-receipt.json", "taken");
        for (int n = 2; n <= 1000; ++n) {
            test::write_file(out / ("recovery-receipt (" + std::to_string(n) + ").json"), "taken");
        }
    });
    EXPECT_TRUE(one.tally.starts_with("error: ")) << one.tally;
    const std::string& marker = one.files.at(std::string(kMarkerName));
    EXPECT_TRUE(marker.starts_with(std::string(kMarkerPrefix) + "<time>.")) << marker;
    EXPECT_NE(marker.find("emitted "), std::string::npos);
}

}  // namespace
}  // namespace qm
