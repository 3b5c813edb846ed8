/*
 * Turns an in-memory master register into text files and publishes them into one output folder.
 * register_json and register_summary_text render the whole register, and merged_csv and
 * merged_template_json each render one merged template. write_master_register first creates the
 * folder. It then publishes the two register files, and after them a CSV and a JSON file for each
 * template in the register's template order, naming each pair after a stem that is unique within
 * the call. The first publish that fails ends the call with a ReadWrite error, and no later file
 * is written.
 */
#include "consolidate/register_files.hpp"

#include <algorithm>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/error.hpp"
#include "base/text.hpp"
#include "format/writing.hpp"
#include "publish/atomic.hpp"

namespace qm {

namespace {

// Gives the kind's quoted text or the literal null, so the "orphan" member is written for every
// template, orphan or not.
std::string orphan_json(const std::optional<OrphanKind>& orphan) {
    return orphan ? json_string(orphan_kind_text(*orphan)) : std::string("null");
}

// Uppercase letters are folded to lowercase before this check, so every other byte, including "-",
// becomes "_"; write_master_register depends on stems never holding "-".
constexpr bool is_stem_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

// Each character maps to one stem byte. For example, "Leave Request (v2)" becomes
// "leave_request__v2_", and the trailing "_" is then cut to give "leave_request__v2". A multi-byte
// UTF-8 character becomes a single "_".
std::string template_file_stem(const MergedTemplate& merged) {
    const std::string_view name = merged.solution_name;
    std::string stem;
    stem.reserve(name.size());
    for (std::size_t pos = 0; pos < name.size();) {
        const char c = name[pos];
        if (c >= 'A' && c <= 'Z') {
            stem += static_cast<char>(c - 'A' + 'a');
        } else if (is_stem_char(c)) {
            stem += c;
        } else {
            stem += '_';
        }
        // One character, whatever its length in UTF-8 (an ill-formed byte counts as one).
        pos += std::max<std::size_t>(1, utf8_sequence_length(name, pos));
    }
    const std::size_t first = stem.find_first_not_of('_');
    if (first == std::string::npos) return "unnamed";
    // Bounded like the run's stems, so that "<stem>-N-merged.json" stays a valid file name; the cut
    // may leave "_" at the end, which goes like any other.
    const std::string_view bounded = bounded_stem(std::string_view(stem).substr(first));
    // find_last_not_of plus one is the length up to the last non-"_" character, so the trailing
    // underscores of the bounded stem are dropped.
    return std::string(bounded.substr(0, bounded.find_last_not_of('_') + 1));
}

// Members are written in a fixed order: report, runs, summary, sources, templates_detail,
// records_not_taken, statement. The final flag of each call is true only for the last member of
// its object or array.
std::string register_json(const MasterRegister& reg) {
    JsonLines json;
    json.line(0, "{", true);
    json.string_member(2, "report", "estate-consolidation", false);

    json.open(2, "runs", '[');
    for (std::size_t i = 0; i < reg.runs.size(); ++i) {
        // Runs are written in the caller's order, so each entry's position matches the run numbers
        // used in provenance and copies.
        json.line(4, json_string(path_text(reg.runs[i])), i + 1 == reg.runs.size());
    }
    json.line(2, "]", false);

    json.open(2, "summary", '{');
    json.number_member(4, "total_sources", reg.total_sources, false);
    json.number_member(4, "unique_sources", reg.unique_sources(), false);
    // This is the difference between receipt elements and register sources; for example, 10
    // elements that fold into 7 sources give 3.
    json.number_member(4, "duplicate_sources", reg.duplicate_sources(), false);
    json.number_member(4, "templates", reg.templates.size(), false);
    json.number_member(4, "orphans", reg.orphan_count(), false);
    json.number_member(4, "records_not_taken", reg.records_not_taken.size(), true);
    json.line(2, "}", false);

    json.object_array(2, "sources", reg.sources, [](JsonLines& j, const RegisterSource& source) {
        j.member(6, "sha256", json_opt_string(source.sha256), false);
        j.string_member(6, "disposition", source.disposition, false);
        j.number_member(6, "location_count", source.provenance.size(), false);
        j.open(6, "provenance", '[');
        // Each provenance entry is appended as a one-line object straight into the buffer, and
        // end() finishes the line, adding a comma for every entry except the last.
        for (std::size_t p = 0; p < source.provenance.size(); ++p) {
            const ProvenanceEntry& entry = source.provenance[p];
            std::string& out = j.text();
            out.append(8, ' ');
            out += "{ \"run\": ";
            append_decimal(out, entry.run);
            out += ", \"source_path\": ";
            append_json_string(out, entry.source_path);
            out += " }";
            j.end(p + 1 == source.provenance.size());
        }
        j.line(6, "]", true);
    });

    json.object_array(
        2, "templates_detail", reg.templates, [](JsonLines& j, const MergedTemplate& t) {
            j.string_member(6, "solution_name", t.solution_name, false);
            j.member(6, "has_template_source", json_bool(t.has_template_source), false);
            j.number_member(6, "column_count", t.columns.size(), false);
            j.number_member(6, "row_count", t.rows.size(), false);
            j.member(6, "orphan", orphan_json(t.orphan), true);
        });

    json.object_array(2, "records_not_taken", reg.records_not_taken,
                      [](JsonLines& j, const RecordsNotTaken& missed) {
                          j.string_member(6, "source_path", missed.source_path, false);
                          j.member(6, "sha256", json_opt_string(missed.sha256), false);
                          j.open(6, "copies", '[');
                          // Each attempted copy is given the same one-line layout as provenance
                          // entries, with the run number followed by the reason text.
                          for (std::size_t c = 0; c < missed.copies.size(); ++c) {
                              std::string& out = j.text();
                              out.append(8, ' ');
                              out += "{ \"run\": ";
                              append_decimal(out, missed.copies[c].run);
                              out += ", \"reason\": ";
                              append_json_string(out, missed.copies[c].reason);
                              out += " }";
                              j.end(c + 1 == missed.copies.size());
                          }
                          j.line(6, "]", true);
                      });

    json.string_member(2, "statement", kRegisterStatement, true);
    json.line(0, "}", true);
    return std::move(json.text());
}

// Builds a plain-text report whose sections appear in this order: runs, source counts, duplicates,
// records not taken, templates, orphans. Every recorded path and name goes through line_safe_text
// or line_safe_path before it is appended.
std::string register_summary_text(const MasterRegister& reg) {
    std::string out;
    const auto line = [&out](std::string_view text) {
        out += text;
        out += '\n';
    };
    line("Estate consolidation");
    line("====================");
    line("");
    line("Input runs: " + decimal(static_cast<std::uint64_t>(reg.runs.size())));
    // Runs are numbered from 0, the same numbers the register stores in ProvenanceEntry::run and
    // RecordsNotTaken::Copy::run.
    for (std::size_t i = 0; i < reg.runs.size(); ++i) {
        line("  run " + decimal(static_cast<std::uint64_t>(i)) + ": " +
             line_safe_path(reg.runs[i]));
    }
    line("");
    line("Sources");
    line("-------");
    line("  " + decimal(reg.total_sources) + " source row(s) seen across all runs; " +
         decimal(reg.unique_sources()) + " unique after SHA-256 de-duplication; " +
         decimal(reg.duplicate_sources()) + " duplicate(s) folded.");
    line("");

    // Only sources seen at two or more locations are listed. The heading is written just before
    // the first such source, and the closing blank line only when at least one was listed.
    bool any_duplicate = false;
    for (const RegisterSource& source : reg.sources) {
        if (source.provenance.size() < 2) continue;
        if (!any_duplicate) line("  Duplicated sources (same bytes in more than one location):");
        any_duplicate = true;
        out += "    sha ";
        out += line_safe_text(source.sha256.value_or(""));
        out += " \xE2\x80\x94 ";
        append_decimal(out, source.provenance.size());
        out += " locations: ";
        for (std::size_t p = 0; p < source.provenance.size(); ++p) {
            if (p > 0) out += "; ";
            out += "run ";
            append_decimal(out, source.provenance[p].run);
            out += " \xC2\xB7 ";
            out += line_safe_text(source.provenance[p].source_path);
        }
        out += '\n';
    }
    if (any_duplicate) line("");

    // The whole section is left out when every source's records were taken.
    if (!reg.records_not_taken.empty()) {
        line("Records not taken");
        line("-----------------");
        line("  " + decimal(static_cast<std::uint64_t>(reg.records_not_taken.size())) +
             " source(s) list a per-source JSON export that could not be used; their records are "
             "not in this register:");
        for (const RecordsNotTaken& missed : reg.records_not_taken) {
            out += "    ";
            out += line_safe_text(missed.source_path);
            out += " \xE2\x80\x94 ";
            for (std::size_t c = 0; c < missed.copies.size(); ++c) {
                if (c > 0) out += "; ";
                out += "run ";
                append_decimal(out, missed.copies[c].run);
                out += ": ";
                out += line_safe_text(missed.copies[c].reason);
            }
            out += '\n';
        }
        line("");
    }

    line("Templates (merged)");
    line("------------------");
    // A template that is not an orphan gets no tag; each orphan kind gets its own bracketed tag.
    for (const MergedTemplate& t : reg.templates) {
        std::string tag;
        if (t.orphan == OrphanKind::RecordsWithoutTemplate)
            tag = " [ORPHAN: records without a template]";
        if (t.orphan == OrphanKind::TemplateWithoutRecords)
            tag = " [ORPHAN: template with no records]";
        line("  " + line_safe_text(t.solution_name) + " \xE2\x80\x94 " +
             decimal(static_cast<std::uint64_t>(t.columns.size())) + " column(s), " +
             decimal(static_cast<std::uint64_t>(t.rows.size())) + " merged row(s)" + tag);
    }
    line("");
    line("Orphans");
    line("-------");
    // When orphans exist, they are listed by walking the templates again and writing one line for
    // each template with an orphan kind set.
    if (reg.orphan_count() == 0) {
        line(
            "  None \xE2\x80\x94 every template with records has a template source, "
            "and every template source has records.");
    } else {
        for (const MergedTemplate& t : reg.templates) {
            if (t.orphan == OrphanKind::RecordsWithoutTemplate) {
                line("  " + line_safe_text(t.solution_name) + ": " +
                     decimal(static_cast<std::uint64_t>(t.rows.size())) +
                     " filled-in record(s) exist, but no .xsn template source for this solution "
                     "was found anywhere in the corpus.");
            } else if (t.orphan == OrphanKind::TemplateWithoutRecords) {
                line("  " + line_safe_text(t.solution_name) +
                     ": a .xsn template source exists, but no filled-in records for it "
                     "were found anywhere in the corpus.");
            }
        }
    }
    line("");
    line(kRegisterStatement);
    return out;
}

// The header holds "_source_file", "_source_run" and then each column path. Every row gets exactly
// two plus the column count of cells, because absent values are written as empty cells.
std::string merged_csv(const MergedTemplate& merged) {
    std::string out;
    append_csv_cell(out, "_source_file");
    out += ',';
    append_csv_cell(out, "_source_run");
    for (const MergedColumn& column : merged.columns) {
        out += ',';
        append_csv_cell(out, column.path);
    }
    out += '\n';
    for (const MergedRow& row : merged.rows) {
        append_csv_cell(out, row.source_file);
        out += ',';
        append_decimal(out, row.source_run);
        // Present values come in column order; the columns between them are empty cells.
        std::size_t column = 0;
        // For example, with 4 columns and values at columns 1 and 3: the first value adds commas
        // for columns 0 and 1, leaving column at 2. The second adds commas for 2 and 3, leaving
        // column at 4. The row reads file,run,,A,,B. This relies on values being in ascending,
        // distinct column order.
        for (const MergedValue& value : row.values) {
            for (; column <= value.column; ++column) out += ',';
            append_csv_cell(out, value.text);
        }
        // This pads the row with empty cells after its last present value; a row with no values
        // gets one comma per column.
        for (; column < merged.columns.size(); ++column) out += ',';
        out += '\n';
    }
    return out;
}

// Columns are written as path, name and type. Each row's "fields" object is keyed by column path,
// and the paths are unique within a template, so keys never repeat. Absent values are left out
// rather than written as null.
std::string merged_template_json(const MergedTemplate& merged) {
    JsonLines json;
    json.line(0, "{", true);
    json.string_member(2, "report", "consolidated-template", false);
    json.string_member(2, "solution_name", merged.solution_name, false);
    json.member(2, "has_template_source", json_bool(merged.has_template_source), false);
    json.member(2, "orphan", orphan_json(merged.orphan), false);

    json.open(2, "columns", '[');
    for (std::size_t i = 0; i < merged.columns.size(); ++i) {
        const MergedColumn& column = merged.columns[i];
        std::string& out = json.text();
        out += "    { \"path\": ";
        append_json_string(out, column.path);
        out += ", \"name\": ";
        append_json_string(out, column.name);
        out += ", \"type\": ";
        append_json_string(out, column.type);
        out += " }";
        json.end(i + 1 == merged.columns.size());
    }
    json.line(2, "]", false);

    json.number_member(2, "row_count", merged.rows.size(), false);
    json.object_array(
        2, "rows", merged.rows,
        [&merged](JsonLines& j, const MergedRow& row) {
            j.string_member(6, "_source_file", row.source_file, false);
            j.number_member(6, "_source_run", row.source_run, false);
            j.open(6, "fields", '{');
            for (std::size_t v = 0; v < row.values.size(); ++v) {
                const MergedValue& value = row.values[v];
                // The row's last present value is flagged as the last member, so the fields object
                // closes without a trailing comma.
                j.string_member(8, merged.columns[value.column].path, value.text,
                                v + 1 == row.values.size());
            }
            j.line(6, "}", true);
        },
        true);
    json.line(0, "}", true);
    return std::move(json.text());
}

// Wraps a publish failure as a ReadWrite error about the target path, carrying the failure's
// display text as the message.
ConsolidationResult<std::filesystem::path> publish_register_file(Publisher& publisher,
                                                                 const std::filesystem::path& path,
                                                                 std::string_view bytes) {
    auto published = publish_file(publisher, path, bytes);
    if (!published) {
        // Read and Save show "{path}: {system error}", every other kind its own message.
        return std::unexpected(ConsolidationError::read_write(path, published.error().display()));
    }
    return std::move(*published);
}

// Publishes with a freshly constructed Publisher; the overload below does the work.
ConsolidationResult<std::vector<std::filesystem::path>> write_master_register(
    const MasterRegister& reg, const std::filesystem::path& output_folder) {
    Publisher publisher;
    return write_master_register(publisher, reg, output_folder);
}

ConsolidationResult<std::vector<std::filesystem::path>> write_master_register(
    Publisher& publisher, const MasterRegister& reg, const std::filesystem::path& output_folder) {
    std::error_code ec;
    // An output folder that already exists is not an error here. Any other failure is reported
    // against the folder with the system's text before any file is attempted.
    std::filesystem::create_directories(output_folder, ec);
    if (ec)
        return std::unexpected(
            ConsolidationError::read_write(output_folder, system_error(ec.value()).display()));

    std::vector<std::filesystem::path> published;
    // Records each stored path in publishing order; on failure, the error is passed up unchanged.
    const auto publish = [&](const std::string& name,
                             const std::string& text) -> ConsolidationResult<void> {
        auto stored = publish_register_file(publisher, output_folder / name, text);
        if (!stored) return std::unexpected(std::move(stored.error()));
        published.push_back(std::move(*stored));
        return {};
    };
    // The two register files are written first, so a failure here means no template file has been
    // written.
    if (auto done = publish("master-register.json", register_json(reg)); !done) {
        return std::unexpected(std::move(done.error()));
    }
    if (auto done = publish("master-register-summary.txt", register_summary_text(reg)); !done) {
        return std::unexpected(std::move(done.error()));
    }

    // Base stems never hold "-", so a numbered stem is only ever a candidate of its own base: one
    // counter per base finds the next free number without trying the taken ones again.
    std::unordered_set<std::string> chosen;
    std::unordered_map<std::string, std::uint64_t> next_number;
    // Two names that fold to the same base, such as "Leave Request" and "leave request", share
    // "leave_request". The first one seen keeps the base, and later ones get "leave_request-2",
    // "leave_request-3" and so on, in template order.
    for (const MergedTemplate& t : reg.templates) {
        const std::string base = template_file_stem(t);
        std::string stem = base;
        if (chosen.contains(stem)) {
            std::uint64_t& number = next_number.try_emplace(base, 2).first->second;
            do {
                stem = base + "-" + decimal(number++);
            } while (chosen.contains(stem));
        }
        chosen.insert(stem);
        if (auto done = publish(stem + "-merged.csv", merged_csv(t)); !done) {
            return std::unexpected(std::move(done.error()));
        }
        if (auto done = publish(stem + "-merged.json", merged_template_json(t)); !done) {
            return std::unexpected(std::move(done.error()));
        }
    }
    // On success, the list holds master-register.json, then the summary, then one CSV and JSON
    // pair for each template.
    return published;
}

}  // namespace qm
