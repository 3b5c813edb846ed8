// Hostile archives against the writer's own: a custody pack, built in memory as the builder builds
// one, is edited by the input (overwrites, insertions, deletions, and copies of its own ranges,
// which make shadow entries and second directories) and then read and verified. The reader either
// refuses the result or returns exactly the members that the central directory lists, where it says
// they are, each with the CRC-32 it records, under names that every extractor writes as they are. A
// pack that still verifies against the original root holds exactly the original entries and nothing
// else. A pack that verifies at all is byte for byte what the writers write for the entries it
// holds: the ZIP writer's archive of them, and the pack writer's manifest.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/sha256.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "custody/pack.hpp"
#include "custody/verify_pack.hpp"
#include "format/json_reader.hpp"
#include "format/zip.hpp"

namespace {

constexpr std::size_t kMaxEdits = 16;
constexpr std::size_t kMaxArchiveBytes = std::size_t{1} << 20;  // edits may grow the pack this far

// The original entries: a few small artefacts and the read-me, in archive order.
struct Original {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string root;
    std::string archive;
};

const Original& original() {
    static const Original made = [] {
        Original o;
        o.entries = {{"artifacts/archive-index.html", "<html>index</html>\n"},
                     // The version's first character written as an escape: the verifier decodes
                     // it, and renders the manifest from it while its tree is alive.
                     {"artifacts/recovery-receipt.json",
                      "{\"version\": \"\\u00" +
                          qm::hex_lower(std::span(
                              reinterpret_cast<const std::uint8_t*>(qm::kVersion.data()), 1)) +
                          std::string{qm::kVersion.substr(1)} +
                          "\", \"sources\": [{\"disposition\": \"recover\\u0065d\"}]}\n"},
                     {"artifacts/recovery-report.json", "{\"files\": []}\n"},
                     {"custody/README.txt", qm::custody_readme(qm::kVersion)}};
        qm::CustodyPack pack;
        pack.version = std::string{qm::kVersion};
        pack.tally.recovered = 1;
        pack.os = "linux";
        pack.arch = "x86_64";
        std::vector<std::pair<std::string_view, qm::Sha256Digest>> chain;
        for (const auto& [name, bytes] : o.entries) {
            qm::PackEntry e;
            e.name = name;
            e.size_bytes = bytes.size();
            e.digest = qm::sha256_digest(bytes);
            e.sha256 = qm::digest_hex(e.digest);
            pack.entries.push_back(e);
            chain.emplace_back(name, e.digest);
        }
        pack.root_digest = qm::root_digest_chain(chain);
        o.root = pack.root_digest;
        const std::string manifest = qm::pack_manifest_json(pack);
        std::vector<qm::ZipEntry> zip;
        for (const auto& [name, bytes] : o.entries) zip.push_back({name, bytes});
        zip.push_back({qm::kPackManifestName, manifest});
        o.archive = qm::write_stored_zip(zip).value();
        return o;
    }();
    return made;
}

struct Input {
    std::string_view rest;
    std::uint64_t take(std::size_t bytes) {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < bytes && !rest.empty(); ++i) {
            v |= std::uint64_t{static_cast<std::uint8_t>(rest.front())} << (8 * i);
            rest.remove_prefix(1);
        }
        return v;
    }
    std::string_view take_bytes(std::size_t n) {
        const std::string_view out = rest.substr(0, std::min(n, rest.size()));
        rest.remove_prefix(out.size());
        return out;
    }
};

// Each edit: a kind byte, then a position in the archive (taken modulo its length plus one) and
// what the kind needs.
void apply_edits(std::string& archive, Input in) {
    for (std::size_t n = 0; n < kMaxEdits && !in.rest.empty(); ++n) {
        const auto kind = in.take(1) % 4;
        const std::size_t at = in.take(4) % (archive.size() + 1);
        switch (kind) {
        case 0: {  // overwrite
            const std::string_view bytes = in.take_bytes(in.take(1));
            archive.replace(at, std::min(bytes.size(), archive.size() - at), bytes);
            break;
        }
        case 1:  // insert
            archive.insert(at, in.take_bytes(in.take(1)));
            break;
        case 2:  // delete
            archive.erase(at, in.take(2));
            break;
        default: {  // copy a range of the archive to another place
            const std::size_t from = in.take(4) % (archive.size() + 1);
            const std::string copy = archive.substr(from, in.take(2));
            archive.insert(at, copy);
            break;
        }
        }
        if (archive.size() > kMaxArchiveBytes) archive.resize(kMaxArchiveBytes);
    }
}

std::uint32_t get(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint32_t v = 0;
    for (std::size_t i = width; i-- > 0;) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    return v;
}

// Bit by bit, apart from the reader's table-driven CRC-32.
std::uint32_t plain_crc32(std::string_view bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (const char ch : bytes) {
        c ^= static_cast<std::uint8_t>(ch);
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
}

// Aborts unless every extractor writes the names as they are, each to a file of its own: at most
// 1024 bytes, printable ASCII apart from a backslash, ";" and < > : " | ? *, parts of 1 to 255
// bytes that are not "." or ".." and end in neither "." nor a space, no first part "__MACOSX" and
// no part beginning "._" (macOS metadata), no part that is a Windows device before its first "."
// (trailing spaces dropped), none with "~" and a digit (a short name), and no two names, nor a
// name and the folder of another, equal when case is ignored.
void check_names(const std::vector<qm::ZipEntry>& entries) {
    std::unordered_set<std::string> files;
    std::unordered_set<std::string> folders;
    for (const qm::ZipEntry& e : entries) {
        if (e.name.size() > 1024) std::abort();
        for (const char c : e.name) {
            if (c < 0x20 || c > 0x7E || std::string_view("\\;<>:\"|?*").contains(c)) std::abort();
        }
        const std::string folded = qm::ascii_lower(e.name);
        if (!files.insert(folded).second) std::abort();
        for (std::size_t start = 0;;) {
            const std::size_t slash = std::min(folded.find('/', start), folded.size());
            const std::string_view part = std::string_view(folded).substr(start, slash - start);
            if (part.empty() || part.size() > 255 || part == "." || part == ".." ||
                part.back() == '.' || part.back() == ' ')
                std::abort();
            if ((start == 0 && part == "__macosx") || part.starts_with("._")) std::abort();
            std::string_view stem = part.substr(0, part.find('.'));
            while (stem.ends_with(' ')) stem.remove_suffix(1);
            const bool numbered = stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9' &&
                                  (stem.starts_with("com") || stem.starts_with("lpt"));
            if (numbered || stem == "con" || stem == "prn" || stem == "aux" || stem == "nul" ||
                stem == "conin$" || stem == "conout$")
                std::abort();
            for (std::size_t i = 0; i + 1 < part.size(); ++i) {
                if (part[i] == '~' && part[i + 1] >= '0' && part[i + 1] <= '9') std::abort();
            }
            if (slash == folded.size()) break;
            folders.insert(folded.substr(0, slash));
            start = slash + 1;
        }
    }
    for (const std::string& folder : folders) {
        if (files.contains(folder)) std::abort();
    }
}

// Aborts unless no reader of another format takes the archive for its own: its first 512 bytes do
// not add up (as unsigned or as signed bytes, the checksum field counted as spaces) to the octal
// number in their checksum field, and no ISO 9660 identifier stands at byte 32769.
void check_no_other_format(std::string_view archive) {
    if (archive.size() > 32769 && archive.substr(32769, 5) == "CD001") std::abort();
    if (archive.size() < 512) return;
    long long unsigned_sum = 0;
    long long signed_sum = 0;
    for (std::size_t i = 0; i < 512; ++i) {
        const char c = i >= 148 && i < 156 ? ' ' : archive[i];
        unsigned_sum += static_cast<unsigned char>(c);
        signed_sum += static_cast<signed char>(c);
    }
    const std::string field(archive.substr(148, 8));
    char* end = nullptr;
    const long long value = std::strtoll(field.c_str(), &end, 8);
    if (end != field.c_str() && (value == unsigned_sum || value == signed_sum)) std::abort();
}

// What another ZIP reader sees: the end record in the last 22 bytes, the central directory it
// points at, and each member where its central header says. Aborts unless the accepted entries
// are exactly those.
void check_against_directory(std::string_view archive, const std::vector<qm::ZipEntry>& entries) {
    if (archive.size() < qm::kZipEndRecordBytes) std::abort();
    const std::size_t end = archive.size() - qm::kZipEndRecordBytes;
    if (get(archive, end, 4) != 0x06054B50 || get(archive, end + 10, 2) != entries.size())
        std::abort();
    std::size_t q = get(archive, end + 16, 4);
    for (const qm::ZipEntry& e : entries) {
        if (q + qm::kZipCentralHeaderBytes > end || get(archive, q, 4) != 0x02014B50) std::abort();
        const std::size_t name_bytes = get(archive, q + 28, 2);
        const std::string_view name = archive.substr(q + qm::kZipCentralHeaderBytes, name_bytes);
        const std::size_t local = get(archive, q + 42, 4);
        if (local + qm::kZipLocalHeaderBytes > archive.size()) std::abort();
        const std::size_t data = local + qm::kZipLocalHeaderBytes + get(archive, local + 26, 2) +
                                 get(archive, local + 28, 2);
        const std::size_t size = get(archive, q + 20, 4);
        if (e.name != name || e.bytes.data() != archive.data() + data || e.bytes.size() != size)
            std::abort();
        if (get(archive, q + 10, 2) != 0 || plain_crc32(e.bytes) != get(archive, q + 16, 4))
            std::abort();
        q += qm::kZipCentralHeaderBytes + name_bytes + get(archive, q + 30, 2) +
             get(archive, q + 32, 2);
    }
    if (q != end) std::abort();
}

// Aborts unless `archive` is the ZIP writer's archive of `entries` and its manifest (the last
// entry) is what the pack writer renders for the others: their names, sizes and digests, the root
// chained over them, the packed receipt's version and tally, and the environment the manifest
// records (the only part of a manifest that no entry determines).
void check_as_written(std::string_view archive, const std::vector<qm::ZipEntry>& entries) {
    const auto rebuilt = qm::write_stored_zip(entries);
    if (!rebuilt || *rebuilt != archive) std::abort();
    if (entries.empty() || entries.back().name != qm::kPackManifestName) std::abort();
    qm::CustodyPack pack;
    std::vector<std::pair<std::string_view, qm::Sha256Digest>> chain;
    for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
        const qm::ZipEntry& e = entries[i];
        qm::PackEntry entry{std::string(e.name), e.bytes.size(), {}, qm::sha256_digest(e.bytes)};
        entry.sha256 = qm::digest_hex(entry.digest);
        pack.entries.push_back(entry);
        if (e.name == "artifacts/recovery-receipt.json") {
            const auto summary = qm::summarise_receipt(e.bytes);
            if (!summary) std::abort();
            pack.version = summary->version;
            pack.tally = summary->tally;
        }
    }
    for (const qm::PackEntry& e : pack.entries) chain.emplace_back(e.name, e.digest);
    pack.root_digest = qm::root_digest_chain(chain);
    const auto manifest = qm::parse_json(entries.back().bytes, qm::JsonStrictness::Strict);
    const qm::JsonValue* environment = manifest ? manifest->get("environment") : nullptr;
    if (environment == nullptr) std::abort();
    const auto text = [&](std::string_view key) {
        const qm::JsonValue* member = environment->get(key);
        return std::string(member != nullptr ? member->as_str().value_or("") : "");
    };
    pack.os = text("os");
    pack.arch = text("arch");
    const qm::JsonValue* seconds = environment->get("assembled_unix_seconds");
    pack.assembled_unix_seconds =
        static_cast<std::uint64_t>(seconds != nullptr ? seconds->as_number().value_or(0) : 0);
    if (qm::pack_manifest_json(pack) != entries.back().bytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Original& o = original();
    std::string archive = o.archive;
    apply_edits(archive, Input{std::string_view(reinterpret_cast<const char*>(data), size)});

    const auto entries = qm::read_stored_zip(archive);
    if (archive == o.archive && !entries) std::abort();  // the writer's own pack always reads
    if (entries) {
        check_against_directory(archive, *entries);
        check_names(*entries);
        check_no_other_format(archive);
    }

    const auto v = qm::check_custody_pack_bytes("fuzz.zip", archive);
    if (!entries) {
        if (v) std::abort();  // what the reader refuses never gets a verdict
        return 0;
    }
    if (archive == o.archive && !(v && v->ok)) std::abort();
    if (v && v->ok) check_as_written(archive, *entries);
    if (!v || !v->ok || v->recorded_root != o.root) return 0;
    // Verified against the original root: the original entries, in some order, and the manifest.
    if (entries->size() != o.entries.size() + 1) std::abort();
    for (const qm::ZipEntry& e : *entries) {
        if (e.name == qm::kPackManifestName) continue;
        const bool known = std::any_of(o.entries.begin(), o.entries.end(), [&](const auto& x) {
            return x.first == e.name && x.second == e.bytes;
        });
        if (!known) std::abort();
    }
    return 0;
}
