// The run-wide archive listing: "archive-manifest.csv" (one row per record PDF, or one row per
// source that yielded none, with the reason) and "archive-index.html" (the same rows as a page
// linking the PDFs, then a table of the decoded attachments linking their files).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "format/writing.hpp"
#include "model/records.hpp"
#include "model/run_files.hpp"

namespace qm {

struct ArchiveTexts {
    std::string manifest_csv;  // the text of "archive-manifest.csv"
    std::string index_html;    // the text of "archive-index.html"
};

// Both texts for the run's source reports (in run order), their paths taken relative to
// `export_dir` (where both files are published) and the date of `start_unix_seconds`. Every
// link of the index is relative ("./" first) with each path component percent-encoded, so no
// file name can turn a link into a scheme or break out of its attribute. Cannot fail.
ArchiveTexts render_archive_manifest(const std::filesystem::path& export_dir,
                                     const std::vector<SourceReport>& sources,
                                     std::uint64_t start_unix_seconds);

// The same two texts, each written in pieces to its sink (then finished), for reports kept
// anywhere.
void render_archive_csv(const std::filesystem::path& export_dir, const SourceReportList& sources,
                        TextSink& out);
void render_archive_index(const std::filesystem::path& export_dir, const SourceReportList& sources,
                          std::uint64_t start_unix_seconds, TextSink& out);

// The relative link to a file below the export folder: "./" then each component of `relative`
// with every byte outside A-Z, a-z, 0-9, "-", ".", "_" and "~" written as "%XX", joined by "/".
std::string relative_link(const std::filesystem::path& relative);

}  // namespace qm
