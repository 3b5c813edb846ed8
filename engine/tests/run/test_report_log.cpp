// The run's log of source reports (what goes in comes back, in order, from the file or from
// memory, whatever the sizes) and the run files rendered from it in pieces.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "export/export_archive.hpp"
#include "run/report_html.hpp"
#include "run/report_log.hpp"
#include "run/run_report.hpp"
#include "support/pieces_sink.hpp"
#include "support/run_fixture.hpp"
#include "support/test_support.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// The small run's five reports, `copies` times over, each copy's paths and counts its own, with
// one report whose note alone is longer than a piece of the log.
std::vector<SourceReport> many_reports(std::size_t copies) {
    std::vector<SourceReport> out;
    for (std::size_t i = 0; i < copies; ++i) {
        for (auto report : test::small_run_reports("copy-" + std::to_string(i))) {
            report.fields_recovered += i;
            out.push_back(std::move(report));
        }
    }
    if (!out.empty()) out[out.size() / 2].integrity_notes.push_back(std::string(3 << 20, 'n'));
    return out;
}

std::vector<SourceReport> read_back(const SourceReportList& list) {
    std::vector<SourceReport> out;
    list.for_each([&](const SourceReport& report) { out.push_back(report); });
    return out;
}

std::size_t entries_in(const fs::path& folder) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(ReportLog, GivesBackWhatWasWrittenInOrder) {
    test::TempDir dir;
    struct Case {
        const char* what;
        fs::path folder;
        ReportLog::Keep keep;
        bool in_file;
        std::size_t copies;
    };
    const Case cases[] = {
        {"in a file", dir.path(), ReportLog::Keep::FileOrMemory, true, 800},
        {"in memory", dir.path(), ReportLog::Keep::Memory, false, 800},
        {"no folder for the file", dir / "missing", ReportLog::Keep::FileOrMemory, false, 50},
        {"nothing", dir.path(), ReportLog::Keep::FileOrMemory, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto reports = many_reports(c.copies);
        ReportLog log(c.folder, c.keep);
        for (const auto& report : reports) log.append(report);
        EXPECT_EQ(log.in_file(), c.in_file);
        EXPECT_EQ(log.size(), reports.size());
        // Read twice at once, as the run's files are rendered side by side.
        std::vector<SourceReport> other;
        std::thread reader([&] { other = read_back(log); });
        const auto again = read_back(log);
        reader.join();
        EXPECT_TRUE(again == reports);
        EXPECT_TRUE(other == reports);
        EXPECT_FALSE(log.failure().has_value());
        // The file has no name: the export folder shows nothing of it.
        EXPECT_EQ(entries_in(dir.path()), 0u);
    }
}

// Where the file stops taking writes (here: past the process's file-size limit), the rest of the
// log stays in memory and nothing is lost.
TEST(ReportLog, FileThatStopsTakingWritesLosesNothing) {
    test::TempDir dir;
    const auto reports = many_reports(800);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{3 << 20, 3 << 20};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
        ReportLog log(dir.path());
        const bool started_in_file = log.in_file();
        for (const auto& report : reports) log.append(report);
        const bool ok =
            started_in_file && !log.in_file() && read_back(log) == reports && !log.failure();
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Every run file rendered in pieces from the log is the text rendered whole from the reports.
TEST(ReportLog, RunFilesInPiecesAreTheWholeTexts) {
    test::TempDir dir;
    const auto reports = many_reports(100);
    ReportLog log(dir.path());
    for (const auto& report : reports) log.append(report);
    ASSERT_TRUE(log.in_file());

    RunReport whole = test::small_run_report(1700000000);
    whole.archive_manifests = {"out/archive-manifest.csv", "out/archive-index.html"};
    whole.files = reports;
    const RunReportHead& head = whole;
    const ArchiveTexts archive = render_archive_manifest("copy-7/out", reports, 1700000000);

    struct Case {
        const char* what;
        std::string expected;
        std::function<void(TextSink&)> render;
    };
    const Case cases[] = {
        {"run report", render_run_report(whole),
         [&](TextSink& sink) { render_run_report(head, log, sink); }},
        {"integrity page", render_integrity_report(whole),
         [&](TextSink& sink) { render_integrity_report(head, log, sink); }},
        {"archive manifest", archive.manifest_csv,
         [&](TextSink& sink) { render_archive_csv("copy-7/out", log, sink); }},
        {"archive index", archive.index_html,
         [&](TextSink& sink) { render_archive_index("copy-7/out", log, 1700000000, sink); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::PiecesSink pieces;
        c.render(pieces.sink());
        EXPECT_GT(pieces.pieces(), 2u);
        EXPECT_EQ(pieces.empty_pieces(), 0u);
        EXPECT_TRUE(pieces.sink().text().empty());
        EXPECT_EQ(pieces.joined().size(), c.expected.size());
        EXPECT_TRUE(pieces.joined() == c.expected);
    }
    EXPECT_FALSE(log.failure().has_value());
}

}  // namespace
}  // namespace qm
