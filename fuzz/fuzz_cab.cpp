// The cabinet reader on arbitrary bytes: every input ends in members or one listed error.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "read/cab.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto members = qm::read_cab_members(std::span(data, size));
    if (members) {
        if (members->empty()) std::abort();
        for (const auto& m : *members) {
            if (m.data.size() > qm::kCabMemberCap) std::abort();
        }
    } else if (members.error().text().empty()) {
        std::abort();
    }
    return 0;
}
