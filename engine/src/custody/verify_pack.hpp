// Checking a custody pack: is every artefact its manifest lists still byte for byte what the
// manifest recorded, and does the recomputed root digest equal the recorded one? A failed check
// is a result (a `PackVerification` whose `ok` is false), not an error; errors are a pack that
// cannot be read, is not a stored ZIP of the expected shape, or whose manifest is missing or
// unusable. The check only reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "custody/pack.hpp"
#include "format/writing.hpp"

namespace qm {

struct PackCheckEntry {
    std::string name;             // the manifest element's "name" when a string, else empty
    std::string recorded_sha256;  // its "sha256" when a string, else empty
    std::optional<std::string> actual_sha256;  // absent when the pack has no entry of that name
    bool matches = false;                      // actual present and equal byte for byte
};

// The same entry with its texts as views, valid for the call that hands it over.
struct PackCheckView {
    std::string_view name;
    std::string_view recorded_sha256;
    std::optional<std::string_view> actual_sha256;
    bool matches = false;
};

// The checked entries of a verification, one per manifest element, in the manifest's order. A
// check does not hold them: it keeps the pack and the digests of the archive entries it hashed,
// and reads the manifest's elements again each time they are visited, so that a manifest of
// millions of elements costs hardly more memory than the pack itself.
class CheckedEntries {
public:
    CheckedEntries() = default;
    // Entries held as they are given (a verification put together by hand).
    explicit CheckedEntries(std::vector<PackCheckEntry> held);

    std::uint64_t size() const { return size_; }
    // The entries whose `matches` is false.
    std::uint64_t mismatches() const { return mismatches_; }
    // Hands each entry to `take`, in order, its texts as views rather than copies.
    void visit(const std::function<void(const PackCheckView&)>& take) const;
    // Every entry at once, copied; for packs known to be small.
    std::vector<PackCheckEntry> list() const;

    struct Source;  // the pack and what the check learnt of it

private:
    friend struct CheckedEntriesMaker;
    std::shared_ptr<const Source> source_;
    std::vector<PackCheckEntry> held_;
    std::uint64_t size_ = 0;
    std::uint64_t mismatches_ = 0;
};

struct PackVerification {
    std::filesystem::path pack;  // as the caller passed it
    // What `recorded_root` and `unlisted` view: the pack the check read (so that no text of it is
    // copied, whatever its length). A verification put together by hand leaves it empty and keeps
    // what they view alive itself.
    std::shared_ptr<const void> texts;
    std::string_view recorded_root;  // the manifest's "root_digest" when a string, else empty
    std::string recomputed_root;     // from the manifest's entries, in the manifest's order
    CheckedEntries entries;          // one per manifest element, in order
    // Archive entries that no manifest element names, in archive order ("pack-manifest.json"
    // aside).
    std::vector<std::string_view> unlisted;
    // The archive holds the listed entries in the order the pack writer writes them, the manifest
    // last, and the manifest is byte for byte what the writer renders for them (members, order,
    // escapes, spacing; the version and tally it takes from the packed receipt).
    bool manifest_as_written = false;
    // The first name the manifest lists a second time. The check stops there: nothing is hashed,
    // `entries` and `recomputed_root` stay empty.
    std::optional<std::string> repeated_entry;
    // Recorded root not empty, equal to the recomputed one, every entry matches, nothing unlisted,
    // no name repeated and the manifest as the writer writes it.
    bool ok = false;
};

// Reads and checks the pack at `pack` (a link naming the pack is followed), reading no more than
// the size it measured when it opened the pack. The verification keeps the pack's bytes for as long
// as its entries are visited. Besides the pack, the check holds four bytes per manifest element
// while it looks for a repeated name, the archive's directory and a digest per hashed entry.
// Errors: ReadWrite (the pack, the system's text) when it cannot be read; NotValid (the pack) with
// the ZIP reader's message, "pack has no pack-manifest.json", "pack-manifest.json: " and the JSON
// parser's message (the manifest is read strictly, JsonStrictness::Strict, and a text the check
// reads, or a member name, longer than 1024 bytes fails it: "string longer than 1024 bytes at byte
// {offset}"), or
// `pack-manifest.json has no "entries" array`; NotValid when the file is
// larger than kMaxPackBytes (custody/pack.hpp).
CustodyResult<PackVerification> check_custody_pack(const std::filesystem::path& pack);

// The same check on pack bytes already in memory (`pack` only names them in the result and in
// errors), which the verification then keeps. The ZIP and manifest errors are those of
// `check_custody_pack`.
CustodyResult<PackVerification> check_custody_pack_bytes(const std::filesystem::path& pack,
                                                         std::string bytes);

// The verify-pack JSON document (hand-laid, two-space indentation, a line feed at the end).
std::string verify_pack_json(const PackVerification& verification);
// The same document handed on in pieces.
void render_verify_pack_json(const PackVerification& verification, TextSink& sink);

// What the text report begins with: a file under its name beside a pack that does not begin so is
// not an earlier verification.
inline constexpr std::string_view kVerificationTextLead = "Custody-pack verification\n";

// The "Custody-pack verification" text report. The pack path and the manifest's names and digests
// are written through line_safe_text, so that none of them can add a line.
std::string verify_pack_text(const PackVerification& verification);
// The same report handed on in pieces.
void render_verify_pack_text(const PackVerification& verification, TextSink& sink);

// The verification's closing statement, in the JSON and the text report.
extern const std::string_view kVerificationStatement;

}  // namespace qm
