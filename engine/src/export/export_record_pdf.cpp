#include "export/export_record_pdf.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/text.hpp"
#include "base/version.hpp"
#include "export/export_data.hpp"
#include "export/export_html.hpp"
#include "format/pdf.hpp"

namespace qm {
namespace {

// The table's columns in points. The cursor is single precision, so every step below is too: the
// positions written into the page follow from the float arithmetic exactly.
constexpr float kValueX = 235.0f;
constexpr float kValueWidth = 310.28f;  // kPdfRight - kValueX
constexpr float kLabelWidth = 175.0f;
constexpr float kRowStep = 12.5f;

constexpr PdfStyle kTitle{PdfFont::Bold, 13.0f, 16.0f, 0.0f};
constexpr PdfStyle kSubtitle{PdfFont::Regular, 9.0f, 15.0f, 0.35f};
constexpr PdfStyle kRecordHeading{PdfFont::Bold, 10.0f, 9.0f, 0.0f};
constexpr PdfStyle kColumnHead{PdfFont::Bold, 8.0f, 6.0f, 0.45f};
constexpr PdfStyle kLabel{PdfFont::Bold, 8.5f, kRowStep, 0.3f};
constexpr PdfStyle kValue{PdfFont::Regular, 10.0f, kRowStep, 0.0f};
constexpr PdfStyle kValueNote{PdfFont::Oblique, 10.0f, kRowStep,
                              0.35f};  // what stands in for a value
constexpr PdfStyle kNotesHeading{PdfFont::Bold, 9.0f, 12.0f, 0.0f};
constexpr PdfStyle kNote{PdfFont::Regular, 8.5f, 11.0f, 0.3f};
constexpr PdfStyle kFooter{PdfFont::Regular, 7.5f, 10.0f, 0.35f};

// Footer positions, under kPdfBottom.
constexpr float kFooterRuleY = 66.0f;
constexpr float kFooterSourceY = 54.0f;
constexpr float kFooterIntegrityY = 44.0f;
constexpr float kFooterStatementY = 34.0f;

// Longest source name shown whole in the footer, in characters.
constexpr std::size_t kFooterNameChars = 60;

std::uint64_t outcome_record(const AttachmentOutcome& outcome) {
    return std::visit([](const auto& o) { return o.record; }, outcome);
}
std::size_t outcome_leaf(const AttachmentOutcome& outcome) {
    return std::visit([](const auto& o) { return o.leaf; }, outcome);
}

// For each leaf of record `index`, the first of that record's outcomes at its position. Outcomes
// are matched by position, not path: two leaves may share a path (attributes that differ only by
// prefix), and each must show its own attachment.
std::vector<const AttachmentOutcome*> outcomes_by_leaf(std::span<const AttachmentOutcome> outcomes,
                                                       std::uint64_t index, std::size_t leaves) {
    const auto first =
        std::partition_point(outcomes.begin(), outcomes.end(),
                             [&](const AttachmentOutcome& o) { return outcome_record(o) < index; });
    const auto last = std::partition_point(first, outcomes.end(), [&](const AttachmentOutcome& o) {
        return outcome_record(o) == index;
    });
    std::vector<const AttachmentOutcome*> by_leaf(leaves, nullptr);
    for (auto it = first; it != last; ++it) {
        const std::size_t leaf = outcome_leaf(*it);
        if (leaf < leaves && by_leaf[leaf] == nullptr) by_leaf[leaf] = &*it;
    }
    return by_leaf;
}

std::string undecoded_text(std::string_view json_file, std::uint64_t base64_chars) {
    return "binary content not decoded to a file \xE2\x80\x94 preserved "
           "verbatim in the data export (" +
           std::string(json_file) + ", " + decimal(base64_chars) + " base64 characters)";
}

// The file name and stem of the source as text.
std::string source_name(const std::filesystem::path& source_path) {
    const auto name = source_path.filename();
    return name.empty() ? std::string("unknown-source") : path_text(name);
}
std::string source_stem(const std::filesystem::path& source_path) {
    const auto stem = source_path.filename().stem();
    return stem.empty() ? std::string("recovered") : path_text(stem);
}

// The footer shows a long name as its first 59 characters and an ellipsis.
std::string footer_name(const std::string& name) {
    if (code_point_count(name) <= kFooterNameChars) return name;
    std::size_t pos = 0;
    for (std::size_t chars = 0; chars + 1 < kFooterNameChars && pos < name.size(); ++chars) {
        const std::size_t length = utf8_sequence_length(name, pos);
        pos += length == 0 ? 1 : length;
    }
    return name.substr(0, pos) + "\xE2\x80\xA6";
}

// A plain value's lines: split at line feeds (one CR before a line feed dropped, no line after a
// final line feed), each line made printable and wrapped to the value column.
void plain_value_lines(std::string_view text, std::uint64_t& replaced,
                       std::vector<std::string>& lines) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (next != end && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto safe = pdf_safe_text(line);
        replaced += safe.replaced;
        for (auto& wrapped : wrap_text(safe.text, kValue.size, false, kValueWidth))
            lines.push_back(std::move(wrapped));
        start = next;
    }
}

// The lines of one table cell: a view of a text that is its own single line, or lines held here.
class CellLines {
public:
    void clear() {
        single_ = std::nullopt;
        held_.clear();
    }
    // The lines of `text` (which must outlive their use) wrapped at `size` and `width`.
    void wrap(std::string_view text, float size, bool bold, float width) {
        if (wraps_to_itself(text, size, bold, width)) {
            held_.clear();
            single_ = text;
        } else {
            single_ = std::nullopt;
            held_ = wrap_text(text, size, bold, width);
        }
    }
    std::vector<std::string>& held() {
        single_ = std::nullopt;
        return held_;
    }
    std::size_t size() const { return single_ ? 1 : held_.size(); }
    std::string_view operator[](std::size_t i) const {
        return single_ ? *single_ : std::string_view(held_[i]);
    }

private:
    std::optional<std::string_view> single_;
    std::vector<std::string> held_;
};

// The export's own names as drawn: printable like every other text on the page. What
// pdf_safe_text replaces in them is not counted: the count speaks of the record's data.
struct ExportNames {
    std::string stem;  // of "<stem>-attachments/"
    std::string json;  // the data export's file name
};

// What the rows showed, for the notes under the table.
struct RowTally {
    std::uint64_t exported = 0;
    bool small_exported = false;  // an exported attachment whose views keep its base64 text
    std::uint64_t undecoded = 0;
    std::uint64_t replaced = 0;  // characters drawn as "[U+XXXX]"
    bool repeating = false;
};

// The title (wrapped) and the subtitle.
void draw_title(PdfLayout& layout, const std::string& title, const FormContents& contents,
                RowTally& tally) {
    const auto safe_title = pdf_safe_text(title);
    tally.replaced += safe_title.replaced;
    layout.paragraph(kTitle, safe_title.text);
    std::string subtitle = "Archival record export \xE2\x80\x94 recovered InfoPath form data";
    if (contents.solution_version)
        subtitle += " \xE2\x80\x94 solution version " + *contents.solution_version;
    const auto safe_subtitle = pdf_safe_text(subtitle);
    tally.replaced += safe_subtitle.replaced;
    layout.heading(kSubtitle, 12.0f, safe_subtitle.text);
}

// "Record n of m" and the column heads, each over a rule.
void draw_table_head(PdfLayout& layout, const std::string& record_number,
                     const std::string& record_count) {
    layout.heading(kRecordHeading, 13.0f, "Record " + record_number + " of " + record_count);
    layout.rule(0.55f, 0.7f);
    layout.down(14.0f);
    layout.room(kRowStep);
    layout.text(kColumnHead, kPdfLeft, "FIELD");
    layout.text(kColumnHead, kValueX, "RECOVERED VALUE");
    layout.down(kColumnHead.leading);
    layout.rule(0.8f, 0.4f);
    layout.down(12.0f);
}

// The value cell of one row and its style: the attachment exported from it, what stands in for
// base64 that was not decoded, "(empty)", or the value itself (a date made readable).
const PdfStyle& value_cell(const FieldValue& field, const AttachmentOutcome* outcome,
                           const ExportNames& names, RowTally& tally, CellLines& lines) {
    lines.clear();
    if (const auto* decoded = outcome ? std::get_if<AttachmentDecoded>(outcome) : nullptr) {
        ++tally.exported;
        if (!looks_like_base64(field.value)) tally.small_exported = true;
        const auto safe_file = pdf_safe_text(decoded->exported_file);
        tally.replaced += safe_file.replaced;
        lines.held() = wrap_text("attachment exported: " + safe_file.text + " (" +
                                     decimal(decoded->size_bytes) + " bytes) to " + names.stem +
                                     "-attachments/ \xE2\x80\x94 SHA-256 " + decoded->sha256,
                                 kValue.size, false, kValueWidth);
        return kValueNote;
    }
    if (const auto* not_decoded = outcome ? std::get_if<AttachmentNotDecoded>(outcome) : nullptr) {
        ++tally.undecoded;
        lines.held() = wrap_text(undecoded_text(names.json, not_decoded->base64_chars), kValue.size,
                                 false, kValueWidth);
        return kValueNote;
    }
    if (looks_like_base64(field.value)) {
        ++tally.undecoded;
        // Every code point of a base64-looking value that is not white space is a base64 character.
        lines.held() =
            wrap_text(undecoded_text(names.json, base64_char_count(field.value).value_or(0)),
                      kValue.size, false, kValueWidth);
        return kValueNote;
    }
    if (trim_white_space(field.value).empty()) {
        lines.held().emplace_back("(empty)");
        return kValueNote;
    }
    const auto readable = humanize_datetime(field.value);
    const std::string_view shown = readable && *readable != field.value
                                       ? std::string_view(*readable)
                                       : std::string_view(field.value);
    // Printable text (no line feed, nothing to replace) is wrapped as it stands, unless it is the
    // humanized form, which lives only in this block.
    if (is_plain_pdf_text(shown) && !readable) {
        lines.wrap(shown, kValue.size, false, kValueWidth);
    } else {
        plain_value_lines(shown, tally.replaced, lines.held());
    }
    return kValue;
}

// One row per leaf: the path in the label column, the value cell beside it, a rule under both.
void draw_rows(PdfLayout& layout, const FormRecord& record,
               std::span<const AttachmentOutcome* const> by_leaf, const ExportNames& names,
               RowTally& tally) {
    PdfSafeText safe_label;
    CellLines label_lines;
    CellLines value_lines;
    for (std::size_t leaf = 0; leaf < record.size(); ++leaf) {
        const FieldValue& field = record[leaf];
        if (field.path.find('[') != std::string::npos) tally.repeating = true;

        // A label that is printable as it stands is its own PDF-safe text.
        std::string_view label_text = field.path;
        if (!is_plain_pdf_text(label_text)) {
            safe_label = pdf_safe_text(field.path);
            tally.replaced += safe_label.replaced;
            label_text = safe_label.text;
        }
        label_lines.wrap(label_text, kLabel.size, true, kLabelWidth);
        const PdfStyle& value_style = value_cell(field, by_leaf[leaf], names, tally, value_lines);

        const std::size_t lines = std::max(label_lines.size(), value_lines.size());
        for (std::size_t j = 0; j < lines; ++j) {
            layout.room(kRowStep);
            if (j < label_lines.size()) layout.text(kLabel, kPdfLeft, label_lines[j]);
            if (j < value_lines.size()) layout.text(value_style, kValueX, value_lines[j]);
            layout.down(kRowStep);
        }
        layout.rule(0.88f, 0.35f, 3.5f);
        layout.down(5.0f);
    }
}

// The notes: what the table could not show as plain text, then the source's own notes.
std::vector<std::string> record_notes(const RowTally& tally, const ExportNames& names,
                                      const std::vector<std::string>& source_notes) {
    std::vector<std::string> notes;
    if (tally.exported > 0) {
        // The data export describes an attachment (name, size, digest) in place of its base64,
        // except a small one, whose base64 text it keeps as the value.
        notes.push_back(
            decimal(tally.exported) +
            " file attachment(s) were decoded from their InfoPath envelope and written to the " +
            names.stem +
            "-attachments/ folder with their original file name(s), each with a SHA-256 integrity "
            "digest shown above. The data export (" +
            names.json + ") records each attachment's file name, size and SHA-256" +
            (tally.small_exported ? ", or, for a small attachment, its base64 text." : "."));
    }
    if (tally.undecoded > 0) {
        notes.push_back(
            decimal(tally.undecoded) +
            " field value(s) contain base64 binary data that is NOT a decodable InfoPath "
            "file-attachment envelope (e.g. an inline picture or other content). It is preserved "
            "verbatim in the data export (" +
            names.json + ") and honestly marked above as not decoded \xE2\x80\x94 never guessed.");
    }
    if (tally.replaced > 0) {
        notes.push_back(
            decimal(tally.replaced) +
            " character(s) fall outside this PDF's Latin (WinAnsi) character set and are shown as "
            "[U+XXXX] code points. The data export (" +
            names.json + ") preserves them exactly.");
    }
    if (tally.repeating) {
        notes.emplace_back(
            "Repeating sections are shown with [n] indices in field names, in document order.");
    }
    for (const auto& note : source_notes) notes.push_back(pdf_safe_text(note).text);
    return notes;
}

void draw_notes(PdfLayout& layout, const std::vector<std::string>& notes) {
    if (notes.empty()) return;
    layout.down(6.0f);
    layout.heading(kNotesHeading, 24.0f, "Recovery notes");
    for (const auto& note : notes) {
        layout.paragraph(kNote, "\xE2\x80\xA2 " + note);
        layout.down(2.0f);
    }
}

// The footer of page `page` of `pages`, appended to its content in place.
void draw_footer(std::string& page_content, std::string_view source_line, std::size_t page,
                 std::size_t pages) {
    PdfCanvas footer;
    footer.content = std::move(page_content);
    pdf_rule(footer, kPdfLeft, kPdfRight, kFooterRuleY, 0.75f, 0.5f);
    pdf_text(footer, kFooter, kPdfLeft, kFooterSourceY, source_line);
    pdf_text(footer, kFooter, kPdfLeft, kFooterIntegrityY,
             "Integrity: content-faithful export of the recovered form data; not a visual "
             "facsimile of the original InfoPath view.");
    pdf_text(footer, kFooter, kPdfLeft, kFooterStatementY,
             "Independent software; not affiliated with Microsoft Corporation. The original "
             "source file was opened read-only.");
    const std::string number = "Page " + decimal(static_cast<std::uint64_t>(page)) + " of " +
                               decimal(static_cast<std::uint64_t>(pages));
    pdf_text(footer, kFooter, kPdfRight - pdf_text_width(number, kFooter.size, false),
             kFooterSourceY, number);
    page_content = std::move(footer.content);
}

}  // namespace

std::string render_record_pdf(const FormContents& contents, std::size_t index,
                              const std::filesystem::path& source_path, std::string_view stem,
                              std::uint64_t now_seconds,
                              std::span<const AttachmentOutcome> outcomes,
                              std::string_view json_name) {
    std::string out;
    render_record_pdf(contents, index, source_path, stem, now_seconds, outcomes, json_name, out);
    return out;
}

void render_record_pdf(const FormContents& contents, std::size_t index,
                       const std::filesystem::path& source_path, std::string_view stem,
                       std::uint64_t now_seconds, std::span<const AttachmentOutcome> outcomes,
                       std::string_view json_name, std::string& out) {
    const FormRecord& record = contents.records[index];
    const std::string record_count = decimal(static_cast<std::uint64_t>(contents.records.size()));
    const std::string record_number = decimal(static_cast<std::uint64_t>(index) + 1);
    const std::string date = utc_date(static_cast<std::int64_t>(
        std::min<std::uint64_t>(now_seconds, std::numeric_limits<std::int64_t>::max())));
    const std::string title =
        contents.solution_name ? *contents.solution_name : source_stem(source_path);
    const ExportNames names{
        pdf_safe_text(stem).text,
        pdf_safe_text(json_name.empty() ? std::string(stem) + ".json" : std::string(json_name))
            .text,
    };

    PdfLayout layout;
    RowTally tally;
    draw_title(layout, title, contents, tally);
    draw_table_head(layout, record_number, record_count);
    draw_rows(layout, record, outcomes_by_leaf(outcomes, index, record.size()), names, tally);
    draw_notes(layout, record_notes(tally, names, contents.notes));
    std::vector<std::string> pages = layout.finish();

    const std::string source_line =
        pdf_safe_text("Source: " + footer_name(source_name(source_path)) +
                      "  \xE2\x80\xA2  Recovered: " + date + "  \xE2\x80\xA2  " +
                      std::string(kProductLabel))
            .text;
    for (std::size_t i = 0; i < pages.size(); ++i)
        draw_footer(pages[i], source_line, i + 1, pages.size());

    pdf_document(pages,
                 title + " \xE2\x80\x94 record " + record_number + " of " + record_count +
                     " \xE2\x80\x94 archival export",
                 date, out);
}

}  // namespace qm
