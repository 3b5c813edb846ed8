// Escaping and the per-source views over arbitrary bytes: whatever comes in, the JSON string is
// valid UTF-8 without raw control characters, escaped HTML holds none of the five special
// characters (but the apostrophe where it is kept), CSV cells are valid UTF-8, and the views never
// fail. The input is also read as a record whose leaves are separated by NUL bytes (path, value,
// path, value, ...).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "export/export_data.hpp"
#include "export/export_html.hpp"
#include "format/writing.hpp"
#include "model/contents.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void check_text(std::string_view text) {
    const std::string json = qm::json_string(text);
    check(qm::is_valid_utf8(json) && json.size() >= 2 && json.front() == '"' && json.back() == '"');
    for (std::size_t i = 0; i < json.size(); ++i) {
        const auto byte = static_cast<unsigned char>(json[i]);
        check(byte >= 0x20 && byte != 0x7F);
        if (byte == 0xC2 && i + 1 < json.size())
            check(static_cast<unsigned char>(json[i + 1]) > 0x9F);
    }
    const std::string html = qm::html_escape(text);
    check(qm::is_valid_utf8(html) && html.find_first_of("<>\"'") == std::string::npos);
    const std::string kept = qm::html_escape(text, qm::Apostrophe::Kept);
    check(qm::is_valid_utf8(kept) && kept.find_first_of("<>\"") == std::string::npos);
    check(qm::is_valid_utf8(qm::csv_cell(text)));
    if (const auto readable = qm::humanize_datetime(text))
        check(readable->find(" at ") != std::string::npos);
    (void)qm::display_value(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_text(input);

    qm::FormContents contents;
    contents.records.emplace_back();
    std::size_t start = 0;
    std::string path;
    bool have_path = false;
    while (start <= input.size()) {
        const std::size_t end = std::min(input.find('\0', start), input.size());
        const std::string piece(input.substr(start, end - start));
        if (have_path) {
            contents.records[0].push_back({path, piece});
        } else {
            path = piece;
            contents.fields.push_back({piece, "inferred", piece});
        }
        have_path = !have_path;
        start = end + 1;
    }
    check(qm::is_valid_utf8(qm::render_source_csv(contents)));
    check(qm::is_valid_utf8(qm::render_source_json(contents)));
    check(qm::is_valid_utf8(qm::render_source_html(contents)));
    return 0;
}
