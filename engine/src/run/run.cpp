#include "run/run.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/path.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "export/export_archive.hpp"
#include "inventory/inventory.hpp"
#include "publish/atomic.hpp"
#include "read/discovery.hpp"
#include "run/receipt.hpp"
#include "run/recover.hpp"
#include "run/report_html.hpp"
#include "run/report_log.hpp"
#include "run/run_internal.hpp"
#include "run/run_report.hpp"
#include "run/run_workers_internal.hpp"

namespace qm {

namespace {

constexpr std::string_view kFallbackStem = "recovered";

using SourceReadHook = std::function<void(const std::filesystem::path&)>;
std::mutex g_after_source_read_mutex;
SourceReadHook g_after_source_read;  // tests only: see detail::set_after_source_read

SourceReadHook after_source_read_hook() {
    const std::lock_guard lock(g_after_source_read_mutex);
    return g_after_source_read;
}

bool is_folder(const std::filesystem::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_real_folder(const std::filesystem::path& path) {
    struct stat st;
    struct stat lst;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           ::lstat(path.c_str(), &lst) == 0 && !S_ISLNK(lst.st_mode);
}

// The canonical form of the deepest existing ancestor of `path`, joined with the rest, so that a
// folder reached through a link, or written with "..", is compared where it really lies.
std::filesystem::path canonical_prefix(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path existing = path;
    std::vector<std::filesystem::path> rest;
    while (!existing.empty()) {
        const auto canonical = std::filesystem::canonical(existing, ec);
        if (!ec) {
            std::filesystem::path out = canonical;
            for (auto it = rest.rbegin(); it != rest.rend(); ++it) out /= *it;
            return out.lexically_normal();
        }
        if (!existing.has_parent_path() || existing.parent_path() == existing) break;
        rest.push_back(existing.filename());
        existing = existing.parent_path();
    }
    return path.lexically_normal();
}

std::uint64_t start_time_now() {
    const std::time_t now = std::time(nullptr);
    return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

// The source's length with links followed; 0 when its metadata cannot be read.
std::uint64_t file_size_or_zero(const std::filesystem::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::optional<std::string> digest_of(const std::filesystem::path& path) {
    auto digest = sha256_file(path, LinkPolicy::Follow);
    if (!digest) return std::nullopt;
    return hex_lower(*digest);
}

// Paths kept as their bytes, one after the other: a path object also holds a list of its
// components, several times the room, and the run keeps its listing to the end.
class PathList {
public:
    explicit PathList(const std::vector<std::filesystem::path>& paths) {
        ends_.reserve(paths.size());
        for (const auto& path : paths) {
            bytes_ += path.native();
            ends_.push_back(bytes_.size());
        }
    }
    std::size_t size() const { return ends_.size(); }
    std::filesystem::path operator[](std::size_t i) const {
        const std::size_t start = i == 0 ? 0 : ends_[i - 1];
        return std::filesystem::path(bytes_.substr(start, ends_[i] - start));
    }

private:
    std::string bytes_;
    std::vector<std::size_t> ends_;
};

unsigned worker_count(unsigned asked) {
    if (asked != 0) return std::min(asked, kMaxRunWorkers);
    return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxRunWorkers);
}

// A run file rendered from the report log in pieces, straight into a file staged at `path`.
// Errors: the staging's, or the log's when it could not be read back whole.
Result<StagedFile> stage_rendered(const ReportLog& reports, const std::filesystem::path& path,
                                  const std::function<void(TextSink&)>& render) {
    auto writer = StagingWriter::open(path);
    if (!writer) return std::unexpected(writer.error());
    TextSink sink([&](std::string_view piece) { writer->write(piece); });
    render(sink);
    if (auto failure = reports.failure()) return std::unexpected(std::move(*failure));
    return std::move(*writer).finish();
}

}  // namespace

std::vector<std::filesystem::path> output_folders(const std::vector<std::filesystem::path>& listing,
                                                  bool input_is_folder,
                                                  const std::filesystem::path& export_dir,
                                                  const std::filesystem::path& input) {
    std::vector<std::filesystem::path> out;
    out.reserve(listing.size());
    const auto input_parts = path_components(input);
    for (const auto& source : listing) {
        std::filesystem::path folder = export_dir;
        if (input_is_folder) {
            const auto parts = path_components(source);
            if (components_lead(input_parts, parts) && parts.size() > input_parts.size() + 1) {
                for (std::size_t i = input_parts.size(); i + 1 < parts.size(); ++i)
                    folder /= parts[i];
            }
        }
        out.push_back(std::move(folder));
    }
    return out;
}

std::vector<std::string> choose_stems(const std::vector<std::filesystem::path>& listing,
                                      const std::vector<std::filesystem::path>& folders,
                                      const std::filesystem::path& export_dir) {
    std::unordered_map<std::string, std::unordered_set<std::string>> taken;
    auto& top = taken[export_dir.native()];
    // The run's own files in the export folder, and those the estate tools leave there later; a
    // source must not take their stems.
    for (const std::string_view name : kRunFiles)
        top.insert(std::string(name.substr(0, name.rfind('.'))));
    for (const std::string_view stem : kEstateToolStems) top.insert(std::string(stem));

    std::vector<std::string> stems;
    stems.reserve(listing.size());
    for (std::size_t i = 0; i < listing.size(); ++i) {
        const auto& source = listing[i];
        std::string base;
        const std::string name = source.filename().native();
        if (name.empty() || name == "." || name == "..") {
            base = kFallbackStem;
        } else {
            const std::size_t dot = name.rfind('.');
            base = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
            if (!is_valid_utf8(base) || base.empty()) base = kFallbackStem;
        }
        base.resize(bounded_stem(base).size());
        auto& set = taken[folders[i].native()];
        std::string stem = base;
        if (set.contains(ascii_lower(base))) {
            const auto ext = lowercase_extension(source);
            const std::string first = ext ? base + "__" + *ext : base;
            stem = first;
            for (std::uint64_t n = 2; set.contains(ascii_lower(stem)); ++n)
                stem = first + "-" + decimal(n);
        }
        set.insert(ascii_lower(stem));
        stems.push_back(std::move(stem));
    }
    return stems;
}

SourceReport unsupported_report(const std::filesystem::path& source, bool source_modified,
                                std::string message) {
    SourceReport report;
    report.source_path = source;
    report.status = SourceStatus::Unsupported;
    report.integrity_notes = {"No export was written.",
                              "Original source file was opened read-only."};
    report.limitations = {"Input was not a recognised InfoPath .xsn template or form-data XML."};
    report.source_modified = source_modified;
    report.error = std::move(message);
    return report;
}

SourceReport failed_report(const std::filesystem::path& source, bool source_modified,
                           std::string error_text) {
    SourceReport report;
    report.source_path = source;
    report.status = SourceStatus::Failed;
    report.integrity_notes = {"Malformed or hostile input was rejected without panic.",
                              "Original source file was opened read-only."};
    report.limitations = {"No recovery attempted after validation failure."};
    report.source_modified = source_modified;
    report.error = std::move(error_text);
    return report;
}

namespace {

// An input given as a link to a folder is guarded too: its originals are the folder it leads to.
// An export folder inside the folder the options leave out is not among the originals.
Result<void> guard_originals(const RunOptions& options) {
    if (!is_folder(options.input)) return {};
    const auto within = [](const std::filesystem::path& inner, const std::filesystem::path& outer) {
        return lies_within(absolute_path(inner), absolute_path(outer)) ||
               lies_within(canonical_prefix(absolute_path(inner)),
                           canonical_prefix(absolute_path(outer)));
    };
    const bool set_aside =
        !options.left_out.empty() && within(options.export_dir, options.left_out);
    if (set_aside || !within(options.export_dir, options.input)) return {};
    return fail(ErrorKind::Invalid,
                "refusing to write exports inside the originals folder: export directory " +
                    path_text(options.export_dir) + " is within the input directory " +
                    path_text(options.input) +
                    ". Choose an export directory outside the source tree.",
                ErrorReason::ExportInsideOriginals);
}

// Each source of the listing with its output folder and export stem.
struct PlacedSources {
    PathList sources;
    PathList folders;
    std::vector<std::string> stems;
};

// Places the sources of `listing` and empties it: the run keeps them as bytes from here on.
PlacedSources place_sources(std::vector<std::filesystem::path>& listing,
                            const RunOptions& options) {
    const bool input_is_folder = is_real_folder(options.input);
    auto folder_paths = output_folders(listing, input_is_folder, options.export_dir, options.input);
    auto stems = choose_stems(listing, folder_paths, options.export_dir);
    PathList folders(folder_paths);
    folder_paths = {};
    PathList sources(listing);
    listing = {};
    return PlacedSources{std::move(sources), std::move(folders), std::move(stems)};
}

// The report of one source as the pool prepared it, its exports published when it was recovered
// (`pdf_time` is the time of the latest source's PDFs, so that no source goes back in time). Its
// share of the estate inventory is handed to `after_publish`.
SourceReport publish_prepared(Publisher& publisher, const std::filesystem::path& source,
                              PreparedSource&& prepared, std::uint64_t& pdf_time,
                              InOrderWorker& after_publish, std::optional<EstateBuilder>& estate) {
    const auto& before = prepared.before;
    const auto& after = prepared.after;
    auto recovered = [&]() -> Result<RecoveredSource> {
        if (!prepared.staged) return std::unexpected(std::move(prepared.staged.error()));
        std::uint64_t used = pdf_time;
        auto published =
            publish_source(publisher, std::move(*prepared.staged), source, pdf_time, used);
        pdf_time = std::max(pdf_time, used);
        return published;
    }();
    const bool modified = before && after && *before != *after;
    const bool shown_unchanged = digests_show_unchanged(before, after);
    const std::uint64_t size = prepared.size;

    SourceReport report;
    if (recovered) {
        RecoveredSource& r = *recovered;
        report.source_path = source;
        report.status = SourceStatus::Recovered;
        report.input_kind = r.input_kind;
        report.solution_name = r.contents.solution_name;
        report.fields_recovered = r.contents.fields.size();
        report.records_recovered = r.contents.records.size();
        report.views_recovered = r.contents.views.size();
        report.export_paths = std::move(r.outputs);
        report.integrity_notes = std::move(r.contents.notes);
        report.integrity_notes.push_back(
            "Original source file was opened read-only and not rewritten.");
        report.limitations = std::move(r.contents.limitations);
        report.attachments = std::move(r.attachments);
        for (auto& attachment : report.attachments) attachment.record += 1;
        report.source_modified = modified;
        after_publish.hand([&estate, source, size, kind = r.input_kind,
                            contents = std::move(r.contents), shown_unchanged,
                            census = std::move(prepared.census)] {
            if (estate)
                estate->add_recovered(source, size, kind, contents, shown_unchanged, *census);
        });
    } else {
        const bool unsupported = recovered.error().kind() == ErrorKind::NotInfoPath;
        report = unsupported ? unsupported_report(source, modified, recovered.error().text())
                             : failed_report(source, modified, recovered.error().display());
        const SourceStatus status = unsupported ? SourceStatus::Unsupported : SourceStatus::Failed;
        after_publish.hand(
            [&estate, source, size, status, reason = report.error, shown_unchanged]() mutable {
                if (estate)
                    estate->add_unparsed(source, size, status, std::move(reason), shown_unchanged);
            });
    }
    report.source_sha256_before = before;
    report.source_sha256_after = after;
    return report;
}

// What the run's own files are made from.
struct RunFileInputs {
    const RunOptions& options;
    const ReportLog& reports;
    Publisher& publisher;
    std::uint64_t start_time;
    bool prior_incomplete;  // the export folder held the marker of an interrupted run
    unsigned workers;
    std::size_t source_count;
    bool threaded;
    SourceReadHook after_source_read;  // tests only
};

// Publishing the sources. Everything but publishing happens in the pool: the digest before,
// reading, the exports written under temporary names, the digest after. The run thread publishes
// in input order, and writes each source's report down as soon as it is made, so that the run
// holds none of them until its own files are written from the log. The estate inventory (only
// an export run gathers one) is fed on the in-order worker, which also frees each source's
// contents, off the run thread.
RunTally publish_sources(const RunFileInputs& run, const PlacedSources& placed, ReportLog& reports,
                         std::optional<EstateBuilder>& estate) {
    const RunOptions& options = run.options;
    RunTally tally;
    InOrderWorker after_publish(run.threaded);
    SourcePool pool(run.source_count, run.workers, [&](std::size_t i) {
        const auto source = placed.sources[i];
        PreparedSource prepared;
        prepared.before = digest_of(source);
        prepared.staged =
            stage_source(source, placed.folders[i], placed.stems[i], options.mask_sensitive);
        if (run.after_source_read) run.after_source_read(source);
        prepared.after = digest_of(source);
        prepared.size = file_size_or_zero(source);
        if (options.export_run && prepared.staged)
            prepared.census = take_census(prepared.staged->contents);
        return prepared;
    });
    std::uint64_t pdf_time = 0;
    for (std::size_t i = 0; i < run.source_count; ++i) {
        const SourceReport report = publish_prepared(run.publisher, placed.sources[i], pool.take(i),
                                                     pdf_time, after_publish, estate);
        ++tally.total;
        switch (report.status) {
        case SourceStatus::Recovered: ++tally.recovered; break;
        case SourceStatus::Failed: ++tally.failed; break;
        case SourceStatus::Unsupported: ++tally.unsupported; break;
        }
        reports.append(report);
    }
    after_publish.finish();
    return tally;
}

// The run's own files, staged under temporary names, each published at its place in the run's
// order by `publish_run_files`.
struct RunFilesAhead {
    std::future<std::pair<Result<StagedFile>, Result<void>>>
        receipt;                                           // and whether the run was complete
    std::future<std::optional<StagedEstateFiles>> estate;  // export run only
    std::future<Result<StagedFile>> report;
    std::future<std::optional<Result<StagedFile>>> integrity;  // export run only
};

// The archive manifest and index, staged and published in that order; their paths go to `paths`.
Result<void> publish_archive_files(const RunFileInputs& run,
                                   std::vector<std::filesystem::path>& paths) {
    const RunOptions& options = run.options;
    for (const auto& [name, render] :
         {std::pair<std::string_view, std::function<void(TextSink&)>>{
              kArchiveManifestFile,
              [&](TextSink& sink) { render_archive_csv(options.export_dir, run.reports, sink); }},
          {kArchiveIndexFile, [&](TextSink& sink) {
               render_archive_index(options.export_dir, run.reports, run.start_time, sink);
           }}}) {
        auto staged = stage_rendered(run.reports, options.export_dir / name, render);
        if (!staged) return std::unexpected(staged.error());
        auto published = publish_staged(run.publisher, std::move(*staged));
        if (!published) return std::unexpected(published.error());
        paths.push_back(std::move(*published));
    }
    return {};
}

// Publishes the files staged ahead in the run's order: the estate inventory (export run only),
// the run report, the integrity report (export run only), then the receipt. Returns the run
// report's path.
Result<std::filesystem::path> publish_run_files(Publisher& publisher, RunFilesAhead& ahead) {
    if (auto estate_files = ahead.estate.get()) {
        auto written = publish_estate_files(publisher, std::move(*estate_files));
        if (!written) return std::unexpected(written.error());
    }

    auto report_file = ahead.report.get();
    if (!report_file) return std::unexpected(report_file.error());
    auto report_path = publish_staged(publisher, std::move(*report_file));
    if (!report_path) return std::unexpected(report_path.error());

    if (auto integrity = ahead.integrity.get()) {
        if (!*integrity) return std::unexpected(integrity->error());
        auto published = publish_staged(publisher, std::move(**integrity));
        if (!published) return std::unexpected(published.error());
    }

    auto [receipt_file, complete] = ahead.receipt.get();
    if (!receipt_file) return std::unexpected(receipt_file.error());
    auto receipt_path = publish_staged(publisher, std::move(*receipt_file));
    if (!receipt_path) return std::unexpected(receipt_path.error());
    if (!complete) return std::unexpected(complete.error());
    return report_path;
}

// Staging the run's files and publishing them. They are rendered from the log in pieces, straight
// into files staged under temporary names; those that need no publisher are worked out ahead: the
// receipt (which hashes every source and output again; the outputs are final once published) and
// the estate inventory's three files. Returns the run report's path.
Result<std::filesystem::path> write_run_files(const RunFileInputs& run,
                                              std::optional<EstateBuilder>& estate) {
    const RunOptions& options = run.options;
    const ReportLog& reports = run.reports;
    RunReportHead head;
    head.input = options.input;
    head.export_dir = options.export_dir;
    head.generated_unix_seconds = run.start_time;
    RunFilesAhead ahead;
    ahead.receipt = start_ahead(run.threaded, [&] {
        Result<void> complete;
        auto staged =
            stage_rendered(reports, options.export_dir / kReceiptFile, [&](TextSink& sink) {
                complete =
                    render_receipt(reports, options.export_dir, run.start_time,
                                   run.prior_incomplete, run.workers, run.source_count, sink);
            });
        return std::pair{std::move(staged), std::move(complete)};
    });
    ahead.estate = start_ahead(run.threaded, [&]() -> std::optional<StagedEstateFiles> {
        if (!estate) return std::nullopt;
        const EstateInventory inventory = std::move(*estate).build(
            options.input, utc_date(static_cast<std::int64_t>(run.start_time)),
            std::string(kVersion));
        estate.reset();
        // One rendering at a time: side by side they would hold the page and the JSON text at once.
        return stage_estate_files(inventory, options.export_dir, /*with_pdf=*/true);
    });

    auto archive = publish_archive_files(run, head.archive_manifests);
    if (!archive) return std::unexpected(archive.error());

    // The run report and the integrity report need only the archive files' names from here on.
    ahead.report = start_ahead(run.threaded, [&] {
        return stage_rendered(reports, options.report_path,
                              [&](TextSink& sink) { render_run_report(head, reports, sink); });
    });
    ahead.integrity = start_ahead(run.threaded, [&]() -> std::optional<Result<StagedFile>> {
        if (!options.export_run) return std::nullopt;
        return stage_rendered(
            reports, options.export_dir / kIntegrityReportFile,
            [&](TextSink& sink) { render_integrity_report(head, reports, sink); });
    });
    return publish_run_files(run.publisher, ahead);
}

}  // namespace

Result<RunResult> run_recovery(const RunOptions& options) {
    Publisher publisher;
    auto tally = run_recovery(publisher, options);
    if (!tally) return std::unexpected(std::move(tally.error()));
    return RunResult{std::move(*tally), publisher.published_files()};
}

Result<RunTally> run_recovery(Publisher& publisher, const RunOptions& options) {
    auto listing = collect_inputs(options.input, options.left_out);
    if (!listing) return std::unexpected(listing.error());
    if (auto guarded = guard_originals(options); !guarded) return std::unexpected(guarded.error());

    const std::uint64_t start_time = start_time_now();
    auto prior_incomplete =
        begin_run_marker(publisher, options.export_dir, start_time, identities_of(*listing));
    if (!prior_incomplete) return std::unexpected(prior_incomplete.error());

    const std::size_t source_count = listing->size();
    const PlacedSources placed = place_sources(*listing, options);
    ReportLog reports(options.export_dir);
    const unsigned workers = worker_count(options.workers);
    const RunFileInputs run{options,
                            reports,
                            publisher,
                            start_time,
                            *prior_incomplete,
                            workers,
                            source_count,
                            workers > 1 && source_count > 1,
                            after_source_read_hook()};
    std::optional<EstateBuilder> estate;
    if (options.export_run) estate.emplace();

    RunTally tally = publish_sources(run, placed, reports, estate);
    auto report_path = write_run_files(run, estate);
    if (!report_path) return std::unexpected(report_path.error());

    auto finished = finish_run_marker(publisher, options.export_dir);
    if (!finished) return std::unexpected(finished.error());
    tally.report_path = *report_path;
    return tally;
}

namespace detail {

void set_after_source_read(std::function<void(const std::filesystem::path&)> hook) {
    const std::lock_guard lock(g_after_source_read_mutex);
    g_after_source_read = std::move(hook);
}

}  // namespace detail

}  // namespace qm
