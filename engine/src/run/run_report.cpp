/*
 * Renders the text of "recovery-report.json" by hand, member by member. The run head goes at
 * two-space indentation, then a "files" array with one object per source at six-space indentation,
 * in the order the list yields them. The streaming overload writes into a TextSink, checkpointing
 * after each source entry and finishing once at the end. The string overload feeds a whole
 * RunReport through that same path, so both produce identical bytes.
 */
#include "run/run_report.hpp"

#include <optional>

#include "base/text.hpp"
#include "format/writing.hpp"

namespace qm {

namespace {

std::vector<std::string> path_texts(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::string> texts;
    texts.reserve(paths.size());
    for (const auto& path : paths) texts.push_back(path_text(path));
    return texts;
}

// One attachment object on one line, without indentation or separator.
std::string attachment_line(const AttachmentRecord& a) {
    std::string out = "{ \"record\": ";
    out += decimal(a.record);
    out += ", \"field_path\": ";
    out += json_string(a.field_path);
    out += ", \"file_name\": ";
    out += json_string(a.file_name);
    out += ", \"exported_file\": ";
    out += json_string(a.exported_file);
    out += ", \"size_bytes\": ";
    out += decimal(a.size_bytes);
    out += ", \"sha256\": ";
    out += json_string(a.sha256);
    out += " }";
    return out;
}

// Only the length of `indent` reaches append_json_member, so it must hold spaces alone. The
// `comma` flag is passed on negated.
void append_member(std::string& out, std::string_view indent, std::string_view key,
                   std::string_view value, bool comma = true) {
    append_json_member(out, indent.size(), key, value, !comma);
}

void append_entry(std::string& out, const SourceReport& s) {
    constexpr std::string_view kIndent = "      ";
    out += "    {\n";
    append_member(out, kIndent, "source_path", json_string(path_text(s.source_path)));
    append_member(out, kIndent, "status", json_string(status_word(s.status)));
    append_member(out, kIndent, "input_kind", json_opt_string(input_kind_word(s.input_kind)));
    append_member(out, kIndent, "solution_name", json_opt_string(s.solution_name));
    append_member(out, kIndent, "fields_recovered", decimal(s.fields_recovered));
    append_member(out, kIndent, "records_recovered", decimal(s.records_recovered));
    append_member(out, kIndent, "views_recovered", decimal(s.views_recovered));
    append_member(out, kIndent, "export_paths", json_string_array(path_texts(s.export_paths)));
    append_member(out, kIndent, "integrity_notes", json_string_array(s.integrity_notes));
    append_member(out, kIndent, "limitations", json_string_array(s.limitations));
    // An empty list goes through append_member as "[]". A non-empty one is written by hand so that
    // each attachment object stays on one line.
    if (s.attachments.empty()) {
        append_member(out, kIndent, "attachments", "[]");
    } else {
        out += "      \"attachments\": [\n";
        for (std::size_t i = 0; i < s.attachments.size(); ++i) {
            if (i > 0) out += ",\n";
            out += "        ";
            out += attachment_line(s.attachments[i]);
        }
        // The comma after "]" is written here because "attachments" is never the entry's last
        // member.
        out += "\n      ],\n";
    }
    append_member(out, kIndent, "source_modified", json_bool(s.source_modified));
    append_member(out, kIndent, "source_sha256_before", json_opt_string(s.source_sha256_before));
    append_member(out, kIndent, "source_sha256_after", json_opt_string(s.source_sha256_after));
    // "error" is the entry's last member, so it is the one member written without a trailing
    // comma.
    append_member(out, kIndent, "error", json_opt_string(s.error), false);
    out += "    }";
}

}  // namespace

void render_run_report(const RunReportHead& head, const SourceReportList& files, TextSink& sink) {
    constexpr std::string_view kIndent = "  ";
    std::string& out = sink.text();
    out += "{\n";
    append_member(out, kIndent, "tool", json_string(head.tool));
    append_member(out, kIndent, "version", json_string(head.version));
    append_member(out, kIndent, "input", json_string(path_text(head.input)));
    append_member(out, kIndent, "export_dir", json_string(path_text(head.export_dir)));
    append_member(out, kIndent, "generated_unix_seconds", decimal(head.generated_unix_seconds));
    append_member(out, kIndent, "archive_manifests",
                  json_string_array(path_texts(head.archive_manifests)));
    out += "  \"files\": [\n";
    // The count is taken up front so that only the final entry gets a bare LF. With 3 files,
    // `written` becomes 1 and 2 (",\n") and then 3 ("\n"). With none, the array is just "[\n  ]".
    const std::size_t count = files.size();
    std::size_t written = 0;
    files.for_each([&](const SourceReport& file) {
        // The entry is written through sink.text() as it stands at that call, not through the
        // `out` reference taken before any checkpoint.
        append_entry(sink.text(), file);
        sink.text() += ++written < count ? ",\n" : "\n";
        sink.checkpoint();
    });
    sink.text() += "  ]\n}\n";
    sink.finish();
}

std::string render_run_report(const RunReport& report) {
    TextSink sink;
    // The report is passed as its RunReportHead base, with its files viewed through a
    // SourceReportSpan.
    render_run_report(report, SourceReportSpan(report.files), sink);
    return std::move(sink.text());
}

}  // namespace qm
