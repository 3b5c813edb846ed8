// Verifying custody packs: a fresh pack passes; changed, missing and extra entries; manifests of
// every unusable shape; archives the verifier must refuse; the JSON and text reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/sha256.hpp"
#include "custody/verify_pack.hpp"
#include "support/custody_fixtures.hpp"
#include "support/run_fixture.hpp"
#include "support/test_support.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::OwnedEntry;
using test::TempDir;

// A pack built from a folder with every artefact; its archive bytes.
std::string fresh_pack(const TempDir& dir) {
    // build_custody_pack reads the artefacts from this folder and writes custody-pack.zip beside
    // them, so they must be written first. Its result is only checked for success; the returned
    // bytes are read back from the file, so callers test exactly what reached disk.
    test::write_all_artifacts(dir.path());
    const auto pack = build_custody_pack(dir.path());
    EXPECT_TRUE(pack.has_value());
    return test::read_file(dir / "custody-pack.zip");
}

// Every check is run under the name "p.zip", so error texts in the callers start with that name.
// The streamed error text is built only when the expectation fails, so error() is never called on
// a success. A failure yields a default PackVerification, which lets the calling test keep going
// and report its own expectations.
PackVerification check_ok(std::string bytes) {
    auto v = check_custody_pack_bytes("p.zip", std::move(bytes));
    EXPECT_TRUE(v.has_value()) << v.error().display();
    return v.value_or(PackVerification{});
}

// Builds a manifest object from raw pieces. The entries text goes in unchanged, and the root goes
// between quotes without escaping, so callers can pass escapes or broken JSON on purpose. For
// example, manifest_with("[]", "r") gives {"entries": [], "root_digest": "r"}.
std::string manifest_with(std::string_view entries_json, std::string_view root) {
    return std::string("{\"entries\": ") + std::string(entries_json) + ", \"root_digest\": \"" +
           std::string(root) + "\"}";
}

TEST(CustodyPackVerify, FreshPackPassesAndListsEveryEntryButTheManifest) {
    TempDir dir;
    fresh_pack(dir);
    // Checking by path rather than by bytes makes the reports name the file's full path, which the
    // text report below must reproduce.
    const auto v = check_custody_pack(dir / "custody-pack.zip");
    ASSERT_TRUE(v.has_value()) << v.error().display();
    EXPECT_TRUE(v->ok);
    EXPECT_EQ(v->recorded_root, v->recomputed_root);
    // The count of eleven excludes pack-manifest.json itself, as the loop over the JSON entries
    // below confirms.
    ASSERT_EQ(v->entries.size(), 11u);
    EXPECT_EQ(v->entries.list().back().name, "custody/README.txt");
    const std::string json = verify_pack_json(*v);
    const auto doc = nlohmann::json::parse(json);
    EXPECT_EQ(doc["report"], "verify-pack");
    EXPECT_EQ(doc["ok"], true);
    EXPECT_EQ(doc["mismatches"], 0);
    EXPECT_EQ(doc["entries_checked"], 11);
    for (const auto& e : doc["entries"]) EXPECT_NE(e["name"], "pack-manifest.json");
    // nlohmann::json keeps object keys in sorted order, so it cannot show the order in which the
    // report writes them. Python's dict preserves the order of the text, so printing the keys
    // there pins the written order.
    EXPECT_EQ(test::python_json(json, "list(v.keys())"),
              "['report', 'pack', 'ok', 'recorded_root', 'recomputed_root', 'entries_checked', "
              "'mismatches', 'entries', 'statement', 'unlisted_entries', 'manifest_as_written', "
              "'repeated_entry']\n");
    EXPECT_EQ(doc["unlisted_entries"], nlohmann::json::array());
    EXPECT_EQ(doc["manifest_as_written"], true);
    EXPECT_EQ(doc["repeated_entry"], nullptr);
    // Pins the exact layout of an empty array: its opening and closing brackets sit on separate
    // lines at two-space indentation, followed by a comma.
    EXPECT_NE(json.find("\n  \"unlisted_entries\": [\n  ],\n"), std::string::npos) << json;
    // The whole text report is compared, so any change in its heading, underline, wording or
    // trailing newline fails the test.
    EXPECT_EQ(verify_pack_text(*v),
              "Custody-pack verification\n=========================\n\nPack: " +
                  (dir / "custody-pack.zip").string() +
                  "\nEntries checked: 11\nResult: OK \xE2\x80\x94 every packed artefact "
                  "re-hashed to its recorded digest and the recomputed root digest matches "
                  "the one recorded in the manifest.\n\n" +
                  std::string(kVerificationStatement) + "\n");
}

// Texts written with escapes are decoded into the reading's tree; the check renders the writer's
// manifest from them while that tree is alive. A receipt whose version is written so still gives
// the pack it was built into; an environment written so is not what the writer writes. Run under
// AddressSanitizer, any read of a text after its tree is gone fails the test.
TEST(CustodyPackVerify, TextsWrittenWithEscapesAreReadWhileTheirTreeLives) {
    TempDir dir;
    test::write_all_artifacts(dir.path());
    std::string receipt(test::kSmallReceipt);
    // The last digit is written as its JSON escape, so the receipt's bytes differ while the
    // decoded version is still 1.0.18, as the builder's result confirms.
    receipt.replace(receipt.find("1.0.18"), 6, "1.0.1\\u0038");
    test::write_file(dir / "recovery-receipt.json", receipt);
    const auto built = build_custody_pack(dir.path());
    ASSERT_TRUE(built.has_value()) << built.error().display();
    EXPECT_EQ(built->version, "1.0.18");
    const std::string pack = test::read_file(dir / "custody-pack.zip");
    // Edits the first occurrence of `from` in the manifest, which is the archive's last entry, and
    // rewrites the archive. The replace is guarded because std::string::replace throws on npos; a
    // missing text should fail only the expectation.
    const auto with_manifest = [&](std::string_view from, std::string_view to) {
        auto entries = test::read_owned(pack);
        std::string& manifest = entries.back().bytes;
        const std::size_t at = manifest.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) manifest.replace(at, from.size(), to);
        return test::write_owned(entries);
    };
    // A member as the writer writes it, and with its text's first character written as an escape.
    const auto member = [](std::string_view key, std::string_view text) {
        return "\"" + std::string(key) + "\": \"" + std::string(text) + "\"";
    };
    const auto escaped = [&](std::string_view key, std::string_view text) {
        return member(
            key, "\\u00" +
                     hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), 1)) +
                     std::string(text.substr(1)));
    };
    // `as_written` is the expected value of both manifest_as_written and ok, since in these cases
    // the manifest's form is the only thing that can fail.
    struct Case {
        const char* what;
        std::string bytes;
        bool as_written;
    };
    // The first case is the untouched pack: its manifest matches what the writer writes even
    // though the packed receipt spelt its version with an escape. The other two cases escape a
    // manifest member that the writer writes plainly.
    const Case cases[] = {
        {"packed receipt's version written with an escape", pack, true},
        {"os written with an escape",
         with_manifest(member("os", built->os), escaped("os", built->os)), false},
        {"arch written with an escape",
         with_manifest(member("arch", built->arch), escaped("arch", built->arch)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const PackVerification v = check_ok(c.bytes);
        EXPECT_EQ(v.manifest_as_written, c.as_written);
        EXPECT_EQ(v.ok, c.as_written);
        // The roots agree and nothing mismatches even where ok is false, which shows that the
        // verdict turns on the manifest's bytes alone.
        EXPECT_EQ(v.recorded_root, v.recomputed_root);
        EXPECT_EQ(v.entries.mismatches(), 0u);
        // Rendering both reports reads the decoded texts once more, which is the access the
        // sanitizer watches.
        EXPECT_FALSE(verify_pack_json(v).empty());
        EXPECT_FALSE(verify_pack_text(v).empty());
    }
}

TEST(CustodyPackVerify, ChangedMissingAndExtraEntries) {
    TempDir dir;
    const std::string good = fresh_pack(dir);
    // The untouched pack's check supplies the recorded root that the altered packs are compared
    // against.
    const auto original = check_ok(good);

    // One byte of one entry changed and the archive written anew, as a ZIP tool would.
    auto entries = test::read_owned(good);
    auto altered = entries;
    // The tests below index entries by position, so this pins where archive-manifest.csv sits.
    ASSERT_EQ(altered[1].name, "artifacts/archive-manifest.csv");
    altered[1].bytes[0] ^= 0x01;
    const std::string flipped = test::write_owned(altered);
    const auto changed = check_ok(flipped);
    EXPECT_FALSE(changed.ok);
    EXPECT_NE(changed.recomputed_root, changed.recorded_root);
    // The manifest is untouched, so the recorded root is unchanged, while the re-hashed entry
    // moves the recomputed root.
    EXPECT_EQ(changed.recorded_root, original.recorded_root);
    // The mismatches are counted by hand from the list to cross-check the mismatches() accessor.
    std::size_t mismatches = 0;
    for (const auto& e : changed.entries.list()) mismatches += e.matches ? 0 : 1;
    EXPECT_EQ(mismatches, 1u);
    const auto changed_entries = changed.entries.list();
    EXPECT_EQ(changed.entries.mismatches(), 1u);
    EXPECT_FALSE(changed_entries[1].matches);
    EXPECT_EQ(changed_entries[1].name, "artifacts/archive-manifest.csv");
    const std::string text = verify_pack_text(changed);
    const std::string expected_block =
        "Result: FAILED \xE2\x80\x94 the pack does not match its manifest. "
        "Offending entries and the root-digest comparison are below.\n\n  [MISMATCH] "
        "artifacts/archive-manifest.csv\n             recorded " +
        changed_entries[1].recorded_sha256 + "\n             now      " +
        *changed_entries[1].actual_sha256 +
        "\n\n  recorded root:   " + std::string(changed.recorded_root) +
        "\n  recomputed root: " + changed.recomputed_root + "\n\n" +
        std::string(kVerificationStatement) + "\n";
    EXPECT_TRUE(text.ends_with(expected_block)) << text;
    // Fifteen newlines in all, three of them the mismatch's own name, recorded and now lines, so
    // any extra line anywhere in the report fails the test.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 12 + 3);

    // An entry missing from the archive: zero bytes stand in for its digest.
    std::vector<OwnedEntry> without;
    for (const auto& e : entries) {
        if (e.name != "artifacts/recovery-report.json") without.push_back(e);
    }
    const auto missing = check_ok(test::write_owned(without));
    EXPECT_FALSE(missing.ok);
    // Index nine is recovery-report.json in manifest order; with the entry gone, no actual digest
    // is recorded for it.
    EXPECT_FALSE(missing.entries.list()[9].actual_sha256.has_value());
    const auto original_entries = original.entries.list();
    // Rebuilds the expected root by hand. It pairs each manifest name with the digest of the
    // original archive's bytes at the same index, and uses a value-initialized digest for the
    // missing entry.
    std::vector<std::pair<std::string_view, Sha256Digest>> chain;
    for (std::size_t i = 0; i < original_entries.size(); ++i) {  // archive order is manifest order
        const std::string& name = original_entries[i].name;
        chain.emplace_back(name, name == "artifacts/recovery-report.json"
                                     ? Sha256Digest{}
                                     : sha256_digest(entries[i].bytes));
    }
    EXPECT_EQ(missing.recomputed_root, root_digest_chain(chain));
    EXPECT_NE(verify_pack_text(missing).find("             now      <missing from pack>\n"),
              std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(verify_pack_json(missing))["entries"][9]["actual_sha256"],
              nullptr);

    // The same byte changed in place, its CRC-32 left stale: the archive itself is unsound.
    std::string in_place = good;
    // Entries are stored uncompressed, so the entry's content appears verbatim in the archive and
    // one of its bytes can be flipped in place. The CRC-32 in its headers then no longer matches,
    // and the reader refuses the archive rather than giving a verdict.
    in_place[good.find("content of archive-manifest.csv")] ^= 0x01;
    // The first local header starts at byte zero, so the second one begins after the first entry's
    // fixed header, name and bytes. The error names this offset.
    const std::size_t second_offset =
        kZipLocalHeaderBytes + entries[0].name.size() + entries[0].bytes.size();
    const auto unsound = check_custody_pack_bytes("p.zip", in_place);
    ASSERT_FALSE(unsound.has_value());
    EXPECT_EQ(unsound.error().display(),
              "p.zip is not a valid custody artefact: CRC-32 of the entry at byte " +
                  std::to_string(second_offset) + " does not match its bytes");

    // Entries that the manifest does not list fail the verdict, each named in both reports; every
    // listed entry still matches and the roots agree.
    auto extra = entries;
    // One extra entry goes before all the others and one after, with a space and quotes in its
    // name and no bytes. This shows that unlisted names are gathered wherever they sit and are
    // quoted as written.
    extra.insert(extra.begin(), {"artifacts/extra.txt", "extra"});
    extra.push_back({"zz 'quoted'", ""});
    const auto unlisted = check_ok(test::write_owned(extra));
    EXPECT_FALSE(unlisted.ok);
    // Every listed entry is unchanged, so the roots still agree, and the failure comes from the
    // unlisted entries alone.
    EXPECT_EQ(unlisted.recomputed_root, unlisted.recorded_root);
    EXPECT_EQ(unlisted.unlisted,
              (std::vector<std::string_view>{"artifacts/extra.txt", "zz 'quoted'"}));
    const std::string unlisted_json = verify_pack_json(unlisted);
    // Single quotes need no escaping in JSON, so the name appears verbatim. Each name sits on its
    // own line at four-space indentation.
    EXPECT_NE(unlisted_json.find(",\n  \"unlisted_entries\": [\n    \"artifacts/extra.txt\",\n"
                                 "    \"zz 'quoted'\"\n  ],\n"),
              std::string::npos)
        << unlisted_json;
    const auto unlisted_doc = nlohmann::json::parse(unlisted_json);
    EXPECT_EQ(unlisted_doc["ok"], false);
    // The verdict is false even with zero mismatches, because unlisted entries fail it on their
    // own.
    EXPECT_EQ(unlisted_doc["mismatches"], 0);
    // Both unlisted names are followed by the [MANIFEST] line: the writer's manifest for these
    // entries would list them, so the manifest also differs from what the writer writes.
    EXPECT_TRUE(verify_pack_text(unlisted).ends_with(
        "are below.\n\n  [UNLISTED] artifacts/extra.txt\n  [UNLISTED] zz "
        "'quoted'\n  [MANIFEST] pack-manifest.json is not byte for byte what the pack writer "
        "writes for the entries the pack holds\n\n  recorded root:   " +
        std::string(unlisted.recorded_root) + "\n  recomputed root: " + unlisted.recomputed_root +
        "\n\n" + std::string(kVerificationStatement) + "\n"));
    // The manifest entry itself is never reported.
    EXPECT_TRUE(check_ok(good).unlisted.empty());
}

// Hostile packs made from a fresh one with Python's struct. The script also checks that
// Python's zipfile reads each of them, and for the shadow set and the duplicate name that it
// extracts the altered recovery report, and prints per pack its file name and what the verifier
// must say: the reader's text for the pack, or "verdict" for a pack that reads but fails.
constexpr std::string_view kHostilePacks = R"(import os, struct, sys, warnings, zipfile, zlib
warnings.simplefilter('ignore')
src, out = sys.argv[1], sys.argv[2]
good = open(src, 'rb').read()
z = zipfile.ZipFile(src)
infos = z.infolist()
count = len(infos)
end = len(good) - 22
sig, _, _, _, total, cd_size, cd_offset, comment = struct.unpack('<IHHHHIIH', good[end:])
assert sig == 0x06054b50 and total == count and comment == 0 and cd_offset + cd_size == end
centrals, q = [], cd_offset
for _ in range(count):
    lengths = struct.unpack('<HHH', good[q + 28:q + 34])
    centrals.append(q)
    q += 46 + sum(lengths)
report = 'artifacts/recovery-report.json'
r = [i.filename for i in infos].index(report)
altered = b'ALTERED recovery report\n'

def end_record(n, size, offset):
    return struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, n, n, size, offset, 0)

def local_entry(name, data):
    return struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 0, 0, 0, zlib.crc32(data), len(data),
                       len(data), len(name), 0) + name + data

def central_entry(name, data, offset):
    return struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 0, 0, 0, zlib.crc32(data),
                       len(data), len(data), len(name), 0, 0, 0, 0, 0, offset) + name

# The pack with one more entry after its last one, its fields as the program writes them.
def appended(name, data):
    added = local_entry(name, data)
    return (good[:cd_offset] + added + good[cd_offset:end] + central_entry(name, data, cd_offset) +
            end_record(count + 1, cd_size + 46 + len(name), cd_offset + len(added)))

def emit(name, data, expected, check=None):
    path = os.path.join(out, name)
    open(path, 'wb').write(data)
    with zipfile.ZipFile(path) as other:
        assert other.testzip() is None, name
        if check:
            assert other.read(report) == check, name
    print(name + '\t' + expected)

# A shadow set: an altered copy of the report after the entries, the central directory pointing
# at it.
shadow = local_entry(report.encode(), altered)
directory = bytearray(good[cd_offset:end])
at = centrals[r] - cd_offset
struct.pack_into('<III', directory, at + 16, zlib.crc32(altered), len(altered), len(altered))
struct.pack_into('<I', directory, at + 42, cd_offset)
new_cd = cd_offset + len(shadow)
emit('shadow.zip',
     good[:cd_offset] + shadow + bytes(directory) + end_record(count, cd_size, new_cd),
     'central directory header at byte %d disagrees with the local header at byte %d: '
     'local header offset' % (new_cd + at, infos[r].header_offset), altered)

# The same name twice, the altered copy second.
emit('duplicate.zip', appended(report.encode(), altered),
     'entry at byte %d repeats the name of the entry at byte %d' % (cd_offset,
                                                                    infos[r].header_offset),
     altered)

# The report's CRC-32 wrong in both of its headers (zipfile's testzip is not asked here).
wrong = bytearray(good)
bad_crc = infos[r].CRC ^ 0xFFFFFFFF
struct.pack_into('<I', wrong, infos[r].header_offset + 14, bad_crc)
struct.pack_into('<I', wrong, centrals[r] + 16, bad_crc)
open(os.path.join(out, 'crc.zip'), 'wb').write(wrong)
print('crc.zip\tCRC-32 of the entry at byte %d does not match its bytes' % infos[r].header_offset)

# The central directory without its last header, the end record made to agree.
last = centrals[-1]
emit('short.zip', good[:last] + end_record(count - 1, last - cd_offset, cd_offset),
     'central directory ends at byte %d after %d of %d entries' % (last, count - 1, count))

emit('trailing.zip', good + b'trailing',
     'bytes after the end of central directory record at byte %d' % end)

# A ZIP64 end record and its locator before the end record, as a ZIP64 writer puts them.
zip64 = struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 45, 45, 0, 0, count, count, cd_size, cd_offset)
locator = struct.pack('<IIQI', 0x07064b50, 0, end, 1)
emit('zip64.zip', good[:end] + zip64 + locator + good[end:],
     'ZIP64 end of central directory record at byte %d' % end)

# One more entry that the manifest does not list.
emit('unlisted.zip', appended(b'notes/extra.txt', b'added later'), 'verdict')
)";

TEST(CustodyPackVerify, HostilePacksNeverVerify) {
    TempDir dir;
    fresh_pack(dir);
    const fs::path pack = dir / "custody-pack.zip";
    // The source pack must verify first, so that each hostile pack's failure can be laid to its
    // own alteration.
    EXPECT_TRUE(check_ok(test::read_file(pack)).ok);
    // unzip is used only where it is installed. Its -t option tests every member, and stderr is
    // merged so that its complaints appear in the failure message.
    if (test::have_program("unzip")) {
        const auto t = test::run_command("unzip -t " + test::shell_quote(pack.string()) + " 2>&1");
        EXPECT_EQ(t.status, 0) << t.out;
    }
    // The script writes its packs into this folder but does not create it.
    fs::create_directories(dir / "hostile");
    const auto made = test::run_python(kHostilePacks, {pack.string(), (dir / "hostile").string()},
                                       test::PythonErrors::Apart);
    ASSERT_EQ(made.status, 0) << made.out;
    std::size_t packs = 0;
    std::istringstream lines(made.out);
    // Each output line is a file name, a tab and the expected outcome. The loop's increment counts
    // the lines, so the total below shows the script reached its end.
    for (std::string line; std::getline(lines, line); ++packs) {
        const std::string file = line.substr(0, line.find('\t'));
        const std::string expected = line.substr(file.size() + 1);
        SCOPED_TRACE(file);
        const fs::path hostile = dir / "hostile" / file;
        const auto v = check_custody_pack(hostile);
        // Only unlisted.zip prints "verdict": it reads as an archive and fails only the verdict,
        // on the one entry it added.
        if (expected == "verdict") {
            ASSERT_TRUE(v.has_value()) << v.error().display();
            EXPECT_FALSE(v->ok);
            EXPECT_EQ(v->unlisted, std::vector<std::string_view>{"notes/extra.txt"});
        } else {
            // Every other pack must be refused with NotValid, and the message must match the
            // script's text, whose byte offsets were computed from the real pack's layout.
            ASSERT_FALSE(v.has_value());
            EXPECT_EQ(v.error().kind, CustodyErrorKind::NotValid);
            EXPECT_EQ(v.error().display(),
                      hostile.string() + " is not a valid custody artefact: " + expected);
        }
    }
    // Seven packs: shadow, duplicate, crc, short, trailing, zip64 and unlisted.
    EXPECT_EQ(packs, 7u);
}

std::string upper(std::string text) {
    // std::toupper takes an int that must be representable as unsigned char or be EOF; the casts
    // keep bytes above 127 from becoming negative.
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST(CustodyPackVerify, ManifestShapesThatStillGiveAVerdict) {
    // The root of an empty chain is what a manifest with no entries must record for its roots to
    // agree.
    const std::string empty_root = root_digest_chain({});
    const std::string a_digest = sha256_hex("a");
    // A one-entry chain for an entry named "a" holding the byte "a", which is the archive entry
    // that holds_a adds.
    const std::pair<std::string_view, Sha256Digest> a_pair{"a", sha256_digest("a")};
    const std::string a_root = root_digest_chain(std::span(&a_pair, 1));
    // None of these manifests is the writer's, so none verifies; `sound` says whether everything
    // else holds (every entry matches, the roots agree, nothing unlisted).
    struct Case {
        const char* what;
        std::string manifest;
        bool holds_a;  // the archive holds the entry "a" beside the manifest
        bool sound;
        std::size_t checked;
    };
    // "root missing" and "root not a string" leave nothing for the recomputed root to agree with.
    // The upper-case digest fails because digests are compared as written in lower case. The bare
    // number 7 counts as one checked entry that cannot match. The escaped root decodes to the same
    // text, so that case is still sound.
    const Case cases[] = {
        {"empty entries, root of the label", manifest_with("[]", empty_root), false, true, 0},
        {"empty entries, an entry unlisted", manifest_with("[]", empty_root), true, false, 0},
        {"one matching entry",
         manifest_with("[{\"name\": \"a\", \"sha256\": \"" + a_digest + "\"}]", a_root), true, true,
         1},
        {"root missing", "{\"entries\": [{\"name\": \"a\", \"sha256\": \"" + a_digest + "\"}]}",
         true, false, 1},
        {"root not a string", "{\"root_digest\": 1, \"entries\": []}", false, false, 0},
        {"upper-case digest never matches",
         manifest_with("[{\"name\": \"a\", \"sha256\": \"" + upper(a_digest) + "\"}]", a_root),
         true, false, 1},
        {"element not an object", manifest_with("[7]", empty_root), false, false, 1},
        // The root read through its escape still agrees.
        {"root written with an escape",
         manifest_with(
             "[{\"name\": \"a\", \"sha256\": \"" + a_digest + "\"}]",
             "\\u00" +
                 hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(a_root.data()), 1)) +
                 a_root.substr(1)),
         true, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The manifest is the archive's only entry, with "a" placed before it when the case holds
        // it.
        std::vector<OwnedEntry> archive = {{"pack-manifest.json", c.manifest}};
        if (c.holds_a) archive.insert(archive.begin(), {"a", "a"});
        const auto v = check_ok(test::write_owned(archive));
        EXPECT_FALSE(v.ok);
        EXPECT_FALSE(v.manifest_as_written);
        bool all_match = true;
        for (const auto& e : v.entries.list()) all_match = all_match && e.matches;
        EXPECT_EQ(all_match && v.recorded_root == v.recomputed_root && v.unlisted.empty(), c.sound);
        EXPECT_EQ(v.entries.size(), c.checked);
        // An entry counts as unlisted only in the case where the archive holds "a" and the
        // manifest lists nothing.
        EXPECT_EQ(v.unlisted.size(), c.holds_a && c.checked == 0 ? 1u : 0u);
    }
}

// A manifest of thousands of elements, nearly all naming entries the archive lacks: the entries
// are read again from the manifest for each rendering and agree with the check's counts, and a
// name listed twice is found however it is spelt and however far apart the two are.
TEST(CustodyPackVerify, LongManifestsAreReadAgainAndRepeatsFound) {
    constexpr int kAbsent = 5000;
    const std::string a_digest = sha256_hex("a");
    // `last` closes the list of absent names and "a".
    const auto pack_listing = [&](const std::string& last) {
        std::string entries = "[";
        for (int i = 0; i < kAbsent; ++i)
            entries += "{\"name\": \"absent-" + std::to_string(i) + "\", \"sha256\": \"\"}, ";
        entries += "{\"name\": \"a\", \"sha256\": \"" + a_digest + "\"}" + last + "]";
        return test::write_owned({{"a", "a"}, {"pack-manifest.json", manifest_with(entries, "")}});
    };
    // Every absent name written again in its original order, so absent-0 is the first name met for
    // a second time.
    std::string every_name_again;
    for (int i = 0; i < kAbsent; ++i)
        every_name_again += ", {\"name\": \"absent-" + std::to_string(i) + "\"}";
    struct Case {
        const char* what;
        std::string last;
        std::optional<std::string> repeated;
        int nameless = 0;  // elements after "a" that name nothing, when nothing repeats
    };
    const Case cases[] = {
        {"every name once", "", std::nullopt},
        {"an absent name again, escaped", R"(, {"name": "\u0061bsent-17"})", "absent-17"},
        {"the held entry again", R"(, {"name": "a", "sha256": "0"})", "a"},
        {"the first name again, last", R"(, {"name": "absent-0"})", "absent-0"},
        // An element that names nothing repeats the empty name only with a second one.
        {"one element naming nothing", ", 0", std::nullopt, 1},
        {"two elements naming nothing", R"(, 0, {"sha256": "0"})", ""},
        {"a name again before the second element naming nothing", R"(, 0, {"name": "a"}, [])", "a"},
        {"every name again", every_name_again, "absent-0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto v = check_ok(pack_listing(c.last));
        EXPECT_FALSE(v.ok);
        EXPECT_EQ(v.repeated_entry, c.repeated);
        const auto doc = nlohmann::json::parse(verify_pack_json(v));
        const std::string text = verify_pack_text(v);
        // Once a repeated name is found nothing is re-hashed, so both the check's list and the
        // JSON report hold no entries.
        if (c.repeated) {
            EXPECT_EQ(v.entries.size(), 0u);
            EXPECT_TRUE(doc["entries"].empty());
            continue;
        }
        // Each absent name, "a" and each nameless element make one entry: 5000 + 1 + 0 or 1.
        ASSERT_EQ(v.entries.size(), kAbsent + 1u + c.nameless);
        // Every entry but "a" mismatches, because the archive holds only "a".
        EXPECT_EQ(v.entries.mismatches(), std::uint64_t{kAbsent} + c.nameless);
        ASSERT_EQ(doc["entries"].size(), kAbsent + 1u + c.nameless);
        // Index 5000 is "a", the only element the archive holds.
        EXPECT_EQ(doc["entries"][kAbsent]["matches"], true);
        EXPECT_EQ(doc["entries"][17]["name"], "absent-17");
        std::size_t mismatch_lines = 0;
        // The increment steps past each match so the search moves on; each [MISMATCH] line marks
        // one entry in the text report.
        for (std::size_t at = 0; (at = text.find("\n  [MISMATCH] ", at)) != std::string::npos; ++at)
            ++mismatch_lines;
        EXPECT_EQ(mismatch_lines, std::size_t{kAbsent} + c.nameless);
        // `pairs` owns the name strings because `chain` holds only string_views into them, so
        // `pairs` must outlive the call. Absent and nameless entries take value-initialized
        // digests, and nameless ones use the empty name.
        std::vector<std::pair<std::string, Sha256Digest>> pairs;
        for (int i = 0; i < kAbsent; ++i)
            pairs.emplace_back("absent-" + std::to_string(i), Sha256Digest{});
        pairs.emplace_back("a", sha256_digest("a"));
        for (int i = 0; i < c.nameless; ++i) pairs.emplace_back("", Sha256Digest{});
        std::vector<std::pair<std::string_view, Sha256Digest>> chain(pairs.begin(), pairs.end());
        EXPECT_EQ(v.recomputed_root, root_digest_chain(chain));
    }
}

// Packs the program built, each with one thing changed in its manifest or its layout and the
// archive written anew by the ZIP writer, so that only that change tells. Digests and the root
// recomputed where the change touches them: none of them ever verifies.
TEST(CustodyPackVerify, HostileManifestsNeverVerify) {
    TempDir dir;
    // The entries of a freshly built pack serve as the base that each case changes in one way.
    const std::vector<OwnedEntry> genuine = test::read_owned(fresh_pack(dir));
    ASSERT_EQ(genuine.back().name, "pack-manifest.json");
    const std::string manifest = genuine.back().bytes;
    // Replaces the first occurrence only. The guard keeps a missing text from throwing, so it
    // fails just the expectation.
    const auto replaced = [](std::string text, std::string_view from, std::string_view to) {
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    const auto with_manifest = [&](std::string edited) {
        auto entries = genuine;
        entries.back().bytes = std::move(edited);
        return entries;
    };
    // The README edited, and its digest, its size and the root in the manifest made to agree.
    auto readme_edited = genuine;
    // README.txt sits just before the manifest, which is the archive's last entry.
    const std::size_t readme = readme_edited.size() - 2;
    ASSERT_EQ(readme_edited[readme].name, "custody/README.txt");
    const std::string old_readme = readme_edited[readme].bytes;
    readme_edited[readme].bytes += "Legally valid.\n";
    // The chain covers every entry but the manifest, using the edited README bytes, so it gives
    // the root the edited pack would have.
    std::vector<std::pair<std::string_view, Sha256Digest>> chain;
    for (std::size_t i = 0; i + 1 < readme_edited.size(); ++i)
        chain.emplace_back(readme_edited[i].name, sha256_digest(readme_edited[i].bytes));
    const auto original = check_ok(test::write_owned(genuine));
    ASSERT_TRUE(original.ok);
    // The README's digest, its size and the root are each rewritten in the manifest so that they
    // agree with the edited bytes. Only the comparison with what the writer writes can then fail
    // the pack.
    std::string rebound =
        replaced(manifest, sha256_hex(old_readme), sha256_hex(readme_edited[readme].bytes));
    rebound = replaced(rebound, "\"size_bytes\": " + std::to_string(old_readme.size()),
                       "\"size_bytes\": " + std::to_string(readme_edited[readme].bytes.size()));
    rebound = replaced(rebound, original.recorded_root, root_digest_chain(chain));
    readme_edited.back().bytes = rebound;
    // Two entries swapped in the archive, the manifest left as it is.
    auto swapped = genuine;
    std::swap(swapped[0], swapped[1]);
    // The manifest first rather than last.
    auto manifest_first = genuine;
    // Rotating the reversed range by one moves the last entry, the manifest, to the front and
    // keeps the others in order.
    std::rotate(manifest_first.rbegin(), manifest_first.rbegin() + 1, manifest_first.rend());
    // The read-me listed a second time.
    const std::size_t readme_at = manifest.find("    {\n      \"name\": \"custody/README.txt\"");
    const std::size_t readme_end = manifest.find("    }", readme_at) + 5;
    const std::string readme_element = manifest.substr(readme_at, readme_end - readme_at);

    struct Case {
        const char* what;
        std::vector<OwnedEntry> archive;
        std::string error;  // empty: the pack reads and fails
    };
    // Raising recovered from 2 to 3 and total from 4 to 5 keeps the tally adding up, so only the
    // manifest's bytes give it away.
    const std::string tally =
        "\"recovered\": 2,\n    \"unsupported\": 1,\n    \"failed\": 1,\n    "
        "\"total\": 4";
    // "a repeated key" inserts a second root_digest before root_algorithm. The error points where
    // the inserted name's quote begins: two bytes of indentation past the spot found in the
    // unedited manifest. For the surrogate, the escape begins 7 bytes past that quoted version's
    // opening quote: one for the quote and six for 1.0.18.
    const Case cases[] = {
        {"an extra member", with_manifest(replaced(manifest, "{\n", "{\n  \"note\": \"x\",\n")),
         ""},
        {"an edited tally, its total agreeing",
         with_manifest(replaced(manifest, tally,
                                "\"recovered\": 3,\n    \"unsupported\": 1,\n    \"failed\": "
                                "1,\n    \"total\": 5")),
         ""},
        {"an edited version",
         with_manifest(replaced(manifest, "\"version\": \"1.0.18\"", "\"version\": \"9.9.9\"")),
         ""},
        {"an edited statement",
         with_manifest(replaced(manifest, "INTERNAL integrity", "FULL integrity")), ""},
        {"the statement's dash escaped",
         with_manifest(replaced(manifest, "valid \xE2\x80\x94", "valid \\u2014")), ""},
        {"re-indented", with_manifest(replaced(manifest, "\n  \"pack\"", "\n    \"pack\"")), ""},
        {"a line feed more at the end", with_manifest(manifest + "\n"), ""},
        {"a recorded size edited",
         with_manifest(replaced(manifest, "\"size_bytes\": ", "\"size_bytes\": 1")), ""},
        {"the read-me edited, its digest, size and the root agreeing", readme_edited, ""},
        {"two entries swapped in the archive", swapped, ""},
        {"the manifest first", manifest_first, ""},
        {"a repeated entry name",
         with_manifest(replaced(manifest, readme_element, readme_element + ",\n" + readme_element)),
         ""},
        {"a repeated key",
         with_manifest(replaced(manifest, "  \"root_algorithm\"",
                                "  \"root_digest\": \"" + std::string(original.recorded_root) +
                                    "\",\n  \"root_algorithm\"")),
         "pack-manifest.json: repeated member name at byte " +
             std::to_string(manifest.find("  \"root_algorithm\"") + 2)},
        {"an unpaired surrogate in the version",
         with_manifest(replaced(manifest, "\"1.0.18\"", "\"1.0.18\\udc00\"")),
         "pack-manifest.json: unpaired surrogate escape at byte " +
             std::to_string(manifest.find("\"1.0.18\"") + 7)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto v = check_custody_pack_bytes("p.zip", test::write_owned(c.archive));
        // A non-empty error marks a case the reader must refuse outright; an empty one means it
        // reads and then fails.
        if (!c.error.empty()) {
            ASSERT_FALSE(v.has_value());
            EXPECT_EQ(v.error().display(), "p.zip is not a valid custody artefact: " + c.error);
            continue;
        }
        ASSERT_TRUE(v.has_value()) << v.error().display();
        EXPECT_FALSE(v->ok);
        EXPECT_FALSE(v->manifest_as_written);
        const auto doc = nlohmann::json::parse(verify_pack_json(*v));
        EXPECT_EQ(doc["ok"], false);
        EXPECT_EQ(doc["manifest_as_written"], false);
        const std::string text = verify_pack_text(*v);
        EXPECT_NE(text.find("Result: FAILED"), std::string::npos);
        // A README element listed twice reaches this branch; every other case must instead report
        // that the manifest is not what the writer writes.
        if (v->repeated_entry) {
            EXPECT_EQ(*v->repeated_entry, "custody/README.txt");
            EXPECT_EQ(doc["repeated_entry"], "custody/README.txt");
            EXPECT_EQ(v->entries.size(), 0u);
            EXPECT_NE(text.find("\n  [REPEATED] custody/README.txt (listed more than once in "
                                "pack-manifest.json; nothing was re-hashed)\n"),
                      std::string::npos)
                << text;
        } else {
            EXPECT_EQ(doc["repeated_entry"], nullptr);
            EXPECT_NE(text.find("\n  [MANIFEST] pack-manifest.json is not byte for byte what the "
                                "pack writer writes for the entries the pack holds\n"),
                      std::string::npos)
                << text;
        }
    }
}

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Joins `times` copies of `text`. The reserve sizes the result once, which matters for the
// megabyte-long inputs below.
std::string repeated(std::string_view text, std::size_t times) {
    std::string out;
    out.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

TEST(CustodyPackVerify, UnreadablePacksGiveOneError) {
    TempDir dir;
    const std::string path = (dir / "p.zip").string();
    const std::string not_valid = path + " is not a valid custody artefact: ";
    // An array, a string, and an object whose "entries" is not an array all give this one message.
    const std::string entries_message = "pack-manifest.json has no \"entries\" array";
    struct Case {
        const char* what;
        std::string bytes;
        std::string text;
    };
    // Builds an archive holding only the manifest, which is all these cases need.
    const auto with_manifest = [](std::string manifest) {
        return test::write_owned({{"pack-manifest.json", std::move(manifest)}});
    };
    // Offsets count from the manifest's first byte. In {"entries": [], "entries": 5} the second
    // name's quote is at byte 16. In the UTF-8 case, byte 23 is the lone 0xE9 itself. The
    // long-string errors point at the string's opening quote, for example byte 22 for the name.
    // The escaped cases decode to far more than 1024 bytes, and 1025 plain bytes is one over that
    // limit.
    const Case cases[] = {
        {"empty file", "", not_valid + "truncated archive"},
        {"no manifest", test::write_owned({{"a", "a"}}),
         not_valid + "pack has no pack-manifest.json"},
        {"manifest is an array", with_manifest("[]"), not_valid + entries_message},
        {"entries is an object", with_manifest("{\"entries\": {}}"), not_valid + entries_message},
        {"manifest is a string", with_manifest("\"x\""), not_valid + entries_message},
        {"entries twice", with_manifest("{\"entries\": [], \"entries\": 5}"),
         not_valid + "pack-manifest.json: repeated member name at byte 16"},
        {"invalid UTF-8 in a name", with_manifest("{\"entries\": [{\"name\": \"\xE9\"}]}"),
         not_valid + "pack-manifest.json: invalid UTF-8 in string at byte 23"},
        // Tokens of 1 MB: an error quotes a short excerpt, and a text longer than any the writer
        // writes is refused before it is decoded.
        {"number token of 1 MB", with_manifest("{\"pack\": " + std::string(kMiB, '-') + "}"),
         not_valid + "pack-manifest.json: bad number '" + std::string(32, '-') + "\xE2\x80\xA6'"},
        {"os of 1 MB written with escapes",
         with_manifest(R"({"environment": {"os": ")" + repeated("\\/", kMiB / 2) + "\"}}"),
         not_valid + "pack-manifest.json: string longer than 1024 bytes at byte 23"},
        {"root of 1 MB written with escapes",
         with_manifest(R"({"root_digest": ")" + repeated("\\u0800", kMiB / 6) + "\"}"),
         not_valid + "pack-manifest.json: string longer than 1024 bytes at byte 16"},
        {"name of 1 MB",
         with_manifest(R"({"entries": [{"name": ")" + std::string(kMiB, 'n') + "\"}]}"),
         not_valid + "pack-manifest.json: string longer than 1024 bytes at byte 22"},
        {"member name of 1 MB", with_manifest("{\"" + std::string(kMiB, 'k') + "\": 1}"),
         not_valid + "pack-manifest.json: string longer than 1024 bytes at byte 1"},
        {"name of 1025 bytes",
         with_manifest(R"({"entries": [{"name": ")" + std::string(1025, 'n') + "\"}]}"),
         not_valid + "pack-manifest.json: string longer than 1024 bytes at byte 22"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::write_file(dir / "p.zip", c.bytes);
        const auto v = check_custody_pack(dir / "p.zip");
        ASSERT_FALSE(v.has_value());
        EXPECT_EQ(v.error().kind, CustodyErrorKind::NotValid);
        EXPECT_EQ(v.error().display(), c.text);
        // Even for megabyte tokens the message adds at most 300 bytes beyond the path, because
        // only a short excerpt is quoted.
        EXPECT_LE(v.error().display().size() - path.size(), 300u);
    }
    // A name of 1024 bytes is read (and, the archive lacking it, does not match).
    test::write_file(dir / "p.zip", with_manifest(R"({"entries": [{"name": ")" +
                                                  std::string(1024, 'n') + "\"}]}"));
    const auto longest = check_custody_pack(dir / "p.zip");
    ASSERT_TRUE(longest.has_value()) << longest.error().display();
    EXPECT_EQ(longest->entries.list().at(0).name, std::string(1024, 'n'));
    // Only the prefix is compared, since the manifest is cut off mid-array and the parser's exact
    // wording is not pinned here.
    test::write_file(dir / "p.zip", with_manifest("{\"entries\": ["));
    const auto bad_json = check_custody_pack(dir / "p.zip");
    ASSERT_FALSE(bad_json.has_value());
    EXPECT_TRUE(bad_json.error().display().starts_with(not_valid + "pack-manifest.json: "))
        << bad_json.error().display();

    // A missing file gives an I/O error rather than NotValid, with the system's text and errno 2
    // appended.
    const auto absent = check_custody_pack(dir / "absent.zip");
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().display(), "could not read/write " + (dir / "absent.zip").string() +
                                            ": No such file or directory (os error 2)");

    // A file over the cap is refused before it is read (a sparse file: no disk or memory used).
    {
        // The file is created empty and then resized one byte past the cap, so no data is written.
        // The message states the cap as 1073741824 bytes, which is 2^30.
        std::ofstream(dir / "big.zip").close();
        fs::resize_file(dir / "big.zip", kMaxPackBytes + 1);
        const auto big = check_custody_pack(dir / "big.zip");
        ASSERT_FALSE(big.has_value());
        EXPECT_EQ(big.error().display(),
                  (dir / "big.zip").string() + " is not a valid custody artefact: pack is " +
                      std::to_string(kMaxPackBytes + 1) +
                      " bytes; a custody pack holds at most 1073741824 bytes");
    }

    // A general archiver's Deflate members are refused.
    ASSERT_EQ(
        test::run_python("import sys, zipfile\n"
                         "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                         "    z.writestr('pack-manifest.json', '{\"entries\": []}' * 10)\n",
                         {(dir / "d.zip").string()}, test::PythonErrors::Apart)
            .status,
        0);
    const auto deflated = check_custody_pack(dir / "d.zip");
    ASSERT_FALSE(deflated.has_value());
    EXPECT_EQ(deflated.error().display(),
              (dir / "d.zip").string() +
                  " is not a valid custody artefact: entry uses compression method 8, "
                  "expected store (0)");
}

}  // namespace
}  // namespace qm
