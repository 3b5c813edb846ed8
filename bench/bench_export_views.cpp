// The per-source CSV, JSON and HTML views of a generated source, at two sizes: the time per byte
// of output should stay the same when the source grows fourfold (every step is linear). A second
// pair renders a source full of attachment values with and without the cache that the per-source
// export fills during extraction.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "export/export_data.hpp"
#include "export/export_html.hpp"
#include "model/contents.hpp"

namespace {

// Each generated record holds this many leaves, one per field, so a source of N records has 60
// times N values: 500 records give 30,000 and 2,000 give 120,000.
constexpr std::size_t kLeavesPerRecord = 60;

// Encodes whole 3-byte groups only, four 6-bit indexes per group taken from the top: for "Man", g
// is 0x4D616E and the shifts 18, 12, 6 and 0 give indexes 19, 22, 5 and 46, that is "TWFu". A tail
// of one or two bytes is not encoded, so callers pass a length that is a multiple of three.
std::string base64_of(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t g = static_cast<std::uint8_t>(bytes[i]) << 16 |
                                static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                                static_cast<std::uint8_t>(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(g >> shift) & 63];
    }
    return out;
}

// An attachment envelope of `payload_bytes` bytes named "file.bin", as base64 (sizes chosen to
// need no padding).
std::string attachment_value(std::size_t payload_bytes) {
    std::string env;
    // Appends v low byte first, always four bytes.
    const auto u32 = [&](std::uint32_t v) {
        for (int shift = 0; shift < 32; shift += 8) env += static_cast<char>((v >> shift) & 0xFF);
    };
    u32(0x414649C7);
    u32(20);
    u32(0);
    u32(0);
    u32(static_cast<std::uint32_t>(payload_bytes));
    u32(9);
    // Each name character is followed by a zero byte, two bytes per character, and two more zero
    // bytes close the name.
    for (const char c : std::string_view("file.bin")) {
        env += c;
        env += '\0';
    }
    env += std::string(2, '\0');
    env += std::string(payload_bytes, 'z');
    while (env.size() % 3 != 0) env += '\0';
    // With a 30,000-byte payload the envelope is 24 header bytes, 18 name bytes and the payload,
    // 30,042 bytes in all. That is already a multiple of three, so the padding loop adds nothing
    // and the value comes out at 40,056 characters.
    return base64_of(env);
}

qm::FormContents text_source(std::size_t records) {
    // Fixed seed, so every run and every size draws the same sequence of samples and the output
    // sizes repeat.
    std::mt19937 rng(42);
    qm::FormContents c;
    c.solution_name = "Generated";
    for (std::size_t f = 0; f < kLeavesPerRecord; ++f) {
        c.fields.push_back(
            {"field" + std::to_string(f), "xsd:string", "my.group.field" + std::to_string(f)});
    }
    // The samples hold commas, quotes, markup characters, a newline, an empty value and multi-byte
    // UTF-8, so each format's escaping work is part of the time.
    const std::string_view samples[] = {"plain text",
                                        "=1+2",
                                        "a, \"quoted\" <b>&</b>",
                                        "2024-03-05T09:07",
                                        "",
                                        "line one\nline two",
                                        "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC"};
    for (std::size_t k = 0; k < records; ++k) {
        qm::FormRecord record;
        for (std::size_t f = 0; f < kLeavesPerRecord; ++f) {
            // Each leaf stores its field's path with one of the seven samples, chosen by rng() %
            // 7.
            record.push_back({c.fields[f].path, std::string(samples[rng() % std::size(samples)])});
        }
        c.records.push_back(std::move(record));
    }
    return c;
}

// One record of 100 copies of the same value under distinct paths. Each copy is also decoded once
// here and stored in the cache under record 0 and its index j, so the cached run can reuse
// decoding done before timing starts.
qm::FormContents attachment_source(qm::BinaryValueCache& cache) {
    qm::FormContents c;
    const std::string value = attachment_value(30000);
    c.records.emplace_back();
    for (std::size_t j = 0; j < 100; ++j) {
        c.records[0].push_back({"my.file" + std::to_string(j), value});
        cache.insert(0, j, qm::read_binary_value(value));
    }
    return c;
}

template <std::string (*Render)(const qm::FormContents&, const qm::BinaryValueCache*)>
void BM_TextSource(benchmark::State& state) {
    // The contents are built before the loop, so only rendering is timed.
    const auto contents = text_source(static_cast<std::size_t>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string out = Render(contents, nullptr);
        // The contents never change, so the last output's size holds for every iteration and the
        // rate is output bytes per second. Comparing 500 with 2,000 records shows whether the time
        // per byte stays flat.
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

template <std::string (*Render)(const qm::FormContents&, const qm::BinaryValueCache*)>
void BM_AttachmentSource(benchmark::State& state) {
    qm::BinaryValueCache cache;
    const auto contents = attachment_source(cache);
    // Argument 0 renders with no cache (nullptr), and 1 renders with the cache filled in
    // attachment_source.
    const bool cached = state.range(0) != 0;
    for (auto _ : state) benchmark::DoNotOptimize(Render(contents, cached ? &cache : nullptr));
}

BENCHMARK(BM_TextSource<qm::render_source_csv>)
    ->Name("csv")
    ->Arg(500)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond);
// JSON runs a doubling series from 250 to 4,000 records rather than only the fourfold pair.
BENCHMARK(BM_TextSource<qm::render_source_json>)
    ->Name("json")
    ->Arg(250)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextSource<qm::render_source_html>)
    ->Name("html")
    ->Arg(500)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AttachmentSource<qm::render_source_json>)
    ->Name("json_attachments/cached")
    ->ArgName("cached")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
