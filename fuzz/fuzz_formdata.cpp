// The pull reader with both attribute modes and the unescape, then the whole flattening, over
// arbitrary bytes. Every input must end in events or one error, never a crash or a hang.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "read/formdata.hpp"
#include "read/xml_reader.hpp"

namespace {

// Walks every attribute of one tag; in the recovering mode an error is passed over and the walk
// goes on, otherwise the first error ends it.
template <bool Recover>
void walk_attributes(std::string_view input, const qm::XmlEvent& tag) {
    qm::XmlAttributes<Recover> attributes(input, tag);
    for (;;) {
        const auto a = attributes.next();
        if (!a) {
            if (!Recover) return;
            continue;
        }
        // An empty result marks the end of the tag's attributes.
        if (!*a) return;
        const qm::XmlAttribute& attribute = **a;
        // The value must lie inside the input: its position plus its length may not pass the
        // input's end.
        if (attribute.value_position + attribute.value.size() > input.size()) std::abort();
        std::string out;
        (void)qm::unescape_attribute(attribute.value, attribute.value_position, out);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    qm::XmlReader reader(input);
    for (;;) {
        const auto event = reader.next();
        if (!event) {
            // A failed read must describe its error in a non-empty text, and reading stops there.
            if (qm::describe(event.error()).empty()) std::abort();
            break;
        }
        if (event->content_position + event->content.size() > input.size()) std::abort();
        if (event->kind == qm::XmlEventKind::EndOfInput) break;
        if (event->kind == qm::XmlEventKind::StartTag ||
            event->kind == qm::XmlEventKind::EmptyTag) {
            // Both attribute modes run over the same tag, so each is checked on every start or
            // empty tag.
            walk_attributes<false>(input, *event);
            walk_attributes<true>(input, *event);
        }
    }
    const auto contents = qm::parse_form_data(input);
    if (contents) {
        // A successful flattening holds exactly one record, and that record is not empty.
        if (contents->records.size() != 1 || contents->records[0].empty()) std::abort();
    } else if (contents.error().text().empty()) {
        std::abort();
    }
    return 0;
}
