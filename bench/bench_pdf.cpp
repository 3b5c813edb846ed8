// The PDF writer and the record PDF: wrapping must stay linear in the text (running width sums,
// also when a long word is cut between characters), and a record's PDF linear in its rows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "export/export_record_pdf.hpp"
#include "format/pdf.hpp"
#include "model/contents.hpp"

namespace {

// Words of 1 to 12 letters with some Latin-1 and WinAnsi characters, fixed seed.
std::string words_text(std::size_t bytes) {
    std::mt19937 random(7);
    const char* pieces[] = {"a", "m", "W", "i", "\xC3\xA9", "\xE2\x80\x94", "7"};
    std::string text;
    while (text.size() < bytes) {
        const int letters = 1 + static_cast<int>(random() % 12);
        for (int i = 0; i < letters; ++i) text += pieces[random() % 7];
        text += ' ';
    }
    return text;
}

// The answer first: every non-space byte comes back, in order.
bool wrap_keeps_text(const std::string& text, const std::vector<std::string>& lines) {
    std::string in, out;
    for (const char c : text)
        if (c != ' ') in += c;
    for (const auto& line : lines)
        for (const char c : line)
            if (c != ' ') out += c;
    return in == out;
}

void BM_WrapWords(benchmark::State& state) {
    const std::string text = words_text(static_cast<std::size_t>(state.range(0)));
    if (!wrap_keeps_text(text, qm::wrap_text(text, 10, false, 310.28f)))
        return state.SkipWithError("text lost");
    for (auto _ : state) benchmark::DoNotOptimize(qm::wrap_text(text, 10, false, 310.28f));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_WrapWords)->RangeMultiplier(4)->Range(1 << 14, 1 << 22)->Complexity(benchmark::oN);

// One word without spaces: every line is cut between characters.
void BM_WrapOneLongWord(benchmark::State& state) {
    const std::string text(static_cast<std::size_t>(state.range(0)), 'm');
    if (!wrap_keeps_text(text, qm::wrap_text(text, 10, true, 175)))
        return state.SkipWithError("text lost");
    for (auto _ : state) benchmark::DoNotOptimize(qm::wrap_text(text, 10, true, 175));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_WrapOneLongWord)
    ->RangeMultiplier(4)
    ->Range(1 << 14, 1 << 22)
    ->Complexity(benchmark::oN);

void BM_RecordPdf(benchmark::State& state) {
    qm::FormContents contents;
    qm::FormRecord record;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        record.push_back({"my:group[" + std::to_string(i) + "].amount",
                          "Caf\xC3\xA9 " + std::to_string(i) + " " + words_text(40)});
    }
    contents.records.push_back(std::move(record));
    contents.solution_name = "Bench";
    const std::string pdf =
        qm::render_record_pdf(contents, 0, "/in/bench.xml", "bench", 1709596800, {});
    if (pdf.find("/Count ") == std::string::npos) return state.SkipWithError("no page tree");
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            qm::render_record_pdf(contents, 0, "/in/bench.xml", "bench", 1709596800, {}));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pdf.size()));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RecordPdf)->RangeMultiplier(4)->Range(64, 1 << 14)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
