// Preview working folders (names, tokens, removal, leftovers of ended processes), a preview of a
// folder that holds the staging folder, and the refusals of an export.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>

#include "core/runs.hpp"
#include "support/private_namespaces.hpp"
#include "support/test_support.hpp"

namespace qm::app {
namespace {

namespace fs = std::filesystem;
using qm::test::read_file;
using qm::test::TempDir;
using qm::test::write_file;

// Returns a generator that cycles through list, so {"a", "b"} yields a, b, a, b and so on. The
// list and the position live in shared_ptrs, so every copy of the returned std::function advances
// the same counter.
std::function<std::string()> tokens(std::vector<std::string> list) {
    auto shared = std::make_shared<std::vector<std::string>>(std::move(list));
    auto next = std::make_shared<std::size_t>(0);
    return [shared, next] { return (*shared)[(*next)++ % shared->size()]; };
}

// Directory iteration order is unspecified, so names are sorted to make comparisons against
// literal vectors stable.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A token starts with this process's pid and a dash and holds only digits and dashes. Its last
// dash-separated field counts up by exactly one between consecutive calls.
TEST(RunToken, Shape) {
    const std::string a = next_run_token();
    const std::string b = next_run_token();
    EXPECT_TRUE(a.starts_with(std::to_string(::getpid()) + "-"));
    const auto counter = [](const std::string& t) {
        return std::stoull(t.substr(t.rfind('-') + 1));
    };
    EXPECT_EQ(counter(b), counter(a) + 1);
    for (const char c : a) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9')) << a;
}

// run-a already exists and holds another file. With tokens a then b, the name run-a is skipped
// without touching its contents, and run-b is created with a token file holding exactly "b".
TEST(WorkingFolder, TakenNamesAreSkippedNeverEntered) {
    TempDir dir;
    const fs::path staging = dir / "data" / "preview-staging";
    fs::create_directories(staging / "run-a");
    write_file(staging / "run-a" / "keep.txt", "someone else's");
    const auto folder = make_working_folder(staging, tokens({"a", "b"}));
    ASSERT_TRUE(folder.has_value()) << folder.error();
    EXPECT_EQ(folder->path, staging / "run-b");
    EXPECT_EQ(folder->token, "b");
    EXPECT_EQ(read_file(staging / "run-b" / ".qmk-run-token"), "b");
    EXPECT_EQ(entries(staging / "run-a"), std::vector<std::string>{"keep.txt"});

    // Every attempt taken: 999 attempts, then the no-free-name text.
    int attempts = 0;
    // The generator always answers "a", so every name is taken. The counter shows the maker gives
    // up after exactly 999 tries and then returns the no-free-name text.
    const auto none = make_working_folder(staging, [&] {
        ++attempts;
        return std::string("a");
    });
    EXPECT_EQ(none.error(),
              "Sorry \xE2\x80\x94 a working folder couldn't be prepared (no free name).");
    EXPECT_EQ(attempts, 999);
}

// The staging path is a regular file. Preparing the folder must fail before the run callback is
// called, so ran stays false. Either of the two error codes is accepted at the end of the message.
TEST(WorkingFolder, StagingPathTakenByAFile) {
    TempDir dir;
    write_file(dir / "preview-staging", "not a folder");
    bool ran = false;
    const auto result =
        analyze_blocking_with(qm::test::kSampleForm.string(), dir / "preview-staging",
                              next_run_token, [&](const fs::path&, const fs::path&) -> RunResult {
                                  ran = true;
                                  return std::unexpected(std::string("ran"));
                              });
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(
        result.error().starts_with("Sorry \xE2\x80\x94 a working folder couldn't be prepared ("))
        << result.error();
    EXPECT_TRUE(result.error().ends_with(" (os error 17)).") ||
                result.error().ends_with(" (os error 20))."))
        << result.error();
    EXPECT_FALSE(ran);
    // A file in the way of a parent folder likewise.
    const auto below =
        analyze_blocking(qm::test::kSampleForm.string(), dir / "preview-staging" / "deeper");
    EXPECT_EQ(below.error(),
              "Sorry \xE2\x80\x94 a working folder couldn't be prepared "
              "(Not a directory (os error 20)).");
}

TEST(WorkingFolder, UnwritableStaging) {
    // Root ignores permission bits, so there the write would succeed and the check would mean
    // nothing.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
    TempDir dir;
    fs::create_directories(dir / "preview-staging");
    // Read and search only, no write: creating a working folder inside must fail with permission
    // denied.
    fs::permissions(dir / "preview-staging", fs::perms::owner_read | fs::perms::owner_exec);
    const auto result = analyze_blocking(qm::test::kSampleForm.string(), dir / "preview-staging");
    EXPECT_EQ(result.error(),
              "Sorry \xE2\x80\x94 a working folder couldn't be prepared "
              "(Permission denied (os error 13)).");
    // Write access is given back so that TempDir can remove the tree afterwards. EXPECT does not
    // return early, so this line always runs.
    fs::permissions(dir / "preview-staging", fs::perms::owner_all);
}

// The working folder is removed only while its token file still holds exactly the token written
// into it. Any change leaves the folder in place: other text, one extra newline, a deleted file or
// bytes that are not UTF-8. The staging folder itself always stays.
TEST(Preview, FolderRemovedOnlyWhileItsTokenHolds) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& folder)> meddle;
        bool removed;
    } cases[] = {
        {"untouched", [](const fs::path&) {}, true},
        {"token changed",
         [](const fs::path& f) { write_file(f / ".qmk-run-token", "someone-else"); }, false},
        {"token gains a line break",
         [](const fs::path& f) {
             write_file(f / ".qmk-run-token", read_file(f / ".qmk-run-token") + "\n");
         },
         false},
        {"token deleted", [](const fs::path& f) { fs::remove(f / ".qmk-run-token"); }, false},
        {"token not UTF-8", [](const fs::path& f) { write_file(f / ".qmk-run-token", "\xff"); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path staging = dir / "preview-staging";
        fs::path seen;
        const auto result =
            analyze_blocking_with(qm::test::kSampleForm.string(), staging, next_run_token,
                                  [&](const fs::path& in, const fs::path& out) {
                                      seen = out;
                                      auto r = perform_run(in, out, false, false);
                                      c.meddle(out);
                                      return r;
                                  });
        ASSERT_TRUE(result.has_value()) << result.error();
        // The reported export_dir is the working folder's path even when that folder is gone by
        // the time the result is seen.
        EXPECT_EQ(result->export_dir, seen.string());
        EXPECT_EQ(fs::exists(seen), !c.removed);
        EXPECT_TRUE(fs::exists(staging));  // the staging folder itself stays
    }
}

// The input is missing, so the run fails, yet the working folder made for it is still removed. The
// staging folder is left existing and empty.
TEST(Preview, FailedRunStillRemovesItsFolder) {
    TempDir dir;
    const fs::path staging = dir / "preview-staging";
    const std::string missing = (dir / "gone.xml").string();
    const auto result = analyze_blocking(missing, staging);
    EXPECT_EQ(result.error(), "Sorry \xE2\x80\x94 the chosen item no longer exists (" + missing +
                                  "). Nothing has been written.");
    EXPECT_TRUE(fs::is_empty(staging));
}

TEST(Preview, PreviewWritesNoInventoryAndMasksNothing) {
    TempDir dir;
    fs::path kept;
    const auto result =
        analyze_blocking_with(qm::test::kSampleForm.string(), dir / "s", next_run_token,
                              [&](const fs::path& in, const fs::path& out) {
                                  // The copy is made inside the callback because the preview
                                  // removes its working folder once the callback returns. This is
                                  // the only point where its contents can be inspected.
                                  auto r = perform_run(in, out, false, false);
                                  kept = dir / "copy";
                                  fs::copy(out, kept, fs::copy_options::recursive);
                                  return r;
                              });
    ASSERT_TRUE(result.has_value());
    // A preview leaves out the inventory file that an export writes but keeps its token file.
    EXPECT_FALSE(fs::exists(kept / "estate-inventory.json"));
    EXPECT_TRUE(fs::exists(kept / ".qmk-run-token"));
}

// The id of a process that has ended (its own child, waited for).
pid_t ended_pid() {
    // The child exits at once and is reaped, so its pid belongs to no running process unless the
    // system hands it out again.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// A working folder as a preview leaves it: token file, a few outputs, a subfolder.
fs::path leave_working_folder(const fs::path& staging, const std::string& token) {
    // Names the folder run-<token> and writes the same token into .qmk-run-token, which is the
    // pairing the clean-up looks for.
    const fs::path folder = staging / ("run-" + token);
    fs::create_directories(folder / "sub");
    write_file(folder / ".qmk-run-token", token);
    write_file(folder / "form.csv", "unmasked,values\n");
    write_file(folder / "sub" / "form.json", "{}");
    return folder;
}

// Only the first folder qualifies. Its name is run-<ended pid>-<digits>-<digits>, it is a real
// folder, and its token file is a regular file whose text matches the name. Each kept entry breaks
// exactly one of these conditions or belongs to a live pid, so the count must be exactly 1.
TEST(StaleWorkingFolders, OnlyThoseOfEndedProcessesGo) {
    TempDir dir;
    const fs::path staging = dir / "preview-staging";
    const std::string dead = std::to_string(ended_pid());
    const std::string live = std::to_string(::getpid());
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    write_file(outside / "keep.txt", "not the preview's");

    const fs::path stale = leave_working_folder(staging, dead + "-1-0");
    fs::create_directory_symlink(outside,
                                 stale / "link-to-outside");  // removed itself, never followed
    struct Kept {
        const char* what;
        fs::path folder;
    } kept[] = {
        {"a running process's", leave_working_folder(staging, live + "-1-0")},
        {"another shape of name", leave_working_folder(staging, dead + "-1")},
        {"a name with a letter", leave_working_folder(staging, dead + "-1-x")},
        {"a token file that says otherwise", leave_working_folder(staging, dead + "-2-0")},
        {"no token file", leave_working_folder(staging, dead + "-3-0")},
        {"a token file that is a link", leave_working_folder(staging, dead + "-4-0")},
        {"a link to a working folder", staging / ("run-" + dead + "-5-0")},
    };
    // kept[3]: the token file now disagrees with the folder name.
    write_file(kept[3].folder / ".qmk-run-token", dead + "-9-9");
    fs::remove(kept[4].folder / ".qmk-run-token");
    // kept[5]: the token file is replaced by a link to a file holding the right token, and a link
    // is not accepted.
    fs::remove(kept[5].folder / ".qmk-run-token");
    write_file(outside / "token", dead + "-4-0");
    fs::create_symlink(outside / "token", kept[5].folder / ".qmk-run-token");
    // kept[6]: a link in staging points to a real working folder outside it. Neither the link nor
    // its target's contents may be removed.
    const fs::path linked = leave_working_folder(outside, dead + "-5-0");
    fs::create_directory_symlink(linked, kept[6].folder);

    EXPECT_EQ(remove_stale_working_folders(staging), 1u);
    // symlink_status makes a leftover link count as present even when its target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(stale)));
    for (const auto& k : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(k.folder))) << k.what;
    EXPECT_TRUE(fs::exists(linked / "form.csv"));
    EXPECT_EQ(read_file(outside / "keep.txt"), "not the preview's");
    // A staging folder that does not exist is not an error: nothing is removed and 0 is returned.
    EXPECT_EQ(remove_stale_working_folders(dir / "no-such-staging"), 0u);

    // Every preview clears them first.
    const fs::path later = leave_working_folder(staging, dead + "-6-0");
    // A preview runs the clean-up before anything else. The dead pid's folder goes and the live
    // pid's folder stays.
    ASSERT_TRUE(analyze_blocking(qm::test::kSampleForm.string(), staging).has_value());
    EXPECT_FALSE(fs::exists(later));
    EXPECT_TRUE(fs::exists(kept[0].folder));
}

// Runs `body` in a child process: its exit code, or -1 when it did not exit by itself.
int in_child(const std::function<int()>& body) {
    const pid_t child = ::fork();
    // The body runs only in the child, so any limits or mounts it sets disappear with that
    // process. A child killed by a signal reports -1.
    if (child == 0) ::_exit(body());
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A preview elsewhere (another machine sharing the home folder, another pid namespace) has a pid
// that means nothing here; its lock on the token file is what keeps its folder.
TEST(StaleWorkingFolders, AFolderWhoseLockIsHeldStaysWhole) {
    // Both folders carry an ended pid in their names, so the pid check alone would remove them.
    // What keeps them is the exclusive flock held on each token file.
    TempDir dir;
    const fs::path staging = dir / "preview-staging";
    const std::string dead = std::to_string(ended_pid());
    const fs::path elsewhere = leave_working_folder(staging, dead + "-1-0");
    const std::string token_file = (elsewhere / ".qmk-run-token").string();
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t holder = ::fork();
    // The holder locks the token file and reports 'y' or 'n' on ready. It then blocks reading
    // release until the parent closes the write end.
    if (holder == 0) {
        ::close(release[1]);
        const int fd = ::open(token_file.c_str(), O_RDWR | O_CLOEXEC);
        // 'n' is sent when the open or the lock fails, so the parent's assertion fails at once
        // instead of racing an unlocked folder.
        char byte = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(release[0], &byte, 1);  // until the test lets go
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char byte = 0;
    // The clean-up must not start until the holder really owns the lock.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(byte, 'y');
    // And a preview of this process, in progress under a name whose pid has ended.
    auto own = make_working_folder(staging, tokens({dead + "-2-0"}));
    ASSERT_TRUE(own.has_value()) << own.error();

    // Neither folder may be touched. The token text and a nested file are read back to prove the
    // contents are intact, not merely that the folders still exist.
    EXPECT_EQ(remove_stale_working_folders(staging), 0u);
    EXPECT_EQ(entries(elsewhere), (std::vector<std::string>{".qmk-run-token", "form.csv", "sub"}));
    EXPECT_EQ(read_file(elsewhere / ".qmk-run-token"), dead + "-1-0");
    EXPECT_EQ(read_file(elsewhere / "sub" / "form.json"), "{}");
    EXPECT_EQ(read_file(own->path / ".qmk-run-token"), dead + "-2-0");

    // Their locks let go, both are leftovers.
    ::close(release[1]);
    int status = 0;
    ::waitpid(holder, &status, 0);
    own->lock.reset();
    EXPECT_EQ(remove_stale_working_folders(staging), 2u);
    EXPECT_TRUE(fs::is_empty(staging));
}

// Mounts an empty file system on `folder`, which cannot be removed while it is mounted, in a mount
// namespace of this process's own; false where the system allows none.
bool mount_over(const fs::path& folder) {
    // A tmpfs mounted over a folder makes that folder impossible to remove. The mount lives in a
    // namespace that ends with the process.
    return test::own_namespaces(CLONE_NEWNS) &&
           ::mount("qm-test", folder.c_str(), "tmpfs", 0, "size=64k") == 0;
}

// The mount is made inside a child, and 77 tells the parent that no mount namespace could be made.
// The clean-up there must count 0. It may delete what it can, but it must keep the token file and
// the path to the mount, so a later pass still recognises the folder as a leftover.
TEST(StaleWorkingFolders, AFolderThatResistsKeepsItsTokenAndIsTriedAgain) {
    TempDir dir;
    const fs::path staging = dir / "preview-staging";
    const std::string token = std::to_string(ended_pid()) + "-1-0";
    const fs::path stale = leave_working_folder(staging, token);
    const fs::path busy = stale / "sub" / "busy";
    fs::create_directories(busy);
    const int removed = in_child([&] {
        if (!mount_over(busy)) return 77;
        return static_cast<int>(remove_stale_working_folders(staging));
    });
    if (removed == 77) GTEST_SKIP() << "no mount namespace allowed here, so no folder that resists";
    EXPECT_EQ(removed, 0);
    // form.csv and sub/form.json are gone, but .qmk-run-token and sub/busy remain.
    EXPECT_EQ(entries(stale), (std::vector<std::string>{".qmk-run-token", "sub"}));
    EXPECT_EQ(read_file(stale / ".qmk-run-token"), token);
    EXPECT_EQ(entries(stale / "sub"), std::vector<std::string>{"busy"});
    // The mount went with the child: the next clean-up finds the token and finishes.
    EXPECT_EQ(remove_stale_working_folders(staging), 1u);
    EXPECT_FALSE(fs::exists(stale));
}

// The tree is 20000 levels deep, far past PATH_MAX, so only descriptor-relative calls can reach
// its bottom. At the bottom sit a link to "/" that must be unlinked, never followed, and a file.
TEST(StaleWorkingFolders, ADeepTreeGoesWithFewDescriptors) {
    TempDir dir;
    const fs::path staging = dir / "preview-staging";
    const fs::path stale = leave_working_folder(staging, std::to_string(ended_pid()) + "-1-0");
    // Each level made from the one above by descriptor: the whole path is far past PATH_MAX.
    UniqueFd level(::open(stale.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < 20000; ++i) {
        ASSERT_EQ(::mkdirat(level.get(), "d", 0700), 0) << i;
        // Each level is opened relative to the descriptor of the level above, never by full path.
        level = UniqueFd(::openat(level.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(level.is_open()) << i;
    }
    ASSERT_EQ(::symlinkat("/", level.get(), "root-link"), 0);
    ASSERT_TRUE(UniqueFd(::openat(level.get(), "form.csv", O_WRONLY | O_CREAT | O_CLOEXEC, 0600))
                    .is_open());
    // The handle on the deepest level is released before the child is forked.
    level.reset();
    const int removed = in_child([&] {
        // Only 64 descriptors are allowed, so the clean-up cannot keep one open per level of the
        // 20000-level tree and still has to remove the whole of it. The value 100 marks a failed
        // setrlimit and fails the expectation below.
        const rlimit few{64, 64};
        if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return 100;
        return static_cast<int>(remove_stale_working_folders(staging));
    });
    EXPECT_EQ(removed, 1);
    EXPECT_FALSE(fs::exists(stale));
}

// The staging folder lies under the home folder; a preview of a folder above it leaves it out of
// the originals and runs, while an export keeps its guard.
TEST(Preview, AFolderHoldingTheStagingFolder) {
    // The home folder holds one form and, deep below, the staging folder. A live working folder of
    // this process inside staging holds an .xml output that must not be picked up as an original.
    TempDir dir;
    const fs::path home = dir / "home";
    const fs::path staging = home / ".local" / "share" / "app" / "preview-staging";
    fs::create_directories(home / "forms");
    fs::copy_file(qm::test::kSampleForm, home / "forms" / "claim.xml");
    // Another preview of this process is in progress: its working folder holds an .xml output.
    const fs::path busy = leave_working_folder(staging, std::to_string(::getpid()) + "-1-0");
    write_file(busy / "attachment.xml", "<a>1</a>");

    const auto preview = analyze_blocking(home.string(), staging);
    ASSERT_TRUE(preview.has_value()) << preview.error();
    const auto report = nlohmann::json::parse(preview->report_json);
    // Exactly one file is found, claim.xml, and the integrity check hashes and verifies just that
    // one.
    ASSERT_EQ(report["files"].size(), 1u);
    EXPECT_EQ(report["files"][0]["source_path"], (home / "forms" / "claim.xml").string());
    EXPECT_EQ(preview->integrity.files_hashed, 1u);
    EXPECT_TRUE(preview->integrity.verified);
    // Afterwards staging holds only the busy folder: the preview's own working folder has been
    // removed, and the busy one was neither read nor cleared.
    EXPECT_EQ(entries(staging), std::vector<std::string>{busy.filename().string()});

    // Reached through a link, the staging folder is left out all the same.
    fs::create_directory_symlink(home, dir / "home-link");
    const auto linked = analyze_blocking(
        home.string(), dir / "home-link" / ".local" / "share" / "app" / "preview-staging");
    ASSERT_TRUE(linked.has_value()) << linked.error();
    EXPECT_EQ(nlohmann::json::parse(linked->report_json)["files"].size(), 1u);

    // An export into a folder below the originals is still refused, even though the staging folder
    // is left out of a preview's scan.
    const auto exported =
        export_all_blocking(home.string(), (staging / "export").string(), std::nullopt, false);
    ASSERT_FALSE(exported.has_value());
    EXPECT_NE(exported.error().find("refusing to write exports inside the originals folder"),
              std::string::npos)
        << exported.error();
}

// The page promises, before an export, the preview's files and the run files that only an export
// writes; this is the list it adds.
TEST(Preview, AnExportWritesThePreviewsFilesAndTheExportOnlyRunFiles) {
    // The names are kept in multisets, so duplicates are matched count for count.
    const std::multiset<std::string> export_only = {"estate-inventory.html",
                                                    "estate-inventory.json", "estate-inventory.pdf",
                                                    "recovery-integrity-report.html"};
    const auto names = [](const RunOutcome& outcome) {
        std::multiset<std::string> out;
        for (const auto& file : outcome.exported_files) out.insert(file.name);
        return out;
    };
    TempDir dir;
    for (const fs::path& input : {qm::test::kSampleForm, qm::test::kSampleForms}) {
        SCOPED_TRACE(input.string());
        const auto preview = analyze_blocking(input.string(), dir / "staging");
        const auto exported = export_all_blocking(input.string(), (dir / input.filename()).string(),
                                                  std::nullopt, true);
        ASSERT_TRUE(preview.has_value()) << preview.error();
        ASSERT_TRUE(exported.has_value()) << exported.error();
        std::multiset<std::string> added = names(*exported);
        // Each preview name removes one matching export name. A name found only in the preview
        // fails, and whatever is left must be exactly the four export-only names.
        for (const auto& name : names(*preview)) {
            const auto at = added.find(name);
            ASSERT_NE(at, added.end()) << name << " is in the preview only";
            added.erase(at);
        }
        EXPECT_EQ(added, export_only);
    }
}

// dir is declared before originals so that it already exists when originals is initialised from
// it. Each test starts with one form, claim.xml, in originals.
class ExportRun : public ::testing::Test {
protected:
    ExportRun() {
        fs::create_directories(originals);
        fs::copy_file(qm::test::kSampleForm, originals / "claim.xml");
    }
    TempDir dir;
    const fs::path originals = dir / "originals";
};

constexpr std::string_view kOriginalsText =
    "That's the folder your original forms live in \xE2\x80\x94 to keep your originals "
    "well away from the exports, please choose a different folder (a new empty one is "
    "perfect). Nothing has been written.";

TEST_F(ExportRun, TheOriginalsFolderItselfIsRefused) {
    fs::create_directory_symlink(originals, dir / "link");
    fs::create_directories(dir / "a");
    // Each spelling is refused with the same text: a trailing slash, "/.", a detour through "..",
    // a link, and a link with a slash.
    const std::vector<std::string> spellings = {
        originals.string(),        originals.string() + "/",
        originals.string() + "/.", (dir / "a" / ".." / "originals").string(),
        (dir / "link").string(),   (dir / "link/").string(),
    };
    for (const auto& dest : spellings) {
        EXPECT_EQ(export_all_blocking(originals.string(), dest, std::nullopt, false).error(),
                  kOriginalsText)
            << dest;
    }
    // The input given through the link, the destination as the real folder.
    EXPECT_EQ(export_all_blocking((dir / "link").string(), originals.string(), std::nullopt, false)
                  .error(),
              kOriginalsText);
    // None of the refusals may have written anything next to claim.xml.
    EXPECT_EQ(entries(originals), std::vector<std::string>{"claim.xml"});
}

TEST_F(ExportRun, InsideTheOriginalsLeavesNothingBehind) {
    fs::create_directory_symlink(originals, dir / "link");
    // Destinations below the originals, including nested ones that do not exist yet and ones
    // reached through the link, are all refused. The message names the destination as given and
    // the originals folder.
    const std::vector<fs::path> inside = {originals / "exports", originals / "new" / "deeper",
                                          dir / "link" / "exports",
                                          dir / "link" / "new" / "deeper"};
    for (const auto& dest : inside) {
        const auto result =
            export_all_blocking(originals.string(), dest.string(), std::nullopt, false);
        ASSERT_FALSE(result.has_value()) << dest;
        EXPECT_NE(result.error().find(
                      "refusing to write exports inside the originals folder: export directory " +
                      dest.string() + " is within the input directory " + originals.string()),
                  std::string::npos)
            << result.error();
        // Checked after each destination, so no refused export may create even the intermediate
        // folder "new".
        EXPECT_EQ(entries(originals), std::vector<std::string>{"claim.xml"}) << dest;
    }
    // Already there: refused, and kept as it was.
    fs::create_directories(originals / "there");
    // A folder that already exists inside the originals is refused too, and it stays empty.
    EXPECT_FALSE(export_all_blocking(originals.string(), (originals / "there").string(),
                                     std::nullopt, false));
    EXPECT_TRUE(fs::is_empty(originals / "there"));
}

TEST_F(ExportRun, WhatIsNotRefused) {
    {  // a sibling whose name begins like the originals folder's, not there yet: created by the run
        // The name only begins like the originals folder's. The run creates this folder and writes
        // the full export into it.
        const fs::path sibling = dir / "originals-exports";
        const auto result =
            export_all_blocking(originals.string(), sibling.string(), std::nullopt, true);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_TRUE(fs::exists(sibling / "estate-inventory.json"));
        EXPECT_EQ(nlohmann::json::parse(result->report_json)["files"].size(), 1u);
    }
    {  // a single form into the folder that holds it
        // With a single form as input, the folder that holds it is not refused, and the receipt is
        // written beside the form.
        const auto result = export_all_blocking((originals / "claim.xml").string(),
                                                originals.string(), std::nullopt, false);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_TRUE(fs::exists(originals / "recovery-receipt.json"));
    }
}

// Failures before any original is read say what was done, and nothing of the originals' state.
TEST_F(ExportRun, FailuresBeforeTheRunSayWhatWasDone) {
    qm::test::write_file(dir / "a-file", "x");
    const fs::path gone = dir / "gone.xml";
    // A missing input is reported as such. A destination below a regular file fails while the
    // folder is prepared, and its message says the originals were not opened.
    const struct {
        fs::path input, dest;
        std::string text;
    } cases[] = {
        {gone, dir / "out",
         "Sorry \xE2\x80\x94 the chosen item no longer exists (" + gone.string() +
             "). Nothing has been written."},
        {originals, dir / "a-file" / "out",
         "Sorry \xE2\x80\x94 the export folder couldn't be prepared (Not a directory (os error "
         "20)). Your originals were not opened."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            export_all_blocking(c.input.string(), c.dest.string(), std::nullopt, false).error(),
            c.text)
            << c.dest;
    }
    // Neither failure creates the destination folder, and the originals are unchanged.
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_EQ(entries(originals), std::vector<std::string>{"claim.xml"});
}

TEST_F(ExportRun, VersionFloorComesFirst) {
    // With a floor refusal given, both destinations get the refusal's own text, even the originals
    // folder, which would otherwise be refused for another reason. The refusal is checked before
    // any destination rule, and dir/new is never created.
    const FloorRefusal refusal{"1.0.18", "1.1"};
    for (const auto& dest : {originals, dir / "new"}) {
        EXPECT_EQ(export_all_blocking(originals.string(), dest.string(), refusal, false).error(),
                  refusal_text(refusal));
    }
    EXPECT_FALSE(fs::exists(dir / "new"));
}

}  // namespace
}  // namespace qm::app
