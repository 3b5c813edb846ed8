#include "custody/verify_pack.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "artefact/run_folder.hpp"
#include "base/fs.hpp"
#include "base/keyed_hash.hpp"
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

// Whether `part` views bytes within `whole`.
bool within(std::string_view part, std::string_view whole) {
    const auto at = reinterpret_cast<std::uintptr_t>(part.data());
    const auto from = reinterpret_cast<std::uintptr_t>(whole.data());
    return at >= from && at - from <= whole.size() && part.size() <= whole.size() - (at - from);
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

// What a reading of the manifest keeps: the root digest, the environment's members and each
// element's name and recorded digest ("entries" itself is streamed). Anything else, however large,
// is only checked.
bool manifest_keeps(std::size_t depth, std::optional<std::string_view> name) {
    if (!name) return false;
    if (depth == 1) return name == "root_digest" || name == "environment";
    if (depth == 2) return name == "os" || name == "arch" || name == "assembled_unix_seconds";
    return depth == 3 && (name == "name" || name == "sha256");
}

// The longest text the manifest may hold where the check reads it (a name, a digest, the root, the
// environment's members) and the longest member name: the writer writes none longer than an entry
// name can be. A longer one fails the reading before it is decoded, so that no manifest text costs
// memory beyond the pack.
constexpr std::size_t kMaxManifestTextBytes = kMaxEntryNameBytes;

// Reads the manifest, handing each element of "entries" to `take` as it is read; the tree holds
// what manifest_keeps keeps, its texts viewing the manifest. The first reading is strict (no other
// JSON reader may find other entries or another root in it); a manifest read so without fault is
// read again leniently, which reads it the same without looking for repeated names once more.
enum class Reading : bool { First, Again };

std::expected<JsonValue, std::string> read_manifest(
    std::string_view manifest, Reading reading, const std::function<void(const JsonValue&)>& take) {
    return parse_json(manifest, {.strictness = reading == Reading::First ? JsonStrictness::Strict
                                                                         : JsonStrictness::Lenient,
                                 .streamed_key = "entries",
                                 .take_element = [&take](JsonValue&& element) { take(element); },
                                 .keep = manifest_keeps,
                                 .max_string_bytes = kMaxManifestTextBytes,
                                 .view_strings = true});
}

// Finds the first manifest element whose name an earlier element has. The first reading keeps a
// 32-bit keyed hash of each element's name, four bytes an element, and none for an element that
// names nothing (only the second of those matters: it repeats the empty name). The hashes are
// sorted in place and cut down to those that occur more than once. A second reading keeps, for
// each of those hashes, a 64-bit fingerprint (a hash under another key) of the first name that has
// it, and stops at the first element whose fingerprint that name, or another name of its hash,
// already had; a third reading confirms byte for byte that an earlier element has that name. The
// hashes are keyed afresh for every check, so that no manifest can be made whose names all share
// them: whatever the manifest, no more is held than twelve bytes per distinct repeated name.
class RepeatedNames {
public:
    // Hands each element's name to its argument, in order.
    using Reread = std::function<void(const std::function<void(std::string_view)>&)>;

    RepeatedNames() : key_(fresh_hash_key()), fingerprint_key_(fresh_hash_key()) {}

    void add(std::string_view name) {
        if (!name.empty()) hashes_.push_back(hash(name));
        else if (++nameless_ == 2) second_nameless_ = elements_;
        ++elements_;
    }

    std::optional<std::string> first_repeat(const Reread& reread) {
        for (;;) {
            const std::optional<Candidate> candidate = find_candidate(reread);
            if (!candidate) return std::nullopt;
            if (candidate->name.empty() || confirmed(*candidate, reread)) return candidate->name;
            // Two names that share both hashes: the same again under other keys.
            key_ = fresh_hash_key();
            fingerprint_key_ = fresh_hash_key();
            hashes_.clear();
            reread([this](std::string_view name) {
                if (!name.empty()) hashes_.push_back(hash(name));
            });
        }
    }

private:
    struct Candidate {
        std::uint64_t element = 0;
        std::string name;
    };

    std::uint32_t hash(std::string_view name) const {
        return static_cast<std::uint32_t>(KeyedHash::of(key_, name));
    }

    // The first element whose name is, all but certainly, an earlier element's.
    std::optional<Candidate> find_candidate(const Reread& reread) {
        keep_shared_hashes(hashes_);
        if (hashes_.empty() && !second_nameless_) return std::nullopt;
        std::vector<std::uint64_t> first(hashes_.size(), 0);  // 0: no name yet
        std::unordered_set<std::uint64_t> others;  // names that only share a hash with the first
        std::uint64_t element = 0;
        std::optional<Candidate> found;
        reread([&](std::string_view name) {
            const std::uint64_t at = element++;
            if (found) return;
            if (second_nameless_ == at) {
                found = Candidate{at, {}};
                return;
            }
            if (name.empty()) return;
            const std::uint32_t h = hash(name);
            const auto shared = std::lower_bound(hashes_.begin(), hashes_.end(), h);
            if (shared == hashes_.end() || *shared != h) return;
            const std::uint64_t fingerprint = KeyedHash::of(fingerprint_key_, name) | 1;
            std::uint64_t& first_of_hash =
                first[static_cast<std::size_t>(shared - hashes_.begin())];
            if (first_of_hash == 0) {
                first_of_hash = fingerprint;
            } else if (first_of_hash == fingerprint || others.contains(fingerprint)) {
                found = Candidate{at, std::string(name)};
            } else {
                others.insert(fingerprint);
            }
        });
        return found;
    }

    // Whether an element before the candidate has its name.
    static bool confirmed(const Candidate& candidate, const Reread& reread) {
        std::uint64_t element = 0;
        bool earlier = false;
        reread([&](std::string_view name) {
            earlier = earlier || (element < candidate.element && name == candidate.name);
            ++element;
        });
        return earlier;
    }

    HashKey key_;
    HashKey fingerprint_key_;
    std::deque<std::uint32_t> hashes_;
    std::uint64_t elements_ = 0;
    std::uint64_t nameless_ = 0;
    std::optional<std::uint64_t> second_nameless_;
};

// A manifest element as checked: its name and recorded digest, and the digest of the archive entry
// of that name among `digests` (its hexadecimal text kept in `actual`).
PackCheckView checked_entry(const JsonValue& element,
                            const std::unordered_map<std::string_view, Sha256Digest>& digests,
                            std::string& actual) {
    PackCheckView entry;
    entry.name = text_member(element, "name").value_or("");
    entry.recorded_sha256 = text_member(element, "sha256").value_or("");
    if (const auto found = digests.find(entry.name); found != digests.end()) {
        actual = digest_hex(found->second);
        entry.actual_sha256 = actual;
        entry.matches = actual == entry.recorded_sha256;
    }
    return entry;
}

// Follows the manifest, element by element, along what the pack writer writes for the entries the
// archive holds: the listed entries in the archive's order, sorted by name as the writer sorts
// them, the manifest last; the read-me the writer writes for the packed receipt's version; the
// manifest rendered by the writer from that version, the receipt's tally, the manifest's own
// environment and root, and the entries' names, sizes and recorded digests. The rendering is
// compared as it is written, a piece at a time, and nothing is copied: whatever the texts'
// lengths, no more is held than the place reached in the manifest.
class WriterLayout {
public:
    WriterLayout(std::span<const ZipEntry> archive, std::string_view manifest_bytes,
                 const JsonValue& manifest, std::uint64_t elements)
        : archive_(archive),
          manifest_(manifest_bytes),
          elements_(elements),
          rendering_([this](std::string_view piece) { follow(piece); }) {
        possible_ = !archive.empty() && archive.size() - 1 == elements &&
                    archive.back().name == kPackManifestName;
        if (!possible_) return;
        // The rendering is followed as it goes: a difference in the head already counts.
        if (!render_writer_head(manifest)) possible_ = false;
    }

    void take(const PackCheckView& listed) {
        const std::size_t i = taken_++;
        if (!possible_) return;
        const std::string_view name = archive_[i].name;
        if (name != listed.name || (i > 0 && !(archive_[i - 1].name < name))) {
            possible_ = false;
            return;
        }
        render_pack_manifest_entry(name, archive_[i].bytes.size(), listed.recorded_sha256,
                                   taken_ == elements_, rendering_);
    }

    // After the last element.
    bool holds(std::string_view recorded_root) {
        if (possible_) {
            render_pack_manifest_tail(recorded_root, rendering_);
            rendering_.finish();
        }
        return possible_ && at_ == manifest_.size();
    }

private:
    // What the writer renders before the entries: the packed receipt's version and tally (the
    // writer packs no run without its receipt, and with the read-me of its version) and the
    // manifest's own environment; rendered while the receipt's summary, which holds the version,
    // is alive. False when the writer cannot have written this pack.
    bool render_writer_head(const JsonValue& manifest) {
        const std::string receipt_name =
            std::string(kPackArtifactPrefix) + std::string(kReceiptFile);
        std::optional<std::string_view> receipt, readme;
        for (const ZipEntry& entry : archive_.first(archive_.size() - 1)) {
            if (entry.name == receipt_name) receipt = entry.bytes;
            if (entry.name == kPackReadmeName) readme = entry.bytes;
        }
        if (!receipt || !readme) return false;
        const auto summary = summarise_receipt(*receipt);
        if (!summary || !is_custody_readme(*readme, summary->version)) return false;
        const JsonValue* environment = manifest.get("environment");
        const auto assembled = whole_number(
            environment != nullptr ? environment->get("assembled_unix_seconds") : nullptr);
        if (environment == nullptr || !assembled) return false;
        render_pack_manifest_head({.version = summary->version,
                                   .os = text_member(*environment, "os").value_or(""),
                                   .arch = text_member(*environment, "arch").value_or(""),
                                   .assembled_unix_seconds = *assembled,
                                   .tally = summary->tally},
                                  rendering_);
        return true;
    }

    void follow(std::string_view rendered) {
        possible_ = possible_ && manifest_.substr(at_, rendered.size()) == rendered;
        at_ += rendered.size();
    }

    std::span<const ZipEntry> archive_;
    std::string_view manifest_;
    std::uint64_t elements_;
    TextSink rendering_;
    bool possible_ = false;
    std::size_t taken_ = 0;
    std::size_t at_ = 0;
};

}  // namespace

struct CheckedEntries::Source {
    std::string bytes;          // the pack
    std::string_view manifest;  // within `bytes`
    std::string decoded_root;   // the recorded root when it is not the manifest's own bytes
    // The digest of each archive entry the manifest lists, by its name (within `bytes`).
    std::unordered_map<std::string_view, Sha256Digest> digests;
};

// Builds the entries of a check.
struct CheckedEntriesMaker {
    static CheckedEntries make(std::shared_ptr<const CheckedEntries::Source> source,
                               std::uint64_t size, std::uint64_t mismatches) {
        CheckedEntries entries;
        entries.source_ = std::move(source);
        entries.size_ = size;
        entries.mismatches_ = mismatches;
        return entries;
    }
};

CheckedEntries::CheckedEntries(std::vector<PackCheckEntry> held)
    : held_(std::move(held)), size_(held_.size()) {
    for (const PackCheckEntry& entry : held_) mismatches_ += entry.matches ? 0 : 1;
}

void CheckedEntries::visit(const std::function<void(const PackCheckView&)>& take) const {
    if (!source_) {
        for (const PackCheckEntry& e : held_) {
            take(PackCheckView{
                e.name, e.recorded_sha256,
                e.actual_sha256 ? std::optional<std::string_view>(*e.actual_sha256) : std::nullopt,
                e.matches});
        }
        return;
    }
    // The manifest was read without fault before: it reads the same again.
    std::string actual;
    (void)read_manifest(source_->manifest, Reading::Again, [&](const JsonValue& element) {
        take(checked_entry(element, source_->digests, actual));
    });
}

std::vector<PackCheckEntry> CheckedEntries::list() const {
    std::vector<PackCheckEntry> all;
    visit([&all](const PackCheckView& e) {
        all.push_back(PackCheckEntry{
            std::string(e.name), std::string(e.recorded_sha256),
            e.actual_sha256 ? std::optional<std::string>(*e.actual_sha256) : std::nullopt,
            e.matches});
    });
    return all;
}

CustodyResult<PackVerification> check_custody_pack_bytes(const fs::path& pack, std::string bytes) {
    auto source = std::make_shared<CheckedEntries::Source>();
    source->bytes = std::move(bytes);
    const auto archive = read_stored_zip(source->bytes);
    if (!archive) return not_valid(pack, archive.error());

    // The first archive entry of each name; later duplicates are never looked at.
    std::unordered_map<std::string_view, std::size_t> first_of_name;
    first_of_name.reserve(archive->size());
    for (std::size_t i = 0; i < archive->size(); ++i) first_of_name.emplace((*archive)[i].name, i);

    const auto manifest_at = first_of_name.find(kPackManifestName);
    if (manifest_at == first_of_name.end())
        return not_valid(pack, "pack has no pack-manifest.json");
    source->manifest = (*archive)[manifest_at->second].bytes;
    // The elements are counted and their names' hashes kept as they are read.
    std::uint64_t elements = 0;
    RepeatedNames names;
    auto manifest = read_manifest(source->manifest, Reading::First, [&](const JsonValue& element) {
        ++elements;
        names.add(text_member(element, "name").value_or(""));
    });
    if (!manifest) return not_valid(pack, "pack-manifest.json: " + manifest.error());

    PackVerification out;
    out.pack = pack;
    out.texts = source;
    // The root as the manifest holds it when it has no escape, so that it is never copied.
    out.recorded_root = text_member(*manifest, "root_digest").value_or("");
    if (!within(out.recorded_root, source->manifest)) {
        // Decoded from escapes: moved out of the tree, not copied.
        if (auto* members = std::get_if<JsonObject>(&manifest->data)) {
            const auto first =
                std::ranges::find(*members, std::string_view("root_digest"), &JsonMember::first);
            auto* root =
                first != members->end() ? std::get_if<std::string>(&first->second.data) : nullptr;
            if (root != nullptr) source->decoded_root = std::move(*root);
        }
        out.recorded_root = source->decoded_root;
    }
    const JsonValue* entries_member = manifest->get("entries");
    if (entries_member == nullptr || entries_member->as_array() == nullptr)
        return not_valid(pack, "pack-manifest.json has no \"entries\" array");
    // A name listed twice fails the pack before anything is hashed.
    out.repeated_entry = names.first_repeat([&](const auto& take_name) {
        (void)read_manifest(source->manifest, Reading::Again, [&](const JsonValue& element) {
            take_name(text_member(element, "name").value_or(""));
        });
    });
    if (out.repeated_entry) return out;

    // No two elements name the same entry, so each archive entry is hashed at most once; an entry
    // that is never hashed is one the manifest does not list.
    RootDigestChain chain;
    std::uint64_t mismatches = 0;
    WriterLayout layout(*archive, source->manifest, *manifest, elements);
    std::string actual;
    (void)read_manifest(source->manifest, Reading::Again, [&](const JsonValue& element) {
        const std::string_view name = text_member(element, "name").value_or("");
        Sha256Digest digest{};  // zero bytes stand in for an entry the archive lacks
        if (const auto found = first_of_name.find(name); found != first_of_name.end()) {
            const ZipEntry& entry = (*archive)[found->second];
            digest = sha256_digest(entry.bytes);
            source->digests.emplace(entry.name, digest);
        }
        chain.add(name, digest);
        const PackCheckView checked = checked_entry(element, source->digests, actual);
        mismatches += checked.matches ? 0 : 1;
        layout.take(checked);
    });
    out.recomputed_root = chain.hex();
    for (const ZipEntry& entry : *archive) {
        if (!source->digests.contains(entry.name) && entry.name != kPackManifestName)
            out.unlisted.push_back(entry.name);
    }
    out.manifest_as_written = layout.holds(out.recorded_root);
    out.ok = !out.recorded_root.empty() && out.recomputed_root == out.recorded_root &&
             mismatches == 0 && out.unlisted.empty() && out.manifest_as_written;
    out.entries = CheckedEntriesMaker::make(std::move(source), elements, mismatches);
    return out;
}

CustodyResult<PackVerification> check_custody_pack(const fs::path& pack) {
    auto file = open_regular_file(pack, LinkPolicy::Follow, FolderIs::IsDirectory);
    if (!file)
        return std::unexpected(
            CustodyError{CustodyErrorKind::ReadWrite, pack, file.error().display()});
    if (file->size_bytes > kMaxPackBytes) return too_large(pack, file->size_bytes);
    // No more than the size just checked: a pack that grows meanwhile is checked as it was then.
    auto bytes = read_from_start(*file, file->size_bytes);
    if (!bytes)
        return std::unexpected(
            CustodyError{CustodyErrorKind::ReadWrite, pack, bytes.error().display()});
    return check_custody_pack_bytes(pack, std::move(*bytes));
}

std::string verify_pack_json(const PackVerification& v) {
    TextSink sink;
    render_verify_pack_json(v, sink);
    return std::move(sink.text());
}

void render_verify_pack_json(const PackVerification& v, TextSink& sink) {
    JsonLines json;
    // What `json` holds so far goes to the sink.
    const auto hand_on = [&json, &sink]() {
        sink.text() += json.text();
        json.text().clear();
        sink.checkpoint();
    };
    json.line(0, "{", true);
    json.string_member(2, "report", "verify-pack");
    json.string_member(2, "pack", path_text(v.pack));
    json.member(2, "ok", json_bool(v.ok));
    hand_on();
    write_json_string_member(sink, 2, "recorded_root", v.recorded_root);
    json.string_member(2, "recomputed_root", v.recomputed_root);
    json.number_member(2, "entries_checked", v.entries.size());
    json.number_member(2, "mismatches", v.entries.mismatches());
    // The entries as JsonLines::object_array lays them out.
    json.open(2, "entries", '[');
    std::uint64_t left = v.entries.size();
    hand_on();
    v.entries.visit([&](const PackCheckView& e) {
        json.line(4, "{", true);
        hand_on();
        // The manifest's texts, of any length, are escaped into the sink a piece at a time.
        write_json_string_member(sink, 6, "name", e.name);
        write_json_string_member(sink, 6, "recorded_sha256", e.recorded_sha256);
        json.member(6, "actual_sha256", e.actual_sha256 ? json_string(*e.actual_sha256) : "null");
        json.member(6, "matches", json_bool(e.matches), true);
        json.line(4, "}", --left == 0);
        hand_on();
    });
    json.line(2, "]");
    json.string_member(2, "statement", kVerificationStatement);
    // The unlisted names as JsonLines::string_array lays them out.
    json.open(2, "unlisted_entries", '[');
    hand_on();
    for (std::size_t i = 0; i < v.unlisted.size(); ++i) {
        sink.text() += "    ";
        write_json_string(sink, v.unlisted[i]);
        sink.text() += i + 1 == v.unlisted.size() ? "\n" : ",\n";
        sink.checkpoint();
    }
    json.line(2, "]");
    json.member(2, "manifest_as_written", json_bool(v.manifest_as_written));
    hand_on();
    if (v.repeated_entry) {
        write_json_string_member(sink, 2, "repeated_entry", *v.repeated_entry, true);
    } else {
        json.member(2, "repeated_entry", "null", true);
    }
    json.line(0, "}", true);
    hand_on();
    sink.finish();
}

std::string verify_pack_text(const PackVerification& v) {
    TextSink sink;
    render_verify_pack_text(v, sink);
    return std::move(sink.text());
}

void render_verify_pack_text(const PackVerification& v, TextSink& sink) {
    std::string& out = sink.text();
    out += kVerificationTextLead;
    out += std::string(25, '=') + "\n\n";
    out += "Pack: " + line_safe_path(v.pack) + "\n";
    out += "Entries checked: " + decimal(v.entries.size()) + "\n";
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
        // Texts of any length are escaped into the sink a piece at a time.
        const auto line_safe = [&sink](std::string_view text) {
            for_each_text_piece(text, TextSink::kTextPieceBytes, [&sink](std::string_view piece) {
                sink.text() += line_safe_text(piece);
                sink.checkpoint();
            });
        };
        v.entries.visit([&](const PackCheckView& e) {
            if (e.matches) return;
            constexpr std::string_view kIndent = "             ";  // under the name
            out += "  [MISMATCH] ";
            line_safe(e.name);
            out += '\n';
            out += kIndent;
            out += "recorded ";
            line_safe(e.recorded_sha256);
            out += '\n';
            out += kIndent;
            out += "now      ";
            out += e.actual_sha256 ? *e.actual_sha256 : "<missing from pack>";
            out += '\n';
            sink.checkpoint();
        });
        // Archive names are as free as the manifest's.
        for (const std::string_view name : v.unlisted) {
            out += "  [UNLISTED] ";
            line_safe(name);
            out += '\n';
            sink.checkpoint();
        }
        if (v.repeated_entry) {
            out += "  [REPEATED] ";
            line_safe(*v.repeated_entry);
            out += " (listed more than once in pack-manifest.json; nothing was re-hashed)\n";
        } else if (!v.manifest_as_written) {
            out +=
                "  [MANIFEST] pack-manifest.json is not byte for byte what the pack writer "
                "writes for the entries the pack holds\n";
        }
        out += "\n  recorded root:   ";
        line_safe(v.recorded_root);
        out += '\n';
        out += "  recomputed root: " + v.recomputed_root + "\n\n";
    }
    out += kVerificationStatement;
    out += "\n";
    sink.finish();
}

}  // namespace qm
