// A small hand-built run shared by the run-file tests: a recovered template, a recovered form-data
// file with two attachments in its first record, a failed source, an unsupported source and a
// source whose name is not valid UTF-8.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "model/records.hpp"

namespace qm::test {

inline constexpr const char* kDigestAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
inline constexpr const char* kDigestEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The run's sources below `root`: inputs under root/in, exports under root/out.
std::vector<SourceReport> small_run_reports(const std::filesystem::path& root);

// Python's json module parses `text` (rejecting duplicate keys) and prints the result of
// `expression` over the parsed value `v`; the output is returned, or a failure message.
std::string python_json(const std::string& text, const std::string& expression);

}  // namespace qm::test
