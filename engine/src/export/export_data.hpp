// The per-source data exports ("<stem>.csv", "<stem>.json") and the two value tests that every
// per-source view shares: whether a field value is embedded binary data, and what the CSV and the
// HTML page show for a value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "model/contents.hpp"

namespace qm {

// Values with fewer base64 characters than this are shown as ordinary text by every view, even
// when they would decode (the attachment extraction tries shorter values on its own).
inline constexpr std::uint64_t kBinaryValueMinChars = 256;

// The number of base64 characters of `value` (ASCII letters and digits, "+", "/", "=", wherever
// they stand), Unicode white space skipped; nothing when any other code point, or a byte that is
// not well-formed UTF-8, occurs. Where it is something it is also the number of code points of
// the value that are not white space.
std::optional<std::uint64_t> base64_char_count(std::string_view value);

// True when `value` is not empty, holds only Unicode white space and base64 characters (ASCII
// letters and digits, "+", "/", "="), at least kBinaryValueMinChars of the latter, and no white
// space between two of them that lacks a line break (CR or LF): base64 may be wrapped over lines,
// indented or not, but a blank inside a line makes the value text. Text that is not valid UTF-8
// is never base64.
bool looks_like_base64(std::string_view value);

// A base64 value that decoded to an attachment envelope, as the views describe it.
struct AttachmentSummary {
    std::string file_name;  // the envelope's cleaned name (not the name it was exported under)
    std::uint64_t size_bytes = 0;
    std::string sha256;  // sha256_hex of the payload

    friend bool operator==(const AttachmentSummary&, const AttachmentSummary&) = default;
};

// What one value for which looks_like_base64 holds turned out to be: the attachment when its text
// decoded to an envelope, nothing when it did not decode, is no envelope or a malformed one.
using BinaryValueResult = std::optional<AttachmentSummary>;

// Decodes `value` (decode_base64, then parse_attachment_envelope) and digests the payload.
// Meant for values for which looks_like_base64 holds.
BinaryValueResult read_binary_value(std::string_view value);

// Results already worked out for base64-looking values of one source, keyed by the value's
// position (record index from 0, leaf index within the record from 0), so that the CSV, JSON and
// HTML views and the attachment extraction decode and digest each value once. A view that finds
// no entry for a base64-looking value reads the value itself.
class BinaryValueCache {
public:
    void insert(std::size_t record, std::size_t leaf, BinaryValueResult result);
    const BinaryValueResult* find(std::size_t record, std::size_t leaf) const;

private:
    struct Position {
        std::size_t record;
        std::size_t leaf;
        friend bool operator==(const Position&, const Position&) = default;
    };
    struct PositionHash {
        std::size_t operator()(const Position& p) const noexcept;
    };
    std::unordered_map<Position, BinaryValueResult, PositionHash> results_;
};

// What the CSV and the HTML page show for a value: the value itself unless looks_like_base64
// holds; then "[Attachment: {name} — {n} bytes — extracted to the attachments folder]" for a
// decoded envelope, else "[Attachment data preserved — {n} base64 characters — see the JSON
// export]" with n the value's code points that are not white space.
std::string display_value(std::string_view value);

// The result for the base64-looking value at (record, leaf): from `cache` when it holds one, else
// read_binary_value(value).
BinaryValueResult binary_value_result(const BinaryValueCache* cache, std::size_t record,
                                      std::size_t leaf, std::string_view value);

// display_value of a value for which looks_like_base64 holds, its result already known.
std::string binary_value_placeholder(std::string_view value, const BinaryValueResult& result);

// The text of "<stem>.csv": one column per distinct path (catalogue paths first, then paths seen
// only in records, in order of appearance), a header line of the paths, one line per record with
// the display_value of the record's first entry for each column, every cell through csv_cell;
// LF line ends. `cache`, when given, supplies already decoded base64 values.
std::string render_source_csv(const FormContents& contents,
                              const BinaryValueCache* cache = nullptr);

// The text of "<stem>.json": solution name and version, the catalogue and every record with every
// entry (a decoded attachment as an "attachment" object with its name, size and SHA-256; all other
// values verbatim), two-space indentation, LF line ends. `cache` as for render_source_csv.
std::string render_source_json(const FormContents& contents,
                               const BinaryValueCache* cache = nullptr);

// The same texts written into `out`, whose earlier contents are dropped and whose room is reused,
// so that a thread rendering one source after another keeps one buffer.
void render_source_csv(const FormContents& contents, const BinaryValueCache* cache,
                       std::string& out);
void render_source_json(const FormContents& contents, const BinaryValueCache* cache,
                        std::string& out);

}  // namespace qm
