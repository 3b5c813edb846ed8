// Chain-of-custody packs: freezing what one recovery run left in its export folder.
//
// `build_custody_pack` reads the run receipt (for a tally of dispositions and the version) and a
// fixed list of run artefacts, adds a read-me, hashes every entry, folds the entry names and
// digests into one root digest (`root_digest_chain`), appends the manifest "pack-manifest.json",
// stores everything in an uncompressed ZIP archive and publishes "custody-pack.zip",
// "custody-pack.json" and "custody-pack.pdf" into the same folder through the atomic publisher.
// The pack never holds the source forms or the per-source exports. The verifier
// (custody/verify_pack.hpp) reads the same archive and manifest.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "artefact/tool_error.hpp"
#include "base/sha256.hpp"
#include "format/writing.hpp"
#include "model/run_files.hpp"
#include "publish/atomic.hpp"

namespace qm {

enum class CustodyErrorKind : std::uint8_t {
    ReadWrite,  // a file cannot be read or written
    NotValid,   // an input is not what a custody pack or a run receipt must be
};

// The error of building and of verifying custody packs, about the file concerned: "could not
// read/write {path}: {message}" or "{path} is not a valid custody artefact: {message}".
struct CustodyErrorWords {
    using Kind = CustodyErrorKind;
    static constexpr std::string_view kUnreadable = "could not read/write ";
    static constexpr std::string_view kNotValid = " is not a valid custody artefact: ";
};
using CustodyError = ToolError<CustodyErrorWords>;

template <typename T>
using CustodyResult = std::expected<T, CustodyError>;

// Counts of the receipt's dispositions; the total is their sum, computed where it is written.
struct InvariantTally {
    std::uint64_t recovered = 0;
    std::uint64_t unsupported = 0;
    std::uint64_t failed = 0;
    std::uint64_t total() const { return recovered + unsupported + failed; }
};

// One hashed archive entry.
struct PackEntry {
    std::string name;  // inside the archive, "/" between folder and file name
    std::uint64_t size_bytes = 0;
    std::string sha256;     // 64 lower-case hexadecimal characters
    Sha256Digest digest{};  // the same digest as raw bytes: what enters the root digest
};

// The result of a build. Holds no file contents.
struct CustodyPack {
    std::filesystem::path export_dir;
    // The archive: export_dir joined with "custody-pack.zip" until the archive is published, then
    // the path the publisher actually used ("custody-pack (2).zip" when the first name was taken).
    std::filesystem::path zip_path;
    std::string version;  // the receipt's version, or the engine's when it gives none
    std::string os;       // operating system and processor of the build
    std::string arch;
    std::uint64_t assembled_unix_seconds = 0;  // 0 when the clock reads before the epoch
    InvariantTally tally;
    std::vector<PackEntry> entries;  // archive order, the manifest itself excluded
    std::string root_digest;         // 64 lower-case hexadecimal characters
};

// What a pack records of its run receipt: the receipt's "version" when it is non-empty text, else
// the engine's own version, and the tally of the dispositions of its "sources". Owns its text: it
// outlives the receipt's parse (and a version written with escapes is decoded there).
struct ReceiptSummary {
    std::string version;
    InvariantTally tally;
};

// The longest version, disposition or member name a receipt may hold for a pack to be made of it
// (a run writes a version of a few characters): a pack records its receipt's version in the
// manifest and the read-me, and the verifier reads none longer, so that a hostile receipt in a pack
// costs no memory beyond the pack.
inline constexpr std::size_t kMaxReceiptTextBytes = 256;

// The receipt's text read strictly (JsonStrictness::Strict: no other JSON reader may find another
// tally or version in it), its sources counted as they are read. A receipt of any other shape gives
// the engine's version and zero counts. Errors: the JSON reader's text, "string longer than 256
// bytes at byte {offset}" among them (kMaxReceiptTextBytes).
std::expected<ReceiptSummary, std::string> summarise_receipt(std::string_view receipt_text);

// "pack is {size} bytes; a custody pack holds at most {kMaxPackBytes} bytes".
std::string pack_too_large_message(std::uint64_t size_bytes);

// The manifest document: the text of the entry "pack-manifest.json".
using PackManifest = std::string;

inline constexpr std::string_view kPackManifestName = "pack-manifest.json";
inline constexpr std::string_view kPackReadmeName = "custody/README.txt";
inline constexpr std::string_view kPackArtifactPrefix = "artifacts/";
inline constexpr std::string_view kPackZipName = "custody-pack.zip";
inline constexpr std::string_view kPackJsonName = "custody-pack.json";
inline constexpr std::string_view kPackPdfName = "custody-pack.pdf";
inline constexpr std::string_view kRootAlgorithm = "sha256-chain";

// The run files a pack takes from the export folder, by these fixed names only (never a numbered
// variant, never an earlier custody file). Each is opened from the folder's descriptor without
// following a link and packed only when it is a regular file; one that is absent or unreadable is
// left out silently. The continuity check's two files are packed only as its result: each when it
// begins as the check's result does (kContinuityLeads) and the receipt does not list it as one of
// the export's outputs.
inline constexpr std::string_view kPackArtifacts[] = {
    kReceiptFile,         kRunReportFile,      kArchiveManifestFile, kArchiveIndexFile,
    kIntegrityReportFile, kEstateJsonFile,     kEstateHtmlFile,      kEstatePdfFile,
    kContinuityJsonFile,  kContinuityTextFile,
};

// The largest pack: the builder refuses to build a larger one (it measures every artefact before
// reading any but the receipt), the verifier to read one. The verifier reads the whole pack into
// memory (entries are then views into it, each listed entry hashed once) and reads the manifest's
// elements again rather than hold them, so its memory is the pack's size plus its directory and
// four bytes per manifest element. A pack holds a dozen run-level files; 1 GiB leaves ample room
// for the receipts and reports of very large estates while keeping a hostile or mistaken
// multi-gigabyte file out of memory.
inline constexpr std::uint64_t kMaxPackBytes = std::uint64_t{1} << 30;

// The pack's closing statement, written into the manifest and the PDF.
extern const std::string_view kPackStatement;

// Builds and publishes a pack of `export_dir` (the empty path is the current folder),
// synchronously on the calling thread. The folder is opened once and every file is opened from it.
// Errors: ReadWrite (the receipt's path) when the receipt cannot be read or is not UTF-8;
// NotValid (the receipt's path) when it is not JSON (the parser's message) or larger than
// kArtefactMaxBytes; NotValid (the archive's path) when the archive would not fit the ZIP format
// or would exceed kMaxPackBytes, found from the artefacts' sizes before any of them is read;
// ReadWrite (the path asked for, the publisher's text) when a publication fails. Nothing is
// published before the archive is complete; files published before a later failure stay, and
// `publisher` lists them.
CustodyResult<CustodyPack> build_custody_pack(Publisher& publisher,
                                              const std::filesystem::path& export_dir);
// The same through a publisher of its own.
CustodyResult<CustodyPack> build_custody_pack(const std::filesystem::path& export_dir);

// The root digest ("sha256-chain") over (name, digest) pairs in order: the state starts as the
// SHA-256 of the program's fixed domain label, and each pair replaces it with
// SHA-256(state || name || 0x00 || digest). An empty list gives the label's own digest.
std::string root_digest_chain(std::span<const std::pair<std::string_view, Sha256Digest>> pairs);

// The same chain folded one pair at a time, for pairs that are never held as a list.
class RootDigestChain {
public:
    RootDigestChain();
    void add(std::string_view name, const Sha256Digest& digest);
    std::string hex() const;

private:
    Sha256Digest state_;
};

// Two lower-case hexadecimal digits per byte.
std::string digest_hex(std::span<const std::uint8_t> bytes);

// One publication through the atomic publisher; the path it used.
// Errors: ReadWrite with `target` and the publisher's error text.
CustodyResult<std::filesystem::path> publish_custody_file(Publisher& publisher,
                                                          const std::filesystem::path& target,
                                                          std::string_view bytes);

// The manifest document (hand-laid JSON, two-space indentation, a line feed at the end).
PackManifest pack_manifest_json(const CustodyPack& pack);
// The same document in its three parts, added to a sink in pieces (texts of any length escaped a
// piece at a time), for a reader that follows a manifest along the writer's rendering:
// everything up to the "entries" line, one element of "entries" (`last` without the comma that
// separates it from the next), and everything after the array. None calls the sink's finish.
struct PackManifestHead {
    std::string_view version;
    std::string_view os;
    std::string_view arch;
    std::uint64_t assembled_unix_seconds = 0;
    InvariantTally tally;
};
void render_pack_manifest_head(const PackManifestHead& head, TextSink& sink);
void render_pack_manifest_entry(std::string_view name, std::uint64_t size_bytes,
                                std::string_view sha256, bool last, TextSink& sink);
void render_pack_manifest_tail(std::string_view root_digest, TextSink& sink);

// The manifest with "pack_zip" as its first member, naming the archive's file name in
// `pack.zip_path`: the text of "custody-pack.json" and the answer of the custody-pack command.
std::string custody_result_json(const CustodyPack& pack);

// The read-me entry "custody/README.txt" for a pack of `version`.
std::string custody_readme(std::string_view version);
// Whether `text` is custody_readme(version), found without writing it out.
bool is_custody_readme(std::string_view text, std::string_view version);

}  // namespace qm
