// Whole-file reading and whole-buffer writing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "base/fs.hpp"
#include "support/test_support.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

TEST(ReadRegularFile, ReadsWholeFilesUpToTheCap) {
    test::TempDir dir;
    const std::string big(200000, 'x');  // more than one read's buffer
    test::write_file(dir / "big.txt", big);
    test::write_file(dir / "empty.txt", "");
    EXPECT_EQ(read_regular_file(dir / "big.txt", LinkPolicy::NoFollow, big.size()), big);
    EXPECT_EQ(read_regular_file(dir / "empty.txt", LinkPolicy::NoFollow, 0), "");
    const auto over = read_regular_file(dir / "big.txt", LinkPolicy::NoFollow, big.size() - 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), system_error(EFBIG));
}

TEST(ReadRegularFile, RefusesWhatIsNotARegularFile) {
    test::TempDir dir;
    test::write_file(dir / "file.txt", "text");
    fs::create_symlink("file.txt", dir / "link.txt");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    constexpr std::uint64_t kCap = 100;

    EXPECT_EQ(read_regular_file(dir / "link.txt", LinkPolicy::Follow, kCap), "text");
    const auto link = read_regular_file(dir / "link.txt", LinkPolicy::NoFollow, kCap);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error(), io_error("not a regular file"));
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

TEST(WriteAll, WritesEveryByteOrNamesTheFailure) {
    test::TempDir dir;
    const std::string text(300000, 'y');
    UniqueFd fd(::open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.is_open());
    ASSERT_TRUE(write_all(fd.get(), text));
    fd.reset();
    EXPECT_FALSE(fd.is_open());
    EXPECT_EQ(test::read_file(dir / "out.txt"), text);

    UniqueFd read_only(::open((dir / "out.txt").c_str(), O_RDONLY | O_CLOEXEC));
    const auto refused = write_all(read_only.get(), std::string_view("z"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), system_error(EBADF));
}

}  // namespace
}  // namespace qm
