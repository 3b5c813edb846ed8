#include "read/manifest.hpp"

#include <string_view>
#include <utility>

#include "base/text.hpp"
#include "read/xml_reader.hpp"

namespace qm {
namespace {

// A member's bytes as text. The reader works on bytes, so decoding the whole member first gives
// every name and value the U+FFFD substitution at once; replacements never touch ASCII bytes,
// so the markup reads the same.
std::string member_text(std::span<const std::uint8_t> bytes) {
    return lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// An attribute counts by what follows the last ":" of its name.
std::string_view attribute_local_name(std::string_view qualified) {
    const std::size_t colon = qualified.rfind(':');
    return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// The attributes of one tag that a reader asks for, each by its local name; a later attribute of
// the same local name replaces an earlier one, and attributes the iterator rejects (malformed,
// or a name repeated as written) are passed over.
template <typename OnAttribute>
void for_each_attribute(std::string_view text, const XmlEvent& tag, OnAttribute&& on_attribute) {
    XmlAttributes<true> attributes(text, tag);
    for (;;) {
        auto attribute = attributes.next();
        if (!attribute) continue;
        if (!*attribute) return;
        on_attribute(attribute_local_name((*attribute)->name), (*attribute)->value);
    }
}

struct ElementAttributes {
    std::optional<std::string> name;
    std::optional<std::string> type;
};

ElementAttributes read_element_attributes(std::string_view text, const XmlEvent& tag) {
    ElementAttributes result;
    for_each_attribute(text, tag, [&](std::string_view local, std::string_view value) {
        if (local == "name") result.name = std::string(value);
        else if (local == "type") result.type = std::string(value);
    });
    return result;
}

// The size of join_field_path(open_names, name).
std::uint64_t joined_size(const std::vector<std::string>& open_names, std::string_view name) {
    std::uint64_t size = name.size();
    for (const std::string& open : open_names) size += open.size() + 1;
    return size;
}

// The open names joined with "." and then `name`; `name` alone when nothing is open.
std::string join_field_path(const std::vector<std::string>& open_names, std::string_view name) {
    std::string path;
    path.reserve(static_cast<std::size_t>(joined_size(open_names, name)));
    for (const std::string& open : open_names) {
        path += open;
        path += '.';
    }
    path += name;
    return path;
}

std::unexpected<EngineError> schema_failure(std::string_view message) {
    return fail(ErrorKind::FormXml, "XSD parse error: " + std::string(message));
}

}  // namespace

Result<ManifestInfo> read_manifest(std::span<const std::uint8_t> bytes) {
    const std::string text = member_text(bytes);
    XmlReader reader(text);
    for (;;) {
        auto event = reader.next();
        if (!event)
            return fail(ErrorKind::FormXml, "manifest.xsf parse error: " + describe(event.error()));
        switch (event->kind) {
        case XmlEventKind::StartTag:
        case XmlEventKind::EmptyTag: {
            if (local_name(event->name) != "xDocumentClass") break;
            // The first such element decides; what follows it is not read.
            ManifestInfo info;
            for_each_attribute(text, *event, [&](std::string_view local, std::string_view value) {
                if (local == "name") info.name = std::string(value);
                else if (local == "solutionVersion") info.solution_version = std::string(value);
            });
            return info;
        }
        case XmlEventKind::EndOfInput: return ManifestInfo{};
        default: break;
        }
    }
}

std::uint64_t field_definition_bytes(const FieldDefinition& field) {
    return sizeof(FieldDefinition) + field.name.size() + field.type.size() + field.path.size();
}

Result<std::vector<FieldDefinition>> read_xsd_fields(std::span<const std::uint8_t> bytes) {
    return detail::read_xsd_fields(bytes, kMaxSchemaFieldBytes);
}

Result<std::vector<FieldDefinition>> detail::read_xsd_fields(std::span<const std::uint8_t> bytes,
                                                             std::uint64_t budget) {
    const std::string text = member_text(bytes);
    XmlReader reader(text);
    std::vector<FieldDefinition> fields;
    // The names of the open named declarations, outermost first, and for every open `element`
    // start tag whether it put a name there (a reference declaration puts none).
    std::vector<std::string> open_names;
    std::vector<bool> pushed;
    std::size_t depth = 0;   // open elements of any name
    std::uint64_t used = 0;  // bytes charged for the definitions so far
    // Appends a definition once it fits the budget; the path is built only then.
    auto add_field = [&](std::string name, std::string type) -> Result<void> {
        const std::uint64_t size =
            sizeof(FieldDefinition) + name.size() + type.size() + joined_size(open_names, name);
        if (size > budget - used)
            return schema_failure("schema field definitions expand beyond a safe size");
        used += size;
        std::string path = join_field_path(open_names, name);
        fields.push_back(FieldDefinition{std::move(name), std::move(type), std::move(path)});
        return {};
    };
    for (;;) {
        auto event = reader.next();
        if (!event) return schema_failure(describe(event.error()));
        switch (event->kind) {
        case XmlEventKind::StartTag: {
            if (depth == kMaxSchemaDepth)
                return schema_failure("schema elements are nested beyond a safe depth");
            ++depth;
            if (local_name(event->name) != "element") break;
            ElementAttributes attributes = read_element_attributes(text, *event);
            if (!attributes.name) {
                pushed.push_back(false);
                break;
            }
            if (attributes.type) {
                auto added = add_field(*attributes.name, std::move(*attributes.type));
                if (!added) return std::unexpected(added.error());
            }
            open_names.push_back(std::move(*attributes.name));
            pushed.push_back(true);
            break;
        }
        case XmlEventKind::EmptyTag: {
            if (local_name(event->name) != "element") break;
            ElementAttributes attributes = read_element_attributes(text, *event);
            if (!attributes.name) break;
            auto added =
                add_field(std::move(*attributes.name), attributes.type.value_or("unknown"));
            if (!added) return std::unexpected(added.error());
            break;
        }
        case XmlEventKind::EndTag: {
            // The reader has matched this end tag with the innermost open start tag.
            if (depth > 0) --depth;
            if (local_name(event->name) != "element" || pushed.empty()) break;
            if (pushed.back()) open_names.pop_back();
            pushed.pop_back();
            break;
        }
        case XmlEventKind::EndOfInput: return fields;
        default: break;
        }
    }
}

}  // namespace qm
