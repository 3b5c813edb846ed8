#include "custody/pack.hpp"

#include <algorithm>
#include <chrono>

#include "base/fs.hpp"
#include "base/version.hpp"
#include "base/text.hpp"
#include "custody/custody_internal.hpp"
#include "custody/pack_pdf.hpp"
#include "format/json_reader.hpp"
#include "format/writing.hpp"
#include "format/zip.hpp"
#include "publish/atomic.hpp"
#include "model/records.hpp"

namespace qm {

namespace fs = std::filesystem;

const std::string_view kPackStatement =
    "This pack's root digest is a hash chain: each packed artefact's SHA-256 is folded into a running digest, "
    "so the single root value depends on every byte of every file in the pack. Re-running the verifier "
    "recomputes the chain and confirms whether the pack is byte-for-byte the one recorded in its manifest. "
    "This proves the INTERNAL integrity of the pack only. It is not a statement that the recovered data is "
    "complete, correct, admissible, or valid \u2014 those are judgements this tool does not make. All checking "
    "is local and read-only.";

namespace {

// The starting point of every root digest. Fixed for good: a pack verifies only with the label
// it was built with, and the label is never written into a pack.
constexpr std::string_view kRootDomainLabel = "QuillmarkEngine custody-pack root sha256-chain";
static_assert(kRootDomainLabel.size() == 46);

constexpr std::string_view kReceiptName = "recovery-receipt.json";
constexpr std::string_view kEngineVersion = kVersion;

#if defined(__linux__)
constexpr std::string_view kBuildOs = "linux";
#elif defined(__APPLE__)
constexpr std::string_view kBuildOs = "macos";
#else
constexpr std::string_view kBuildOs = "unknown";
#endif

#if defined(__x86_64__)
constexpr std::string_view kBuildArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kBuildArch = "aarch64";
#else
constexpr std::string_view kBuildArch = "unknown";
#endif

std::unexpected<CustodyError> custody_fail(CustodyErrorKind kind, fs::path path, std::string message) {
    return std::unexpected(CustodyError{kind, std::move(path), std::move(message)});
}

std::uint64_t now_unix_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

InvariantTally tally_of(const JsonValue& receipt) {
    InvariantTally tally;
    const JsonValue* sources = receipt.get("sources");
    const JsonArray* list = sources != nullptr ? sources->as_array() : nullptr;
    if (list == nullptr) return tally;
    for (const JsonValue& source : *list) {
        const JsonValue* disposition = source.get("disposition");
        const auto word = disposition != nullptr ? disposition->as_str() : std::nullopt;
        if (!word) continue;
        const auto status = status_from_word(*word);
        if (status == SourceStatus::Failed) ++tally.failed;
        else if (status == SourceStatus::Unsupported) ++tally.unsupported;
        else if (status == SourceStatus::Recovered) ++tally.recovered;
    }
    return tally;
}

std::string version_of(const JsonValue& receipt) {
    const JsonValue* version = receipt.get("version");
    const auto text = version != nullptr ? version->as_str() : std::nullopt;
    return text && !text->empty() ? std::string(*text) : std::string(kEngineVersion);
}

// One entry's bytes beside the name it is packed under.
struct PackItem {
    std::string name;
    std::string bytes;
};

}  // namespace

namespace custody_detail {

void json_member(std::string& out, std::string_view indent, std::string_view key, std::string_view value, bool last) {
    append_json_member(out, indent.size(), key, value, last);
}

}  // namespace custody_detail

std::string CustodyError::display() const {
    if (kind == CustodyErrorKind::ReadWrite) return "could not read/write " + path_text(path) + ": " + message;
    return path_text(path) + " is not a valid custody artefact: " + message;
}

std::string pack_too_large_message(std::uint64_t size_bytes) {
    return "pack is " + decimal(size_bytes) + " bytes; a custody pack holds at most " + decimal(kMaxPackBytes) +
           " bytes";
}

std::string digest_hex(std::span<const std::uint8_t> bytes) { return hex_lower(bytes); }

std::string root_digest_chain(std::span<const std::pair<std::string_view, Sha256Digest>> pairs) {
    Sha256Digest state = sha256_digest(kRootDomainLabel);
    for (const auto& [name, digest] : pairs) {
        Sha256 step;
        step.update(std::span<const std::uint8_t>(state));
        step.update(name);
        step.update(std::string_view("\0", 1));
        step.update(std::span<const std::uint8_t>(digest));
        state = step.finish();
    }
    return digest_hex(state);
}

CustodyResult<fs::path> publish_custody_file(const fs::path& target, std::string_view bytes) {
    auto used = publish_file(target, bytes);
    if (!used) return custody_fail(CustodyErrorKind::ReadWrite, target, used.error().display());
    return std::move(*used);
}

std::string custody_readme(std::string_view version) {
    std::string out = "Chain-of-custody pack \u2014 QuillmarkEngine ";
    out += version;
    out += "\n";
    out += std::string(48, '=');
    out +=
        "\n"
        "\n"
        "This ZIP gathers the artefacts one wrenfold run wrote, plus a manifest\n"
        "(pack-manifest.json) that lists every file, its size and its SHA-256,\n"
        "and a root digest that hash-chains them all together.\n"
        "\n"
        "To check this pack has not been altered, run:\n"
        "\n"
        "\tquillmark verify-pack <this-file.zip>\n"
        "\n"
        "The verifier re-hashes every artefact, recomputes the chain, and reports\n"
        "whether the root still matches the one recorded in the manifest.\n"
        "\n"
        "A passing check proves the pack's internal integrity only: that its files\n"
        "are byte-for-byte the ones recorded. It is not a statement that the\n"
        "recovered data is complete, correct, admissible, or legally valid.\n";
    return out;
}

PackManifest pack_manifest_json(const CustodyPack& pack) {
    using custody_detail::json_member;
    std::string out = "{\n";
    json_member(out, "  ", "pack", json_string("custody-pack"));
    json_member(out, "  ", "tool", json_string(kToolName));
    json_member(out, "  ", "version", json_string(pack.version));
    out += "  \"environment\": {\n";
    json_member(out, "    ", "os", json_string(pack.os));
    json_member(out, "    ", "arch", json_string(pack.arch));
    json_member(out, "    ", "assembled_unix_seconds", decimal(pack.assembled_unix_seconds), true);
    out += "  },\n";
    out += "  \"invariant_tally\": {\n";
    json_member(out, "    ", "recovered", decimal(pack.tally.recovered));
    json_member(out, "    ", "unsupported", decimal(pack.tally.unsupported));
    json_member(out, "    ", "failed", decimal(pack.tally.failed));
    json_member(out, "    ", "total", decimal(pack.tally.total()), true);
    out += "  },\n";
    custody_detail::json_object_array(out, "entries", pack.entries, [](std::string& o, const PackEntry& entry) {
        json_member(o, "      ", "name", json_string(entry.name));
        json_member(o, "      ", "size_bytes", decimal(entry.size_bytes));
        json_member(o, "      ", "sha256", json_string(entry.sha256), true);
    });
    json_member(out, "  ", "root_digest", json_string(pack.root_digest));
    json_member(out, "  ", "root_algorithm", json_string(kRootAlgorithm));
    json_member(out, "  ", "statement", json_string(kPackStatement), true);
    out += "}\n";
    return out;
}

std::string custody_result_json(const CustodyPack& pack) {
    using custody_detail::json_member;
    const std::string manifest = pack_manifest_json(pack);
    std::string out = "{\n";
    json_member(out, "  ", "pack_zip", json_string(path_text(pack.zip_path.filename())));
    out.append(manifest, 2);  // the manifest after its opening "{" and line feed
    return out;
}

CustodyResult<CustodyPack> build_custody_pack(const fs::path& export_dir) {
    // The receipt is read like every artefact (it is packed as one): a link under its name is
    // refused rather than followed, so the tally and the packed bytes come from the same file.
    const fs::path receipt_path = export_dir / kReceiptName;
    auto receipt_file = open_regular_file(receipt_path, LinkPolicy::NoFollow, FolderIs::IsDirectory);
    if (!receipt_file) return custody_fail(CustodyErrorKind::ReadWrite, receipt_path, receipt_file.error().display());
    auto receipt_text = read_from_start(*receipt_file, kNoReadLimit);
    if (!receipt_text) return custody_fail(CustodyErrorKind::ReadWrite, receipt_path, receipt_text.error().display());
    if (!is_valid_utf8(*receipt_text)) {
        return custody_fail(CustodyErrorKind::ReadWrite, receipt_path, "stream did not contain valid UTF-8");
    }
    const auto receipt = parse_json(*receipt_text);
    if (!receipt) return custody_fail(CustodyErrorKind::NotValid, receipt_path, receipt.error());

    CustodyPack pack;
    pack.export_dir = export_dir;
    pack.zip_path = export_dir / kPackZipName;
    pack.version = version_of(*receipt);
    pack.os = std::string(kBuildOs);
    pack.arch = std::string(kBuildArch);
    pack.assembled_unix_seconds = now_unix_seconds();
    pack.tally = tally_of(*receipt);

    std::vector<PackItem> items;
    for (const std::string_view name : kPackArtifacts) {
        if (name == kReceiptName) {
            // Packed as it was read for the tally.
            items.push_back({std::string(kPackArtifactPrefix) + std::string(name), std::move(*receipt_text)});
            continue;
        }
        auto file = open_regular_file(export_dir / name, LinkPolicy::NoFollow, FolderIs::IsDirectory);
        if (!file) continue;
        auto bytes = read_from_start(*file, kNoReadLimit);
        if (!bytes) continue;
        items.push_back({std::string(kPackArtifactPrefix) + std::string(name), std::move(*bytes)});
    }
    items.push_back({std::string(kPackReadmeName), custody_readme(pack.version)});
    std::stable_sort(items.begin(), items.end(), [](const PackItem& a, const PackItem& b) { return a.name < b.name; });

    std::vector<std::pair<std::string_view, Sha256Digest>> chain;
    for (const PackItem& item : items) {
        PackEntry entry;
        entry.name = item.name;
        entry.size_bytes = item.bytes.size();
        entry.digest = sha256_digest(item.bytes);
        entry.sha256 = digest_hex(entry.digest);
        pack.entries.push_back(std::move(entry));
    }
    for (const PackEntry& entry : pack.entries) chain.emplace_back(entry.name, entry.digest);
    pack.root_digest = root_digest_chain(chain);

    const PackManifest manifest = pack_manifest_json(pack);
    std::vector<ZipEntry> zip_entries;
    for (const PackItem& item : items) zip_entries.push_back({item.name, item.bytes});
    zip_entries.push_back({kPackManifestName, manifest});
    const auto archive = write_stored_zip(zip_entries);
    if (!archive) return custody_fail(CustodyErrorKind::NotValid, pack.zip_path, archive.error());
    if (archive->size() > kMaxPackBytes) {
        return custody_fail(CustodyErrorKind::NotValid, pack.zip_path, pack_too_large_message(archive->size()));
    }
    zip_entries.clear();
    items.clear();

    auto zip_used = publish_custody_file(pack.zip_path, *archive);
    if (!zip_used) return std::unexpected(zip_used.error());
    pack.zip_path = std::move(*zip_used);
    const auto json_used = publish_custody_file(export_dir / kPackJsonName, custody_result_json(pack));
    if (!json_used) return std::unexpected(json_used.error());
    const auto pdf_used = publish_custody_file(export_dir / kPackPdfName, custody_pdf(pack));
    if (!pdf_used) return std::unexpected(pdf_used.error());
    return pack;
}

}  // namespace qm
