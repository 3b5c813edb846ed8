// Packs that other ZIP readers would see otherwise than the verifier, each made from a pack the
// program built by changing one thing in it: a header field that the writer always fills the same
// way (attributes that extract as links, folders or sockets, flags, versions, extra fields, an
// entry comment), a name that extractors write under another name or not as a file of that name
// (macOS metadata, a Windows device, a short name), a name that differs from another only in case,
// a name in a folder that another entry names as a file. None of them may verify. Beside them, the
// program's own pack, which Python's zipfile, unzip, bsdtar and 7-Zip each extract to exactly its
// bound entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "base/sha256.hpp"
#include "custody/verify_pack.hpp"
#include "support/custody_fixtures.hpp"
#include "support/tar_header.hpp"
#include "support/test_support.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Reads the pack into entries (the fields of both headers by name, the name, both extra fields,
// the comment and the bytes). For each row, it runs the row's edit over a fresh copy (with R, D and
// M standing for the receipt, the read-me and the manifest, and add() putting a new entry before
// the manifest), lays the archive out again (offsets, lengths and CRC-32 follow from the entries;
// every other field is the entry's own), writes it as out/<row>.zip and prints what the row's
// expectation gives once the offsets are known.
constexpr std::string_view kEditor = R"(import struct, sys, zlib
src, out = sys.argv[1], sys.argv[2]
rows = open(sys.argv[3], 'rb').read().decode().split('\0')
good = open(src, 'rb').read()
LOCAL = ('<IHHHHHIIIHH', ('signature', 'needed', 'flags', 'method', 'time', 'date', 'crc',
                          'compressed', 'size', 'name_length', 'extra_length'))
CENTRAL = ('<IHHHHHHIIIHHHHHII', ('signature', 'made_by', 'needed', 'flags', 'method', 'time',
                                  'date', 'crc', 'compressed', 'size', 'name_length',
                                  'extra_length', 'comment_length', 'disk', 'internal',
                                  'external', 'offset'))

class Entry:
    pass

def parse():
    count, q = struct.unpack_from('<10xH4xI', good, len(good) - 22)
    entries = []
    for _ in range(count):
        e = Entry()
        e.central = dict(zip(CENTRAL[1], struct.unpack_from(CENTRAL[0], good, q)))
        n, x, k = (e.central[f] for f in ('name_length', 'extra_length', 'comment_length'))
        e.name = good[q + 46:q + 46 + n]
        e.central_extra = good[q + 46 + n:q + 46 + n + x]
        e.comment = good[q + 46 + n + x:q + 46 + n + x + k]
        p = e.central['offset']
        e.local = dict(zip(LOCAL[1], struct.unpack_from(LOCAL[0], good, p)))
        start = p + 30 + e.local['name_length'] + e.local['extra_length']
        e.local_extra = good[p + 30 + e.local['name_length']:start]
        e.data = good[start:start + e.local['size']]
        entries.append(e)
        q += 46 + n + x + k
    return entries

def header(layout, values):
    return struct.pack(layout[0], *(values[f] for f in layout[1]))

def lay_out(entries):
    data = bytearray()
    for e in entries:
        e.at = len(data)
        e.sizes = dict(crc=zlib.crc32(e.data), compressed=len(e.data), size=len(e.data),
                       name_length=len(e.name))
        data += header(LOCAL, dict(e.local, **e.sizes, extra_length=len(e.local_extra)))
        data += e.name + e.local_extra + e.data
    directory = len(data)
    for e in entries:
        e.central_at = len(data)
        data += header(CENTRAL, dict(e.central, **e.sizes, extra_length=len(e.central_extra),
                                     comment_length=len(e.comment), offset=e.at))
        data += e.name + e.central_extra + e.comment
    return bytes(data) + struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(entries), len(entries),
                                     len(data) - directory, directory, 0)

# A new entry, with the receipt's header fields, just before the manifest (or first).
def add(name, data, at_start=False):
    e = Entry()
    e.local, e.central = dict(R.local), dict(R.central)
    e.name, e.data = name, data
    e.local_extra = e.central_extra = e.comment = b''
    E.insert(0 if at_start else E.index(M), e)
    return e

def both(e, field, value):
    e.local[field] = value
    e.central[field] = value

# Info-ZIP's Unicode Path field: extractors take its name over the header's.
def unicode_path(e, name):
    return struct.pack('<HHBI', 0x7075, 5 + len(name), 1, zlib.crc32(e.name)) + name

def local(e, what):
    return 'local header at byte %d has %s' % (e.at, what)

def central(e, what):
    return 'central directory header at byte %d has %s' % (e.central_at, what)

def entry(e, what):
    return 'entry at byte %d %s' % (e.at, what)

def in_file_folder(e, file):
    return entry(e, 'has a name in a folder that the entry at byte %d names as a file' % file.at)

for i in range(0, len(rows), 2):
    E = parse()
    named = {e.name: e for e in E}
    R = named[b'artifacts/recovery-receipt.json']
    D = named[b'custody/README.txt']
    M = named[b'pack-manifest.json']
    exec(rows[i])
    open('%s/%d.zip' % (out, i // 2), 'wb').write(lay_out(E))
    print(eval(rows[i + 1]))
)";

// One pack to make: Python statements over the entries, and a Python expression for the text the
// verifier must give (evaluated after the layout, so that it can name offsets).
struct Edit {
    std::string what;
    std::string edit;
    std::string expect;
};

std::string py_bytes(std::string_view bytes) {
    return "bytes.fromhex('" +
           digest_hex(
               std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())) +
           "')";
}

// A fresh pack of every artefact in `dir`, and what its build returned.
CustodyPack fresh_pack(const TempDir& dir) {
    test::write_all_artifacts(dir.path());
    auto pack = build_custody_pack(dir.path());
    EXPECT_TRUE(pack.has_value()) << pack.error().display();
    return pack.value_or(CustodyPack{});
}

// Each edit applied to the pack at `pack`: the files made (in dir/edited) and, for each, the line
// its expectation printed. The edits and expectations go in a file, NUL between them (the manifests
// in the edits would overflow a command line).
std::vector<std::pair<fs::path, std::string>> make_packs(const fs::path& pack, const fs::path& dir,
                                                         const std::vector<Edit>& edits) {
    fs::create_directories(dir / "edited");
    std::string rows;
    for (const Edit& e : edits) {
        if (!rows.empty()) rows += '\0';
        rows += e.edit + '\0' + e.expect;
    }
    test::write_file(dir / "rows", rows);
    const auto made = test::run_python(
        kEditor, {pack.string(), (dir / "edited").string(), (dir / "rows").string()},
        test::PythonErrors::Apart);
    EXPECT_EQ(made.status, 0) << made.out;
    std::vector<std::pair<fs::path, std::string>> out;
    std::istringstream lines(made.out);
    std::string line;
    for (std::size_t i = 0; i < edits.size() && std::getline(lines, line); ++i)
        out.emplace_back(dir / "edited" / (std::to_string(i) + ".zip"), line);
    EXPECT_EQ(out.size(), edits.size());
    return out;
}

// The edit that puts in the manifest made anew for `pack`'s entries, root digest included.
std::string rechained_manifest(CustodyPack& pack) {
    std::vector<std::pair<std::string_view, Sha256Digest>> chain;
    for (const PackEntry& e : pack.entries) chain.emplace_back(e.name, e.digest);
    pack.root_digest = root_digest_chain(chain);
    return "M.data = " + py_bytes(pack_manifest_json(pack));
}

// The read-me renamed to `name` and the manifest made anew for it: a pack that only the name itself
// can give away.
Edit renamed_readme(const CustodyPack& built, std::string what, std::string_view name,
                    std::string expect) {
    CustodyPack pack = built;
    for (PackEntry& e : pack.entries) {
        if (e.name == kPackReadmeName) e.name = std::string(name);
    }
    return {std::move(what), "D.name = " + py_bytes(name) + "\n" + rechained_manifest(pack),
            std::move(expect)};
}

// Where an added entry goes: before the manifest, or first in the archive.
enum class AddedAt : bool { End, Start };

// An entry `name` holding `bytes` added before the manifest or first (as A), and the manifest made
// anew to list it in the same place: every listed digest and the root agree, and only the name, or
// the bytes the archive begins with, can give it away.
Edit added_entry(const CustodyPack& built, std::string what, std::string_view name,
                 std::string_view bytes, std::string expect, AddedAt at = AddedAt::End) {
    CustodyPack pack = built;
    PackEntry added{std::string(name), bytes.size(), {}, sha256_digest(bytes)};
    added.sha256 = digest_hex(added.digest);
    const bool first = at == AddedAt::Start;
    pack.entries.insert(first ? pack.entries.begin() : pack.entries.end(), std::move(added));
    return {std::move(what),
            "A = add(" + py_bytes(name) + ", " + py_bytes(bytes) + (first ? ", True" : "") + ")\n" +
                rechained_manifest(pack),
            std::move(expect)};
}

// A name of `bytes` bytes under "custody/", in parts of at most 255 bytes.
std::string custody_name_of(std::size_t bytes) {
    std::string name = "custody/";
    while (bytes - name.size() > 255) name += std::string(200, 'r') + "/";
    return name + std::string(bytes - name.size(), 't');
}

TEST(HostilePacks, HeaderFieldsAndNamesOtherThanTheWritersAreRefused) {
    TempDir dir;
    const CustodyPack built = fresh_pack(dir);
    const fs::path pack = dir / "custody-pack.zip";
    std::vector<Edit> edits = {
        {"Unicode Path fields swapping the receipt and the manifest",
         "R.local_extra = R.central_extra = unicode_path(R, M.name)\n"
         "M.local_extra = M.central_extra = unicode_path(M, R.name)",
         "central(R, 'extra field length %d, expected 0' % len(R.central_extra))"},
        {"extended timestamp field in the local header",
         "D.local_extra = struct.pack('<HHBI', 0x5455, 5, 1, 1700000000)",
         "local(D, 'extra field length 9, expected 0')"},
        {"extended timestamp field in the central header",
         "D.central_extra = struct.pack('<HHBI', 0x5455, 5, 1, 1700000000)",
         "central(D, 'extra field length 9, expected 0')"},
        {"extra field whose record runs past it",
         "R.local_extra = R.central_extra = struct.pack('<HH', 0xCAFE, 100)",
         "central(R, 'extra field length 4, expected 0')"},
        {"entry comment", "R.comment = b'forged'",
         "central(R, 'file comment length 6, expected 0')"},
        {"made by Unix", "R.central['made_by'] = 3 << 8 | 20",
         "central(R, 'version made by 788, expected 20')"},
        {"made by version 6.3", "R.central['made_by'] = 63",
         "central(R, 'version made by 63, expected 20')"},
        {"version needed 9.9 in the local header", "R.local['needed'] = 99",
         "local(R, 'version needed to extract 99, expected 20')"},
        {"version needed 9.9 in both headers", "both(R, 'needed', 99)",
         "central(R, 'version needed to extract 99, expected 20')"},
        {"a modification time", "R.local['time'] = 0x6000",
         "local(R, 'last modification time 24576, expected 0')"},
        {"a modification date", "R.central['date'] = 0x5821",
         "central(R, 'last modification date 22561, expected 0')"},
        {"text file attribute", "R.central['internal'] = 1",
         "central(R, 'internal file attributes 1, expected 0')"},
        {"deflate in both headers, bytes stored", "both(R, 'method', 8)",
         "'entry uses compression method 8, expected store (0)'"},
        {"on disk 1", "R.central['disk'] = 1",
         "'disk number 1 in the record at byte %d (multi-disk archive)' % R.central_at"},
    };
    const std::pair<const char*, std::uint32_t> attributes[] = {
        {"Unix symbolic link", 0120777u << 16},
        {"Unix folder", 040755u << 16},
        {"MS-DOS folder", 0x10},
        {"Unix socket", 0140644u << 16},
        {"Unix mode 0000", 0100000u << 16},
        {"Unix setuid", 0104755u << 16},
    };
    for (const auto& [what, value] : attributes) {
        edits.push_back(
            {std::string("external attributes: ") + what,
             "R.central['external'] = " + std::to_string(value),
             "central(R, 'external file attributes " + std::to_string(value) + ", expected 0')"});
    }
    // Bit 0 encrypts, bit 3 moves the sizes behind the data, bit 5 marks a patch, bit 11 UTF-8.
    for (int bit = 0; bit < 16; ++bit) {
        const std::string flags = std::to_string(1u << bit);
        edits.push_back({"flag bit " + std::to_string(bit) + " in both headers",
                         "both(R, 'flags', " + flags + ")",
                         bit == 3 ? "entry(R, 'uses a data descriptor')"
                                  : "local(R, 'general purpose flags " + flags + ", expected 0')"});
    }
    std::vector<std::pair<std::string, std::string>> names = {
        {"./custody/README.txt", "holds a \".\" or \"..\" part"},
        {"custody/./README.txt", "holds a \".\" or \"..\" part"},
        {"../custody/README.txt", "holds a \".\" or \"..\" part"},
        {"custody/../README.txt", "holds a \".\" or \"..\" part"},
        {"custody//README.txt", "holds an empty part"},
        {"/custody/README.txt", "starts with \"/\""},
        {"C:custody/README.txt", "starts with a drive prefix"},
        {"custody\\README.txt", "holds a backslash"},
        {"custody/README.txt/", "ends with \"/\""},
        {"custody/README.txt\r", "holds a control character"},
        {"custody/README.txt\n", "holds a control character"},
        {"custody/README.txt\r\n", "holds a control character"},
        {"custody/\x01README.txt", "holds a control character"},
        {"custody/README.txt\x7F", "holds a control character"},
        {"", "is empty"},
        // U+00E9, which Python's zipfile, finding no UTF-8 flag, reads as two signs of code page
        // 437
        {"custody/caf\xC3\xA9.txt", "holds a byte outside printable ASCII"},
        {"custody/" + std::string(252, 'r') + ".txt", "holds a part longer than 255 bytes"},
        {"custody/README.txt ", "holds a part that ends with \".\" or a space"},
        {"custody /README.txt", "holds a part that ends with \".\" or a space"},
        {"custody./README.txt", "holds a part that ends with \".\" or a space"},
        // unzip drops a ";" and the digits after it, and cuts a path longer than its buffer.
        {"custody/README.txt;", "holds a \";\""},
        {"custody/README.txt;1", "holds a \";\""},
        {custody_name_of(kMaxEntryNameBytes + 1), "is longer than 1024 bytes"},
    };
    for (const char c : std::string_view("<>:\"|?*")) {
        names.emplace_back(std::string("custody/README") + c + ".txt",
                           "holds a character that Windows does not allow in names (< > : \" "
                           "| ? *)");
    }
    for (const auto& [name, problem] : names) {
        edits.push_back(
            renamed_readme(built, "name " + test::shell_quote(name), name,
                           "entry(D, 'has a name that extractors rewrite: it " + problem + "')"));
    }
    // Entries added after the genuine ones, each with forged bytes that its manifest entry and the
    // root agree with. The first is the attack as found: unzip -o writes it over the receipt
    // without a word, and Python's zipfile reads it under yet another name. On Windows, zipfile
    // drops the final "." of the second and writes that one over the receipt. Then files named like
    // the folder of entries before them, and files in a folder named like an entry before them.
    const std::string forged = "{\"forged\": true}\n";
    const std::string artifacts_entry = "next(e for e in E if e.name.startswith(b'artifacts/'))";
    const std::pair<std::string, std::string> added[] = {
        {"art\u0558facts/recovery-receipt.json",
         "entry(A, 'has a name that extractors rewrite: it holds a byte outside printable "
         "ASCII')"},
        {"artifacts/recovery-receipt.json.",
         "entry(A, 'has a name that extractors rewrite: it holds a part that ends with \".\" or "
         "a space')"},
        {"artifacts", "in_file_folder(" + artifacts_entry + ", A)"},
        {"ARTIFACTS", "in_file_folder(" + artifacts_entry + ", A)"},
        {"custody/README.txt/forged", "in_file_folder(A, D)"},
        {"Custody/ReadMe.TXT/forged", "in_file_folder(A, D)"},
        // Sorted after the receipt, unzip -o writes it over the receipt without a word.
        {"artifacts/recovery-receipt.json;1",
         "entry(A, 'has a name that extractors rewrite: it holds a \";\"')"},
    };
    for (const auto& [name, expect] : added)
        edits.push_back(
            added_entry(built, "added " + test::shell_quote(name), name, forged, expect));
    // Entries that extractors write, but not as files of those names: macOS takes the first four
    // for metadata of other files (the second and the fourth for the receipt's) and does not list
    // them, Windows opens a device for the next seven, and on a volume with short names the last
    // may land in a folder "0123456789".
    const std::string mac_folder =
        "starts with a \"__MACOSX\" part, which macOS takes for file metadata";
    const std::string mac_file =
        "holds a part that begins with \"._\", which macOS takes for file metadata";
    const std::string device =
        "holds a part that Windows opens as a device (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to "
        "LPT9, CONIN$ or CONOUT$)";
    const std::pair<std::string, std::string> not_as_files[] = {
        {"__MACOSX/._hidden-note.txt", mac_folder},
        {"__MACOSX/artifacts/._recovery-receipt.json", mac_folder},
        {"__macosx/x", mac_folder},
        {"artifacts/._recovery-receipt.json", mac_file},
        {"artifacts/NUL", device},
        {"CON", device},
        {"aux.json", device},
        {"custody/COM1.txt", device},
        {"LPT9", device},
        {"conout$.txt", device},
        {"NUL .txt", device},
        {"012345~1/x",
         "holds a part with \"~\" and a digit, which Windows may take for the short name of "
         "another file"},
    };
    for (const auto& [name, problem] : not_as_files)
        edits.push_back(
            added_entry(built, "added " + test::shell_quote(name), name, forged,
                        "entry(A, 'has a name that extractors rewrite: it " + problem + "')"));
    // Entries that sort first, whose bytes make the archive another format's as well: bsdtar then
    // lists and extracts only what that format holds.
    edits.push_back(added_entry(
        built, "first block a tar header whose checksum holds", "!",
        test::tar_checked_bytes("!", 'x', test::TarChecksum::Octal),
        "'bytes 0 to 511 form a tar header whose checksum holds, which tar readers take for a tar "
        "archive'",
        AddedAt::Start));
    std::string disc(40000, 'i');
    disc.replace(32768 - kZipLocalHeaderBytes - 1, 6,
                 "\x01"
                 "CD001");
    edits.push_back(added_entry(built, "ISO 9660 volume descriptor", "!", disc,
                                "'an ISO 9660 volume descriptor at byte 32768, which disc image "
                                "readers take for a disc image'",
                                AddedAt::Start));
    const std::string nul_name("custody/\0README.txt", 19);
    edits.push_back(renamed_readme(built, "name with a NUL", nul_name,
                                   "entry(D, 'has a name that extractors rewrite: it holds a "
                                   "control character')"));
    // Last in the archive, it overwrites the receipt where case does not count.
    edits.push_back(renamed_readme(built, "name differing from the receipt's only in case",
                                   "artifacts/Recovery-Receipt.json",
                                   "entry(D, 'has a name that differs only in case from the name "
                                   "of the entry at byte %d' % R.at)"));

    // Controls: the pack laid out anew unchanged is the program's own, byte for byte, and a
    // canonical rename, or one to a name of the longest length read, with its manifest made anew
    // reads as an archive whose every listed digest and root still agree (only the writer's own
    // layout differs), so the name rows fail on the name.
    std::vector<Edit> all = {
        {"unchanged", "pass", "''"},
        renamed_readme(built, "canonical rename", "custody/readme-2.txt", "''"),
        renamed_readme(built, "a name of 1024 bytes", custody_name_of(kMaxEntryNameBytes), "''")};
    all.insert(all.end(), edits.begin(), edits.end());
    const auto made = make_packs(pack, dir.path(), all);
    ASSERT_EQ(made.size(), all.size());
    EXPECT_EQ(test::read_file(made[0].first), test::read_file(pack));
    for (std::size_t i = 1; i < 3; ++i) {
        SCOPED_TRACE(all[i].what);
        const auto control = check_custody_pack(made[i].first);
        ASSERT_TRUE(control.has_value()) << control.error().display();
        EXPECT_EQ(control->recomputed_root, control->recorded_root);
        EXPECT_TRUE(std::ranges::all_of(control->entries.list(), &PackCheckEntry::matches));
        EXPECT_TRUE(control->unlisted.empty());
        EXPECT_FALSE(control->manifest_as_written);
        EXPECT_FALSE(control->ok);
    }

    for (std::size_t i = 3; i < made.size(); ++i) {
        const auto& [file, expected] = made[i];
        SCOPED_TRACE(all[i].what);
        const auto v = check_custody_pack(file);
        ASSERT_FALSE(v.has_value()) << "ok " << v->ok;
        EXPECT_EQ(v.error().kind, CustodyErrorKind::NotValid);
        EXPECT_EQ(v.error().display(),
                  file.string() + " is not a valid custody artefact: " + expected);
    }
}

// Every regular file under `root` by its path relative to `root`, with its bytes; anything that is
// neither a regular file nor a folder (a link, a socket) is reported as a failure.
std::map<std::string, std::string> extracted_files(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        const auto status = item.symlink_status();
        if (fs::is_directory(status)) continue;
        const std::string relative = item.path().lexically_relative(root).generic_string();
        if (!fs::is_regular_file(status)) {
            ADD_FAILURE() << relative << " is neither a file nor a folder";
            continue;
        }
        out.emplace(relative, test::read_file(item.path()));
    }
    return out;
}

TEST(PackExtraction, EveryToolExtractsExactlyTheBoundEntries) {
    TempDir dir;
    fresh_pack(dir);
    const fs::path pack = dir / "custody-pack.zip";
    const auto v = check_custody_pack(pack);
    ASSERT_TRUE(v.has_value()) << v.error().display();
    ASSERT_TRUE(v->ok);
    // What a recipient may rely on: the listed entries with their recorded digests, and the
    // manifest that records them.
    std::map<std::string, std::string> bound;
    for (const PackCheckEntry& e : v->entries.list()) bound.emplace(e.name, e.recorded_sha256);
    for (const auto& e : test::read_owned(test::read_file(pack))) {
        if (e.name == kPackManifestName) bound.emplace(e.name, sha256_hex(e.bytes));
    }
    ASSERT_EQ(bound.size(), v->entries.size() + 1);

    const std::string zip = test::shell_quote(pack.string());
    const std::string seven = test::have_program("7z") ? "7z" : "7zz";
    struct Tool {
        std::string name;
        std::string program;  // empty: Python's zipfile
        std::string command;  // with {out} for the folder to extract into
    };
    const Tool tools[] = {
        {"Python's zipfile", "", ""},
        {"unzip", "unzip", "unzip -q " + zip + " -d {out}"},
        {"bsdtar", "bsdtar", "bsdtar -xf " + zip + " -C {out}"},
        {"7-Zip", seven, seven + " x -y -bd -o{out} " + zip},
    };
    std::string absent;
    for (const Tool& tool : tools) {
        SCOPED_TRACE(tool.name);
        if (!tool.program.empty() && !test::have_program(tool.program)) {
            absent += " " + tool.program;
            continue;
        }
        const fs::path out = dir / ("out-" + std::to_string(&tool - tools));
        fs::create_directories(out);
        test::CommandResult r;
        if (tool.program.empty()) {
            r = test::run_python(
                "import sys, zipfile\nzipfile.ZipFile(sys.argv[1]).extractall("
                "sys.argv[2])\n",
                {pack.string(), out.string()});
        } else {
            std::string command = tool.command;
            command.replace(command.find("{out}"), 5, test::shell_quote(out.string()));
            r = test::run_command(command + " 2>&1");
        }
        ASSERT_EQ(r.status, 0) << r.out;
        std::map<std::string, std::string> digests;
        for (const auto& [name, bytes] : extracted_files(out))
            digests.emplace(name, sha256_hex(bytes));
        EXPECT_EQ(digests, bound);
    }
    // bsdtar lists what the format it took the file for holds: exactly the bound entries.
    if (test::have_program("bsdtar")) {
        const auto listed = test::run_command("bsdtar -tf " + zip + " 2>&1");
        ASSERT_EQ(listed.status, 0) << listed.out;
        std::set<std::string> names;
        std::istringstream lines(listed.out);
        for (std::string line; std::getline(lines, line);) names.insert(line);
        std::set<std::string> bound_names;
        for (const auto& [name, digest] : bound) bound_names.insert(name);
        EXPECT_EQ(names, bound_names);
    }
    if (!absent.empty()) GTEST_SKIP() << "not installed, not compared:" << absent;
}

}  // namespace
}  // namespace qm
