// The archival PDF of one recovered record ("<stem>-record-NNN.pdf"): a title, the record's place
// among the source's records, a two-column table of field paths and values, notes on what the
// table cannot show as plain text, the source's recovery notes, and a footer on every page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "model/contents.hpp"
#include "model/records.hpp"

namespace qm {

// The PDF file of record `index` (counted from 0; must be < contents.records.size()) of a source.
// `source_path` names the source in the footer (its file name) and in the title when the contents
// carry no solution name (its stem); `stem` is the source's export stem, which names its
// "<stem>.json" and "<stem>-attachments/"; `now_seconds` gives the footer's and the document's UTC
// date; `outcomes` is the source's whole list of attachment outcomes in record order (as the
// per-source export builds it): a row shows the first outcome of this record whose leaf position
// is the row's; `json_name` is the file name under which the source's data export was published
// (the publisher may have numbered it, "<stem> (2).json"), "<stem>.json" when empty. Every text
// drawn, these names included, is made printable by pdf_safe_text. Writes nothing and cannot fail.
std::string render_record_pdf(const FormContents& contents, std::size_t index,
                              const std::filesystem::path& source_path, std::string_view stem,
                              std::uint64_t now_seconds,
                              std::span<const AttachmentOutcome> outcomes,
                              std::string_view json_name = {});
// The same file written into `out`, whose earlier contents are dropped and whose room is reused.
void render_record_pdf(const FormContents& contents, std::size_t index,
                       const std::filesystem::path& source_path, std::string_view stem,
                       std::uint64_t now_seconds, std::span<const AttachmentOutcome> outcomes,
                       std::string_view json_name, std::string& out);

}  // namespace qm
