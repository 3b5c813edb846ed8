// Consolidation over arbitrary run files: the input is cut at the first two NUL bytes into a
// receipt, an inventory and the record file "r.json", written into a run folder that is then
// consolidated twice over (the folder given twice). Every "@" string in the receipt stands for the
// SHA-256 of the record file, so that the receipt can record the digest that lets it be read. Every
// input ends in a register or one error; a register's rows hold only columns of their template in
// ascending order, and each of its rendered files is valid UTF-8, its JSON documents read back, its
// CSV has one line per row.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/sha256.hpp"
#include "base/text.hpp"
#include "consolidate/consolidate.hpp"
#include "consolidate/register_files.hpp"
#include "format/json_reader.hpp"

namespace {

const std::filesystem::path& run_folder() {
    static const std::filesystem::path folder = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "fuzz-consolidate-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        return std::filesystem::path(pattern);
    }();
    return folder;
}

void put(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) std::abort();
}

void check_json(const std::string& text) {
    if (!qm::is_valid_utf8(text) || !qm::parse_json(text)) std::abort();
}

std::size_t csv_lines(std::string_view csv) {
    std::size_t lines = 0;
    bool quoted = false;
    for (const char c : csv) {
        if (c == '"') quoted = !quoted;
        if (c == '\n' && !quoted) ++lines;
    }
    if (quoted) std::abort();
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t first = std::min(input.find('\0'), input.size());
    const std::size_t second =
        std::min(input.find('\0', std::min(first + 1, input.size())), input.size());
    const auto part = [&](std::size_t from, std::size_t to) {
        return from < to ? input.substr(from, to - from) : "";
    };

    const auto& folder = run_folder();
    std::string receipt(part(0, first));
    const std::string digest = "\"" + qm::sha256_hex(part(second + 1, input.size())) + "\"";
    for (std::size_t at = receipt.find("\"@\""); at != std::string::npos;
         at = receipt.find("\"@\"", at + digest.size()))
        receipt.replace(at, 3, digest);
    put(folder / "recovery-receipt.json", receipt);
    put(folder / "estate-inventory.json", part(first + 1, second));
    put(folder / "r.json", part(second + 1, input.size()));

    const auto reg = qm::consolidate_runs({folder, folder});
    if (!reg) {
        if (reg.error().message.empty()) std::abort();
        return 0;
    }
    if (reg->total_sources < reg->sources.size()) std::abort();
    check_json(qm::register_json(*reg));
    if (!qm::is_valid_utf8(qm::register_summary_text(*reg))) std::abort();
    for (const auto& t : reg->templates) {
        for (const auto& row : t.rows) {
            std::size_t next = 0;
            for (const auto& value : row.values) {
                if (value.column < next || value.column >= t.columns.size()) std::abort();
                next = value.column + 1;
            }
        }
        check_json(qm::merged_template_json(t));
        const std::string csv = qm::merged_csv(t);
        if (!qm::is_valid_utf8(csv) || csv_lines(csv) != t.rows.size() + 1) std::abort();
        for (const char c : qm::template_file_stem(t)) {
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) std::abort();
        }
    }
    return 0;
}
