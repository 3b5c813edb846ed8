/*
 * Builds FormContents from a template cabinet: it unpacks the members once, then reads them in a
 * fixed order. The manifest supplies the name and version when it parses, and every ".xsd" member
 * adds definitions that are charged against one shared budget. The catalogue is then sorted and
 * deduplicated by path, ".xsl" members become views, and a bundled sample or blank record supplies
 * the records. Summary notes and the fixed limitation texts come last, after any note kept from
 * the sample or the warning about it.
 */
#include "read/template_reader.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "read/cab.hpp"
#include "read/formdata_reader.hpp"
#include "read/manifest.hpp"

namespace qm {
namespace {

// The preferred member for records; kBlankMember is tried only when this member is absent, not
// when it fails to parse.
constexpr std::string_view kSampleMember = "sampledata.xml";
constexpr std::string_view kBlankMember = "template.xml";
// The sample record's notes that still hold for the template: how its text was stored.
constexpr std::string_view kKeptNotePrefix = "Form data was stored in ";

// Views the member's bytes as chars with no copy or decoding; the view lives only as long as the
// members vector does.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The same fixed texts for every template, assigned to contents.limitations whatever was read.
std::vector<std::string> template_limitations() {
    return {
        "Field TYPES come from the XSD; complex xsd:restriction facets (patterns, enumerations) "
        "are recorded as the base type, not fully modelled.",
        "The HTML rendering re-lays-out the recovered fields; it applies the "
        "template's XSL where a value maps cleanly, but complex XSL views (conditional "
        "formatting, script, ActiveX/managed-code behaviours) may render only partially "
        "\xE2\x80\x94 stated honestly, never faked.",
        "Digital signatures, form code-behind (managed code / script), external data "
        "connections, and user-role logic are NOT executed or recovered; only the "
        "data and static layout are wrenfolded.",
        "File attachments stored in InfoPath's documented base64 envelope are decoded to real "
        "files (original name + SHA-256) under a <name>-attachments/ folder; base64 that is not a "
        "decodable attachment envelope (e.g. an inline picture) is preserved verbatim in the data "
        "export and honestly marked as not decoded \xE2\x80\x94 never guessed.",
    };
}

// Sorted by path bytewise (std::string compares as unsigned bytes), equal paths in gathering
// order, and each path kept once: the earliest gathered.
void order_catalogue(std::vector<FieldDefinition>& fields) {
    // A stable sort keeps equal paths in gathering order (member order, then declaration order),
    // and std::unique, which keeps the first of each adjacent run, then keeps the earliest one
    // gathered.
    std::stable_sort(
        fields.begin(), fields.end(),
        [](const FieldDefinition& a, const FieldDefinition& b) { return a.path < b.path; });
    const auto last = std::unique(
        fields.begin(), fields.end(),
        [](const FieldDefinition& a, const FieldDefinition& b) { return a.path == b.path; });
    fields.erase(last, fields.end());
}

}  // namespace

Result<FormContents> read_template(std::span<const std::uint8_t> bytes) {
    return detail::read_template(bytes, kMaxSchemaFieldBytes);
}

Result<FormContents> detail::read_template(std::span<const std::uint8_t> bytes,
                                           std::uint64_t schema_budget) {
    // A cabinet failure is the only error returned before any member is read, and it is passed on
    // unchanged.
    auto members = read_cab_members(bytes);
    if (!members) return std::unexpected(members.error());

    FormContents contents;

    // A manifest that cannot be parsed costs only the name and version; the schemas still
    // give the catalogue.
    const auto manifest_data = find_member(*members, "manifest.xsf");
    if (manifest_data) {
        if (auto manifest = read_manifest(*manifest_data)) {
            contents.solution_name = std::move(manifest->name);
            contents.solution_version = std::move(manifest->solution_version);
        }
    }

    // Counts schema members even when they yield no definitions, so that the note below reports
    // files apart from fields.
    std::uint64_t schema_files = 0;
    for (const CabMember& member : *members) {
        if (!member_has_suffix(member, ".xsd")) continue;
        ++schema_files;
        // Each call gets only what the earlier schemas left. field_definition_bytes charges the
        // same amount as the reader's own check, so the subtraction stays within what was allowed.
        // E.g. with a 1000-byte budget and a first schema charged 700, the second may use 300.
        auto fields = detail::read_xsd_fields(member.data, schema_budget);
        if (!fields) return std::unexpected(fields.error());
        for (const FieldDefinition& field : *fields) schema_budget -= field_definition_bytes(field);
        std::move(fields->begin(), fields->end(), std::back_inserter(contents.fields));
    }
    // Sorted once after all schemas, so that definitions from different members interleave by path
    // and a path declared in two schemas keeps the first member's definition.
    order_catalogue(contents.fields);

    for (const CabMember& member : *members) {
        if (!member_has_suffix(member, ".xsl")) continue;
        // A view keeps the member's name and its text decoded with lossy_utf8; the XSL is not
        // parsed here.
        contents.views.push_back(TemplateView{member.name, lossy_utf8(as_text(member.data))});
    }

    // sample_name follows whichever member was looked up last, so the warning below names it.
    std::string_view sample_name = kSampleMember;
    auto sample_data = find_member(*members, kSampleMember);
    if (!sample_data) {
        sample_name = kBlankMember;
        sample_data = find_member(*members, kBlankMember);
    }
    if (sample_data) {
        auto sample = read_form_data(as_text(*sample_data));
        if (sample) {
            contents.records = std::move(sample->records);
            // Notes that do not begin with kKeptNotePrefix are dropped.
            for (std::string& note : sample->notes)
                if (note.starts_with(kKeptNotePrefix)) contents.notes.push_back(std::move(note));
            // The manifest's name wins; the sample's stands in only where the manifest gave none.
            if (!contents.solution_name) contents.solution_name = std::move(sample->solution_name);
        } else {
            // A sample that fails is a note and not an error, so the catalogue and views gathered
            // so far are still returned.
            contents.notes.push_back(
                "INTEGRITY WARNING: the template's bundled " + std::string(sample_name) +
                " could not be read (" + sample.error().display() +
                "). Its default/sample record(s) were NOT recovered and are NOT in this export "
                "\xE2\x80\x94 this is reported loudly, never silently dropped. The field catalogue "
                "above is still complete.");
        }
    }

    // The manifest note reports whether the member was found, not whether it parsed.
    contents.notes.push_back("Unpacked .xsn CAB archive: " +
                             decimal(std::uint64_t{members->size()}) + " member file(s).");
    contents.notes.push_back(
        manifest_data ? "Read manifest.xsf form definition."
                      : "No manifest.xsf found in this CAB (unusual for a genuine template).");
    contents.notes.push_back("Recovered " + decimal(std::uint64_t{contents.fields.size()}) +
                             " field definition(s) from " + decimal(schema_files) +
                             " XSD schema file(s).");
    contents.notes.push_back("Found " + decimal(std::uint64_t{contents.views.size()}) +
                             " XSL view transform(s) for HTML rendering.");
    // The record note is added only when records were recovered.
    if (!contents.records.empty())
        contents.notes.push_back("Read " + decimal(std::uint64_t{contents.records.size()}) +
                                 " default/sample record(s) bundled in the template.");
    contents.limitations = template_limitations();
    return contents;
}

}  // namespace qm
