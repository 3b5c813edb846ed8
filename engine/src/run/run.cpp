#include "run/run.hpp"
#include "run/run_internal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "publish/atomic.hpp"
#include "read/discovery.hpp"
#include "estate/inventory.hpp"
#include "export/export_archive.hpp"
#include "run/receipt.hpp"
#include "run/recover.hpp"
#include "run/report_log.hpp"
#include "run/report_html.hpp"
#include "run/run_report.hpp"
#include "base/path.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"

namespace qm {

namespace {

constexpr std::string_view kFallbackStem = "recovered";

// The run's own files in the export folder; a source must not take their stems.
constexpr std::string_view kRunFileStems[] = {"recovery-report", "recovery-receipt",   "archive-manifest",
                                              "archive-index",   "estate-inventory",   "recovery-integrity-report"};

bool is_folder(const std::filesystem::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_real_folder(const std::filesystem::path& path) {
    struct stat st;
    struct stat lst;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::lstat(path.c_str(), &lst) == 0 &&
           !S_ISLNK(lst.st_mode);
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

// A source worked out ahead of the publishing thread: its digests before and after it was read,
// its size, and its contents with their exports staged, or the reason it failed.
struct PreparedSource {
    std::optional<std::string> before;
    std::optional<std::string> after;
    std::uint64_t size = 0;
    Result<StagedSource> staged;
    std::optional<SourceCensus> census;
};

// Sources prepared in input order by worker threads, at most `window` ahead of the one the run
// thread takes next, so that memory does not grow with the number of sources. Without worker
// threads each source is prepared when it is taken.
class SourcePool {
public:
    using Prepare = std::function<PreparedSource(std::size_t)>;

    SourcePool(std::size_t count, unsigned workers, Prepare prepare)
        : count_(count), prepare_(std::move(prepare)) {
        if (workers <= 1 || count <= 1) return;
        window_ = std::size_t{workers} * kWindowPerWorker;
        slots_.resize(window_);
        for (unsigned w = 0; w < workers; ++w) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;  // fewer threads than asked for; none at all means the run thread prepares
            }
        }
    }

    SourcePool(const SourcePool&) = delete;
    SourcePool& operator=(const SourcePool&) = delete;

    ~SourcePool() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        room_.notify_all();
        for (auto& thread : threads_) thread.join();
        // Prepared sources not taken drop their staged files here.
    }

    // Source `index`; indexes are taken in order from 0.
    PreparedSource take(std::size_t index) {
        if (threads_.empty()) return prepare_(index);
        std::unique_lock lock(mutex_);
        auto& slot = slots_[index % window_];
        ready_.wait(lock, [&] { return slot.has_value(); });
        PreparedSource out = std::move(*slot);
        slot.reset();
        taken_ = index + 1;
        lock.unlock();
        room_.notify_all();
        return out;
    }

private:
    static constexpr std::size_t kWindowPerWorker = 2;

    void work() {
        for (;;) {
            std::size_t index = 0;
            {
                std::unique_lock lock(mutex_);
                room_.wait(lock, [&] { return stopping_ || next_ >= count_ || next_ < taken_ + window_; });
                if (stopping_ || next_ >= count_) return;
                index = next_++;
            }
            PreparedSource prepared = prepare_(index);
            {
                const std::lock_guard lock(mutex_);
                slots_[index % window_] = std::move(prepared);
            }
            ready_.notify_all();
        }
    }

    const std::size_t count_;
    const Prepare prepare_;
    std::size_t window_ = 0;
    std::mutex mutex_;
    std::condition_variable room_;   // a slot was freed, or the pool stops
    std::condition_variable ready_;  // a source was prepared
    std::vector<std::optional<PreparedSource>> slots_;
    std::size_t next_ = 0;   // the next source a worker takes up
    std::size_t taken_ = 0;  // sources the run thread has taken
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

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

// Work the run thread hands over once it has published a source, done in the order handed over on
// a thread of its own, at most kQueued tasks behind, so that memory stays flat: the estate
// inventory's accumulation and the freeing of each source's contents. Without that thread each
// task is done when it is handed over.
class InOrderWorker {
public:
    using Task = std::move_only_function<void()>;

    explicit InOrderWorker(bool threaded) {
        if (!threaded) return;
        try {
            thread_ = std::thread([this] { work(); });
        } catch (const std::system_error&) {
            // no thread: tasks are done as they are handed over
        }
    }

    InOrderWorker(const InOrderWorker&) = delete;
    InOrderWorker& operator=(const InOrderWorker&) = delete;
    ~InOrderWorker() { finish(); }

    void hand(Task task) {
        if (!thread_.joinable()) {
            task();
            return;
        }
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return queue_.size() < kQueued; });
        queue_.push_back(std::move(task));
        lock.unlock();
        ready_.notify_one();
    }

    // Returns once every task handed over is done.
    void finish() {
        if (!thread_.joinable()) return;
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_one();
        thread_.join();
    }

private:
    static constexpr std::size_t kQueued = 2;

    void work() {
        for (;;) {
            Task task;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                if (queue_.empty()) return;
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            room_.notify_one();
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable room_;
    std::condition_variable ready_;
    std::deque<Task> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

// Work that needs no publisher, started on a thread of its own when the run has workers; otherwise
// done on the run thread where its result is asked for, as a single-threaded run always did.
template <class Work>
auto start_ahead(bool threaded, Work work) {
    if (threaded) {
        try {
            return std::async(std::launch::async, work);
        } catch (const std::system_error&) {
            // no thread: done where it is asked for
        }
    }
    return std::async(std::launch::deferred, work);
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
                                                  bool input_is_folder, const std::filesystem::path& export_dir,
                                                  const std::filesystem::path& input) {
    std::vector<std::filesystem::path> out;
    out.reserve(listing.size());
    const auto input_parts = path_components(input);
    for (const auto& source : listing) {
        std::filesystem::path folder = export_dir;
        if (input_is_folder) {
            const auto parts = path_components(source);
            if (components_lead(input_parts, parts) && parts.size() > input_parts.size() + 1) {
                for (std::size_t i = input_parts.size(); i + 1 < parts.size(); ++i) folder /= parts[i];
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
    for (const auto stem : kRunFileStems) top.insert(std::string(stem));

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
            for (std::uint64_t n = 2; set.contains(ascii_lower(stem)); ++n) stem = first + "-" + decimal(n);
        }
        set.insert(ascii_lower(stem));
        stems.push_back(std::move(stem));
    }
    return stems;
}

SourceReport unsupported_report(const std::filesystem::path& source, bool source_modified, std::string message) {
    SourceReport report;
    report.source_path = source;
    report.status = SourceStatus::Unsupported;
    report.integrity_notes = {"No export was written.", "Original source file was opened read-only."};
    report.limitations = {"Input was not a recognised InfoPath .xsn template or form-data XML."};
    report.source_modified = source_modified;
    report.error = std::move(message);
    return report;
}

SourceReport failed_report(const std::filesystem::path& source, bool source_modified, std::string error_text) {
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

Result<RunTally> run_recovery(const RunOptions& options) {
    auto listing = collect_inputs(options.input, options.left_out);
    if (!listing) return std::unexpected(listing.error());

    // An input given as a link to a folder is guarded too: its originals are the folder it leads to.
    if (is_folder(options.input)) {
        const auto within = [](const std::filesystem::path& inner, const std::filesystem::path& outer) {
            return lies_within(absolute_path(inner), absolute_path(outer)) ||
                   lies_within(canonical_prefix(absolute_path(inner)), canonical_prefix(absolute_path(outer)));
        };
        const bool set_aside = !options.left_out.empty() && within(options.export_dir, options.left_out);
        if (!set_aside && within(options.export_dir, options.input)) {
            return fail(ErrorKind::Invalid,
                        "refusing to write exports inside the originals folder: export directory " +
                            path_text(options.export_dir) + " is within the input directory " +
                            path_text(options.input) + ". Choose an export directory outside the source tree.",
                        ErrorReason::ExportInsideOriginals);
        }
    }

    const std::uint64_t start_time = start_time_now();
    RunMarkerGuard marker;
    auto prior_incomplete = begin_run_marker(options.export_dir, start_time);
    if (!prior_incomplete) return std::unexpected(prior_incomplete.error());

    const bool input_is_folder = is_real_folder(options.input);
    auto folder_paths = output_folders(*listing, input_is_folder, options.export_dir, options.input);
    const auto stems = choose_stems(*listing, folder_paths, options.export_dir);
    const PathList folders(folder_paths);
    folder_paths = {};
    const PathList sources(*listing);
    const std::size_t source_count = listing->size();
    *listing = {};

    // Each source's report is written down as soon as it is made, so that the run holds none of
    // them until its own files are written from the log.
    ReportLog reports(options.export_dir);
    RunTally tally;
    const unsigned workers = worker_count(options.workers);
    const bool threaded = workers > 1 && source_count > 1;
    // Only an export run publishes the estate inventory, so only an export run gathers it. It is
    // fed on the in-order worker, which also frees each source's contents, off the run thread.
    std::optional<EstateBuilder> estate;
    if (options.export_run) estate.emplace();
    InOrderWorker after_publish(threaded);
    // Everything but publishing happens in the pool: the digest before, reading, the exports
    // written under temporary names, the digest after. The run thread publishes in input order.
    SourcePool pool(source_count, workers, [&](std::size_t i) {
        const auto source = sources[i];
        PreparedSource prepared;
        prepared.before = digest_of(source);
        prepared.staged = stage_source(source, folders[i], stems[i], options.mask_sensitive);
        prepared.after = digest_of(source);
        prepared.size = file_size_or_zero(source);
        if (options.export_run && prepared.staged) prepared.census = take_census(prepared.staged->contents);
        return prepared;
    });
    std::uint64_t pdf_time = 0;  // of the latest source published, so that no source goes back in time
    for (std::size_t i = 0; i < source_count; ++i) {
        const auto source = sources[i];
        PreparedSource prepared = pool.take(i);
        const auto& before = prepared.before;
        const auto& after = prepared.after;
        auto recovered = [&]() -> Result<RecoveredSource> {
            if (!prepared.staged) return std::unexpected(std::move(prepared.staged.error()));
            std::uint64_t used = pdf_time;
            auto published = publish_source(std::move(*prepared.staged), source, pdf_time, used);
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
            report.integrity_notes.push_back("Original source file was opened read-only and not rewritten.");
            report.limitations = std::move(r.contents.limitations);
            report.attachments = std::move(r.attachments);
            for (auto& attachment : report.attachments) attachment.record += 1;
            report.source_modified = modified;
            after_publish.hand([&estate, source, size, kind = r.input_kind, contents = std::move(r.contents),
                                shown_unchanged, census = std::move(prepared.census)] {
                if (estate) estate->add_recovered(source, size, kind, contents, shown_unchanged, *census);
            });
        } else {
            const bool unsupported = recovered.error().kind() == ErrorKind::NotInfoPath;
            report = unsupported ? unsupported_report(source, modified, recovered.error().text())
                                 : failed_report(source, modified, recovered.error().display());
            const SourceStatus status = unsupported ? SourceStatus::Unsupported : SourceStatus::Failed;
            after_publish.hand([&estate, source, size, status, reason = report.error, shown_unchanged]() mutable {
                if (estate) estate->add_unparsed(source, size, status, std::move(reason), shown_unchanged);
            });
        }
        report.source_sha256_before = before;
        report.source_sha256_after = after;
        ++tally.total;
        switch (report.status) {
        case SourceStatus::Recovered: ++tally.recovered; break;
        case SourceStatus::Failed: ++tally.failed; break;
        case SourceStatus::Unsupported: ++tally.unsupported; break;
        }
        reports.append(report);
    }
    after_publish.finish();

    // The run's own files are rendered from the log in pieces, straight into files staged under
    // temporary names; those that need no publisher are worked out ahead: the receipt (which hashes
    // every source and output again; the outputs are final once published) and the estate
    // inventory's three files. Each is published below at its place in the run's order.
    RunReportHead head;
    head.input = options.input;
    head.export_dir = options.export_dir;
    head.generated_unix_seconds = start_time;
    auto receipt_ahead = start_ahead(threaded, [&, workers] {
        Result<void> complete;
        auto staged = stage_rendered(reports, options.export_dir / kReceiptFile, [&](TextSink& sink) {
            complete = render_receipt(reports, options.export_dir, start_time, *prior_incomplete, workers,
                                      source_count, sink);
        });
        return std::pair{std::move(staged), std::move(complete)};
    });
    auto estate_ahead = start_ahead(threaded, [&]() -> std::optional<StagedEstateFiles> {
        if (!estate) return std::nullopt;
        const EstateInventory inventory = std::move(*estate).build(
            options.input, utc_date(static_cast<std::int64_t>(start_time)), std::string(kVersion));
        estate.reset();
        // One rendering at a time: side by side they would hold the page and the JSON text at once.
        return stage_estate_files(inventory, options.export_dir, /*with_pdf=*/true);
    });

    // Archive manifest and index.
    for (const auto& [name, render] :
         {std::pair<std::string_view, std::function<void(TextSink&)>>{
              kArchiveManifestFile, [&](TextSink& sink) { render_archive_csv(options.export_dir, reports, sink); }},
          {kArchiveIndexFile,
           [&](TextSink& sink) { render_archive_index(options.export_dir, reports, start_time, sink); }}}) {
        auto staged = stage_rendered(reports, options.export_dir / name, render);
        if (!staged) return std::unexpected(staged.error());
        auto published = publish_staged(std::move(*staged));
        if (!published) return std::unexpected(published.error());
        head.archive_manifests.push_back(std::move(*published));
    }

    // The run report and the integrity report need only the archive files' names from here on.
    auto report_staged = start_ahead(threaded, [&] {
        return stage_rendered(reports, options.report_path,
                              [&](TextSink& sink) { render_run_report(head, reports, sink); });
    });
    auto integrity_staged = start_ahead(threaded, [&]() -> std::optional<Result<StagedFile>> {
        if (!options.export_run) return std::nullopt;
        return stage_rendered(reports, options.export_dir / kIntegrityReportFile,
                              [&](TextSink& sink) { render_integrity_report(head, reports, sink); });
    });

    // Estate inventory (export run only).
    if (auto estate_files = estate_ahead.get()) {
        auto written = publish_estate_files(std::move(*estate_files));
        if (!written) return std::unexpected(written.error());
    }

    // Run report.
    auto report_file = report_staged.get();
    if (!report_file) return std::unexpected(report_file.error());
    auto report_path = publish_staged(std::move(*report_file));
    if (!report_path) return std::unexpected(report_path.error());

    // Integrity report (export run only).
    if (auto integrity = integrity_staged.get()) {
        if (!*integrity) return std::unexpected(integrity->error());
        auto published = publish_staged(std::move(**integrity));
        if (!published) return std::unexpected(published.error());
    }

    // Receipt and completeness.
    auto [receipt_file, complete] = receipt_ahead.get();
    if (!receipt_file) return std::unexpected(receipt_file.error());
    auto receipt_path = publish_staged(std::move(*receipt_file));
    if (!receipt_path) return std::unexpected(receipt_path.error());
    if (!complete) return std::unexpected(complete.error());

    auto finished = finish_run_marker(options.export_dir);
    if (!finished) return std::unexpected(finished.error());

    tally.report_path = *report_path;
    return tally;
}

}  // namespace qm
