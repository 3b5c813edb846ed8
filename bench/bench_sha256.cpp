// SHA-256 of a 64 MiB buffer: the engine's own hasher beside OpenSSL's EVP SHA-256 in the same run,
// then both throughputs and their ratio. The goal is at least 0.9 of OpenSSL's speed on a CPU with
// the SHA extensions. The portable kernel is timed too, to show what the dispatch buys.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "base/sha256_kernels_internal.hpp"
#include "bench_rates.hpp"

namespace {

// 64 MiB is 67,108,864 bytes, a multiple of 8, which the fill loop below needs so that it never
// writes past the end.
constexpr std::size_t kInputBytes = 64u << 20;

const std::vector<std::uint8_t>& bench_input() {
    // Built once on the first call, which happens in main before any timing. All three benchmarks
    // and the check then share it, and generating it never counts.
    static const std::vector<std::uint8_t> input = [] {
        std::vector<std::uint8_t> bytes(kInputBytes);
        // A fixed seed gives every run the same bytes.
        std::mt19937_64 rng(0x5eed);
        for (std::size_t i = 0; i < bytes.size(); i += 8) {
            const std::uint64_t word = rng();
            // Spreads each 64-bit word over 8 bytes, lowest byte first.
            for (std::size_t j = 0; j < 8; ++j)
                bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
        }
        return bytes;
    }();
    return input;
}

const EVP_MD* openssl_sha256() {
    // Fetched once and kept for the whole process, so the timed calls skip the lookup.
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

qm::Sha256Digest openssl_digest(const std::vector<std::uint8_t>& bytes) {
    qm::Sha256Digest out{};
    unsigned int size = 0;
    // A failed digest, or one of the wrong length, comes back as all zero rather than partly
    // written.
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, openssl_sha256(), nullptr) != 1 ||
        size != out.size()) {
        out.fill(0);
    }
    return out;
}

// Iterations times 64 MiB; for example, 10 iterations give 671,088,640 bytes. The library turns
// this count into the rate per second.
void set_bytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(kInputBytes));
}

void BM_Sha256Ours(benchmark::State& state) {
    const auto& input = bench_input();
    for (auto _ : state) benchmark::DoNotOptimize(qm::sha256_digest(input));
    set_bytes(state);
}

void BM_Sha256OpenSsl(benchmark::State& state) {
    const auto& input = bench_input();
    for (auto _ : state) benchmark::DoNotOptimize(openssl_digest(input));
    set_bytes(state);
}

void BM_Sha256Portable(benchmark::State& state) {
    const auto& input = bench_input();
    // A single span covering the whole buffer, hashed with the portable kernel whatever the CPU
    // offers.
    const std::span<const std::uint8_t> whole[] = {input};
    for (auto _ : state)
        benchmark::DoNotOptimize(qm::sha256_digest_with(qm::Sha256Kernel::Portable, whole));
    set_bytes(state);
}

BENCHMARK(BM_Sha256Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256OpenSsl)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256Portable)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Check the answer before timing it.
    const auto& input = bench_input();
    // Stops with exit code 1 before any timing when the two digests differ.
    if (qm::sha256_digest(input) != openssl_digest(input)) {
        std::fprintf(stderr, "bench_sha256: our digest and OpenSSL's differ\n");
        return 1;
    }
    const auto rates = qm::bench::run_benchmarks(argc, argv);
    if (!rates) return 2;

    const auto ours = rates->find("BM_Sha256Ours");
    const auto openssl = rates->find("BM_Sha256OpenSsl");
    const char* kernel =
        qm::sha256_chosen_kernel() == qm::Sha256Kernel::ShaNi ? "SHA-NI" : "portable";
    // Compares only when both benchmarks ran (a filter may skip one) and OpenSSL's rate is above
    // zero. For example, 1800 MB/s against 2000 MB/s gives a ratio of 0.900, which counts as met.
    if (ours != rates->end() && openssl != rates->end() && openssl->second > 0) {
        const double ratio = ours->second / openssl->second;
        std::printf(
            "SHA-256 of 64 MiB: ours %.0f MB/s (%s kernel), OpenSSL %.0f MB/s, ratio %.3f "
            "(goal >= 0.9 with SHA extensions): %s\n",
            ours->second / 1e6, kernel, openssl->second / 1e6, ratio,
            ratio >= 0.9 ? "met" : "NOT met");
    }
    // Exits 0 whether or not the goal was met.
    return 0;
}
