// Building and verifying a custody pack of a generated estate's export (estate_generator.hpp: by
// default 2,000 form-data files and 20 templates), each timed in a child process whose peak
// resident size is reset just before the operation, so that the memory shown is the operation's
// own. The answer is checked before it is reported: the fresh pack must verify, its root must be
// the recorded one, and Python's zipfile must read every member. Verification is set beside
// sha256sum over the same packed files (the best of three runs each), whose digests must agree.
// Then verify-pack's whole work (the check and both renderings) on that pack, on the same pack
// with its manifest listing one entry a million times more, and on one whose manifest lists a
// million more entries the archive lacks, each peak beside its bound of 1.5 times the pack's size
// plus 30 MB.
// Then the same work on packs whose manifest (or archive) is shaped to cost memory or time, each at
// about 100 to 200 MB: a number token of 100 MB in the manifest and in the packed receipt (the
// error quotes 32 bytes of it), the environment's os written as 52 million escapes, a root digest
// of escapes that decode to half their size (both refused before they are decoded), entries that
// name nothing ([0,0,...]), a root digest of 100 MB, a member nobody reads holding an escaped
// string of 100 MB, thousands of unlisted entries with names of 64 KB, and one object of millions
// of distinct keys each written with an escape; each beside sha256sum over the same pack in the
// same run, and its peak beside the bound.
// Then the refusal of a pack over the cap (one sparse artefact of 1 GiB and a byte), beside
// reading and hashing that artefact once.
//
// The export run itself is set-up, not measured here (bench_run_io measures it).
//
// Options: --sources=N (default: $QM_BENCH_SOURCES, else 2000), --keep (keep the temporary folder);
// the benchmark library's options are accepted, --benchmark_filter selects "BM_CustodyPack".

#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "bench_support.hpp"
#include "custody/pack.hpp"
#include "custody/verify_pack.hpp"
#include "format/zip.hpp"
#include "run/run.hpp"
#include "support/estate_generator.hpp"

namespace {

namespace fs = std::filesystem;
using qm::bench::Clock;
using qm::bench::mb;
using qm::bench::seconds_since;

constexpr const char* kBenchmarkName = "BM_CustodyPack";
constexpr int kRounds = 3;
constexpr int kHostileRepeats = 1000000;

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The standard output of a shell command.
std::string command_output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

struct ChildResult {
    bool ok = false;
    double seconds = 0;
    double inner_seconds = 0;  // a part of `seconds` that the work timed itself
    std::uint64_t start_rss_kib = 0;
    std::uint64_t peak_kib = 0;
    char note[256] = {};
};

// Runs `work` in a child process; `work` fills the note and returns whether it succeeded.
ChildResult in_child(const std::function<bool(char* note, std::size_t size)>& work) {
    const auto measured = qm::bench::measure_in_child<ChildResult>([&](ChildResult& r) {
        const auto start = Clock::now();
        r.ok = work(r.note, sizeof r.note);
        r.seconds = seconds_since(start);
    });
    return measured ? measured->report : ChildResult{};
}

// verify-pack's work on `pack` in a child: the check and both renderings.
ChildResult verify_pack_once(const fs::path& pack) {
    return in_child([&](char* note, std::size_t size) {
        const auto v = qm::check_custody_pack(pack);
        if (!v) {
            std::snprintf(note, size, "%s", v.error().display().c_str());
            return false;
        }
        // Rendered as the command renders them, in pieces handed on (here only counted).
        std::size_t rendered = 0;
        qm::TextSink json([&rendered](std::string_view piece) { rendered += piece.size(); });
        qm::render_verify_pack_json(*v, json);
        qm::TextSink text([&rendered](std::string_view piece) { rendered += piece.size(); });
        qm::render_verify_pack_text(*v, text);
        std::snprintf(note, size, "ok %s, %llu entries checked, %zu bytes rendered",
                      v->ok ? "true" : "false", static_cast<unsigned long long>(v->entries.size()),
                      rendered);
        return true;
    });
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t sources = qm::bench::default_sources();
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg.starts_with("--sources=")) {
            sources = std::strtoull(argv[i] + 10, nullptr, 10);
        } else if (arg == "--keep") {
            keep = true;
        } else if (const auto stop = qm::bench::benchmark_library_option(arg, kBenchmarkName)) {
            return *stop;
        }
    }

    const fs::path root = qm::bench::fresh_folder("qm-bench-custody");
    if (root.empty()) return 1;
    const qm::bench::FolderCleanup cleanup{root, keep};

    qm::bench::EstateShape shape;
    shape.form_files = sources;
    if (!qm::bench::generate_estate(root / "estate", shape)) return 1;
    qm::RunOptions options;
    options.input = root / "estate";
    options.export_dir = root / "out";
    options.report_path = options.export_dir / "recovery-report.json";
    options.export_run = true;
    // In a child too, so that the children below start from a small resident size.
    const ChildResult run = in_child([&](char* note, std::size_t size) {
        const auto tally = qm::run_recovery(options);
        if (!tally) std::snprintf(note, size, "%s", tally.error().display().c_str());
        return tally.has_value();
    });
    if (!run.ok) {
        std::fprintf(stderr, "bench_custody: the export run failed: %s\n", run.note);
        return 1;
    }
    // The floor: the same artefact bytes read and hashed once, streamed, without any packing.
    const auto floor_start = Clock::now();
    for (const std::string_view name : qm::kPackArtifacts) {
        (void)qm::sha256_file(options.export_dir / name);
    }
    const double floor_seconds = seconds_since(floor_start);

    const ChildResult build = in_child([&](char* note, std::size_t size) {
        const auto pack = qm::build_custody_pack(options.export_dir);
        if (!pack) {
            std::snprintf(note, size, "%s", pack.error().display().c_str());
            return false;
        }
        std::uint64_t largest = 0, total = 0;
        for (const auto& e : pack->entries) {
            largest = std::max(largest, e.size_bytes);
            total += e.size_bytes;
        }
        std::snprintf(note, size, "%zu entries, %.1f MB in all, largest %.1f MB",
                      pack->entries.size(), mb(total), mb(largest));
        return true;
    });
    if (!build.ok) {
        std::fprintf(stderr, "bench_custody: the build failed: %s\n", build.note);
        return 1;
    }
    const fs::path zip = options.export_dir / "custody-pack.zip";
    // The best of three, each in a fresh child.
    ChildResult verify;
    for (int round = 0; round < kRounds; ++round) {
        const ChildResult r = in_child([&](char* note, std::size_t size) {
            const auto v = qm::check_custody_pack(zip);
            if (!v) {
                std::snprintf(note, size, "%s", v.error().display().c_str());
                return false;
            }
            std::snprintf(note, size, "%llu entries checked",
                          static_cast<unsigned long long>(v->entries.size()));
            return v->ok && v->recorded_root == v->recomputed_root;
        });
        if (!r.ok) {
            std::fprintf(stderr, "bench_custody: the fresh pack did not verify: %s\n", r.note);
            return 1;
        }
        if (round == 0 || r.seconds < verify.seconds) verify = r;
    }
    // The same check on the pack's bytes already in memory (the reader with its CRC-32s, the
    // manifest and the digests), apart from reading the file into fresh memory.
    ChildResult in_memory;
    for (int round = 0; round < kRounds; ++round) {
        ChildResult timed;
        const auto measured = qm::bench::measure_in_child<ChildResult>([&](ChildResult& out) {
            auto bytes = qm::read_regular_file(zip, qm::LinkPolicy::Follow, qm::kMaxPackBytes);
            if (!bytes) return;
            const auto start = Clock::now();
            const auto v = qm::check_custody_pack_bytes(zip, std::move(*bytes));
            out.seconds = seconds_since(start);
            out.ok = v.has_value() && v->ok;
        });
        if (measured) timed = measured->report;
        if (!timed.ok) {
            std::fprintf(stderr, "bench_custody: the pack's bytes did not verify\n");
            return 1;
        }
        if (round == 0 || timed.seconds < in_memory.seconds) in_memory = timed;
    }
    // The peer: sha256sum over the packed files, as a recipient without the program would check
    // them; its digests must be the ones the verifier found.
    // The verifier's digests, taken out of a verification that is not held on to: it keeps the
    // pack, which every later child would then start with.
    std::vector<std::string> found_digests;
    {
        const auto verified = qm::check_custody_pack(zip);
        if (!verified) return 1;
        for (const auto& e : verified->entries.list())
            if (e.actual_sha256) found_digests.push_back(*e.actual_sha256);
    }
    std::string command = "sha256sum";
    std::size_t packed_files = 0;
    for (const std::string_view name : qm::kPackArtifacts) {
        if (!fs::is_regular_file(options.export_dir / name)) continue;
        command += " '" + (options.export_dir / name).string() + "'";
        ++packed_files;
    }
    double peer_seconds = 0;
    for (int round = 0; round < kRounds; ++round) {
        const auto peer_start = Clock::now();
        const auto digests = command_output(command);
        const double seconds = seconds_since(peer_start);
        if (round == 0 || seconds < peer_seconds) peer_seconds = seconds;
        std::size_t agreed = 0;
        for (const std::string& digest : found_digests)
            if (digests.find(digest + "  ") != std::string::npos) ++agreed;
        if (agreed != packed_files) {
            std::fprintf(
                stderr, "bench_custody: sha256sum and the verifier disagree (%zu of %zu digests)\n",
                agreed, packed_files);
            return 1;
        }
    }
    const std::string python =
        "python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
        "assert z.testzip() is None' '" +
        zip.string() + "'";
    if (std::system(python.c_str()) != 0) {
        std::fprintf(stderr, "bench_custody: Python's zipfile does not accept the pack\n");
        return 1;
    }

    // The same pack with its manifest listing its first entry a million times more, and with a
    // million more elements each naming an entry the archive lacks (the archive written anew by
    // the ZIP writer): verify-pack's work, the check and both renderings, for them and for the
    // genuine pack, each held to 1.5 times the pack's size plus 30 MB.
    const fs::path hostile = root / "hostile-pack.zip";
    const fs::path distinct = root / "distinct-pack.zip";
    {
        const std::string genuine = read_whole(zip);
        auto entries = qm::read_stored_zip(genuine);
        if (!entries || entries->empty()) return 1;
        const std::string manifest(entries->back().bytes);
        const std::size_t first = manifest.find("    {\n");
        const std::size_t first_end = manifest.find("    },\n", first) + 7;
        const std::string element = manifest.substr(first, first_end - first);
        const std::size_t name_end = element.find("\",\n");
        // `make(i)` is the i-th added element.
        const auto write_with = [&](const fs::path& pack, const auto& make) {
            std::string added;
            added.reserve((element.size() + 8) * kHostileRepeats);
            for (int i = 0; i < kHostileRepeats; ++i) added += make(i);
            std::string listed = manifest;
            listed.insert(first_end, added);
            entries->back().bytes = listed;
            const auto archive = qm::write_stored_zip(*entries);
            if (!archive) return false;
            std::ofstream(pack, std::ios::binary) << *archive;
            return true;
        };
        if (!write_with(hostile, [&](int) { return element; }) || !write_with(distinct, [&](int i) {
                return element.substr(0, name_end) + "-" + std::to_string(i) +
                       element.substr(name_end);
            }))
            return 1;
    }
    // The best time of three, each in a fresh child, with the highest peak of the three.
    const auto verify_pack = [](const fs::path& pack) {
        ChildResult best;
        for (int round = 0; round < kRounds; ++round) {
            const ChildResult r = verify_pack_once(pack);
            if (!r.ok) return r;
            const std::uint64_t peak = std::max(best.peak_kib, r.peak_kib);
            if (round == 0 || r.seconds < best.seconds) best = r;
            best.peak_kib = peak;
        }
        return best;
    };
    const ChildResult genuine_whole = verify_pack(zip);
    const ChildResult hostile_whole = verify_pack(hostile);
    const ChildResult distinct_whole = verify_pack(distinct);
    if (!genuine_whole.ok || !hostile_whole.ok || !distinct_whole.ok) {
        std::fprintf(stderr, "bench_custody: verify-pack failed: %s / %s / %s\n",
                     genuine_whole.note, hostile_whole.note, distinct_whole.note);
        return 1;
    }

    // Packs shaped to cost memory or time: the genuine pack's manifest replaced (or its archive
    // given more entries) and the archive written anew by the ZIP writer.
    struct Shaped {
        const char* what;
        fs::path pack;
        ChildResult result;
        double peer_seconds = 0;
    };
    std::vector<Shaped> shaped;
    {
        const std::string genuine = read_whole(zip);
        auto entries = qm::read_stored_zip(genuine);
        if (!entries || entries->empty()) return 1;
        const std::string manifest(entries->back().bytes);
        constexpr std::size_t kShapedBytes = 100u << 20;
        const std::string a_lot(kShapedBytes * 2 / 3, 'a');
        // `extra` entries are added before the manifest; `receipt`, when given, replaces the
        // packed receipt's bytes.
        const auto write_shaped = [&](const char* what, const std::string& with_manifest,
                                      const std::vector<qm::ZipEntry>& extra = {},
                                      std::string_view receipt = {}) {
            std::vector<qm::ZipEntry> all(entries->begin(), entries->end() - 1);
            for (qm::ZipEntry& e : all) {
                if (!receipt.empty() && e.name == "artifacts/recovery-receipt.json")
                    e.bytes = receipt;
            }
            all.insert(all.end(), extra.begin(), extra.end());
            all.push_back({entries->back().name, with_manifest});
            const auto archive = qm::write_stored_zip(all);
            if (!archive) return false;
            const fs::path pack = root / (std::to_string(shaped.size()) + "-shaped-pack.zip");
            std::ofstream(pack, std::ios::binary) << *archive;
            shaped.push_back({what, pack, {}, 0});
            return true;
        };
        std::string zeros = "{\"entries\": [0";
        zeros.reserve(kShapedBytes + 32);
        while (zeros.size() < kShapedBytes) zeros += ",0";
        zeros += "]}";
        const std::size_t root_at = manifest.find("\"root_digest\": \"") + 16;
        std::string long_root = manifest;
        long_root.replace(root_at, 64, a_lot);
        std::string unread = manifest;
        unread.insert(1, "\n  \"unread\": \"\\/" + a_lot + "\",");
        // Names of 64 KB, parts of 255 bytes, each entry empty.
        std::vector<std::string> names;
        for (int i = 0; names.size() * 65000 < kShapedBytes / 2; ++i) {
            std::string name = "u" + std::to_string(i);
            while (name.size() < 65000 - 256) name += "/" + std::string(254, 'n');
            names.push_back(std::move(name));
        }
        std::vector<qm::ZipEntry> unlisted;
        for (const std::string& name : names) unlisted.push_back({name, {}});
        std::string escaped_root = manifest;
        escaped_root.replace(root_at, 64, "\\/" + a_lot);
        // A million distinct names, each listed twice: every name repeats.
        const std::size_t entries_at = manifest.find("\"entries\": [") + 12;
        std::string twice = manifest;
        std::string listed;
        for (int round = 0; round < 2; ++round)
            for (int i = 0; i < kHostileRepeats; ++i)
                listed += "\n    {\"name\": \"absent-" + std::to_string(i) + "\"},";
        twice.insert(entries_at, listed);
        std::string keys = "{";
        keys.reserve(kShapedBytes + 32);
        for (std::uint64_t i = 0; keys.size() < kShapedBytes; ++i)
            keys += (i > 0 ? ",\"\\u0061" : "\"\\u0061") + std::to_string(i) + "\":0";
        keys += "}";
        // Tokens and texts that cost memory if quoted whole in an error or decoded: a number token
        // of 100 MB in the manifest and in the packed receipt, the environment's os written as
        // 52 million escapes, and a root digest of escapes that decode to half their size.
        const std::string dashes(kShapedBytes, '-');
        const std::string long_number = "{\"pack\": " + dashes + "}";
        const std::string number_receipt = "{\"version\": " + dashes + "}";
        std::string escaped_os = manifest;
        const std::size_t os_at = manifest.find("\"os\": \"") + 7;
        std::string slashes;
        slashes.reserve(kShapedBytes + 4);
        for (int i = 0; i < 52000000; ++i) slashes += "\\/";
        escaped_os.insert(os_at, slashes);
        std::string wide_root = manifest;
        std::string wide;
        wide.reserve(kShapedBytes + 6);
        while (wide.size() < kShapedBytes) wide += "\\u0800";
        wide_root.replace(root_at, 64, wide);
        if (!write_shaped("a number token of 100 MB", long_number) ||
            !write_shaped("a receipt whose version is a number token of 100 MB", manifest, {},
                          number_receipt) ||
            !write_shaped("an os of 52 million escapes", escaped_os) ||
            !write_shaped("a root digest of 100 MB of escapes decoding to half", wide_root))
            return 1;
        if (!write_shaped("entries naming nothing", zeros) ||
            !write_shaped("a root digest of 100 MB", long_root) ||
            !write_shaped("an escaped root digest of 100 MB", escaped_root) ||
            !write_shaped("a million names each listed twice", twice) ||
            !write_shaped("an unread escaped string of 100 MB", unread) ||
            !write_shaped("unlisted entries with names of 64 KB", manifest, unlisted) ||
            !write_shaped("one object of distinct escaped keys", keys))
            return 1;
    }
    // What the shapes were made from goes back to the system, so that each child starts small.
    ::malloc_trim(0);
    for (Shaped& s : shaped) {
        s.result = verify_pack_once(s.pack);
        const auto peer_start = Clock::now();
        const std::string digest = command_output("sha256sum '" + s.pack.string() + "'");
        s.peer_seconds = seconds_since(peer_start);
        if (digest.size() < 64) return 1;
    }

    // A pack over the cap is refused from its artefacts' sizes; reading the artefact is the floor
    // that a refusal after reading could not go below.
    const fs::path over = root / "over";
    fs::create_directories(over);
    std::ofstream(over / "recovery-receipt.json") << "{}";
    std::ofstream(over / "estate-inventory.pdf").close();
    fs::resize_file(over / "estate-inventory.pdf", qm::kMaxPackBytes + 1);
    const ChildResult refuse = in_child([&](char* note, std::size_t size) {
        const auto pack = qm::build_custody_pack(over);
        std::snprintf(note, size, "%s", pack ? "built" : pack.error().display().c_str());
        return !pack && pack.error().kind == qm::CustodyErrorKind::NotValid;
    });
    if (!refuse.ok) {
        std::fprintf(stderr, "bench_custody: the pack over the cap was not refused: %s\n",
                     refuse.note);
        return 1;
    }
    const auto read_start = Clock::now();
    (void)qm::sha256_file(over / "estate-inventory.pdf");
    const double read_seconds = seconds_since(read_start);

    const std::uint64_t pack_bytes = fs::file_size(zip);
    std::printf("%s/sources:%llu\n", kBenchmarkName, static_cast<unsigned long long>(sources));
    std::printf("  pack       %s; archive %.1f MB\n", build.note, mb(pack_bytes));
    std::printf("  build      %.3f s, peak %.1f MB (%.1f MB resident at its start)\n",
                build.seconds, build.peak_kib / 1024.0, build.start_rss_kib / 1024.0);
    std::printf("  floor      %.3f s to read and hash the artefacts once (streamed)\n",
                floor_seconds);
    std::printf(
        "  verify     %.3f s, peak %.1f MB (%.1f MB resident at its start), %.0f MB/s; %s\n",
        verify.seconds, verify.peak_kib / 1024.0, verify.start_rss_kib / 1024.0,
        mb(pack_bytes) / verify.seconds, verify.note);
    std::printf(
        "  in memory  %.3f s of it checking the bytes once read (reader "
        "with CRC-32s, manifest, digests)\n",
        in_memory.seconds);
    std::printf(
        "  sha256sum  %.3f s over the %zu packed files; verify takes %.2fx its time, "
        "%.2fx in memory (best of %d each)\n",
        peer_seconds, packed_files, verify.seconds / peer_seconds, in_memory.seconds / peer_seconds,
        kRounds);
    const auto bound_mb = [](std::uint64_t bytes) { return 1.5 * mb(bytes) + 30.0; };
    const std::uint64_t hostile_bytes = fs::file_size(hostile);
    std::printf(
        "  verify-pack genuine  %.1f MB pack: %.3f s (%.2fx sha256sum), peak %.1f MB (bound %.1f "
        "MB, %.1f MB resident at its start); %s\n",
        mb(pack_bytes), genuine_whole.seconds, genuine_whole.seconds / peer_seconds,
        genuine_whole.peak_kib / 1024.0, bound_mb(pack_bytes), genuine_whole.start_rss_kib / 1024.0,
        genuine_whole.note);
    std::printf(
        "  verify-pack hostile  %.1f MB pack, its manifest listing one entry %d times more: "
        "%.3f s, peak %.1f MB (bound %.1f MB, %.1f MB resident at its start); %s\n",
        mb(hostile_bytes), kHostileRepeats, hostile_whole.seconds, hostile_whole.peak_kib / 1024.0,
        bound_mb(hostile_bytes), hostile_whole.start_rss_kib / 1024.0, hostile_whole.note);
    const std::uint64_t distinct_bytes = fs::file_size(distinct);
    std::printf(
        "  verify-pack distinct %.1f MB pack, its manifest listing %d absent entries more: "
        "%.3f s, peak %.1f MB (bound %.1f MB, %.1f MB resident at its start); %s\n",
        mb(distinct_bytes), kHostileRepeats, distinct_whole.seconds,
        distinct_whole.peak_kib / 1024.0, bound_mb(distinct_bytes),
        distinct_whole.start_rss_kib / 1024.0, distinct_whole.note);
    for (const Shaped& s : shaped) {
        const std::uint64_t bytes = fs::file_size(s.pack);
        std::printf(
            "  verify-pack shaped   %.1f MB pack, %s: %.3f s (%.2fx sha256sum's %.3f s), peak %.1f "
            "MB (bound %.1f MB, %.1f MB resident at its start); %s\n",
            mb(bytes), s.what, s.result.seconds, s.result.seconds / s.peer_seconds, s.peer_seconds,
            s.result.peak_kib / 1024.0, bound_mb(bytes), s.result.start_rss_kib / 1024.0,
            s.result.ok ? s.result.note : (std::string("refused: ") + s.result.note).c_str());
    }
    std::printf(
        "  over cap   refused in %.4f s, peak %.1f MB (%.1f MB resident at its start); reading and "
        "hashing the 1 GiB + 1 byte artefact once: %.3f s\n",
        refuse.seconds, refuse.peak_kib / 1024.0, refuse.start_rss_kib / 1024.0, read_seconds);
    return 0;
}
