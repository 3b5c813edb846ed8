// Helpers shared by the engine's tests: the real sample folder, temporary folders, whole-file
// reads and writes, and running the Python oracles.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/sha256.hpp"

namespace qm::test {

// The repository's bundled samples: the sample forms (one template, three form-data files and one
// XML file that is not a form) and the sources they were made from.
inline const std::filesystem::path kSamples =
    std::filesystem::path(QM_TEST_SOURCE_DIR) / ".." / ".." / "samples";
inline const std::filesystem::path kSampleForms = kSamples / "forms";
// A bundled form-data file whose first record carries an attachment, and the bundled template.
inline const std::filesystem::path kSampleForm = kSampleForms / "expense-claim-0142.xml";
inline const std::filesystem::path kSampleTemplate = kSampleForms / "expense-claim.xsn";

// ../shared/data/real beside the checkout, or nothing when it is absent.
std::optional<std::filesystem::path> real_data_dir();

// Skips the current test, with a message, when the real sample folder is absent.
#define QM_REQUIRE_REAL_DATA(var)                                                       \
    const auto var##_opt = ::qm::test::real_data_dir();                                 \
    if (!var##_opt) GTEST_SKIP() << "real sample folder ../shared/data/real is absent"; \
    const std::filesystem::path var = *var##_opt

// Every file below `root` whose lower-case name ends with one of `suffixes`, sorted.
std::vector<std::filesystem::path> files_below(const std::filesystem::path& root,
                                               const std::vector<std::string>& suffixes);

// A fresh folder under the system's temporary folder, removed (recursively) on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rest) const {
        return path_ / rest;
    }

private:
    std::filesystem::path path_;
};

// Makes `to` the current folder; restores the one before when it goes out of scope.
class CurrentFolder {
public:
    explicit CurrentFolder(const std::filesystem::path& to)
        : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(to);
    }
    ~CurrentFolder() { std::filesystem::current_path(saved_); }
    CurrentFolder(const CurrentFolder&) = delete;
    CurrentFolder& operator=(const CurrentFolder&) = delete;

private:
    std::filesystem::path saved_;
};

// `receipt` with every JSON string "@{name}" replaced by the SHA-256 of the text that `files` (a
// range of (name, text) pairs) holds under that name, as a run records its outputs' digests; the
// empty string for a name that is not among them.
template <typename Files>
std::string with_recorded_digests(std::string receipt, const Files& files) {
    for (std::size_t at = receipt.find("\"@"); at != std::string::npos;
         at = receipt.find("\"@", at + 1)) {
        const std::size_t end = receipt.find('"', at + 2);
        const std::string_view wanted = std::string_view(receipt).substr(at + 2, end - at - 2);
        std::string digest;
        for (const auto& [file, text] : files) {
            if (file == wanted) digest = sha256_hex(std::string_view(text));
        }
        receipt.replace(at, end + 1 - at, "\"" + digest + "\"");
    }
    return receipt;
}

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Runs a command through /bin/sh; returns its exit status and standard output.
struct CommandResult {
    int status = -1;
    std::string out;
};
CommandResult run_command(const std::string& command);

// True when `program` is on PATH.
bool have_program(const std::string& program);

// Single-quoted for /bin/sh.
std::string shell_quote(std::string_view text);

// Debian's python3 (the oracles use its packages).
inline const char* python() { return QM_PYTHON; }

// Where a Python oracle's standard error goes: into the output it returns, so that a traceback
// shows in the failure message, or to the test's own standard error, for output that is parsed.
enum class PythonErrors { InOutput, Apart };

// Runs python3 over the text of a script, with `args` (each quoted for the shell) in sys.argv[1:];
// returns its exit status and output.
CommandResult run_python(std::string_view script, const std::vector<std::string>& args,
                         PythonErrors errors = PythonErrors::InOutput);

// The same for one of the oracle scripts kept beside the tests ("formdata_oracle.py", ...).
CommandResult run_oracle(std::string_view name, const std::vector<std::string>& args,
                         PythonErrors errors = PythonErrors::InOutput);

// The output of run_python when it exits with 0; otherwise "python failed: " followed by the
// output.
std::string python_output(std::string_view script, const std::vector<std::string>& args);

// Writes `document` into a fresh folder as `file_name` and prints, in Python, `expression` after
// `prelude` (which reads the document, whose path is sys.argv[1], into the names the expression
// uses). Returns python_output's result.
std::string python_print_over(std::string_view file_name, std::string_view document,
                              std::string_view prelude, std::string_view expression);

// Plants the temporary names that the calling process's next `count` publisher attempts for a
// file named `name` in `dir` would take, so that publishing that file there is refused.
void block_publication(const std::filesystem::path& dir, std::string_view name,
                       std::uint64_t count);

}  // namespace qm::test
