/*
 * Gives tests filesystem and process helpers: temporary folders removed with their contents,
 * whole-file reads and writes, shell commands run through popen with every argument single-quoted,
 * and Python scripts or oracle files run through those commands. run_command is the one path to
 * the shell, under have_program and the Python runners. block_publication creates files under the
 * temporary names that publication would pick next.
 */
#include "support/test_support.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "publish/atomic_internal.hpp"

namespace qm::test {

std::optional<std::filesystem::path> real_data_dir() {
    std::error_code ec;
    const std::filesystem::path dir = QM_REAL_DATA_DIR;
    // The error_code overloads turn a missing or unreadable folder into nullopt instead of an
    // exception.
    if (std::filesystem::is_directory(dir, ec)) return std::filesystem::weakly_canonical(dir, ec);
    return std::nullopt;
}

std::vector<std::filesystem::path> files_below(const std::filesystem::path& root,
                                               const std::vector<std::string>& suffixes) {
    std::vector<std::filesystem::path> out;
    // This overload throws if `root` cannot be listed.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::string name = entry.path().filename().string();
        // The name is lowercased before matching, so suffixes match regardless of case only when
        // given in lowercase; the break keeps a file from being added twice when two suffixes
        // match.
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        for (const auto& suffix : suffixes) {
            if (name.size() >= suffix.size() &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
                out.push_back(entry.path());
                break;
            }
        }
    }
    // Sorted so the order does not depend on how the directory happens to be listed.
    std::sort(out.begin(), out.end());
    return out;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer in place, which is why a mutable string is passed.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Make everything writable again so that tests that removed permissions still clean up.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Symlinks are skipped so that permissions are not changed on whatever they point to;
        // owner_all is added so that remove_all can enter and delete each folder.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
    }
    // Every call here takes an error_code, so the destructor does not throw.
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Throws when the file cannot be opened; an empty file gives "".
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    // trunc replaces any earlier content of the file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

CommandResult run_command(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    // When popen fails, the result keeps its defaults with empty output.
    if (pipe == nullptr) return result;
    std::array<char, 65536> buffer;
    std::size_t n;
    // Standard output is read to its end before pclose waits for the command to exit.
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        result.out.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    // A command ended by a signal reports -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool have_program(const std::string& program) {
    // `command -v` succeeds only when the shell can find the program.
    return run_command("command -v " + shell_quote(program) + " >/dev/null 2>&1").status == 0;
}

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        // A single quote closes the quoting, adds an escaped quote and reopens it: it's becomes
        // 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    out += "'";
    return out;
}

namespace {

CommandResult run_python_command(std::string command, const std::vector<std::string>& args,
                                 PythonErrors errors) {
    for (const auto& arg : args) command.append(" ").append(shell_quote(arg));
    // With InOutput, standard error joins standard output, so a traceback ends up in `out`.
    if (errors == PythonErrors::InOutput) command += " 2>&1";
    return run_command(command);
}

}  // namespace

CommandResult run_python(std::string_view script, const std::vector<std::string>& args,
                         PythonErrors errors) {
    return run_python_command(std::string(python()) + " -c " + shell_quote(script), args, errors);
}

CommandResult run_oracle(std::string_view name, const std::vector<std::string>& args,
                         PythonErrors errors) {
    // Oracle scripts are looked up by name under the test source folder.
    const std::filesystem::path script = std::filesystem::path(QM_TEST_SOURCE_DIR) / name;
    return run_python_command(std::string(python()) + " " + shell_quote(script.string()), args,
                              errors);
}

std::string python_output(std::string_view script, const std::vector<std::string>& args) {
    const CommandResult result = run_python(script, args);
    // A nonzero status prefixes the output with "python failed: ", so a comparison against
    // expected text fails visibly.
    return result.status == 0 ? result.out : "python failed: " + result.out;
}

std::string python_print_over(std::string_view file_name, std::string_view document,
                              std::string_view prelude, std::string_view expression) {
    TempDir dir;
    write_file(dir / file_name, document);
    // The prelude runs first, then prints `expression`; the file's path is sys.argv[1], and the
    // folder is removed once Python has exited.
    return python_output(std::string(prelude) + "print(" + std::string(expression) + ")\n",
                         {(dir / file_name).string()});
}

void block_publication(const std::filesystem::path& dir, std::string_view name,
                       std::uint64_t count) {
    // With a counter of 7 and count 3, the empty files use counters 7, 8 and 9 for this process's
    // id, the names publication would try next.
    const auto pid = static_cast<std::uint64_t>(::getpid());
    const std::uint64_t first = detail::peek_temporary_counter();
    for (std::uint64_t n = first; n < first + count; ++n)
        write_file(dir / detail::temporary_file_name(name, pid, n), "");
}

}  // namespace qm::test
