#include "custody/verify_pack.hpp"

#include <cmath>
#include <unordered_map>
#include <unordered_set>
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

// The number when it is a whole number an unsigned 64-bit count holds; nothing otherwise.
std::optional<std::uint64_t> whole_number(const JsonValue* value) {
    const auto number = value != nullptr ? value->as_number() : std::nullopt;
    if (!number || !(*number >= 0) || *number >= 18446744073709551616.0 ||
        *number != std::floor(*number))
        return std::nullopt;
    return static_cast<std::uint64_t>(*number);
}

// The manifest's elements as they are read, until one repeats an earlier element's name: from
// there on nothing more is kept, so that a manifest naming one entry over and over costs no more
// than the names before the repeat.
class ListedEntries {
public:
    void take(JsonValue&& element) {
        if (repeated_) return;
        PackCheckEntry listed;
        listed.name = string_member(element, "name");
        if (!names_.insert(listed.name).second) {
            repeated_ = std::move(listed.name);
            entries_.clear();
            return;
        }
        listed.recorded_sha256 = string_member(element, "sha256");
        entries_.push_back(std::move(listed));
    }

    std::vector<PackCheckEntry>& entries() { return entries_; }
    std::optional<std::string>& repeated() { return repeated_; }

private:
    std::vector<PackCheckEntry> entries_;
    std::unordered_set<std::string> names_;
    std::optional<std::string> repeated_;
};

// Whether the archive and its manifest are byte for byte what the pack writer writes for the
// entries the archive holds: the listed entries in the archive's order, sorted by name as the
// writer sorts them, the manifest last; the read-me the writer writes for the packed receipt's
// version; the manifest rendered by the writer from that version, the receipt's tally, the
// manifest's own environment and root, and the entries' names, sizes and recorded digests.
bool written_by_the_pack_writer(std::span<const ZipEntry> archive, const JsonValue& manifest,
                                std::string_view manifest_bytes,
                                std::span<const PackCheckEntry> listed,
                                std::string_view recorded_root) {
    if (archive.size() != listed.size() + 1 || archive.back().name != kPackManifestName)
        return false;
    CustodyPack record;
    std::optional<std::string_view> receipt, readme;
    const std::string receipt_name = std::string(kPackArtifactPrefix) + std::string(kReceiptFile);
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const std::string_view name = archive[i].name;
        if (name != listed[i].name || (i > 0 && !(archive[i - 1].name < name))) return false;
        if (name == receipt_name) receipt = archive[i].bytes;
        if (name == kPackReadmeName) readme = archive[i].bytes;
        record.entries.push_back(
            PackEntry{listed[i].name, archive[i].bytes.size(), listed[i].recorded_sha256, {}});
    }
    if (!receipt) return false;  // the writer packs no run without its receipt
    auto summary = summarise_receipt(*receipt);
    if (!summary) return false;
    record.version = std::move(summary->version);
    if (!readme || *readme != custody_readme(record.version)) return false;
    record.tally = summary->tally;
    const JsonValue* environment = manifest.get("environment");
    const auto assembled =
        whole_number(environment != nullptr ? environment->get("assembled_unix_seconds") : nullptr);
    if (environment == nullptr || !assembled) return false;
    record.os = string_member(*environment, "os");
    record.arch = string_member(*environment, "arch");
    record.assembled_unix_seconds = *assembled;
    record.root_digest = std::string(recorded_root);
    return pack_manifest_json(record) == manifest_bytes;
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
    // Read strictly (the manifest is evidence: no other JSON reader may find other entries or
    // another root in it), its entries taken as they are read rather than held as a tree.
    const std::string_view manifest_bytes = (*archive)[manifest_at->second].bytes;
    ListedEntries listed;
    const auto manifest = parse_json(
        manifest_bytes,
        {.strictness = JsonStrictness::Strict,
         .streamed_key = "entries",
         .take_element = [&listed](JsonValue&& element) { listed.take(std::move(element)); }});
    if (!manifest) return not_valid(pack, "pack-manifest.json: " + manifest.error());

    PackVerification out;
    out.pack = pack;
    out.recorded_root = string_member(*manifest, "root_digest");
    const JsonValue* entries_member = manifest->get("entries");
    if (entries_member == nullptr || entries_member->as_array() == nullptr)
        return not_valid(pack, "pack-manifest.json has no \"entries\" array");
    // A name listed twice fails the pack before anything is hashed.
    if (listed.repeated()) {
        out.repeated_entry = std::move(listed.repeated());
        return out;
    }

    // Each archive entry is hashed at most once, however often the manifest names it; an entry
    // that is never hashed is one the manifest does not list.
    std::vector<std::optional<Sha256Digest>> digests(archive->size());
    std::vector<std::pair<std::string_view, Sha256Digest>> chain;
    chain.reserve(listed.entries().size());
    bool all_match = true;
    for (PackCheckEntry& check : listed.entries()) {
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
        chain.emplace_back(check.name, digest);
    }
    out.recomputed_root = root_digest_chain(chain);
    for (std::size_t i = 0; i < archive->size(); ++i) {
        const std::string_view name = (*archive)[i].name;
        if (!digests[i] && name != kPackManifestName) out.unlisted.emplace_back(name);
    }
    out.manifest_as_written = written_by_the_pack_writer(*archive, *manifest, manifest_bytes,
                                                         listed.entries(), out.recorded_root);
    out.entries = std::move(listed.entries());
    out.ok = !out.recorded_root.empty() && out.recomputed_root == out.recorded_root && all_match &&
             out.unlisted.empty() && out.manifest_as_written;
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
    json.string_array(2, "unlisted_entries", v.unlisted);
    json.member(2, "manifest_as_written", json_bool(v.manifest_as_written));
    json.member(2, "repeated_entry", json_opt_string(v.repeated_entry), true);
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
        if (v.repeated_entry) {
            out += "  [REPEATED] " + line_safe_text(*v.repeated_entry) +
                   " (listed more than once in pack-manifest.json; nothing was re-hashed)\n";
        } else if (!v.manifest_as_written) {
            out +=
                "  [MANIFEST] pack-manifest.json is not byte for byte what the pack writer "
                "writes for the entries the pack holds\n";
        }
        out += "\n  recorded root:   " + line_safe_text(v.recorded_root) + "\n";
        out += "  recomputed root: " + v.recomputed_root + "\n\n";
    }
    out += kVerificationStatement;
    out += "\n";
    return out;
}

}  // namespace qm
