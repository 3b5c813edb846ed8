// The record PDF on arbitrary field paths and values (split at NUL bytes into path, value, path,
// value..., each made valid UTF-8 as readers deliver it), with an attachment outcome on every
// third leaf: it never fails and every content stream stays printable ASCII.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "export/export_record_pdf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= input.size()) {
        std::size_t end = input.find('\0', start);
        if (end == std::string_view::npos) end = input.size();
        parts.push_back(
            qm::lossy_utf8(input.substr(start, end - start)));  // contents hold valid UTF-8
        start = end + 1;
    }
    qm::FormContents contents;
    contents.solution_name = parts.front();
    contents.notes = {parts.back()};
    qm::FormRecord record;
    std::vector<qm::AttachmentOutcome> outcomes;
    for (std::size_t i = 1; i + 1 < parts.size(); i += 2) {
        if (record.size() % 3 == 2) {
            qm::AttachmentDecoded decoded;
            decoded.field_path = parts[i];
            decoded.exported_file = parts[i + 1];
            decoded.record = 1;
            decoded.leaf = record.size();
            outcomes.emplace_back(decoded);
        }
        record.push_back({parts[i], parts[i + 1]});
    }
    contents.records = {{}, std::move(record)};
    const std::string source(input.substr(0, input.find('\0')));  // a path is bytes: kept raw
    const std::string pdf =
        qm::render_record_pdf(contents, 1, source, "stem", 1709596800, outcomes);

    std::size_t at = 0;
    while ((at = pdf.find(">>\nstream\n", at)) != std::string::npos) {
        const std::size_t end = pdf.find("\nendstream", at);
        for (std::size_t i = at + 10; i < end; ++i) {
            if ((pdf[i] < 0x20 || pdf[i] > 0x7E) && pdf[i] != '\n') std::abort();
        }
        at = end;
    }
    return 0;
}
