// Input discovery: which files a folder scan lists, in which order, and how it fails.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "read/discovery.hpp"
#include "support/test_support.hpp"
#include "support/without_dac_override.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// The listed paths with `root` and the "/" after it removed, so expectations stay short.
std::vector<std::string> below(const fs::path& root, const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) {
        const std::string& s = p.native();
        EXPECT_EQ(s.compare(0, root.native().size(), root.native()), 0) << s;
        // Drops the "/" that follows root as well, so "root/a/b.xml" becomes "a/b.xml".
        out.push_back(s.substr(root.native().size() + 1));
    }
    return out;
}

// Scans with no left-out folder; a failed scan is recorded as a non-fatal test failure and returns
// an empty list, so the caller's comparison also reports a mismatch.
std::vector<std::string> scan_below(const fs::path& root) {
    auto r = collect_inputs(root);
    if (!r) {
        ADD_FAILURE() << r.error().display();
        return {};
    }
    return below(root, *r);
}

// Names may hold folders, such as "sub/b.pdf", whose parents are created first; every file gets
// the same small XML body, so only names and types differ between inputs.
void make_files(const fs::path& root, const std::vector<std::string>& names) {
    for (const auto& name : names) {
        const fs::path p = root / name;
        fs::create_directories(p.parent_path());
        write_file(p, "<a/>");
    }
}

// The cases show the rules: the extension is the text after the last "." of the final name, which
// may end in "/"; a name whose only "." is its first character has none, as do "." and ".."; "a."
// gives an empty extension rather than none; and an extension that is not UTF-8 gives none.
TEST(LowercaseExtension, NameRules) {
    struct Case {
        const char* path;
        std::optional<std::string> extension;
    };
    const Case cases[] = {
        {"FORM.XSN", "xsn"},
        {"dir/Form.Xml", "xml"},
        {"..xml", "xml"},
        {".hidden.xml", "xml"},
        {"form.xsn.bak", "bak"},
        {"form.xsnx", "xsnx"},
        {"a.", ""},
        {"dir.d/a.\xC3\x89XE", "\xC3\x89xe"},  // only A-Z are lowered
        {".xml", std::nullopt},
        {"dir.xml/.xml", std::nullopt},
        {"noext", std::nullopt},
        {"dir.xml/noext", std::nullopt},
        {"a\\b.XML", "xml"},  // "\" is part of the name
        {"form.xml/", "xml"},
        {"..", std::nullopt},
        {"dir/..", std::nullopt},
        {".", std::nullopt},
        {"/", std::nullopt},
        {"", std::nullopt},
        {"a.x\xFFml", std::nullopt},  // an extension that is not UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(lowercase_extension(c.path), c.extension);
    }
}

// Only names whose lowered extension is exactly "xsn" or "xml" are kept, hidden files and hidden
// folders included; ".xml" has no extension, and "folder.xml" is a folder, so it is walked but not
// listed.
TEST(CollectInputs, FolderScanKeepsXsnAndXmlByName) {
    TempDir dir;
    make_files(dir.path(),
               {"FORM.XSN", "Form.Xml", "..xml", ".hidden.xml", ".git/x.xsn", ".xml",
                "form.xsn.bak", "form.xsnx", "noext", "notes.txt", "folder.xml/inner.txt"});
    EXPECT_EQ(
        scan_below(dir.path()),
        (std::vector<std::string>{"..xml", ".git/x.xsn", ".hidden.xml", "FORM.XSN", "Form.Xml"}));
}

// A folder with nothing to list is still a success, both when empty and when holding only
// unrelated files.
TEST(CollectInputs, EmptyOrUnrelatedFolderGivesEmptyList) {
    TempDir dir;
    EXPECT_TRUE(scan_below(dir.path()).empty());
    make_files(dir.path(), {"a.txt", "sub/b.pdf"});
    EXPECT_TRUE(scan_below(dir.path()).empty());
}

TEST(CollectInputs, SortsComponentByComponentByBytes) {
    TempDir dir;
    // Created in an order unlike the expected one, so the listing's own order cannot pass for it.
    make_files(dir.path(), {"\xC3\xA9.xml", "z.xml", "a.xml", "a\\z.xml", "a-1/y.xml", "a/x.xml",
                            "a/B.xml", "B.xml", "\xFF.xml", "a/sub/c.xml"});
    // Byte order puts "B" (0x42) before "a" (0x61), so upper-case names come first, both at the
    // top level and inside "a/".
    EXPECT_EQ(scan_below(dir.path()), (std::vector<std::string>{
                                          "B.xml", "a/B.xml",
                                          "a/sub/c.xml",  // "sub" < "x.xml"
                                          "a/x.xml",
                                          "a-1/y.xml",  // "a" is a prefix of "a-1"
                                          "a.xml",      // "-" < "."
                                          "a\\z.xml",   // one name, after "a.xml" since "." < "\"
                                          "z.xml",
                                          "\xC3\xA9.xml",  // non-ASCII after ASCII
                                          "\xFF.xml",      // not UTF-8, still by its bytes
                                      }));
}

// One "f.xml" is written at each depth from 0 to two levels past kMaxFolderDepth; files deeper
// than the limit are left out silently, since scan_below would otherwise record a failure.
TEST(CollectInputs, ListsFolders128LevelsDownAndNoDeeper) {
    TempDir dir;
    fs::path folder = dir.path();
    std::vector<std::string> expected;
    std::string relative;
    for (int depth = 0; depth <= kMaxFolderDepth + 2; ++depth) {
        if (depth > 0) {
            folder /= "d";
            relative += "d/";
            fs::create_directory(folder);
        }
        write_file(folder / "f.xml", "<a/>");
        // The input folder itself is depth 0, so kMaxFolderDepth + 1 files are expected.
        if (depth <= kMaxFolderDepth) expected.push_back(relative + "f.xml");
    }
    // "d" sorts before "f.xml", so the deepest listed file comes first.
    std::reverse(expected.begin(), expected.end());
    const auto listed = scan_below(dir.path());
    // Checking the count first gives a short message when the depth limit is off by one.
    ASSERT_EQ(listed.size(), static_cast<std::size_t>(kMaxFolderDepth + 1));
    EXPECT_EQ(listed, expected);
}

// Every link met during the walk is skipped, whether it points at a file or a folder, inside or
// outside the input, or nowhere; a dangling link is not an error either.
TEST(CollectInputs, LinksInsideTheFolderAreSkipped) {
    TempDir dir;
    const fs::path in = dir / "in";
    make_files(in, {"real.xml", "sub/inner.xml"});
    make_files(dir.path(), {"outside/o.xml", "outside.xml"});
    fs::create_symlink(in / "real.xml", in / "to-file.xml");
    fs::create_symlink(in / "sub", in / "to-inner-folder");
    fs::create_symlink(dir / "outside", in / "to-outside-folder");
    fs::create_symlink(dir / "outside.xml", in / "to-outside-file.xml");
    fs::create_symlink(in / "missing.xml", in / "dangling.xml");
    EXPECT_EQ(scan_below(in), (std::vector<std::string>{"real.xml", "sub/inner.xml"}));
}

// A link given as the input is followed, unlike links met during the walk.
TEST(CollectInputs, InputLinksAreFollowed) {
    TempDir dir;
    make_files(dir.path(), {"folder/a.xml", "file.txt"});
    fs::create_symlink(dir / "folder", dir / "folder-link");
    fs::create_symlink(dir / "file.txt", dir / "file-link");
    fs::create_symlink(dir / "missing", dir / "dangling");

    // Listed paths are spelled through the link, since below() strips "folder-link" as the root.
    EXPECT_EQ(scan_below(dir / "folder-link"), (std::vector<std::string>{"a.xml"}));
    auto file = collect_inputs(dir / "file-link");
    ASSERT_TRUE(file.has_value()) << file.error().display();
    // A file link is returned as the link's own path, not its target, and its ".txt" name does not
    // matter.
    EXPECT_EQ(*file, (std::vector<fs::path>{dir / "file-link"}));
    auto dangling = collect_inputs(dir / "dangling");
    ASSERT_FALSE(dangling.has_value());
    // A dangling input fails with ENOENT and names the path as given.
    EXPECT_EQ(dangling.error(), EngineError::read(dir / "dangling", system_error(ENOENT)));
}

// The extension filter applies only to folder scans; a file named directly is always taken.
TEST(CollectInputs, SingleFileIsTakenWhateverItsName) {
    TempDir dir;
    write_file(dir / "notes.txt", "x");
    auto r = collect_inputs(dir / "notes.txt");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, (std::vector<fs::path>{dir / "notes.txt"}));
}

TEST(CollectInputs, MissingInputFailsWithRead) {
    TempDir dir;
    write_file(dir / "file.xml", "x");
    struct Case {
        fs::path input;
        int code;
    };
    // A trailing "/" after a regular file gives ENOTDIR, and the empty path is treated as missing.
    const Case cases[] = {{dir / "missing", ENOENT}, {dir / "file.xml/", ENOTDIR}, {"", ENOENT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.native());
        auto r = collect_inputs(c.input);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), EngineError::read(c.input, system_error(c.code)));
    }
}

// Opening a FIFO would block a later reader, so only regular files are ever listed or taken.
TEST(CollectInputs, FifosSocketsAndDevicesAreNeverSources) {
    TempDir dir;
    const fs::path fifo = dir / "pipe.xml";
    // The ".xml" names make sure that only the file type, not the name, keeps these entries out.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    const fs::path socket_path = dir / "sock.xml";
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a fixed-size array, and the copy below includes the terminating NUL, so the path
    // must be strictly shorter.
    ASSERT_LT(socket_path.native().size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.native().size() + 1);
    // Binding creates the socket's entry in the folder, so the scan below can meet it.
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0)
        << std::strerror(errno);
    write_file(dir / "form.xml", "<a/>");

    EXPECT_EQ(scan_below(dir.path()), (std::vector<std::string>{"form.xml"}));
    // Named directly, a FIFO, a socket or a character device is rejected as Invalid rather than
    // read.
    for (const fs::path& input : {fifo, socket_path, fs::path("/dev/null")}) {
        SCOPED_TRACE(input.native());
        auto r = collect_inputs(input);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(),
                  EngineError::message(ErrorKind::Invalid,
                                       input.native() + " is neither a file nor a directory"));
    }
    // A path under a non-directory fails in the OS call; the displayed text shows the invalid byte
    // replaced and the errno with its number.
    auto odd_name =
        collect_inputs(std::string("/dev/null/\xFF"));  // the text of a failing path is lossy
    ASSERT_FALSE(odd_name.has_value());
    EXPECT_EQ(odd_name.error().display(), "/dev/null/\xEF\xBF\xBD: Not a directory (os error 20)");
    ::close(sock);
}

TEST(CollectInputs, TrailingSlashKeepsTheInputAsWritten) {
    TempDir dir;
    make_files(dir.path(), {"a.xml", "sub/b.xsn"});
    const std::string plain = dir.path().native();
    // The same two files must come back for the input with and without a trailing "/".
    for (const std::string& input : {plain, plain + "/"}) {
        SCOPED_TRACE(input);
        auto r = collect_inputs(input);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        // Compared as strings: fs::path equality would let "dir//a.xml" pass for "dir/a.xml".
        std::vector<std::string> listed;
        for (const auto& p : *r) listed.push_back(p.native());
        // In both cases entries are the folder followed by exactly one "/", never a doubled
        // separator.
        EXPECT_EQ(listed, (std::vector<std::string>{plain + "/a.xml", plain + "/sub/b.xsn"}));
    }
}

// A folder that is not part of the originals (the program's preview staging folder) is left out
// wherever the walk meets it, whatever spelling names it.
TEST(CollectInputs, LeftOutFolder) {
    TempDir dir;
    make_files(dir.path(),
               {"in/a.xml", "in/data/app/staging/run-1/out.xml", "in/data/app/b.xml", "in/z.xml"});
    // This link lets the left-out folder be named by a second spelling that differs from the
    // walk's own paths.
    fs::create_directory_symlink(dir / "in" / "data", dir / "data-link");
    struct Case {
        const char* what;
        fs::path input;
        fs::path left_out;
        std::vector<std::string> listed;
    } cases[] = {
        {"none",
         dir / "in",
         "",
         {"a.xml", "data/app/b.xml", "data/app/staging/run-1/out.xml", "z.xml"}},
        {"the staging folder",
         dir / "in",
         dir / "in" / "data" / "app" / "staging",
         {"a.xml", "data/app/b.xml", "z.xml"}},
        {"through a link",
         dir / "in",
         dir / "data-link" / "app" / "staging",
         {"a.xml", "data/app/b.xml", "z.xml"}},
        {"a folder that does not exist",
         dir / "in",
         dir / "none",
         {"a.xml", "data/app/b.xml", "data/app/staging/run-1/out.xml", "z.xml"}},
        {"the input itself",
         dir / "in" / "data" / "app" / "staging",
         dir / "in" / "data" / "app" / "staging",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The second argument is the folder to leave out; an empty path leaves nothing out, and
        // one that does not exist changes nothing and is not an error.
        auto r = collect_inputs(c.input, c.left_out);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        // When the input is the left-out folder itself, the scan succeeds with an empty list.
        if (c.listed.empty()) {
            EXPECT_TRUE(r->empty());
        } else {
            EXPECT_EQ(below(c.input, *r), c.listed);
        }
    }
}

// One unlistable subfolder fails the scan as a whole, with no partial list, even though sibling
// folders sort after it.
TEST(CollectInputs, UnlistableFolderFailsTheWholeScan) {
    TempDir dir;
    make_files(dir.path(), {"in/a.xml", "in/locked/b.xml", "in/z/c.xml"});
    const fs::path locked = dir / "in" / "locked";
    // Mode 0 removes the read and search permission that listing needs.
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    std::optional<qm::test::WithoutDacOverride> unprivileged;
    // Root passes permission checks through CAP_DAC_OVERRIDE, so the capability is dropped for the
    // scans, and the test is skipped if that cannot be done.
    if (::geteuid() == 0) {
        unprivileged.emplace();
        if (!unprivileged->active())
            GTEST_SKIP() << "running as root and cannot drop CAP_DAC_OVERRIDE";
    }
    auto r = collect_inputs(dir / "in");
    ASSERT_FALSE(r.has_value());
    // The error names the locked folder, not the input, and carries EACCES.
    EXPECT_EQ(r.error(), EngineError::read(locked, system_error(EACCES)));

    // Locking the input folder itself makes the failure name the input path.
    ASSERT_EQ(::chmod((dir / "in").c_str(), 0), 0);
    auto input = collect_inputs(dir / "in");
    ASSERT_FALSE(input.has_value());
    EXPECT_EQ(input.error(), EngineError::read(dir / "in", system_error(EACCES)));
    // Privilege is given back before the permissions are restored.
    unprivileged.reset();
    ::chmod((dir / "in").c_str(), 0700);
}

}  // namespace
}  // namespace qm
