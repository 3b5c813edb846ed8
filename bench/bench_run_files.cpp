// The run-level writers at the scale of a large estate: rendering the report, manifest and index
// for 2,000 sources, and building the receipt, which re-hashes every export from disk. The
// receipt is compared with OpenSSL hashing the same files the same way (1 MiB reads), so the
// time left to our own code shows.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "export/export_archive.hpp"
#include "run/receipt.hpp"
#include "run/run_report.hpp"

namespace {

namespace fs = std::filesystem;

// These sources are only rendered in memory, and none of their paths are written.
constexpr std::size_t kRenderedSources = 2000;
constexpr std::size_t kHashedSources = 200;  // each with 3 pages, 2 record PDFs and 1 attachment

// Every source gets 3 views, `records` record PDFs and one attachment, all under `out`, which
// makes 6 export paths for records = 2. The solution name holds double quotes and the notes an em
// dash in UTF-8, so the renderers meet text that needs escaping.
qm::SourceReport synthetic_source(const fs::path& out, std::size_t i, std::uint64_t records) {
    const std::string stem = "form-" + std::to_string(i);
    qm::SourceReport s;
    // Sources are spread over 17 department folders by i % 17.
    s.source_path = fs::path("estate") / ("dept-" + std::to_string(i % 17)) / (stem + ".xml");
    s.status = qm::SourceStatus::Recovered;
    s.input_kind = qm::InputKind::FormData;
    s.solution_name = "Travel request \"v" + std::to_string(i % 5) + "\"";
    s.fields_recovered = 40;
    s.records_recovered = records;
    s.export_paths = {out / (stem + ".csv"), out / (stem + ".json"), out / (stem + ".html")};
    for (std::uint64_t r = 1; r <= records; ++r) {
        // With r of 1 and 2, the names end in -record-001.pdf and -record-002.pdf.
        s.export_paths.push_back(out / (stem + "-record-00" + std::to_string(r) + ".pdf"));
    }
    s.export_paths.push_back(out / (stem + "-attachments") / "scan.pdf");
    s.integrity_notes = {
        "Wrote 2 archival PDF(s) \xE2\x80\x94 one per recovered record, "
        "with a recovery-metadata footer.",
        "Original source file was opened read-only and not rewritten."};
    s.attachments = {{1, "request.attachment", "scan.pdf", "scan.pdf", 4096, std::string(64, 'a')}};
    // The before and after digests are equal, as for a source left unchanged.
    s.source_sha256_before = std::string(64, 'b');
    s.source_sha256_after = std::string(64, 'b');
    return s;
}

// Built once on first use and shared by both render benchmarks.
const std::vector<qm::SourceReport>& rendered_sources() {
    static const std::vector<qm::SourceReport> sources = [] {
        std::vector<qm::SourceReport> v;
        for (std::size_t i = 0; i < kRenderedSources; ++i)
            v.push_back(synthetic_source("export", i, 2));
        return v;
    }();
    return sources;
}

// root is the temporary folder and sources point into it. bytes totals every file written, sources
// included, and both hashing benchmarks report it as bytes processed.
struct HashedRun {
    fs::path root;
    std::vector<qm::SourceReport> sources;
    std::uint64_t bytes = 0;
};

// Exports of 5 to 200 KB with a fixed seed, written once into a temporary folder.
const HashedRun& hashed_run() {
    // Built on first use, so the files exist only when a hashing benchmark runs. The folder name
    // carries the process id, which main uses to remove it.
    static const HashedRun run = [] {
        HashedRun r;
        r.root = fs::temp_directory_path() / ("qm-bench-run-files-" + std::to_string(::getpid()));
        const fs::path out = r.root / "export";
        std::mt19937_64 random(20240307);
        for (std::size_t i = 0; i < kHashedSources; ++i) {
            qm::SourceReport s = synthetic_source(out, i, 2);
            // The source path is moved under root, so the file written for it lies beside the
            // exports in the temporary folder.
            s.source_path = r.root / "estate" / (std::to_string(i) + ".xml");
            std::vector<fs::path> files = s.export_paths;
            // Seven files per source, six exports and the source, 1,400 files in all.
            files.push_back(s.source_path);
            for (const auto& file : files) {
                fs::create_directories(file.parent_path());
                // Sizes run from 5,120 bytes up to 5,120 + 199,679 = 204,799 bytes, and the fixed
                // seed gives the same sizes and bytes on every run.
                std::string bytes(5 * 1024 + random() % (195 * 1024), '\0');
                for (auto& b : bytes) b = static_cast<char>(random());
                // The temporary stream closes at the end of the statement, so each file is
                // complete before the next one is written.
                std::ofstream(file, std::ios::binary)
                    .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
                r.bytes += bytes.size();
            }
            r.sources.push_back(std::move(s));
        }
        return r;
    }();
    return run;
}

// Reads in 1 MiB blocks. A file that cannot be opened yields an empty string, so comparing it with
// a real digest fails.
std::string openssl_file_hex(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<unsigned char> buffer(1 << 20);
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
        EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    // length is the digest size reported by OpenSSL, 32 bytes for SHA-256.
    return qm::hex_lower(std::span<const std::uint8_t>(digest, length));
}

void BM_RenderRunReport(benchmark::State& state) {
    qm::RunReport report;
    report.input = "estate";
    report.export_dir = "export";
    // The 2,000 sources are copied in before the loop, so only rendering is timed.
    report.files = rendered_sources();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = qm::render_run_report(report);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_RenderRunReport)->Unit(benchmark::kMillisecond);

void BM_RenderArchiveManifestAndIndex(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto texts = qm::render_archive_manifest("export", rendered_sources(), 1700000000);
        bytes = texts.manifest_csv.size() + texts.index_html.size();
        benchmark::DoNotOptimize(texts.index_html.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_RenderArchiveManifestAndIndex)->Unit(benchmark::kMillisecond);

void BM_BuildReceiptOurs(benchmark::State& state) {
    const HashedRun& run = hashed_run();
    // One untimed build checks two digests against OpenSSL: the first output of the first source
    // and the source file of the last. A mismatch skips the benchmark rather than timing wrong
    // results.
    const auto receipt = qm::build_receipt(run.sources, run.root / "export", 0, false);
    if (receipt.sources.front().outputs.front().sha256 !=
            openssl_file_hex(run.sources.front().export_paths.front()) ||
        receipt.sources.back().source_sha256 != openssl_file_hex(run.sources.back().source_path)) {
        return state.SkipWithError("digests differ from OpenSSL");
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(qm::build_receipt(run.sources, run.root / "export", 0, false));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * run.bytes));
}
BENCHMARK(BM_BuildReceiptOurs)->Unit(benchmark::kMillisecond);

// Hashes the same 1,400 files the receipt does, each source file and its export paths, so
// run.bytes fits both benchmarks and their rates compare directly.
void BM_HashSameFilesOpenSsl(benchmark::State& state) {
    const HashedRun& run = hashed_run();
    for (auto _ : state) {
        for (const auto& s : run.sources) {
            benchmark::DoNotOptimize(openssl_file_hex(s.source_path));
            for (const auto& path : s.export_paths)
                benchmark::DoNotOptimize(openssl_file_hex(path));
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * run.bytes));
}
BENCHMARK(BM_HashSameFilesOpenSsl)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The error code keeps remove_all from throwing, for example when no hashing benchmark ran and
    // the folder was never created.
    std::error_code ignored;
    // The path is rebuilt exactly as in hashed_run, from the same process id.
    fs::remove_all(fs::temp_directory_path() / ("qm-bench-run-files-" + std::to_string(::getpid())),
                   ignored);
    return 0;
}
