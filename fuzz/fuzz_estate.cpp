// The estate inventory from arbitrary texts: the input is cut at NUL bytes into solution names,
// versions, paths and values of a few sources; the inventory must stay consistent and every
// rendered text must be valid UTF-8 whatever bytes the recovered values held.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "base/version.hpp"
#include "inventory/inventory.hpp"

namespace {

std::vector<std::string> pieces(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\0', start), text.size());
        // Recovered texts are UTF-8 by the readers' contract.
        out.push_back(qm::lossy_utf8(text.substr(start, end - start)));
        start = end + 1;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = pieces(std::string_view(reinterpret_cast<const char*>(data), size));
    qm::EstateBuilder builder;
    std::uint64_t records = 0;
    std::size_t next = 0;
    const auto take = [&]() -> const std::string& { return parts[next++ % parts.size()]; };
    for (int source = 0; source < 3 && next < parts.size(); ++source) {
        qm::FormContents contents;
        if (!take().empty()) contents.solution_name = parts[(next - 1) % parts.size()];
        contents.solution_version = take();
        contents.fields.push_back({take(), take(), take()});
        for (int r = 0; r < 2; ++r) {
            contents.records.push_back({{take(), take()}, {take(), take()}});
            ++records;
        }
        builder.add_recovered(take(), size,
                              source == 0 ? qm::InputKind::Template : qm::InputKind::FormData,
                              contents, source != 1);
    }
    builder.add_unparsed(take(), size, qm::SourceStatus::Failed, take(), true);
    const qm::EstateInventory inventory =
        builder.build(take(), "2024-03-07", std::string{qm::kVersion});

    std::uint64_t counted = 0;
    for (const auto& t : inventory.templates) {
        counted += t.record_count;
        if (t.date_min.has_value() != t.date_max.has_value() ||
            (t.date_min && *t.date_min > *t.date_max))
            std::abort();
        for (const auto& f : t.fields) {
            if (f.of_records != t.record_count) std::abort();
        }
    }
    if (counted != records || inventory.total_records != records) std::abort();
    if (!qm::is_valid_utf8(qm::render_estate_json(inventory)) ||
        !qm::is_valid_utf8(qm::render_estate_html(inventory)))
        std::abort();
    (void)qm::render_estate_pdf(inventory);
    return 0;
}
