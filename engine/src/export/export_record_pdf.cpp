#include "export/export_record_pdf.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "export/export_data.hpp"
#include "export/export_html.hpp"
#include "format/pdf.hpp"
#include "base/text.hpp"
#include "base/version.hpp"

namespace qm {
namespace {


// Page geometry in points. The cursor is single precision, so every step below is too: the
// positions written into the page follow from the float arithmetic exactly.
constexpr float kLeft = 50.0f;
constexpr float kRight = 545.28f;       // page width less the 50-point margin
constexpr float kValueX = 235.0f;
constexpr float kFullWidth = 495.28f;   // kRight - kLeft
constexpr float kValueWidth = 310.28f;  // kRight - kValueX
constexpr float kLabelWidth = 175.0f;
constexpr float kBottom = 84.0f;        // no body line below this; the footer lies under it
constexpr float kRowStep = 12.5f;

// Footer positions.
constexpr float kFooterRuleY = 66.0f;
constexpr float kFooterSourceY = 54.0f;
constexpr float kFooterIntegrityY = 44.0f;
constexpr float kFooterStatementY = 34.0f;
constexpr float kFooterSize = 7.5f;
constexpr float kFooterGrey = 0.35f;

// Longest source name shown whole in the footer, in characters.
constexpr std::size_t kFooterNameChars = 60;

struct RowStyle {
    PdfFont font;
    float grey;
};
constexpr RowStyle kPlainStyle{PdfFont::Regular, 0.0f};
constexpr RowStyle kNoteStyle{PdfFont::Oblique, 0.35f};

// Lays the body out top to bottom, breaking pages when a line would reach below kBottom.
struct Layout {
    PdfCanvas canvas;

    void room(float height) { canvas.ensure_room(height, kBottom); }
    void text(PdfFont font, float size, float x, float grey, std::string_view line) {
        pdf_text(canvas, font, size, x, canvas.y, grey, line);
    }
    void rule(float y, float grey, float line_width) { pdf_rule(canvas, kLeft, kRight, y, grey, line_width); }
};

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
    const auto first = std::partition_point(outcomes.begin(), outcomes.end(),
                                            [&](const AttachmentOutcome& o) { return outcome_record(o) < index; });
    const auto last = std::partition_point(first, outcomes.end(),
                                           [&](const AttachmentOutcome& o) { return outcome_record(o) == index; });
    std::vector<const AttachmentOutcome*> by_leaf(leaves, nullptr);
    for (auto it = first; it != last; ++it) {
        const std::size_t leaf = outcome_leaf(*it);
        if (leaf < leaves && by_leaf[leaf] == nullptr) by_leaf[leaf] = &*it;
    }
    return by_leaf;
}

std::string undecoded_text(std::string_view json_file, std::uint64_t base64_chars) {
    return "binary content not decoded to a file \xE2\x80\x94 preserved verbatim in the data export (" +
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
void plain_value_lines(std::string_view text, std::uint64_t& replaced, std::vector<std::string>& lines) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (next != end && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto safe = pdf_safe_text(line);
        replaced += safe.replaced;
        for (auto& wrapped : wrap_text(safe.text, 10.0f, false, kValueWidth)) lines.push_back(std::move(wrapped));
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
    std::string_view operator[](std::size_t i) const { return single_ ? *single_ : std::string_view(held_[i]); }

private:
    std::optional<std::string_view> single_;
    std::vector<std::string> held_;
};

void draw_footer(std::string& page_content, std::string_view source_line, std::size_t page, std::size_t pages) {
    PdfCanvas footer;
    footer.content = std::move(page_content);
    pdf_rule(footer, kLeft, kRight, kFooterRuleY, 0.75f, 0.5f);
    pdf_text(footer, PdfFont::Regular, kFooterSize, kLeft, kFooterSourceY, kFooterGrey, source_line);
    pdf_text(footer, PdfFont::Regular, kFooterSize, kLeft, kFooterIntegrityY, kFooterGrey,
             "Integrity: content-faithful export of the recovered form data; not a visual facsimile of the "
             "original InfoPath view.");
    pdf_text(footer, PdfFont::Regular, kFooterSize, kLeft, kFooterStatementY, kFooterGrey,
             "Independent software; not affiliated with Microsoft Corporation. The original source file was "
             "opened read-only.");
    const std::string number = "Page " + decimal(static_cast<std::uint64_t>(page)) + " of " +
                               decimal(static_cast<std::uint64_t>(pages));
    std::uint64_t units = 0;
    for (const char ch : number) units += helvetica_width(static_cast<unsigned char>(ch));
    const float x = kRight - (static_cast<float>(units) / 1000.0f) * kFooterSize;
    pdf_text(footer, PdfFont::Regular, kFooterSize, x, kFooterSourceY, kFooterGrey, number);
    page_content = std::move(footer.content);
}

}  // namespace

std::string render_record_pdf(const FormContents& contents, std::size_t index,
                              const std::filesystem::path& source_path, std::string_view stem,
                              std::uint64_t now_seconds, std::span<const AttachmentOutcome> outcomes,
                              std::string_view json_name) {
    std::string out;
    render_record_pdf(contents, index, source_path, stem, now_seconds, outcomes, json_name, out);
    return out;
}

void render_record_pdf(const FormContents& contents, std::size_t index, const std::filesystem::path& source_path,
                       std::string_view stem, std::uint64_t now_seconds, std::span<const AttachmentOutcome> outcomes,
                       std::string_view json_name, std::string& out) {
    const FormRecord& record = contents.records[index];
    const std::string record_count = decimal(static_cast<std::uint64_t>(contents.records.size()));
    const std::string record_number = decimal(static_cast<std::uint64_t>(index) + 1);
    const std::string date = utc_date(static_cast<std::int64_t>(
        std::min<std::uint64_t>(now_seconds, std::numeric_limits<std::int64_t>::max())));
    const std::string name = source_name(source_path);
    const std::string title = contents.solution_name ? *contents.solution_name : source_stem(source_path);
    // The export's own names as drawn: printable like every other text on the page. What
    // pdf_safe_text replaces in them is not counted: the count speaks of the record's data.
    const std::string safe_stem = pdf_safe_text(stem).text;
    const std::string safe_json =
        pdf_safe_text(json_name.empty() ? std::string(stem) + ".json" : std::string(json_name)).text;

    std::uint64_t exported = 0;
    bool small_exported = false;  // an exported attachment whose views keep its base64 text
    std::uint64_t undecoded = 0;
    std::uint64_t replaced = 0;
    bool repeating = false;

    Layout layout;
    float& y = layout.canvas.y;

    // Title and subtitle.
    const auto safe_title = pdf_safe_text(title);
    replaced += safe_title.replaced;
    for (const auto& line : wrap_text(safe_title.text, 13.0f, true, kFullWidth)) {
        layout.room(16.0f);
        layout.text(PdfFont::Bold, 13.0f, kLeft, 0.0f, line);
        y -= 16.0f;
    }
    std::string subtitle = "Archival record export \xE2\x80\x94 recovered InfoPath form data";
    if (contents.solution_version) subtitle += " \xE2\x80\x94 solution version " + *contents.solution_version;
    const auto safe_subtitle = pdf_safe_text(subtitle);
    replaced += safe_subtitle.replaced;
    layout.room(12.0f);
    layout.text(PdfFont::Regular, 9.0f, kLeft, 0.35f, safe_subtitle.text);
    y -= 15.0f;
    layout.room(13.0f);

    // Record heading and column heads.
    layout.text(PdfFont::Bold, 10.0f, kLeft, 0.0f, "Record " + record_number + " of " + record_count);
    y -= 9.0f;
    layout.rule(y, 0.55f, 0.7f);
    y -= 14.0f;
    layout.room(kRowStep);
    layout.text(PdfFont::Bold, 8.0f, kLeft, 0.45f, "FIELD");
    layout.text(PdfFont::Bold, 8.0f, kValueX, 0.45f, "RECOVERED VALUE");
    y -= 6.0f;
    layout.rule(y, 0.8f, 0.4f);
    y -= 12.0f;

    // One row per leaf.
    const auto by_leaf = outcomes_by_leaf(outcomes, index, record.size());
    PdfSafeText safe_label;
    CellLines label_lines;
    CellLines value_lines;
    for (std::size_t leaf = 0; leaf < record.size(); ++leaf) {
        const FieldValue& field = record[leaf];
        if (field.path.find('[') != std::string::npos) repeating = true;

        // A label that is printable as it stands is its own PDF-safe text.
        std::string_view label_text = field.path;
        if (!is_plain_pdf_text(label_text)) {
            safe_label = pdf_safe_text(field.path);
            replaced += safe_label.replaced;
            label_text = safe_label.text;
        }
        label_lines.wrap(label_text, 8.5f, true, kLabelWidth);

        value_lines.clear();
        RowStyle style = kNoteStyle;
        const AttachmentOutcome* outcome = by_leaf[leaf];
        if (const auto* decoded = outcome ? std::get_if<AttachmentDecoded>(outcome) : nullptr) {
            ++exported;
            if (!looks_like_base64(field.value)) small_exported = true;
            const auto safe_file = pdf_safe_text(decoded->exported_file);
            replaced += safe_file.replaced;
            value_lines.held() = wrap_text("attachment exported: " + safe_file.text + " (" + decimal(decoded->size_bytes) +
                                        " bytes) to " + safe_stem + "-attachments/ \xE2\x80\x94 SHA-256 " +
                                        decoded->sha256,
                                    10.0f, false, kValueWidth);
        } else if (const auto* not_decoded = outcome ? std::get_if<AttachmentNotDecoded>(outcome) : nullptr) {
            ++undecoded;
            value_lines.held() =
                wrap_text(undecoded_text(safe_json, not_decoded->base64_chars), 10.0f, false, kValueWidth);
        } else if (looks_like_base64(field.value)) {
            ++undecoded;
            // Every code point of a base64-looking value that is not white space is a base64 character.
            value_lines.held() = wrap_text(undecoded_text(safe_json, base64_char_count(field.value).value_or(0)), 10.0f,
                                           false, kValueWidth);
        } else if (trim_white_space(field.value).empty()) {
            value_lines.held().emplace_back("(empty)");
        } else {
            style = kPlainStyle;
            const auto readable = humanize_datetime(field.value);
            const std::string_view shown = readable && *readable != field.value ? std::string_view(*readable)
                                                                                : std::string_view(field.value);
            // Printable text (no line feed, nothing to replace) is wrapped as it stands, unless it
            // is the humanized form, which lives only in this block.
            if (is_plain_pdf_text(shown) && !readable) {
                value_lines.wrap(shown, 10.0f, false, kValueWidth);
            } else {
                plain_value_lines(shown, replaced, value_lines.held());
            }
        }

        const std::size_t lines = std::max(label_lines.size(), value_lines.size());
        for (std::size_t j = 0; j < lines; ++j) {
            layout.room(kRowStep);
            if (j < label_lines.size()) layout.text(PdfFont::Bold, 8.5f, kLeft, 0.3f, label_lines[j]);
            if (j < value_lines.size()) layout.text(style.font, 10.0f, kValueX, style.grey, value_lines[j]);
            y -= kRowStep;
        }
        layout.rule(y + 3.5f, 0.88f, 0.35f);
        y -= 5.0f;
    }

    // Notes: what the table could not show as plain text, then the source's own notes.
    std::vector<std::string> notes;
    if (exported > 0) {
        // The data export describes an attachment (name, size, digest) in place of its base64,
        // except a small one, whose base64 text it keeps as the value.
        notes.push_back(decimal(exported) +
                        " file attachment(s) were decoded from their InfoPath envelope and written to the " +
                        safe_stem +
                        "-attachments/ folder with their original file name(s), each with a SHA-256 integrity "
                        "digest shown above. The data export (" +
                        safe_json + ") records each attachment's file name, size and SHA-256" +
                        (small_exported ? ", or, for a small attachment, its base64 text." : "."));
    }
    if (undecoded > 0) {
        notes.push_back(decimal(undecoded) +
                        " field value(s) contain base64 binary data that is NOT a decodable InfoPath "
                        "file-attachment envelope (e.g. an inline picture or other content). It is preserved "
                        "verbatim in the data export (" +
                        safe_json + ") and honestly marked above as not decoded \xE2\x80\x94 never guessed.");
    }
    if (replaced > 0) {
        notes.push_back(decimal(replaced) +
                        " character(s) fall outside this PDF's Latin (WinAnsi) character set and are shown as "
                        "[U+XXXX] code points. The data export (" +
                        safe_json + ") preserves them exactly.");
    }
    if (repeating) {
        notes.emplace_back("Repeating sections are shown with [n] indices in field names, in document order.");
    }
    for (const auto& note : contents.notes) notes.push_back(pdf_safe_text(note).text);

    if (!notes.empty()) {
        y -= 6.0f;
        layout.room(24.0f);
        layout.text(PdfFont::Bold, 9.0f, kLeft, 0.0f, "Recovery notes");
        y -= 12.0f;
        for (const auto& note : notes) {
            for (const auto& line : wrap_text("\xE2\x80\xA2 " + note, 8.5f, false, kFullWidth)) {
                layout.room(11.0f);
                layout.text(PdfFont::Regular, 8.5f, kLeft, 0.3f, line);
                y -= 11.0f;
            }
            y -= 2.0f;
        }
    }
    layout.canvas.finish_page();

    // Footers, appended to each finished page in place.
    std::vector<std::string>& pages = layout.canvas.pages;
    const std::string source_line =
        pdf_safe_text("Source: " + footer_name(name) + "  \xE2\x80\xA2  Recovered: " + date + "  \xE2\x80\xA2  " +
                      std::string(kProductLabel))
            .text;
    for (std::size_t i = 0; i < pages.size(); ++i) draw_footer(pages[i], source_line, i + 1, pages.size());

    pdf_document(pages,
                 title + " \xE2\x80\x94 record " + record_number + " of " + record_count +
                     " \xE2\x80\x94 archival export",
                 date, out);
}

}  // namespace qm
