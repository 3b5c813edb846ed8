// Verifying custody packs: a fresh pack passes; changed, missing and extra entries; manifests of
// every unusable shape; archives the verifier must refuse; the JSON and text reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>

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
    test::write_all_artifacts(dir.path());
    const auto pack = build_custody_pack(dir.path());
    EXPECT_TRUE(pack.has_value());
    return test::read_file(dir / "custody-pack.zip");
}

PackVerification check_ok(std::string_view bytes) {
    auto v = check_custody_pack_bytes("p.zip", bytes);
    EXPECT_TRUE(v.has_value()) << v.error().display();
    return v.value_or(PackVerification{});
}

std::string manifest_with(std::string_view entries_json, std::string_view root) {
    return std::string("{\"entries\": ") + std::string(entries_json) + ", \"root_digest\": \"" + std::string(root) + "\"}";
}

TEST(CustodyPackVerify, FreshPackPassesAndListsEveryEntryButTheManifest) {
    TempDir dir;
    fresh_pack(dir);
    const auto v = check_custody_pack(dir / "custody-pack.zip");
    ASSERT_TRUE(v.has_value()) << v.error().display();
    EXPECT_TRUE(v->ok);
    EXPECT_EQ(v->recorded_root, v->recomputed_root);
    ASSERT_EQ(v->entries.size(), 11u);
    EXPECT_EQ(v->entries.back().name, "custody/README.txt");
    const std::string json = verify_pack_json(*v);
    const auto doc = nlohmann::json::parse(json);
    EXPECT_EQ(doc["report"], "verify-pack");
    EXPECT_EQ(doc["ok"], true);
    EXPECT_EQ(doc["mismatches"], 0);
    EXPECT_EQ(doc["entries_checked"], 11);
    for (const auto& e : doc["entries"]) EXPECT_NE(e["name"], "pack-manifest.json");
    EXPECT_EQ(test::python_json(json, "list(v.keys())"),
              "['report', 'pack', 'ok', 'recorded_root', 'recomputed_root', 'entries_checked', 'mismatches', "
              "'entries', 'statement']\n");
    EXPECT_EQ(verify_pack_text(*v),
              "Custody-pack verification\n=========================\n\nPack: " + (dir / "custody-pack.zip").string() +
                  "\nEntries checked: 11\nResult: OK \u2014 every packed artefact re-hashed to its recorded digest and "
                  "the recomputed root digest matches the one recorded in the manifest.\n\n" +
                  std::string(kVerificationStatement) + "\n");
}

TEST(CustodyPackVerify, ChangedMissingAndExtraEntries) {
    TempDir dir;
    const std::string good = fresh_pack(dir);
    const auto original = check_ok(good);

    // One byte of one entry changed (the archive's CRC-32 is left stale, as tampering would).
    auto entries = test::read_owned(good);
    std::string flipped = good;
    const std::size_t at = flipped.find("content of archive-manifest.csv");
    ASSERT_NE(at, std::string::npos);
    flipped[at] ^= 0x01;
    const auto changed = check_ok(flipped);
    EXPECT_FALSE(changed.ok);
    EXPECT_NE(changed.recomputed_root, changed.recorded_root);
    EXPECT_EQ(changed.recorded_root, original.recorded_root);
    std::size_t mismatches = 0;
    for (const auto& e : changed.entries) mismatches += e.matches ? 0 : 1;
    EXPECT_EQ(mismatches, 1u);
    EXPECT_FALSE(changed.entries[1].matches);
    EXPECT_EQ(changed.entries[1].name, "artifacts/archive-manifest.csv");
    const std::string text = verify_pack_text(changed);
    const std::string expected_block =
        "Result: FAILED \u2014 the pack does not match its manifest. Offending entries and the root-digest comparison "
        "are below.\n\n  [MISMATCH] artifacts/archive-manifest.csv\n             recorded " +
        changed.entries[1].recorded_sha256 + "\n             now      " + *changed.entries[1].actual_sha256 +
        "\n\n  recorded root:   " + changed.recorded_root + "\n  recomputed root: " + changed.recomputed_root + "\n\n" +
        std::string(kVerificationStatement) + "\n";
    EXPECT_TRUE(text.ends_with(expected_block)) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 12 + 3);

    // An entry missing from the archive: zero bytes stand in for its digest.
    std::vector<OwnedEntry> without;
    for (const auto& e : entries) {
        if (e.name != "artifacts/recovery-report.json") without.push_back(e);
    }
    const auto missing = check_ok(test::write_owned(without));
    EXPECT_FALSE(missing.ok);
    EXPECT_FALSE(missing.entries[9].actual_sha256.has_value());
    std::vector<std::pair<std::string_view, Sha256Digest>> chain;
    for (std::size_t i = 0; i < original.entries.size(); ++i) {  // archive order is manifest order
        const std::string& name = original.entries[i].name;
        chain.emplace_back(name, name == "artifacts/recovery-report.json" ? Sha256Digest{} : sha256_digest(entries[i].bytes));
    }
    EXPECT_EQ(missing.recomputed_root, root_digest_chain(chain));
    EXPECT_NE(verify_pack_text(missing).find("             now      <missing from pack>\n"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(verify_pack_json(missing))["entries"][9]["actual_sha256"], nullptr);

    // An extra entry, listed nowhere, changes nothing; nor does a later duplicate of a listed name.
    auto extra = entries;
    extra.insert(extra.begin(), {"artifacts/extra.txt", "extra"});
    extra.push_back({"artifacts/archive-index.html", "a later duplicate"});
    EXPECT_TRUE(check_ok(test::write_owned(extra)).ok);
    // An earlier duplicate is the one hashed.
    auto shadowed = entries;
    shadowed.insert(shadowed.begin(), {"artifacts/archive-index.html", "an earlier duplicate"});
    EXPECT_FALSE(check_ok(test::write_owned(shadowed)).ok);
}

std::string upper(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST(CustodyPackVerify, ManifestShapesThatStillGiveAVerdict) {
    const std::string empty_root = root_digest_chain({});
    const std::string a_digest = sha256_hex("a");
    const std::pair<std::string_view, Sha256Digest> a_pair{"a", sha256_digest("a")};
    const std::string a_root = root_digest_chain(std::span(&a_pair, 1));
    struct Case {
        const char* what;
        std::string manifest;
        bool ok;
        std::size_t checked;
    };
    const Case cases[] = {
        {"empty entries, root of the label", manifest_with("[]", empty_root), true, 0},
        {"one matching entry", manifest_with("[{\"name\": \"a\", \"sha256\": \"" + a_digest + "\"}]", a_root), true, 1},
        {"root missing", "{\"entries\": [{\"name\": \"a\", \"sha256\": \"" + a_digest + "\"}]}", false, 1},
        {"root not a string", "{\"root_digest\": 1, \"entries\": []}", false, 0},
        {"upper-case digest never matches",
         manifest_with("[{\"name\": \"a\", \"sha256\": \"" + upper(a_digest) + "\"}]", a_root), false, 1},
        {"element not an object", manifest_with("[7]", empty_root), false, 1},
        {"first entries member only", "{\"entries\": [], \"entries\": 5, \"root_digest\": \"" + empty_root + "\"}", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<OwnedEntry> archive = {{"a", "a"}, {"pack-manifest.json", c.manifest}};
        const auto v = check_ok(test::write_owned(archive));
        EXPECT_EQ(v.ok, c.ok);
        EXPECT_EQ(v.entries.size(), c.checked);
    }
}

TEST(CustodyPackVerify, UnreadablePacksGiveOneError) {
    TempDir dir;
    const std::string path = (dir / "p.zip").string();
    const std::string not_valid = path + " is not a valid custody artefact: ";
    const std::string entries_message = "pack-manifest.json has no \"entries\" array";
    struct Case {
        const char* what;
        std::string bytes;
        std::string text;
    };
    const auto with_manifest = [](std::string manifest) {
        return test::write_owned({{"pack-manifest.json", std::move(manifest)}});
    };
    const Case cases[] = {
        {"empty file", "", not_valid + "truncated archive"},
        {"no manifest", test::write_owned({{"a", "a"}}), not_valid + "pack has no pack-manifest.json"},
        {"manifest is an array", with_manifest("[]"), not_valid + entries_message},
        {"entries is an object", with_manifest("{\"entries\": {}}"), not_valid + entries_message},
        {"manifest is a string", with_manifest("\"x\""), not_valid + entries_message},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::write_file(dir / "p.zip", c.bytes);
        const auto v = check_custody_pack(dir / "p.zip");
        ASSERT_FALSE(v.has_value());
        EXPECT_EQ(v.error().kind, CustodyErrorKind::NotValid);
        EXPECT_EQ(v.error().display(), c.text);
    }
    test::write_file(dir / "p.zip", with_manifest("{\"entries\": ["));
    const auto bad_json = check_custody_pack(dir / "p.zip");
    ASSERT_FALSE(bad_json.has_value());
    EXPECT_TRUE(bad_json.error().display().starts_with(not_valid + "pack-manifest.json: ")) << bad_json.error().display();

    const auto absent = check_custody_pack(dir / "absent.zip");
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().display(),
              "could not read/write " + (dir / "absent.zip").string() + ": No such file or directory (os error 2)");

    // A file over the cap is refused before it is read (a sparse file: no disk or memory used).
    {
        std::ofstream(dir / "big.zip").close();
        fs::resize_file(dir / "big.zip", kMaxPackBytes + 1);
        const auto big = check_custody_pack(dir / "big.zip");
        ASSERT_FALSE(big.has_value());
        EXPECT_EQ(big.error().display(), (dir / "big.zip").string() + " is not a valid custody artefact: pack is " +
                                             std::to_string(kMaxPackBytes + 1) +
                                             " bytes; a custody pack holds at most 1073741824 bytes");
    }

    // A general archiver's Deflate members are refused.
    ASSERT_EQ(test::run_python("import sys, zipfile\n"
                               "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                               "    z.writestr('pack-manifest.json', '{\"entries\": []}' * 10)\n",
                               {(dir / "d.zip").string()}, test::PythonErrors::Apart)
                  .status,
              0);
    const auto deflated = check_custody_pack(dir / "d.zip");
    ASSERT_FALSE(deflated.has_value());
    EXPECT_EQ(deflated.error().display(), (dir / "d.zip").string() +
                                              " is not a valid custody artefact: entry uses compression method 8, "
                                              "expected store (0)");
}

}  // namespace
}  // namespace qm
