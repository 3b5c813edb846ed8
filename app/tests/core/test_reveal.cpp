// What reveal_folder hands the file manager, and what it refuses.
#include <gtest/gtest.h>

#include <unistd.h>

#include "core/reveal.hpp"
#include "support/test_support.hpp"

namespace qm::app {
namespace {

namespace fs = std::filesystem;
using qm::test::TempDir;
using qm::test::write_file;

// Records every folder it is asked to open, and records it before any failure is returned. A case
// can therefore check both the error and whether the opener was reached. Setting failure makes
// each call return that text.
class FakeOpener final : public FolderOpener {
public:
    std::expected<void, std::string> open_folder(const fs::path& folder) override {
        opened.push_back(folder);
        if (failure) return std::unexpected(*failure);
        return {};
    }
    std::vector<fs::path> opened;
    std::optional<std::string> failure;
};

// The error text of a reveal, or nothing when the opener was started.
std::optional<std::string> error_of(const std::expected<void, std::string>& revealed) {
    if (revealed) return std::nullopt;
    return revealed.error();
}

// The refusal expected for the staging folder in any spelling (trailing slash, a detour through
// "..", a link into it) and for anything beneath it.
constexpr std::string_view kInternal =
    "That's an internal preview area, not an export folder \xE2\x80\x94 "
    "there's nothing to open there.";

// A missing path and the empty string get the same "no longer exists" text. preview-staging-old
// shares the staging folder's name as a prefix and is still opened, so the check works on whole
// path components rather than string prefixes. A file yields its parent folder. A link to a folder
// is opened under the link's own path, not the path it resolves to.
TEST(RevealFolder, Decisions) {
    TempDir dir;
    const fs::path staging = dir / "data" / "preview-staging";
    fs::create_directories(staging / "run-1-2-3");
    fs::create_directories(dir / "data" / "preview-staging-old");
    fs::create_directories(dir / "exports");
    write_file(dir / "exports" / "claim.csv", "a\n");
    fs::create_directory_symlink(staging / "run-1-2-3", dir / "link-into-staging");
    fs::create_directory_symlink(dir / "exports", dir / "link-to-exports");

    struct Case {
        std::string path;
        std::optional<std::string> error;
        std::optional<fs::path> opened;
    } cases[] = {
        {(dir / "missing").string(), "That folder no longer exists.", std::nullopt},
        {"", "That folder no longer exists.", std::nullopt},
        {staging.string(), std::string(kInternal), std::nullopt},
        {staging.string() + "/", std::string(kInternal), std::nullopt},
        {(staging / "run-1-2-3").string(), std::string(kInternal), std::nullopt},
        {(dir / "data" / "preview-staging-old" / ".." / "preview-staging").string(),
         std::string(kInternal), std::nullopt},
        {(dir / "link-into-staging").string(), std::string(kInternal), std::nullopt},
        // A sibling whose name merely begins the same way is opened.
        {(dir / "data" / "preview-staging-old").string(), std::nullopt,
         dir / "data" / "preview-staging-old"},
        {(dir / "exports").string(), std::nullopt, dir / "exports"},
        // A file: the folder that holds it. A link to a folder is opened as given.
        {(dir / "exports" / "claim.csv").string(), std::nullopt, dir / "exports"},
        {(dir / "link-to-exports").string(), std::nullopt, dir / "link-to-exports"},
    };
    // Each case gets a new opener so that opened holds only this case's call. The expected list is
    // empty whenever the case expects a refusal.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        FakeOpener opener;
        EXPECT_EQ(error_of(reveal_folder(c.path, staging, opener)), c.error);
        EXPECT_EQ(opener.opened,
                  c.opened ? std::vector<fs::path>{*c.opened} : std::vector<fs::path>{});
    }
}

// A staging path that does not exist, or no staging path at all, never blocks a reveal: the
// exports folder is opened in both cases.
TEST(RevealFolder, StagingMissingOrUnresolvable) {
    TempDir dir;
    fs::create_directories(dir / "exports");
    for (const std::optional<fs::path>& staging :
         {std::optional<fs::path>(dir / "nowhere" / "preview-staging"),
          std::optional<fs::path>()}) {
        FakeOpener opener;
        EXPECT_EQ(error_of(reveal_folder((dir / "exports").string(), staging, opener)),
                  std::nullopt);
        EXPECT_EQ(opener.opened, std::vector<fs::path>{dir / "exports"});
    }
}

// Relative paths are resolved against the working directory at call time, so the test moves into
// the temporary folder for the two calls. Both the folder and the file inside it must reach the
// opener as the same absolute dir/exports.
TEST(RevealFolder, RelativePathMadeAbsolute) {
    TempDir dir;
    fs::create_directories(dir / "exports");
    write_file(dir / "exports" / "a.txt", "");
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    FakeOpener opener;
    EXPECT_EQ(error_of(reveal_folder("exports", std::nullopt, opener)), std::nullopt);
    EXPECT_EQ(error_of(reveal_folder("exports/a.txt", std::nullopt, opener)), std::nullopt);
    // Restored before the last check. EXPECT does not return on failure, so the working directory
    // is put back whatever happened above.
    fs::current_path(before);
    EXPECT_EQ(opener.opened, (std::vector<fs::path>{dir / "exports", dir / "exports"}));
}

// The opener's own error text is kept verbatim inside the parentheses of the "Couldn't open the
// folder" message.
TEST(RevealFolder, OpenerFailure) {
    TempDir dir;
    FakeOpener opener;
    opener.failure = "No application is registered as handling this file";
    EXPECT_EQ(error_of(reveal_folder(dir.path().string(), std::nullopt, opener)),
              "Couldn't open the folder (No application is registered as handling this file).");
}

}  // namespace
}  // namespace qm::app
