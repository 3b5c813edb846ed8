#include "custody/pack.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "artefact/run_folder.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "custody/pack_pdf.hpp"
#include "format/json_reader.hpp"
#include "format/writing.hpp"
#include "format/zip.hpp"
#include "model/records.hpp"
#include "publish/atomic.hpp"

namespace qm {

namespace fs = std::filesystem;

const std::string_view kPackStatement =
    "This pack's root digest is a hash chain: each packed artefact's SHA-256 is folded into "
    "a running digest, so the single root value depends on every byte of every file in the "
    "pack. Re-running the verifier recomputes the chain and confirms whether the pack is "
    "byte-for-byte the one recorded in its manifest. This proves the INTERNAL integrity "
    "of the pack only. It is not a statement that the recovered data is complete, correct, "
    "admissible, or valid \xE2\x80\x94 those are judgements this tool does not make. "
    "All checking is local and read-only.";

namespace {

// The starting point of every root digest. Fixed for good: a pack verifies only with the label
// it was built with, and the label is never written into a pack.
constexpr std::string_view kRootDomainLabel = "QuillmarkEngine custody-pack root sha256-chain";
static_assert(kRootDomainLabel.size() == 46);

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

std::unexpected<CustodyError> custody_fail(CustodyErrorKind kind, fs::path path,
                                           std::string message) {
    return std::unexpected(CustodyError{kind, std::move(path), std::move(message)});
}

std::uint64_t now_unix_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// The tally's count for one element of the receipt's "sources".
void count_disposition(InvariantTally& tally, const JsonValue& source) {
    const JsonValue* disposition = source.get("disposition");
    const auto word = disposition != nullptr ? disposition->as_str() : std::nullopt;
    if (!word) return;
    const auto status = status_from_word(*word);
    if (status == SourceStatus::Failed) ++tally.failed;
    else if (status == SourceStatus::Unsupported) ++tally.unsupported;
    else if (status == SourceStatus::Recovered) ++tally.recovered;
}

// One entry under the name it is packed under: its bytes, or until they are read the artefact
// open and measured.
struct PackItem {
    std::string name;
    std::string bytes;
    std::optional<RegularFile> file;

    std::uint64_t size_bytes() const { return file ? file->size_bytes : bytes.size(); }
};

// The length of the stored ZIP archive of `items` followed by the manifest `manifest`: per entry a
// local header with the name and the bytes, and a central header with the name; then the end
// record (format/zip.hpp writes exactly these).
std::uint64_t archive_bytes(const std::vector<PackItem>& items, std::string_view manifest) {
    const auto entry_bytes = [](std::uint64_t name, std::uint64_t data) {
        return kZipLocalHeaderBytes + kZipCentralHeaderBytes + 2 * name + data;
    };
    std::uint64_t total =
        entry_bytes(kPackManifestName.size(), manifest.size()) + kZipEndRecordBytes;
    for (const PackItem& item : items) total += entry_bytes(item.name.size(), item.size_bytes());
    return total;
}

// The archive's length from the items' sizes alone, before any artefact is read: the manifest is
// rendered with stand-ins of the same length for every entry's digest and for the root digest.
std::uint64_t measured_archive_bytes(const CustodyPack& pack, const std::vector<PackItem>& items) {
    const std::string stand_in(64, '0');
    CustodyPack measured = pack;
    measured.root_digest = stand_in;
    for (const PackItem& item : items)
        measured.entries.push_back(PackEntry{item.name, item.size_bytes(), stand_in, {}});
    return archive_bytes(items, pack_manifest_json(measured));
}

}  // namespace

std::expected<ReceiptSummary, std::string> summarise_receipt(std::string_view receipt_text) {
    ReceiptSummary summary;
    // The sources are counted as they are read, never held: a receipt lists every source of a run.
    // Only the version and each source's disposition are kept.
    const auto receipt = parse_json(
        receipt_text,
        {.strictness = JsonStrictness::Strict,
         .streamed_key = "sources",
         .take_element =
             [&summary](JsonValue&& source) { count_disposition(summary.tally, source); },
         .keep =
             [](std::size_t depth, std::optional<std::string_view> name) {
                 return (depth == 1 && name == "version") || (depth == 3 && name == "disposition");
             },
         .max_string_bytes = kMaxReceiptTextBytes,
         .view_strings = true});
    if (!receipt) return std::unexpected(receipt.error());
    const JsonValue* version = receipt->get("version");
    const auto text = version != nullptr ? version->as_str() : std::nullopt;
    // Copied: the tree, which holds a version written with escapes, ends here.
    summary.version = text && !text->empty() ? *text : kEngineVersion;
    return summary;
}

std::string pack_too_large_message(std::uint64_t size_bytes) {
    return "pack is " + decimal(size_bytes) + " bytes; a custody pack holds at most " +
           decimal(kMaxPackBytes) + " bytes";
}

std::string digest_hex(std::span<const std::uint8_t> bytes) { return hex_lower(bytes); }

RootDigestChain::RootDigestChain() : state_(sha256_digest(kRootDomainLabel)) {}

void RootDigestChain::add(std::string_view name, const Sha256Digest& digest) {
    Sha256 step;
    step.update(std::span<const std::uint8_t>(state_));
    step.update(name);
    step.update(std::string_view("\0", 1));
    step.update(std::span<const std::uint8_t>(digest));
    state_ = step.finish();
}

std::string RootDigestChain::hex() const { return digest_hex(state_); }

std::string root_digest_chain(std::span<const std::pair<std::string_view, Sha256Digest>> pairs) {
    RootDigestChain chain;
    for (const auto& [name, digest] : pairs) chain.add(name, digest);
    return chain.hex();
}

CustodyResult<fs::path> publish_custody_file(Publisher& publisher, const fs::path& target,
                                             std::string_view bytes) {
    auto used = publish_file(publisher, target, bytes);
    if (!used) return custody_fail(CustodyErrorKind::ReadWrite, target, used.error().display());
    return std::move(*used);
}

namespace {

// The read-me before and after its version.
constexpr std::string_view kReadmeLead = "Chain-of-custody pack \xE2\x80\x94 QuillmarkEngine ";
constexpr std::string_view kReadmeRest =
    "\n"
    "================================================\n"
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

}  // namespace

std::string custody_readme(std::string_view version) {
    std::string out(kReadmeLead);
    out += version;
    out += kReadmeRest;
    return out;
}

bool is_custody_readme(std::string_view text, std::string_view version) {
    return text.size() == kReadmeLead.size() + version.size() + kReadmeRest.size() &&
           text.starts_with(kReadmeLead) &&
           text.substr(kReadmeLead.size(), version.size()) == version &&
           text.ends_with(kReadmeRest);
}

PackManifest pack_manifest_json(const CustodyPack& pack) {
    TextSink sink;
    render_pack_manifest_head({.version = pack.version,
                               .os = pack.os,
                               .arch = pack.arch,
                               .assembled_unix_seconds = pack.assembled_unix_seconds,
                               .tally = pack.tally},
                              sink);
    for (std::size_t i = 0; i < pack.entries.size(); ++i) {
        const PackEntry& entry = pack.entries[i];
        render_pack_manifest_entry(entry.name, entry.size_bytes, entry.sha256,
                                   i + 1 == pack.entries.size(), sink);
    }
    render_pack_manifest_tail(pack.root_digest, sink);
    return std::move(sink.text());
}

void render_pack_manifest_head(const PackManifestHead& head, TextSink& sink) {
    std::string& out = sink.text();
    out += "{\n";
    write_json_string_member(sink, 2, "pack", "custody-pack");
    write_json_string_member(sink, 2, "tool", kToolName);
    write_json_string_member(sink, 2, "version", head.version);
    out += "  \"environment\": {\n";
    write_json_string_member(sink, 4, "os", head.os);
    write_json_string_member(sink, 4, "arch", head.arch);
    append_json_member(out, 4, "assembled_unix_seconds", decimal(head.assembled_unix_seconds),
                       true);
    out += "  },\n";
    out += "  \"invariant_tally\": {\n";
    append_json_member(out, 4, "recovered", decimal(head.tally.recovered));
    append_json_member(out, 4, "unsupported", decimal(head.tally.unsupported));
    append_json_member(out, 4, "failed", decimal(head.tally.failed));
    append_json_member(out, 4, "total", decimal(head.tally.total()), true);
    out += "  },\n";
    out += "  \"entries\": [\n";
    sink.checkpoint();
}

// Laid out as JsonLines::object_array lays out an element.
void render_pack_manifest_entry(std::string_view name, std::uint64_t size_bytes,
                                std::string_view sha256, bool last, TextSink& sink) {
    sink.text() += "    {\n";
    write_json_string_member(sink, 6, "name", name);
    append_json_member(sink.text(), 6, "size_bytes", decimal(size_bytes));
    write_json_string_member(sink, 6, "sha256", sha256, true);
    sink.text() += last ? "    }\n" : "    },\n";
    sink.checkpoint();
}

void render_pack_manifest_tail(std::string_view root_digest, TextSink& sink) {
    sink.text() += "  ],\n";
    write_json_string_member(sink, 2, "root_digest", root_digest);
    write_json_string_member(sink, 2, "root_algorithm", kRootAlgorithm);
    write_json_string_member(sink, 2, "statement", kPackStatement, true);
    sink.text() += "}\n";
    sink.checkpoint();
}

std::string custody_result_json(const CustodyPack& pack) {
    const std::string manifest = pack_manifest_json(pack);
    JsonLines json;
    json.line(0, "{", true);
    json.string_member(2, "pack_zip", path_text(pack.zip_path.filename()));
    json.text().append(manifest, 2);  // the manifest after its opening "{" and line feed
    return json.take();
}

namespace {

// The continuity check's files are sealed as its result only when each is the check's own result
// (a regular file that begins as the check's result does: anything else under the name, someone's
// notes or an empty file, is not) and the receipt does not list it as an output of its sources: an
// export made before the run kept those names for the check could hold a form's export under one
// of them (a receipt that cannot say, which its reading for the tally has already ruled out, leaves
// both out). Each of kContinuityFiles that is to be sealed, opened; nothing for the others.
std::vector<std::optional<RegularFile>> continuity_results(const RunFolder& folder,
                                                           std::string_view receipt_text) {
    std::vector<std::optional<RegularFile>> results(std::size(kContinuityFiles));
    bool any = false;
    for (std::size_t i = 0; i < results.size(); ++i) {
        auto file = folder.open_file(kContinuityFiles[i], LinkPolicy::NoFollow);
        if (!is_tool_result(file, kContinuityLeads[i])) continue;
        results[i] = std::move(*file);
        any = true;
    }
    if (!any) return results;
    const auto recorded =
        recorded_outputs_among(folder.path() / kReceiptFile, receipt_text, kContinuityFiles);
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (!recorded || (*recorded)[i]) results[i].reset();
    }
    return results;
}

// The entries to pack, in name order: the run-level artefacts that are there (the receipt as it
// was read for the tally), opened but not yet read, and the read-me.
std::vector<PackItem> pack_items(const RunFolder& folder, std::string receipt_text,
                                 std::string_view version) {
    std::vector<std::optional<RegularFile>> continuity = continuity_results(folder, receipt_text);
    std::vector<PackItem> items;
    for (const std::string_view name : kPackArtifacts) {
        std::string packed_name = std::string(kPackArtifactPrefix) + std::string(name);
        if (name == kReceiptFile) {
            // Packed as it was read for the tally.
            items.push_back({std::move(packed_name), std::move(receipt_text), std::nullopt});
            continue;
        }
        std::optional<RegularFile> file;
        if (const auto* at = std::ranges::find(kContinuityFiles, name);
            at != std::end(kContinuityFiles)) {
            file =
                std::move(continuity[static_cast<std::size_t>(at - std::begin(kContinuityFiles))]);
        } else if (auto opened = folder.open_file(name, LinkPolicy::NoFollow)) {
            file = std::move(*opened);
        }
        if (!file) continue;
        items.push_back({std::move(packed_name), {}, std::move(file)});
    }
    items.push_back({std::string(kPackReadmeName), custody_readme(version), std::nullopt});
    std::stable_sort(items.begin(), items.end(),
                     [](const PackItem& a, const PackItem& b) { return a.name < b.name; });
    return items;
}

// Each item's size and digest as a manifest entry, and the root digest chained over them.
void record_entries(CustodyPack& pack, const std::vector<PackItem>& items) {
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
}

}  // namespace

CustodyResult<CustodyPack> build_custody_pack(const fs::path& export_dir) {
    Publisher publisher;
    return build_custody_pack(publisher, export_dir);
}

CustodyResult<CustodyPack> build_custody_pack(Publisher& publisher, const fs::path& export_dir) {
    // The receipt is read like every artefact (it is packed as one): a link under its name is
    // refused rather than followed, so the tally and the packed bytes come from the same file.
    const RunFolder folder(export_dir);
    auto receipt_text = folder.read_file(kReceiptFile, LinkPolicy::NoFollow);
    if (!receipt_text) return std::unexpected(receipt_text.error().as<CustodyErrorWords>());
    auto receipt = summarise_receipt(*receipt_text);
    if (!receipt)
        return custody_fail(CustodyErrorKind::NotValid, export_dir / kReceiptFile, receipt.error());

    CustodyPack pack;
    pack.export_dir = export_dir;
    pack.zip_path = export_dir / kPackZipName;
    pack.version = std::move(receipt->version);
    pack.os = std::string(kBuildOs);
    pack.arch = std::string(kBuildArch);
    pack.assembled_unix_seconds = now_unix_seconds();
    pack.tally = receipt->tally;

    std::vector<PackItem> items = pack_items(folder, std::move(*receipt_text), pack.version);

    // Measured before anything more is read: a pack over the cap is refused without reading its
    // artefacts, and each is then read only up to the size measured here.
    if (const std::uint64_t measured = measured_archive_bytes(pack, items);
        measured > kMaxPackBytes) {
        return custody_fail(CustodyErrorKind::NotValid, pack.zip_path,
                            pack_too_large_message(measured));
    }
    std::erase_if(items, [](PackItem& item) {
        if (!item.file) return false;
        auto bytes = read_from_start(*item.file, item.file->size_bytes);
        item.file.reset();
        if (!bytes) return true;
        item.bytes = std::move(*bytes);
        return false;
    });

    record_entries(pack, items);

    const PackManifest manifest = pack_manifest_json(pack);
    std::vector<ZipEntry> zip_entries;
    for (const PackItem& item : items) zip_entries.push_back({item.name, item.bytes});
    zip_entries.push_back({kPackManifestName, manifest});
    const auto archive = write_stored_zip(zip_entries);
    if (!archive) return custody_fail(CustodyErrorKind::NotValid, pack.zip_path, archive.error());
    if (archive->size() > kMaxPackBytes) {
        return custody_fail(CustodyErrorKind::NotValid, pack.zip_path,
                            pack_too_large_message(archive->size()));
    }
    zip_entries.clear();
    items.clear();

    auto zip_used = publish_custody_file(publisher, pack.zip_path, *archive);
    if (!zip_used) return std::unexpected(zip_used.error());
    pack.zip_path = std::move(*zip_used);
    const auto json_used =
        publish_custody_file(publisher, export_dir / kPackJsonName, custody_result_json(pack));
    if (!json_used) return std::unexpected(json_used.error());
    const auto pdf_used =
        publish_custody_file(publisher, export_dir / kPackPdfName, custody_pdf(pack));
    if (!pdf_used) return std::unexpected(pdf_used.error());
    return pack;
}

}  // namespace qm
