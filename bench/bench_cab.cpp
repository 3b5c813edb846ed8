// Reading every member of a cabinet: the engine's reader beside libmspack in the same run, both
// reading from memory. Inputs: a generated ~50 MB MSZIP cabinet (text-like members), the LZX
// cabinet among the real samples (tiny, so it is read many times per iteration), and a generated ~8
// MB LZX cabinet. Goals: MSZIP at least as fast as libmspack (ours inflates with zlib); LZX at
// least 0.8.
#include <benchmark/benchmark.h>

#include <mspack.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "bench_rates.hpp"
#include "read/cab.hpp"
#include "support/cab_builder.hpp"
#include "support/lzx_writer.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- inputs, built once with fixed seeds ----

const Bytes& mszip_cabinet() {
    // The cabinet is built once, on first use, as a function-local static. The fixed seed gives
    // the same bytes on every run, and both readers read those same bytes.
    static const Bytes cab = [] {
        std::mt19937_64 rng(0x5eed);
        static const char* const kWords[] = {
            "<my:field>", "</my:field>", "amount", "approved", "2026-12-13", "Quillmark",
            "record",     "value",       " ",      "\n",       "<my:group>", "</my:group>"};
        qm::test::CabBuilder b;
        Bytes content;
        // There are 50 members, each at least 1 MiB, all in one MSZIP folder. A member's loop
        // stops after the word that crosses 1 << 20 bytes, so a member can run a few bytes over.
        constexpr std::size_t kMembers = 50;
        for (std::size_t m = 0; m < kMembers; ++m) {
            const std::size_t start = content.size();
            while (content.size() - start < (1u << 20)) {
                // A quarter of the words are followed by a random digit, so the text is not just a
                // repeat of the twelve words.
                const char* w = kWords[rng() % std::size(kWords)];
                content.insert(content.end(), w, w + std::strlen(w));
                if (rng() % 4 == 0) content.push_back(static_cast<std::uint8_t>('0' + rng() % 10));
            }
            // Members are slices of the one shared content, given by offset and length. About 50
            // MiB in total fits the 32-bit casts.
            b.file("member" + std::to_string(m) + ".xml", 0, static_cast<std::uint32_t>(start),
                   static_cast<std::uint32_t>(content.size() - start));
        }
        b.mszip_folder(content);
        return b.bytes();
    }();
    return cab;
}

// If the sample cannot be opened, the stream yields nothing and this is an empty vector. main then
// skips its agreement check.
const Bytes& real_lzx_cabinet() {
    static const Bytes cab = [] {
        const std::filesystem::path path =
            std::filesystem::path(QM_REAL_DATA_DIR) /
            "kyz__libmspack/libmspack/test/test_files/cabd/normal_2files_2folders.cab";
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }();
    return cab;
}

const Bytes& generated_lzx_cabinet() {
    static const Bytes cab = [] {
        qm::test::LzxWriter w(21, 0x5eed);
        w.write(8u << 20, 0);
        qm::test::CabBuilder b;
        qm::test::CabBuilder::Folder f;
        // In the cabinet format, the low byte 3 selects LZX and the high byte holds the window
        // bits. Here that is 21, matching the writer's 21.
        f.type = static_cast<std::uint16_t>(3 | 21 << 8);
        for (const auto& c : w.chunks()) f.blocks.push_back({c.data, c.uncompressed, true, {}});
        b.folders.push_back(std::move(f));
        const auto size = static_cast<std::uint32_t>(w.content().size());
        // The content is split into eight equal members. size / 8 truncates, so any remainder of
        // size % 8 bytes belongs to no member; 8 MiB divides evenly.
        for (std::uint32_t i = 0; i < 8; ++i)
            b.file("part" + std::to_string(i), 0, i * (size / 8), size / 8);
        return b.bytes();
    }();
    return cab;
}

// ---- libmspack reading from memory: "cab" is the input, every other name a sink ----

struct MemFile {
    // There is one MemFile per open handle: input handles read from `in`, and every other handle
    // is a sink.
    const Bytes* in = nullptr;  // reading
    std::size_t pos = 0;
    qm::Sha256* out = nullptr;  // writing: fed to a digest when checking, else dropped
    std::uint64_t written = 0;
};

// sys must stay the first member. The callbacks receive mspack_system* and cast it back to
// MemSystem*, which is only valid because sys is at offset zero.
struct MemSystem {
    mspack_system sys{};
    const Bytes* input = nullptr;
    qm::Sha256* digest = nullptr;
    std::uint64_t written = 0;
};

// libmspack's messages are discarded so they do not mix into the benchmark output.
void quiet(mspack_file*, const char*, ...) {}

// There is one static instance. mspack_read_all sets input, digest and written before each use, so
// two extractions cannot run at once.
MemSystem& mem_system() {
    static MemSystem m = [] {
        MemSystem s;
        s.sys.open = [](mspack_system* self, const char* name, int mode) -> mspack_file* {
            auto* ms = reinterpret_cast<MemSystem*>(self);
            auto* f = new MemFile;
            // Only the name "cab" opened for reading gets the input. The extraction target "out"
            // and any other name become sinks.
            if (std::strcmp(name, "cab") == 0 && mode == MSPACK_SYS_OPEN_READ) {
                f->in = ms->input;
            } else {
                f->out = ms->digest;
            }
            return reinterpret_cast<mspack_file*>(f);
        };
        // Each closing handle adds its count to the shared total, which is how mspack_read_all
        // learns the bytes extracted.
        s.sys.close = [](mspack_file* file) {
            auto* f = reinterpret_cast<MemFile*>(file);
            mem_system().written += f->written;
            delete f;
        };
        s.sys.read = [](mspack_file* file, void* buffer, int bytes) -> int {
            auto* f = reinterpret_cast<MemFile*>(file);
            // A read on a sink, or a negative count, fails with -1. At the end of the input, a
            // read returns 0.
            if (f->in == nullptr || bytes < 0) return -1;
            const std::size_t n =
                std::min<std::size_t>(static_cast<std::size_t>(bytes), f->in->size() - f->pos);
            std::memcpy(buffer, f->in->data() + f->pos, n);
            f->pos += n;
            return static_cast<int>(n);
        };
        s.sys.write = [](mspack_file* file, void* buffer, int bytes) -> int {
            auto* f = reinterpret_cast<MemFile*>(file);
            if (f->out != nullptr)
                f->out->update(std::span(static_cast<const std::uint8_t*>(buffer),
                                         static_cast<std::size_t>(bytes)));
            f->written += static_cast<std::uint64_t>(bytes);
            return bytes;
        };
        // A seek on a sink fails. Modes other than START and CUR count from the end. A target
        // outside 0 to size fails and leaves the position unchanged.
        s.sys.seek = [](mspack_file* file, off_t offset, int mode) -> int {
            auto* f = reinterpret_cast<MemFile*>(file);
            if (f->in == nullptr) return -1;
            const off_t base = mode == MSPACK_SYS_SEEK_START ? 0
                               : mode == MSPACK_SYS_SEEK_CUR ? static_cast<off_t>(f->pos)
                                                             : static_cast<off_t>(f->in->size());
            const off_t to = base + offset;
            if (to < 0 || to > static_cast<off_t>(f->in->size())) return -1;
            f->pos = static_cast<std::size_t>(to);
            return 0;
        };
        s.sys.tell = [](mspack_file* file) -> off_t {
            return static_cast<off_t>(reinterpret_cast<MemFile*>(file)->pos);
        };
        s.sys.message = quiet;
        s.sys.alloc = [](mspack_system*, std::size_t bytes) -> void* { return std::malloc(bytes); };
        s.sys.free = [](void* p) { std::free(p); };
        // libmspack's copy takes the source first, so memmove gets the two pointers swapped.
        s.sys.copy = [](void* src, void* dest, std::size_t bytes) {
            std::memmove(dest, src, bytes);
        };
        return s;
    }();
    return m;
}

// Extracts every member with libmspack; returns the bytes written (0 on failure). With `digest`,
// the members' bytes are fed to it in order.
std::uint64_t mspack_read_all(const Bytes& cab, qm::Sha256* digest) {
    MemSystem& ms = mem_system();
    ms.input = &cab;
    ms.digest = digest;
    // written is reset so that the result counts only this extraction.
    ms.written = 0;
    mscab_decompressor* cabd = mspack_create_cab_decompressor(&ms.sys);
    if (cabd == nullptr) return 0;
    mscabd_cabinet* c = cabd->open(cabd, const_cast<char*>("cab"));
    std::uint64_t result = 0;
    if (c != nullptr) {
        bool ok = true;
        // Extraction stops at the first failing member, and the function then returns 0 rather
        // than a partial count.
        for (mscabd_file* f = c->files; f != nullptr && ok; f = f->next)
            ok = cabd->extract(cabd, f, const_cast<char*>("out")) == MSPACK_ERR_OK;
        if (ok) result = ms.written;
        cabd->close(cabd, c);
    }
    mspack_destroy_cab_decompressor(cabd);
    return result;
}

// All members are held in memory at once. The digest gets them in member order, as the libmspack
// path does.
std::uint64_t ours_read_all(const Bytes& cab, qm::Sha256* digest) {
    const auto members = qm::read_cab_members(std::span(cab));
    if (!members) return 0;
    std::uint64_t total = 0;
    for (const auto& m : *members) {
        if (digest != nullptr) digest->update(std::span(m.data));
        total += m.data.size();
    }
    return total;
}

std::uint64_t expanded_size(const Bytes& cab) { return ours_read_all(cab, nullptr); }

// Small cabinets are read this many times per iteration so that one iteration is measurable.
std::size_t repeats_for(const Bytes& cab) {
    // Repeats are chosen so that one iteration expands about 1 MiB. For example, a cabinet
    // expanding to 100 KiB gives 1048576 / 102400 = 10 repeats. The 50 MB cabinet gives 0, which
    // is raised to 1. The inner max avoids dividing by zero.
    return std::max<std::size_t>(1, (1u << 20) / std::max<std::uint64_t>(1, expanded_size(cab)));
}

template <std::uint64_t (*Read)(const Bytes&, qm::Sha256*)>
void run(benchmark::State& state, const Bytes& cab) {
    // The size is measured once, outside the timed loop, with our reader. Both readers' rates
    // therefore use the same byte count. Zero means our reader failed.
    const std::uint64_t size = expanded_size(cab);
    if (size == 0) return state.SkipWithError("the cabinet could not be read");
    const std::size_t repeats = repeats_for(cab);
    for (auto _ : state) {
        for (std::size_t i = 0; i < repeats; ++i) benchmark::DoNotOptimize(Read(cab, nullptr));
    }
    // Iterations × repeats × expanded size makes the reported rate expanded bytes per second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * repeats * size));
}

void BM_MszipOurs(benchmark::State& s) { run<ours_read_all>(s, mszip_cabinet()); }
void BM_MszipMspack(benchmark::State& s) { run<mspack_read_all>(s, mszip_cabinet()); }
void BM_RealLzxOurs(benchmark::State& s) { run<ours_read_all>(s, real_lzx_cabinet()); }
void BM_RealLzxMspack(benchmark::State& s) { run<mspack_read_all>(s, real_lzx_cabinet()); }
void BM_GeneratedLzxOurs(benchmark::State& s) { run<ours_read_all>(s, generated_lzx_cabinet()); }
void BM_GeneratedLzxMspack(benchmark::State& s) {
    run<mspack_read_all>(s, generated_lzx_cabinet());
}

BENCHMARK(BM_MszipOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MszipMspack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RealLzxOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RealLzxMspack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeneratedLzxOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeneratedLzxMspack)->Unit(benchmark::kMillisecond);

// Check the answer before timing it: both readers give the same bytes.
bool agree(const char* what, const Bytes& cab) {
    qm::Sha256 ours, theirs;
    const std::uint64_t a = ours_read_all(cab, &ours);
    const std::uint64_t b = mspack_read_all(cab, &theirs);
    // A zero from our reader counts as disagreement. Comparing digests catches equal lengths with
    // different bytes.
    if (a == 0 || a != b || ours.finish() != theirs.finish()) {
        std::fprintf(stderr,
                     "bench_cab: %s: our members and libmspack's differ (%llu and %llu bytes)\n",
                     what, static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const bool have_real = !real_lzx_cabinet().empty();
    // Agreement is checked before any timing, so a fast but wrong reader is never reported.
    if (!agree("MSZIP", mszip_cabinet()) || (have_real && !agree("real LZX", real_lzx_cabinet())) ||
        !agree("generated LZX", generated_lzx_cabinet())) {
        return 1;
    }
    const auto rates = qm::bench::run_benchmarks(argc, argv);
    if (!rates) return 2;

    struct Pair {
        const char* what;
        const char* ours;
        const char* theirs;
        double goal;
    };
    for (const Pair p :
         {Pair{"MSZIP, 50 MB generated", "BM_MszipOurs", "BM_MszipMspack", 1.0},
          Pair{"LZX, real sample", "BM_RealLzxOurs", "BM_RealLzxMspack", 0.8},
          Pair{"LZX, 8 MB generated", "BM_GeneratedLzxOurs", "BM_GeneratedLzxMspack", 0.8}}) {
        const auto o = rates->find(p.ours);
        const auto t = rates->find(p.theirs);
        // A pair is skipped if either benchmark did not run, for example when it is filtered out,
        // or if libmspack's rate is not positive, which would make the division fail.
        if (o == rates->end() || t == rates->end() || t->second <= 0) continue;
        // Above 1 means ours is faster. For example, 300 MB/s against 250 MB/s gives 1.2, which
        // meets the MSZIP goal of 1.0.
        const double ratio = o->second / t->second;
        std::printf("%s: ours %.0f MB/s, libmspack %.0f MB/s, ratio %.3f (goal >= %.1f): %s\n",
                    p.what, o->second / 1e6, t->second / 1e6, ratio, p.goal,
                    ratio >= p.goal ? "met" : "NOT met");
    }
    // The exit status ignores whether goals were met. Only disagreement (1) and a failed benchmark
    // run (2) change it.
    return 0;
}
