// The run files over arbitrary names and messages: the index gains no markup and no link that is
// not a relative, percent-encoded path from any name; the report and receipt stay valid UTF-8
// with no raw control character but LF; the manifest keeps one line per row.
// Input: a control byte (record count, status) then NUL-separated texts used as the source name,
// solution name, error, export file names and attachment names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "export/export_archive.hpp"
#include "run/receipt.hpp"
#include "run/run_report.hpp"

namespace {

std::vector<std::string> split(std::string_view data) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= data.size(); ++i) {
        if (i == data.size() || data[i] == '\0') {
            parts.emplace_back(data.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// A file name component: never empty, never holding "/".
std::string component(std::string text) {
    for (auto& c : text) {
        if (c == '/') c = '_';
    }
    return text.empty() || text == "." || text == ".." ? "n" + text : text;
}

qm::SourceReport make_source(const std::vector<std::string>& parts, std::uint8_t control,
                             bool plain) {
    // The plain run keeps which texts are empty (an empty cell shows a placeholder) and nothing
    // else.
    auto text = [&](std::size_t i) {
        const std::string part = i < parts.size() ? parts[i] : "";
        return plain && !part.empty() ? std::string("x") : part;
    };
    auto name = [&](std::size_t i) { return plain ? std::string("x") : component(text(i)); };
    qm::SourceReport s;
    s.source_path = std::filesystem::path("in") / name(0);
    s.status = static_cast<qm::SourceStatus>(control % 3);
    s.input_kind = static_cast<qm::InputKind>((control / 3) % 3);
    if (control & 0x10) s.solution_name = text(1);
    if (control & 0x20) s.error = text(2);
    s.records_recovered = (control >> 6) & 3;
    const std::filesystem::path out = "out";
    s.export_paths = {out / name(3), out / name(4), out / name(5)};
    for (std::uint64_t r = 0; r < s.records_recovered; ++r)
        s.export_paths.push_back(out / "sub" / name(6 + r));
    s.attachments = {{1, text(9), text(10), text(11), 1, text(12)}};
    s.export_paths.push_back(out / name(13) / name(11));
    s.integrity_notes = {text(14)};
    s.limitations = {text(15)};
    return s;
}

void check_json_like(const std::string& text) {
    if (!qm::is_valid_utf8(text)) std::abort();
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 && c != '\n') std::abort();
    }
}

std::size_t count(std::string_view text, char c) {
    std::size_t n = 0;
    for (const char x : text) n += x == c;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t control = data[0];
    const auto parts = split(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    const qm::SourceReport source = make_source(parts, control, false);
    const qm::SourceReport plain = make_source(parts, control, true);

    const auto texts = qm::render_archive_manifest("out", {source}, control);
    const auto plain_texts = qm::render_archive_manifest("out", {plain}, control);
    if (count(texts.index_html, '<') != count(plain_texts.index_html, '<')) std::abort();
    if (count(texts.index_html, '>') != count(plain_texts.index_html, '>')) std::abort();
    for (std::size_t pos = texts.index_html.find("href=\""); pos != std::string::npos;
         pos = texts.index_html.find("href=\"", pos + 1)) {
        const std::size_t begin = pos + 6;
        const std::size_t end = texts.index_html.find('"', begin);
        if (end == std::string::npos) std::abort();
        const std::string_view href(texts.index_html.data() + begin, end - begin);
        if (!href.starts_with("./")) std::abort();
        for (const char c : href) {
            const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~' || c == '%' || c == '/';
            if (!ok) std::abort();
        }
    }
    // Line ends outside quoted cells: the header and one line per row.
    std::size_t lines = 0;
    bool quoted = false;
    for (const char c : texts.manifest_csv) {
        if (c == '"') quoted = !quoted;
        if (c == '\n' && !quoted) ++lines;
    }
    if (quoted || lines != 1 + std::max<std::uint64_t>(1, source.records_recovered)) std::abort();

    qm::RunReport report;
    report.input = source.source_path;
    report.files = {source};
    check_json_like(qm::render_run_report(report));

    qm::RunReceipt receipt;
    receipt.tool = parts.front();
    receipt.sources = {{source.source_path,
                        source.solution_name,
                        parts.back(),
                        source.error,
                        {{qm::path_text(source.export_paths.front()), 1, parts.front()}}}};
    check_json_like(qm::render_receipt(receipt, control));
    (void)qm::check_completeness(receipt, control);
    return 0;
}
