#include "export/export_data.hpp"

#include <array>
#include <optional>
#include <vector>

#include "base/name_index.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "format/writing.hpp"
#include "read/attachments.hpp"

namespace qm {
namespace {

// The bytes that count as base64 characters here: the alphabet and the pad "=".
constexpr auto kBase64Character = [] {
    std::array<bool, 256> t{};
    for (const char c : kBase64Alphabet) t[static_cast<unsigned char>(c)] = true;
    t['='] = true;
    return t;
}();
static_assert(kBase64Character['A'] && kBase64Character['z'] && kBase64Character['0'] &&
              kBase64Character['9']);
static_assert(kBase64Character['+'] && kBase64Character['/'] && kBase64Character['=']);
static_assert(!kBase64Character['-'] && !kBase64Character['_'] && !kBase64Character[' '] &&
              !kBase64Character[0xC3]);

constexpr bool is_base64_char(unsigned char c) { return kBase64Character[c]; }

// Base64 encoders break their output into lines but never put a blank inside one: a value in
// which white space without a line break (CR or LF) stands between two base64 characters is
// text, such as a list of names or a note without punctuation. Meant for values that hold only
// base64 characters and Unicode white space, so every other byte belongs to white space.
bool blank_between_characters_of_a_line(std::string_view value) {
    bool after_character = false;  // a base64 character stands before, on the same line
    bool blank = false;            // white space follows that character, still on its line
    for (const char c : value) {
        if (is_base64_char(static_cast<unsigned char>(c))) {
            if (after_character && blank) return true;
            after_character = true;
            blank = false;
        } else if (c == '\n' || c == '\r') {
            after_character = false;
            blank = false;
        } else {
            blank = true;
        }
    }
    return false;
}

constexpr std::string_view kAttachmentNote =
    "binary attachment extracted to the attachments folder; not inlined as base64";

// The JSON value of one record entry.
void append_json_value(std::string& out, const BinaryValueCache* cache, std::size_t record,
                       std::size_t leaf, std::string_view value) {
    if (looks_like_base64(value)) {
        const auto result = binary_value_result(cache, record, leaf, value);
        if (result) {
            out += "{ \"attachment\": { \"file_name\": ";
            append_json_string(out, result->file_name);
            out += ", \"size_bytes\": ";
            out += decimal(result->size_bytes);
            out += ", \"sha256\": ";
            append_json_string(out, result->sha256);
            out += ", \"note\": ";
            append_json_string(out, kAttachmentNote);
            out += " } }";
            return;
        }
    }
    append_json_string(out, value);
}

// A first guess at the size of a view of `contents`, so that the output buffer is rarely moved
// while it grows: every path and value once, plus `per_leaf` bytes of markup for each leaf.
std::size_t estimated_size(const FormContents& contents, std::size_t per_leaf) {
    std::size_t total = 0;
    for (const auto& record : contents.records) {
        for (const auto& entry : record) total += entry.path.size() + entry.value.size() + per_leaf;
    }
    for (const auto& field : contents.fields)
        total += field.name.size() + field.type.size() + field.path.size() + 40;
    return total + 1024;
}

}  // namespace

std::optional<std::uint64_t> base64_char_count(std::string_view value) {
    std::uint64_t count = 0;
    std::size_t pos = 0;
    while (pos < value.size()) {
        const auto byte = static_cast<unsigned char>(value[pos]);
        if (byte < 0x80) {
            ++pos;
            if (is_base64_char(byte)) {
                ++count;
            } else if (!is_white_space(byte)) {
                return std::nullopt;
            }
            continue;
        }
        if (utf8_sequence_length(value, pos) == 0) return std::nullopt;
        if (!is_white_space(next_code_point(value, pos))) return std::nullopt;
    }
    return count;
}

bool looks_like_base64(std::string_view value) {
    if (value.size() < kBinaryValueMinChars) return false;  // each base64 character is one byte
    const auto count = base64_char_count(value);
    return count && *count >= kBinaryValueMinChars && !blank_between_characters_of_a_line(value);
}

BinaryValueResult read_binary_value(std::string_view value) {
    const auto bytes = decode_base64(value);
    if (!bytes) return std::nullopt;
    auto outcome = parse_attachment_envelope(*bytes);
    auto* decoded = std::get_if<DecodedAttachment>(&outcome);
    if (decoded == nullptr) return std::nullopt;
    return AttachmentSummary{std::move(decoded->file_name), decoded->data.size(),
                             sha256_hex(decoded->data)};
}

std::size_t BinaryValueCache::PositionHash::operator()(const Position& p) const noexcept {
    return std::hash<std::size_t>{}(p.record * 0x9E3779B97F4A7C15ull ^ p.leaf);
}

void BinaryValueCache::insert(std::size_t record, std::size_t leaf, BinaryValueResult result) {
    results_.insert_or_assign(Position{record, leaf}, std::move(result));
}

const BinaryValueResult* BinaryValueCache::find(std::size_t record, std::size_t leaf) const {
    const auto it = results_.find(Position{record, leaf});
    return it == results_.end() ? nullptr : &it->second;
}

BinaryValueResult binary_value_result(const BinaryValueCache* cache, std::size_t record,
                                      std::size_t leaf, std::string_view value) {
    if (cache != nullptr) {
        if (const auto* found = cache->find(record, leaf)) return *found;
    }
    return read_binary_value(value);
}

std::string binary_value_placeholder(std::string_view value, const BinaryValueResult& result) {
    if (result) {
        return "[Attachment: " + result->file_name + " \xE2\x80\x94 " +
               decimal(result->size_bytes) +
               " bytes \xE2\x80\x94 extracted to the attachments folder]";
    }
    return "[Attachment data preserved \xE2\x80\x94 " +
           decimal(base64_char_count(value).value_or(0)) +
           " base64 characters \xE2\x80\x94 see the JSON export]";
}

std::string display_value(std::string_view value) {
    if (!looks_like_base64(value)) return std::string(value);
    return binary_value_placeholder(value, read_binary_value(value));
}

std::string render_source_csv(const FormContents& contents, const BinaryValueCache* cache) {
    std::string out;
    render_source_csv(contents, cache, out);
    return out;
}

void render_source_csv(const FormContents& contents, const BinaryValueCache* cache,
                       std::string& out) {
    // Columns: each distinct path once, catalogue first, then as the records bring them.
    std::vector<std::string_view> columns;
    NameIndex<std::size_t> column_of;  // no allocation per column
    const auto add_column = [&](std::string_view path) {
        if (column_of.try_emplace(path, columns.size()).second) columns.push_back(path);
    };
    for (const auto& field : contents.fields) add_column(field.path);
    for (const auto& record : contents.records) {
        for (const auto& entry : record) add_column(entry.path);
    }

    out.clear();
    out.reserve(estimated_size(contents, 2));
    // A line of one empty cell would be an empty line, which CSV readers skip: such a cell is
    // written as an empty quoted text.
    const auto end_line = [&out, single = columns.size() == 1](std::size_t line_start) {
        if (single && out.size() == line_start) out += "\"\"";
        out += '\n';
    };
    for (std::size_t c = 0; c < columns.size(); ++c) {
        if (c > 0) out += ',';
        append_csv_cell(out, columns[c]);
    }
    end_line(0);

    // For each column, the position of the record's first entry holding its path.
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<std::size_t> first_entry(columns.size(), kNone);
    for (std::size_t k = 0; k < contents.records.size(); ++k) {
        const auto& record = contents.records[k];
        std::fill(first_entry.begin(), first_entry.end(), kNone);
        // Entries mostly come in column order, so the column after the previous entry's is tried
        // before the index.
        std::size_t column = 0;
        for (std::size_t j = 0; j < record.size(); ++j) {
            if (column >= columns.size() || columns[column] != record[j].path) {
                column =
                    *column_of.try_emplace(record[j].path, 0).first;  // every path has its column
            }
            auto& slot = first_entry[column];
            if (slot == kNone) slot = j;
            ++column;
        }
        const std::size_t line_start = out.size();
        for (std::size_t c = 0; c < columns.size(); ++c) {
            if (c > 0) out += ',';
            const std::size_t j = first_entry[c];
            if (j == kNone) continue;  // csv_cell of the empty text is empty
            const std::string_view value = record[j].value;
            if (looks_like_base64(value)) {
                append_csv_cell(
                    out, binary_value_placeholder(value, binary_value_result(cache, k, j, value)));
            } else {
                append_csv_cell(out, value);
            }
        }
        end_line(line_start);
    }
}

std::string render_source_json(const FormContents& contents, const BinaryValueCache* cache) {
    std::string out;
    render_source_json(contents, cache, out);
    return out;
}

void render_source_json(const FormContents& contents, const BinaryValueCache* cache,
                        std::string& out) {
    out.clear();
    out.reserve(estimated_size(contents, 12));
    out += "{\n  \"solution_name\": ";
    if (contents.solution_name) {
        append_json_string(out, *contents.solution_name);
    } else {
        out += "null";
    }
    out += ",\n  \"solution_version\": ";
    if (contents.solution_version) {
        append_json_string(out, *contents.solution_version);
    } else {
        out += "null";
    }
    out += ",\n  \"fields\": [\n";
    for (std::size_t i = 0; i < contents.fields.size(); ++i) {
        const auto& field = contents.fields[i];
        out += "    { \"name\": ";
        append_json_string(out, field.name);
        out += ", \"type\": ";
        append_json_string(out, field.type);
        out += ", \"path\": ";
        append_json_string(out, field.path);
        out += i + 1 < contents.fields.size() ? " },\n" : " }\n";
    }
    out += "  ],\n  \"records\": [\n";
    for (std::size_t k = 0; k < contents.records.size(); ++k) {
        const auto& record = contents.records[k];
        out += "    {\n";
        for (std::size_t j = 0; j < record.size(); ++j) {
            out += "      ";
            append_json_string(out, record[j].path);
            out += ": ";
            append_json_value(out, cache, k, j, record[j].value);
            out += j + 1 < record.size() ? ",\n" : "\n";
        }
        out += k + 1 < contents.records.size() ? "    },\n" : "    }\n";
    }
    out += "  ]\n}\n";
}

}  // namespace qm
