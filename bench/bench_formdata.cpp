// parse_form_data (decoding, both passes, flattening) on a generated 50 MB form, beside libxml2's
// xmlTextReader merely reading the same bytes. Prints MB/s for both, their ratio, and the peak
// memory of parsing a 64 MiB form.
#include <benchmark/benchmark.h>

#include <libxml/xmlreader.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "read/formdata.hpp"

namespace {

// A form of repeating expense items with attributes, character references, empty nil fields and
// now and then a base64 attachment, of at least `size` bytes. Fixed seed.
std::string make_form(std::size_t size) {
    std::mt19937 rng(42);
    std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
        "<?mso-infoPathSolution solutionVersion=\"1.0.0.12\" productVersion=\"14.0.0\" "
        "PIVersion=\"1.0.0.0\" "
        "name=\"urn:schemas-microsoft-com:office:infopath:Expenses:-myXSD-2024-01-01T00-00-00\"?>"
        "\r\n"
        "<my:expenses "
        "xmlns:my=\"http://schemas.microsoft.com/office/infopath/2003/myXSD/2024-01-01T00:00:00\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xml:lang=\"en-us\">\r\n"
        "\t<my:header><my:employee>R\xC3\xA9gine "
        "Dupont</my:employee><my:period>2024-01</my:period></my:header>\r\n"
        "\t<my:items>\r\n";
    static const char kBase64[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t n = 1; doc.size() < size; ++n) {
        const std::string id = std::to_string(n);
        doc += "\t\t<my:item my:id=\"" + id + "\" currency=\"EUR\" approved=\"" +
               (n % 3 ? "true" : "false") + "\">\r\n\t\t\t<my:description>Taxi &amp; tip, trip " +
               id + "</my:description>\r\n\t\t\t<my:amount>" +
               std::to_string(rng() % 100000 / 100.0).substr(0, 6) +
               "</my:amount>\r\n\t\t\t<my:date>2024-01-" + std::to_string(10 + n % 19) +
               "</my:date>\r\n\t\t\t<my:notes xsi:nil=\"true\"/>\r\n";
        if (n % 500 == 0) {
            doc += "\t\t\t<my:receipt>x0lGQRQAAAABAAAAAAAAAA";
            for (int i = 0; i < 16000; ++i) doc.push_back(kBase64[rng() % 64]);
            doc += "</my:receipt>\r\n";
        }
        doc += "\t\t</my:item>\r\n";
    }
    doc += "\t</my:items>\r\n</my:expenses>\r\n";
    return doc;
}

const std::string& bench_input() {
    static const std::string doc = make_form(50u * 1000u * 1000u);
    return doc;
}

// libxml2's bare read: every node, nothing kept.
int libxml2_read(const std::string& doc, std::size_t* leaves) {
    xmlTextReaderPtr reader = xmlReaderForMemory(doc.data(), static_cast<int>(doc.size()), nullptr,
                                                 nullptr, XML_PARSE_NONET | XML_PARSE_HUGE);
    if (!reader) return -1;
    int status;
    bool child_seen = false;
    while ((status = xmlTextReaderRead(reader)) == 1) {
        if (!leaves) continue;
        // Leaves counted as the flattening sees them, to check that both read the same document.
        const int type = xmlTextReaderNodeType(reader);
        if (type == XML_READER_TYPE_ELEMENT) {
            child_seen = false;
            if (xmlTextReaderIsEmptyElement(reader)) ++*leaves, child_seen = true;
            else child_seen = false;
            if (xmlTextReaderMoveToFirstAttribute(reader) == 1) {
                do {
                    const std::string name =
                        reinterpret_cast<const char*>(xmlTextReaderConstName(reader));
                    if (name != "xmlns" && !name.starts_with("xmlns:") && !name.starts_with("xsi:"))
                        ++*leaves;
                } while (xmlTextReaderMoveToNextAttribute(reader) == 1);
                xmlTextReaderMoveToElement(reader);
            }
        } else if (type == XML_READER_TYPE_END_ELEMENT) {
            if (!child_seen) ++*leaves;
            child_seen = true;
        }
    }
    xmlFreeTextReader(reader);
    return status;
}

void BM_ParseFormData(benchmark::State& state) {
    const auto& doc = bench_input();
    const auto check = qm::parse_form_data(doc);
    if (!check) return state.SkipWithError(check.error().display().c_str());
    std::size_t libxml2_leaves = 0;
    if (libxml2_read(doc, &libxml2_leaves) != 0)
        return state.SkipWithError("libxml2 failed to read the document");
    if (check->records[0].size() != libxml2_leaves)
        return state.SkipWithError("leaf counts differ");
    for (auto _ : state) benchmark::DoNotOptimize(qm::parse_form_data(doc));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
    state.counters["leaves"] = static_cast<double>(check->records[0].size());
}
// Both are timed over many calls: a run parses form after form on the same threads, and the memory
// of earlier calls is reused only once the allocator keeps it (glibc maps the first large blocks on
// their own, then raises that threshold as they are freed). With the library's default minimum
// time a slow machine times a single call, all of it page faults on fresh memory.
constexpr double kMinSeconds = 3.0;
BENCHMARK(BM_ParseFormData)->Unit(benchmark::kMillisecond)->MinTime(kMinSeconds);

void BM_Libxml2TextReader(benchmark::State& state) {
    const auto& doc = bench_input();
    for (auto _ : state) benchmark::DoNotOptimize(libxml2_read(doc, nullptr));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Libxml2TextReader)->Unit(benchmark::kMillisecond)->MinTime(kMinSeconds);

// Collects each benchmark's throughput so that the ratio can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            const auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end() && !run.error_occurred)
                rates[run.run_name.function_name] = it->second.value;
        }
    }
    std::map<std::string, double> rates;
};

// Peak resident memory of one parse of a 64 MiB form, measured in a child process so that
// nothing else counts.
void report_peak_memory() {
    std::fflush(stdout);  // or the child repeats what the parent has buffered
    const pid_t child = fork();
    if (child == 0) {
        const std::string doc = make_form(64u << 20);
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        const auto r = qm::parse_form_data(doc);
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        const double extra_mib = static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024.0;
        std::printf(
            "peak memory of parsing a %.1f MiB form: %.1f MiB above the "
            "input (%.2f times the input)%s\n",
            static_cast<double>(doc.size()) / 1048576.0, extra_mib,
            extra_mib / (static_cast<double>(doc.size()) / 1048576.0), r ? "" : " [parse failed]");
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto ours = reporter.rates.find("BM_ParseFormData");
    const auto theirs = reporter.rates.find("BM_Libxml2TextReader");
    if (ours != reporter.rates.end() && theirs != reporter.rates.end()) {
        std::printf(
            "parse_form_data: %.1f MB/s; libxml2 xmlTextReader bare read: %.1f MB/s; ratio %.2f\n",
            ours->second / 1e6, theirs->second / 1e6, ours->second / theirs->second);
    }
    report_peak_memory();
    benchmark::Shutdown();
    return 0;
}
