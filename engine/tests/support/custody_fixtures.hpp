// Export folders and packs for the custody tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "custody/pack.hpp"
#include "format/zip.hpp"
#include "support/test_support.hpp"

namespace qm::test {

inline constexpr std::string_view kSmallReceipt = R"({
  "version": "1.0.18",
  "generated_unix_seconds": 1700000000,
  "sources": [
    {"source_path": "a.xml", "source_sha256": null, "disposition": "recovered", "outputs": []},
    {"source_path": "b.xml", "source_sha256": null, "disposition": "failed", "outputs": []},
    {"source_path": "c.xml", "source_sha256": null, "disposition": "unsupported", "outputs": []},
    {"source_path": "d.xml", "source_sha256": null, "disposition": "recovered", "outputs": []}
  ]
}
)";

// Writes every artefact a pack takes into `dir`, each with distinct content; the continuity
// check's two files begin as its results do, so that a pack seals them.
inline void write_all_artifacts(const std::filesystem::path& dir) {
    write_file(dir / "recovery-receipt.json", kSmallReceipt);
    for (const std::string_view name : kPackArtifacts) {
        if (name == "recovery-receipt.json") continue;
        std::string lead;
        for (std::size_t i = 0; i < std::size(kContinuityFiles); ++i) {
            if (name == kContinuityFiles[i]) lead = kContinuityLeads[i];
        }
        write_file(dir / name, lead + "content of " + std::string(name) + "\n");
    }
}

// The members of a stored archive as owned (name, bytes) pairs.
struct OwnedEntry {
    std::string name;
    std::string bytes;
};

inline std::vector<OwnedEntry> read_owned(std::string_view archive) {
    std::vector<OwnedEntry> out;
    const auto entries = read_stored_zip(archive);
    if (!entries) return out;
    for (const auto& e : *entries) out.push_back({std::string(e.name), std::string(e.bytes)});
    return out;
}

inline std::string write_owned(const std::vector<OwnedEntry>& entries) {
    std::vector<ZipEntry> views;
    for (const auto& e : entries) views.push_back({e.name, e.bytes});
    return write_stored_zip(views).value();
}

// Changes the first byte of `inside` in the packed entry that holds it and writes the archive anew,
// as a ZIP tool does when it replaces a member: the archive itself stays sound, and only the
// manifest's digests tell. False (the pack untouched) when no entry holds `inside`.
inline bool alter_packed_entry(const std::filesystem::path& pack, std::string_view inside) {
    auto entries = read_owned(read_file(pack));
    for (auto& e : entries) {
        const std::size_t at = e.bytes.find(inside);
        if (at == std::string::npos) continue;
        e.bytes[at] ^= 0x20;
        write_file(pack, write_owned(entries));
        return true;
    }
    return false;
}

}  // namespace qm::test
