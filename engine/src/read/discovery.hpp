// Input discovery: turns the path a user gives (one file, or a folder holding a form library)
// into the ordered list of source files that a recovery run reads. Only listings and metadata
// are read; no file is opened. Which listed files really are forms is decided later, by content.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace qm {

// Folders this many levels below the input folder are still listed; deeper ones never are, and
// nothing reports that they were skipped. Bounds the walk on hostile or looping trees.
inline constexpr int kMaxFolderDepth = 128;

// The source files under `input`, taken as the caller wrote it (never made absolute).
// - `input` a regular file (links followed): exactly that one path, whatever its name.
// - `input` a folder (links followed): every regular file named *.xsn or *.xml (any case, see
//   `lowercase_extension`) in it and in its subfolders down to kMaxFolderDepth levels, hidden
//   ones included. Symbolic links inside the folder are skipped with everything they point to;
//   FIFOs, sockets and devices are skipped. Each path is the folder's path, "/" (unless the
//   folder's path already ends in "/") and the entry's name, so it begins with `input`.
// The list is sorted component by component ("/" separates; "\" is part of a name), components
// compared by their bytes, a component that is a prefix of another sorting first.
// Errors (nothing partial is returned):
// - Read with `input` and the system error when its metadata cannot be read (missing, dangling
//   link, access denied);
// - Invalid "<input> is neither a file nor a directory" for a FIFO, socket or device;
// - Read with a folder's path and the system error when that folder cannot be listed or an
//   entry of its listing cannot be read.
// `left_out`, when not empty, names a folder that is not part of the originals (the program's own
// preview staging folder): the folder it leads to (links followed) is neither listed nor entered
// wherever the walk meets it, and an input that is that folder lists nothing. A `left_out` whose
// metadata cannot be read leaves nothing out.
Result<std::vector<std::filesystem::path>> collect_inputs(
    const std::filesystem::path& input, const std::filesystem::path& left_out = {});

// The extension of `path`'s last component in ASCII lower case (only "A"-"Z" change): the part
// after the name's last ".". Nothing when the name has no ".", when its only "." is its first
// character (".xml" has none, "..xml" has "xml"), when the name is "..", when the path has no
// name ("" or "/"), or when the extension is not valid UTF-8. Trailing "/" are not part of the
// name.
std::optional<std::string> lowercase_extension(const std::filesystem::path& path);

}  // namespace qm
