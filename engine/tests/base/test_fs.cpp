// Opening and whole-file reading, and whole-buffer writing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/fs.hpp"
#include "base/fs_internal.hpp"
#include "support/test_support.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// The cap is inclusive: a file of exactly `cap` bytes is read whole, and an empty file with a cap
// of 0 still gives "". A cap one byte under the size gives an error, not a shortened string.
TEST(ReadRegularFile, ReadsWholeFilesUpToTheCap) {
    test::TempDir dir;
    const std::string big(200000, 'x');  // more than one read's buffer
    test::write_file(dir / "big.txt", big);
    test::write_file(dir / "empty.txt", "");
    EXPECT_EQ(read_regular_file(dir / "big.txt", LinkPolicy::NoFollow, big.size()), big);
    EXPECT_EQ(read_regular_file(dir / "empty.txt", LinkPolicy::NoFollow, 0), "");
    // A cap of 199999 against the 200000-byte file: the whole read is refused with EFBIG instead
    // of returning the first 199999 bytes.
    const auto over = read_regular_file(dir / "big.txt", LinkPolicy::NoFollow, big.size() - 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), system_error(EFBIG));
}

// Follow lets a symlink through to its target. NoFollow refuses the link itself with the same text
// used for pipes and folders. A missing path keeps its errno, ENOENT, under both policies.
TEST(ReadRegularFile, RefusesWhatIsNotARegularFile) {
    test::TempDir dir;
    test::write_file(dir / "file.txt", "text");
    fs::create_symlink("file.txt", dir / "link.txt");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    constexpr std::uint64_t kCap = 100;

    // The link's relative target "file.txt" resolves against the link's own folder, so following
    // it reads the file's "text".
    EXPECT_EQ(read_regular_file(dir / "link.txt", LinkPolicy::Follow, kCap), "text");
    const auto link = read_regular_file(dir / "link.txt", LinkPolicy::NoFollow, kCap);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error(), io_error("not a regular file"));
    // Each non-file case runs under both policies, so the result for pipes, folders and missing
    // paths must not depend on the link policy.
    for (const auto policy : {LinkPolicy::Follow, LinkPolicy::NoFollow}) {
        const auto pipe = read_regular_file(dir / "pipe", policy, kCap);  // never blocks
        ASSERT_FALSE(pipe);
        EXPECT_EQ(pipe.error(), io_error("not a regular file"));
        const auto folder = read_regular_file(dir.path(), policy, kCap);
        ASSERT_FALSE(folder);
        EXPECT_EQ(folder.error(), io_error("not a regular file"));
        const auto missing = read_regular_file(dir / "missing", policy, kCap);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error(), system_error(ENOENT));
    }
}

// Unlike read_regular_file, open_regular_file keeps the errno for some refusals. A link under
// NoFollow is ELOOP, and a folder is EISDIR only when FolderIs::IsDirectory is given under
// NoFollow. Under Follow with NotRegular, a folder is the generic "not a regular file".
TEST(OpenRegularFile, SaysWhatItFoundInsteadOfAFile) {
    test::TempDir dir;
    test::write_file(dir / "file.txt", "12345");
    fs::create_symlink("file.txt", dir / "link.txt");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    // One row per path and policy pair: `error` empty means the open must succeed and report the
    // file's size.
    struct Case {
        fs::path path;
        LinkPolicy links;
        FolderIs folders;
        std::optional<SystemError> error;  // none: opened
    } cases[] = {
        {"file.txt", LinkPolicy::NoFollow, FolderIs::NotRegular, std::nullopt},
        {"link.txt", LinkPolicy::Follow, FolderIs::IsDirectory, std::nullopt},
        {"link.txt", LinkPolicy::NoFollow, FolderIs::NotRegular, system_error(ELOOP)},
        {"pipe", LinkPolicy::Follow, FolderIs::IsDirectory,
         io_error("not a regular file")},  // never blocks
        {".", LinkPolicy::Follow, FolderIs::NotRegular, io_error("not a regular file")},
        {".", LinkPolicy::NoFollow, FolderIs::IsDirectory, system_error(EISDIR)},
        {"missing", LinkPolicy::Follow, FolderIs::IsDirectory, system_error(ENOENT)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        const auto file = open_regular_file(dir / c.path, c.links, c.folders);
        // The error is present exactly when the case expects one; this is checked before either
        // branch dereferences the result.
        ASSERT_EQ(file.has_value(), !c.error.has_value());
        if (c.error) {
            EXPECT_EQ(file.error(), *c.error);
        } else {
            // Both successful rows reach file.txt, one directly and one by following link.txt, so
            // each reports the 5 bytes of "12345".
            EXPECT_EQ(file->size_bytes, 5u);
            EXPECT_TRUE(file->fd.is_open());
        }
    }
}

// What open_beneath gives for `relative` below `folder`: the file's bytes, or the error's text.
std::string beneath(const fs::path& folder, std::string_view relative) {
    // Every step's failure comes back as its display text, so each case compares a single string
    // whether the open succeeded or not.
    const auto dir = open_folder(folder);
    if (!dir) return dir.error().display();
    // The relative path is resolved against the open folder descriptor, not against the current
    // folder.
    auto fd = open_beneath(dir->get(), relative);
    if (!fd) return fd.error().display();
    // FolderIs::NotRegular makes "." give the generic "not a regular file" rather than EISDIR,
    // matching the pipe row.
    const auto file = regular_file(std::move(*fd), FolderIs::NotRegular);
    if (!file) return file.error().display();
    // kNoReadLimit reads to the end, so the returned string is the whole file.
    const auto bytes = read_from_start(*file, kNoReadLimit);
    return bytes ? *bytes : bytes.error().display();
}

// Paths below a folder, through the kernel's resolution and through the walk used where the kernel
// lacks it: nothing ever leads out, and only the kernel follows a link that stays inside.
TEST(OpenBeneath, NothingLeadsOutOfTheFolder) {
    test::TempDir dir;
    const fs::path top = dir / "top";
    fs::create_directories(top / "sub");
    test::write_file(dir / "outside.txt", "outside");
    test::write_file(top / "file.txt", "inside");
    test::write_file(top / "sub" / "deep.txt", "deep");
    // A link inside sub that climbs back to top/file.txt: it stays inside the folder, but only by
    // way of "..".
    fs::create_symlink("../file.txt", top / "sub" / "link-in.txt");
    // A folder link that stays inside: link-sub/deep.txt reaches top/sub/deep.txt.
    fs::create_directory_symlink("sub", top / "link-sub");
    // An absolute link to a file outside top.
    fs::create_symlink(dir / "outside.txt", top / "link-out.txt");
    // A folder link to the temporary folder, the parent of top, so up/outside.txt lands outside.
    fs::create_directory_symlink(dir.path(), top / "up");
    ASSERT_EQ(::mkfifo((top / "pipe").c_str(), 0600), 0);

    // Expected errors are built with display(), the same way beneath() turns failures into text.
    const std::string exdev = system_error(EXDEV).display();
    const std::string eloop = system_error(ELOOP).display();
    const std::string enotdir = system_error(ENOTDIR).display();
    struct Case {
        std::string relative;
        std::string kernel, walk;  // what each way gives
    } cases[] = {
        {"file.txt", "inside", "inside"},
        {"./sub//deep.txt", "deep", "deep"},
        {"sub/link-in.txt", "inside", eloop},
        {"link-sub/deep.txt", "deep", enotdir},
        {"link-out.txt", exdev, eloop},
        {"up/outside.txt", exdev, enotdir},
        {"../outside.txt", exdev, exdev},
        {"sub/../file.txt", exdev, exdev},  // refused whole, although it stays inside
        {(dir / "outside.txt").string(), exdev, exdev},
        {"", system_error(ENOENT).display(), system_error(ENOENT).display()},
        {std::string("file.txt\0.txt", 13), system_error(EINVAL).display(),
         system_error(EINVAL).display()},
        {"missing.txt", system_error(ENOENT).display(), system_error(ENOENT).display()},
        {"pipe", "not a regular file", "not a regular file"},  // opened without blocking
        {".", "not a regular file", "not a regular file"},
    };
    // The walk refuses every link: a link as the last component gives ELOOP, and a link used as a
    // folder gives ENOTDIR, even when it stays inside. "." and "..": "sub/../file.txt" is refused
    // as EXDEV by both ways.
    for (const bool walk : {false, true}) {
        // The switch is global, so each case's expectation is chosen by the same `walk` flag that
        // was set here.
        fs_detail::force_beneath_walk(walk);
        for (const auto& c : cases) {
            SCOPED_TRACE((walk ? "walk: " : "kernel: ") + c.relative);
            // EXPECT rather than ASSERT keeps the loop going after a mismatch, so the reset below
            // is always reached.
            EXPECT_EQ(beneath(top, c.relative), walk ? c.walk : c.kernel);
        }
    }
    // Puts the kernel path back, so the forced walk does not carry over to whatever runs next in
    // the process.
    fs_detail::force_beneath_walk(false);
}

// Reads from an offset up to a limit, appending, whether or not the string has room reserved.
TEST(ReadFd, AppendsFromTheOffsetUpToTheLimit) {
    test::TempDir dir;
    // 3 MiB plus 7 bytes, so the last read ends off any power-of-two boundary.
    std::string text(3 * (std::size_t{1} << 20) + 7,
                     'a');  // more than one read when nothing is reserved
    // Every 4093rd byte becomes a letter that depends on its position, so a read from the wrong
    // offset, or a chunk dropped or repeated, changes the content. For example, i = 0 gives 'b'
    // and i = 4093 gives 'b' + 13, 'o'.
    for (std::size_t i = 0; i < text.size(); i += 4093) text[i] = static_cast<char>('b' + i % 20);
    test::write_file(dir / "file.bin", text);
    const auto file =
        open_regular_file(dir / "file.bin", LinkPolicy::NoFollow, FolderIs::NotRegular);
    ASSERT_TRUE(file);
    // `reserved` is capacity set aside beyond "head" before the read, so the append path is tested
    // both with and without room already there.
    struct Case {
        std::uint64_t offset, limit;
        std::size_t reserved;
    } cases[] = {
        {0, text.size(), 0},
        {0, text.size() + 1, text.size() + 1},
        {0, UINT64_MAX, 10},
        {0, 0, 0},
        {5, 10, 0},
        {text.size() - 3, 100, 4},
        {text.size(), 100, 0},
        {text.size() + 10, 100, 0},
        {1, text.size(), text.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + " " + std::to_string(c.limit) + " " +
                     std::to_string(c.reserved));
        // The "head" prefix checks that read_fd appends to `out` rather than replacing it.
        std::string out = "head";
        out.reserve(out.size() + c.reserved);
        ASSERT_TRUE(read_fd(file->fd.get(), c.offset, c.limit, out));
        // `from` clamps the offset to the file size, so offsets at or past the end expect nothing
        // appended. For example, offset size-3 with limit 100 expects only the last 3 bytes.
        const std::size_t from = std::min<std::uint64_t>(c.offset, text.size());
        EXPECT_EQ(out,
                  "head" + text.substr(from, std::min<std::uint64_t>(c.limit, text.size() - from)));
    }
    std::string out = "kept";
    // Descriptor -1 fails with EBADF, and `out` must still hold exactly "kept" afterwards.
    const auto failed = read_fd(-1, 0, 10, out);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), system_error(EBADF));
    EXPECT_EQ(out, "kept");
}

TEST(ReadFromStart, ReadsToTheEndOrTheLimit) {
    test::TempDir dir;
    test::write_file(dir / "file.txt", "hello");
    const auto file =
        open_regular_file(dir / "file.txt", LinkPolicy::NoFollow, FolderIs::NotRegular);
    ASSERT_TRUE(file);
    // Moves the descriptor's position 2 bytes in before calling read_from_start.
    char skipped[2];
    ASSERT_EQ(::read(file->fd.get(), skipped, sizeof skipped),
              2);  // the descriptor's position plays no part
    // Limits 0, 3 and 5 cut at that byte. Limit 6 and kNoReadLimit, both past the 5-byte file,
    // give the whole file.
    const std::pair<std::uint64_t, std::string_view> cases[] = {
        {0, ""}, {3, "hel"}, {5, "hello"}, {6, "hello"}, {kNoReadLimit, "hello"},
    };
    for (const auto& [limit, text] : cases) EXPECT_EQ(read_from_start(*file, limit), text) << limit;
}

TEST(WriteAll, WritesEveryByteOrNamesTheFailure) {
    test::TempDir dir;
    // 300000 bytes, large enough that write_all may need more than one write call to get it all
    // out.
    const std::string text(300000, 'y');
    // O_EXCL makes the open fail if out.txt already exists, so the later read sees only what this
    // test wrote.
    UniqueFd fd(::open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.is_open());
    ASSERT_TRUE(write_all(fd.get(), text));
    // reset() closes the descriptor before the file is read back through a separate path.
    fd.reset();
    EXPECT_FALSE(fd.is_open());
    EXPECT_EQ(test::read_file(dir / "out.txt"), text);

    // A read-only descriptor makes the write fail with EBADF, which write_all must return as the
    // error.
    UniqueFd read_only(::open((dir / "out.txt").c_str(), O_RDONLY | O_CLOEXEC));
    const auto refused = write_all(read_only.get(), std::string_view("z"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), system_error(EBADF));
}

}  // namespace
}  // namespace qm
