// The JSON reader on arbitrary bytes: every input ends in a tree or one non-empty error text, and
// a tree written back out as JSON reads back as the same tree. Strict reading accepts a subset of
// what lenient reading accepts, and reads those documents the same; strings viewed in the document
// read as copied ones, and leaving values out of the tree fails the same documents the same way.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "format/json_reader.hpp"
#include "format/writing.hpp"

namespace {

void write(const qm::JsonValue& v, std::string& out) {
    if (v.is_null()) {
        out += "null";
    } else if (const auto b = v.as_bool()) {
        out += *b ? "true" : "false";
    } else if (const auto d = v.as_number()) {
        if (std::isinf(*d)) {
            out += *d < 0 ? "-1e400" : "1e400";
        } else {
            char buffer[64];
            const auto r = std::to_chars(buffer, buffer + sizeof buffer, *d);
            out.append(buffer, r.ptr);
        }
    } else if (const auto s = v.as_str()) {
        qm::append_json_string(out, *s);
    } else if (const auto* items = v.as_array()) {
        out += '[';
        for (std::size_t i = 0; i < items->size(); ++i) {
            if (i) out += ',';
            write((*items)[i], out);
        }
        out += ']';
    } else if (const auto* members = v.as_object()) {
        out += '{';
        for (std::size_t i = 0; i < members->size(); ++i) {
            if (i) out += ',';
            qm::append_json_string(out, (*members)[i].first);
            out += ':';
            write((*members)[i].second, out);
        }
        out += '}';
    }
}

bool same(const qm::JsonValue& a, const qm::JsonValue& b) {
    // A string is the same text whether it is held or viewed.
    if (a.as_str() || b.as_str()) return a.as_str() && b.as_str() && *a.as_str() == *b.as_str();
    if (a.data.index() != b.data.index()) return false;
    if (const auto d = a.as_number())
        return std::bit_cast<std::uint64_t>(*d) == std::bit_cast<std::uint64_t>(*b.as_number());
    if (const auto* items = a.as_array()) {
        const auto* other = b.as_array();
        if (items->size() != other->size()) return false;
        for (std::size_t i = 0; i < items->size(); ++i) {
            if (!same((*items)[i], (*other)[i])) return false;
        }
        return true;
    }
    if (const auto* members = a.as_object()) {
        const auto* other = b.as_object();
        if (members->size() != other->size()) return false;
        for (std::size_t i = 0; i < members->size(); ++i) {
            if ((*members)[i].first != (*other)[i].first) return false;
            if (!same((*members)[i].second, (*other)[i].second)) return false;
        }
        return true;
    }
    if (a.is_null()) return true;
    return a.as_bool() == b.as_bool();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view doc(reinterpret_cast<const char*>(data), size);
    const auto parsed = qm::parse_json(doc);
    // Strict reading accepts no more than lenient reading, and where it accepts it reads the same.
    const auto strict = qm::parse_json(doc, qm::JsonStrictness::Strict);
    if (strict && (!parsed || !same(*parsed, *strict))) std::abort();
    if (!strict && strict.error().empty()) std::abort();
    // Strings viewed in the document read as the copied ones.
    const auto viewed = qm::parse_json(doc, {.strictness = qm::JsonStrictness::Lenient,
                                             .streamed_key = {},
                                             .take_element = {},
                                             .keep = {},
                                             .max_string_bytes = {},
                                             .view_strings = true});
    if (viewed.has_value() != parsed.has_value() ||
        (viewed ? !same(*viewed, *parsed) : viewed.error() != parsed.error()))
        std::abort();
    // Values left out of the tree are checked all the same: the same documents fail, with the
    // same text.
    const auto some_kept = qm::parse_json(
        doc, {.strictness = qm::JsonStrictness::Strict,
              .streamed_key = "entries",
              .take_element = [](qm::JsonValue&&) {},
              .keep = [](std::size_t depth,
                         std::optional<std::string_view> name) { return name && depth % 2 == 1; },
              .max_string_bytes = {},
              .view_strings = true});
    if (some_kept.has_value() != strict.has_value() ||
        (!some_kept && some_kept.error() != strict.error()))
        std::abort();
    if (!parsed) {
        if (parsed.error().empty()) std::abort();
        return 0;
    }
    std::string again;
    write(*parsed, again);
    const auto reparsed = qm::parse_json(again);
    if (!reparsed || !same(*parsed, *reparsed)) std::abort();
    return 0;
}
