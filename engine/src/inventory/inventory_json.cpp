// "estate-inventory.json": fixed member order and indentation, written by hand so that the
// estate tools (and any other reader) can rely on its exact shape.
#include <string>

#include "base/text.hpp"
#include "base/version.hpp"
#include "format/writing.hpp"
#include "inventory/inventory.hpp"
#include "inventory/inventory_internal.hpp"

namespace qm {

namespace {

// Writes "estate-inventory.json" into a TextSink in a fixed order: tool metadata, a summary
// object, the templates with their fields, the unparsed sources, and the integrity statement. Each
// member value is a ready JSON fragment (quoted string, decimal, boolean, array). `key_line` takes
// a flag that is true when another member follows and passes its negation on to
// append_json_member. Array elements decide their trailing comma from i + 1 < size, so the last
// element has none. A checkpoint after each field and each unparsed source lets a streaming sink
// write pieces before `finish` ends the text.
void key_line(std::string& out, std::size_t indent, std::string_view key, std::string_view value,
              bool comma) {
    append_json_member(out, indent, key, value, !comma);
}

std::string boolean(bool value) { return std::string(json_bool(value)); }

// Each field is one line at an eight-space indent. fill_percent is null when the solution has no
// records. Otherwise it is the truncated percent: 3 filled of 8 gives 37, and a path that repeats
// within records can give more than 100.
void write_field(std::string& out, const EstateField& field, bool comma) {
    out += "        { \"path\": ";
    append_json_string(out, field.path);
    out += ", \"name\": ";
    append_json_string(out, field.name);
    out += ", \"type\": ";
    append_json_string(out, field.type);
    out += ", \"filled\": ";
    append_decimal(out, field.filled);
    out += ", \"of_records\": ";
    append_decimal(out, field.of_records);
    out += ", \"fill_percent\": ";
    if (const auto percent = fill_percent(field)) {
        append_decimal(out, *percent);
    } else {
        out += "null";
    }
    out += comma ? " },\n" : " }\n";
}

// field_count is derived from fields.size(), not stored. "fields" is the template's last member,
// so it takes no comma. The comma after the closing brace is written only when another template
// follows.
void write_template(TextSink& sink, const EstateTemplate& t, bool comma) {
    std::string& out = sink.text();
    out += "    {\n";
    key_line(out, 6, "solution_name", json_string(t.solution_name), true);
    key_line(out, 6, "solution_named", boolean(t.solution_named), true);
    key_line(out, 6, "versions", json_string_array(t.versions), true);
    key_line(out, 6, "source_files", decimal(t.source_files), true);
    key_line(out, 6, "has_template_source", boolean(t.has_template_source), true);
    key_line(out, 6, "record_count", decimal(t.record_count), true);
    key_line(out, 6, "leaf_values", decimal(t.leaf_values), true);
    key_line(out, 6, "field_count", decimal(static_cast<std::uint64_t>(t.fields.size())), true);
    key_line(out, 6, "source_bytes", decimal(t.source_bytes), true);
    key_line(out, 6, "date_min", json_opt_string(t.date_min), true);
    key_line(out, 6, "date_max", json_opt_string(t.date_max), true);
    key_line(out, 6, "dated_values", decimal(t.dated_values), true);
    key_line(out, 6, "notes", json_string_array(t.notes), true);
    out += "      \"fields\": [\n";
    for (std::size_t i = 0; i < t.fields.size(); ++i) {
        write_field(out, t.fields[i], i + 1 < t.fields.size());
        sink.checkpoint();
    }
    out += "      ]\n";
    out += comma ? "    },\n" : "    }\n";
}

}  // namespace

// total_source_bytes closes the summary object and integrity closes the whole document, so both
// are written with the flag false.
void render_estate_json(const EstateInventory& inventory, TextSink& sink) {
    std::string& out = sink.text();
    out += "{\n";
    key_line(out, 2, "tool", json_string(kToolName), true);
    key_line(out, 2, "report", json_string("estate-inventory"), true);
    key_line(out, 2, "version", json_string(inventory.version), true);
    key_line(out, 2, "input", json_string(path_text(inventory.input)), true);
    key_line(out, 2, "recovered_date", json_string(inventory.recovered_date), true);

    out += "  \"summary\": {\n";
    key_line(out, 4, "distinct_templates",
             decimal(static_cast<std::uint64_t>(inventory.templates.size())), true);
    key_line(out, 4, "total_records", decimal(inventory.total_records), true);
    key_line(out, 4, "source_files_scanned", decimal(inventory.source_files_scanned), true);
    // Here the summary gives only the count; the full list is the top-level "unparsed_sources"
    // array below.
    key_line(out, 4, "unparsed_sources",
             decimal(static_cast<std::uint64_t>(inventory.unparsed_sources.size())), true);
    key_line(out, 4, "total_source_bytes", decimal(inventory.total_source_bytes), false);
    out += "  },\n";

    out += "  \"templates\": [\n";
    const auto& templates = inventory.templates;
    for (std::size_t i = 0; i < templates.size(); ++i)
        write_template(sink, templates[i], i + 1 < templates.size());
    out += "  ],\n";

    out += "  \"unparsed_sources\": [\n";
    const auto& unparsed = inventory.unparsed_sources;
    for (std::size_t i = 0; i < unparsed.size(); ++i) {
        out += "    { \"source_file\": ";
        out += json_string(unparsed[i].source_file);
        out += ", \"status\": ";
        out += json_string(unparsed[i].status);
        out += ", \"reason\": ";
        out += json_string(unparsed[i].reason);
        out += i + 1 < unparsed.size() ? " },\n" : " }\n";
        sink.checkpoint();
    }
    out += "  ],\n";

    key_line(out, 2, "integrity", json_string(integrity_statement(inventory.unverified_sources)),
             false);
    out += "}\n";
    sink.finish();
}

// The sink has no writer, so the whole text stays in its buffer and is moved out as the result.
std::string render_estate_json(const EstateInventory& inventory) {
    TextSink sink;
    render_estate_json(inventory, sink);
    return std::move(sink.text());
}

}  // namespace qm
