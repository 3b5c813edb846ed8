#include "custody/verify_pack.hpp"

#include <unordered_map>
#include <utility>

#include "artefact/run_folder.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "format/json_reader.hpp"
#include "format/writing.hpp"
#include "format/zip.hpp"

namespace qm {

namespace fs = std::filesystem;

const std::string_view kVerificationStatement =
    "This verification states a fact about bytes only: whether every artefact in the pack still "
    "hashes to the SHA-256 recorded in its manifest, and whether the recomputed hash chain matches "
    "the recorded root digest. A pass proves the pack's internal integrity \xE2\x80\x94 it is "
    "byte-for-byte the one recorded. It is not a judgement about the completeness, correctness, "
    "admissibility, or standing of the recovered data. All checking is local and read-only.";

namespace {

std::unexpected<CustodyError> not_valid(const fs::path& pack, std::string message) {
    return std::unexpected(CustodyError{CustodyErrorKind::NotValid, pack, std::move(message)});
}

// The string value of `object`'s first member named `key`, or empty.
std::string string_member(const JsonValue& object, std::string_view key) {
    return std::string(text_member(object, key).value_or(""));
}

std::unexpected<CustodyError> too_large(const fs::path& pack, std::uint64_t size_bytes) {
    return not_valid(pack, pack_too_large_message(size_bytes));
}

}  // namespace

CustodyResult<PackVerification> check_custody_pack_bytes(const fs::path& pack,
                                                         std::string_view bytes) {
    const auto archive = read_stored_zip(bytes);
    if (!archive) return not_valid(pack, archive.error());

    // The first archive entry of each name; later duplicates are never looked at.
    std::unordered_map<std::string_view, std::size_t> first_of_name;
    first_of_name.reserve(archive->size());
    for (std::size_t i = 0; i < archive->size(); ++i) first_of_name.emplace((*archive)[i].name, i);

    const auto manifest_at = first_of_name.find(kPackManifestName);
    if (manifest_at == first_of_name.end())
        return not_valid(pack, "pack has no pack-manifest.json");
    const auto manifest = parse_json(lossy_utf8((*archive)[manifest_at->second].bytes));
    if (!manifest) return not_valid(pack, "pack-manifest.json: " + manifest.error());

    PackVerification out;
    out.pack = pack;
    out.recorded_root = string_member(*manifest, "root_digest");
    const JsonValue* listed = manifest->get("entries");
    const JsonArray* elements = listed != nullptr ? listed->as_array() : nullptr;
    if (elements == nullptr) return not_valid(pack, "pack-manifest.json has no \"entries\" array");

    // Each archive entry is hashed at most once, however often the manifest names it; an entry
    // that is never hashed is one the manifest does not list.
    std::vector<std::optional<Sha256Digest>> digests(archive->size());
    std::vector<std::pair<std::string_view, Sha256Digest>> chain;
    chain.reserve(elements->size());
    out.entries.reserve(elements->size());
    bool all_match = true;
    for (const JsonValue& element : *elements) {
        PackCheckEntry check;
        check.name = string_member(element, "name");
        check.recorded_sha256 = string_member(element, "sha256");
        Sha256Digest digest{};  // zero bytes stand in for an entry the archive lacks
        const auto found = first_of_name.find(check.name);
        if (found != first_of_name.end()) {
            auto& cached = digests[found->second];
            if (!cached) cached = sha256_digest((*archive)[found->second].bytes);
            digest = *cached;
            check.actual_sha256 = digest_hex(digest);
            check.matches = *check.actual_sha256 == check.recorded_sha256;
        }
        all_match = all_match && check.matches;
        out.entries.push_back(std::move(check));
        chain.emplace_back(out.entries.back().name, digest);
    }
    // The views in `chain` point into `out.entries`, which no longer grows (reserved above).
    out.recomputed_root = root_digest_chain(chain);
    for (std::size_t i = 0; i < archive->size(); ++i) {
        const std::string_view name = (*archive)[i].name;
        if (!digests[i] && name != kPackManifestName) out.unlisted.emplace_back(name);
    }
    out.ok = !out.recorded_root.empty() && out.recomputed_root == out.recorded_root && all_match &&
             out.unlisted.empty();
    return out;
}

CustodyResult<PackVerification> check_custody_pack(const fs::path& pack) {
    auto file = open_regular_file(pack, LinkPolicy::Follow, FolderIs::IsDirectory);
    if (!file)
        return std::unexpected(
            CustodyError{CustodyErrorKind::ReadWrite, pack, file.error().display()});
    if (file->size_bytes > kMaxPackBytes) return too_large(pack, file->size_bytes);
    // No more than the size just checked: a pack that grows meanwhile is checked as it was then.
    const auto bytes = read_from_start(*file, file->size_bytes);
    if (!bytes)
        return std::unexpected(
            CustodyError{CustodyErrorKind::ReadWrite, pack, bytes.error().display()});
    return check_custody_pack_bytes(pack, *bytes);
}

std::string verify_pack_json(const PackVerification& v) {
    std::uint64_t mismatches = 0;
    for (const auto& e : v.entries) mismatches += e.matches ? 0 : 1;
    JsonLines json;
    json.line(0, "{", true);
    json.string_member(2, "report", "verify-pack");
    json.string_member(2, "pack", path_text(v.pack));
    json.member(2, "ok", json_bool(v.ok));
    json.string_member(2, "recorded_root", v.recorded_root);
    json.string_member(2, "recomputed_root", v.recomputed_root);
    json.number_member(2, "entries_checked", v.entries.size());
    json.number_member(2, "mismatches", mismatches);
    json.object_array(2, "entries", v.entries, [](JsonLines& j, const PackCheckEntry& e) {
        j.string_member(6, "name", e.name);
        j.string_member(6, "recorded_sha256", e.recorded_sha256);
        j.member(6, "actual_sha256", e.actual_sha256 ? json_string(*e.actual_sha256) : "null");
        j.member(6, "matches", json_bool(e.matches), true);
    });
    json.string_member(2, "statement", kVerificationStatement);
    json.member(2, "unlisted_entries", json_string_array(v.unlisted), true);
    json.line(0, "}", true);
    return json.take();
}

std::string verify_pack_text(const PackVerification& v) {
    std::string out = "Custody-pack verification\n";
    out += std::string(25, '=') + "\n\n";
    out += "Pack: " + line_safe_path(v.pack) + "\n";
    out += "Entries checked: " + decimal(std::uint64_t{v.entries.size()}) + "\n";
    if (v.ok) {
        out +=
            "Result: OK \xE2\x80\x94 every packed artefact re-hashed to its recorded digest and "
            "the recomputed root digest matches the one recorded in the manifest.\n\n";
    } else {
        out +=
            "Result: FAILED \xE2\x80\x94 the pack does not match its manifest. Offending entries "
            "and the root-digest comparison are below.\n\n";
        // The manifest's texts may hold anything; escaped, none of them can start a line of its
        // own.
        for (const PackCheckEntry& e : v.entries) {
            if (e.matches) continue;
            out += "  [MISMATCH] " + line_safe_text(e.name) + "\n";
            out += std::string(13, ' ') + "recorded " + line_safe_text(e.recorded_sha256) + "\n";
            out += std::string(13, ' ') + "now" + std::string(6, ' ') +
                   (e.actual_sha256 ? *e.actual_sha256 : std::string("<missing from pack>")) + "\n";
        }
        // Archive names are as free as the manifest's.
        for (const std::string& name : v.unlisted)
            out += "  [UNLISTED] " + line_safe_text(name) + "\n";
        out += "\n  recorded root:   " + line_safe_text(v.recorded_root) + "\n";
        out += "  recomputed root: " + v.recomputed_root + "\n\n";
    }
    out += kVerificationStatement;
    out += "\n";
    return out;
}

}  // namespace qm
