// The stored ZIP reader and the custody-pack verifier on arbitrary bytes: every input ends in a
// list of members or one of the reader's fixed texts, a list written back reads back the same,
// and the verifier gives a verdict or one not-valid error, never a read error or a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "custody/verify_pack.hpp"
#include "format/json_reader.hpp"
#include "format/zip.hpp"

namespace {

bool is_reader_text(std::string_view text) {
    static constexpr std::string_view kFixed[] = {
        "truncated archive",    "truncated local header",
        "truncated name",       "non-utf8 entry name",
        "truncated entry data", "more than 65535 entries before the central directory"};
    for (const auto fixed : kFixed) {
        if (text == fixed) return true;
    }
    // The texts that name a byte offset, by how they begin.
    static constexpr std::string_view kPositioned[] = {
        "bad local header signature at byte ",
        "local header at byte ",
        "truncated central directory header at byte ",
        "central directory ends at byte ",
        "central directory has more headers than the archive's ",
        "central directory header at byte ",
        "bad end of central directory signature at byte ",
        "ZIP64 end of central directory record at byte ",
        "ZIP64 end of central directory locator at byte ",
        "ZIP64 extra field in the header at byte ",
        "disk number ",
        "truncated end of central directory record at byte ",
        "end of central directory record at byte ",
        "bytes after the end of central directory record at byte ",
        "entry at byte ",
        "stored entry at byte ",
        "CRC-32 of the entry at byte ",
    };
    for (const auto start : kPositioned) {
        if (text.starts_with(start)) return true;
    }
    return text.starts_with("entry uses compression method ") &&
           text.ends_with(", expected store (0)");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const auto entries = qm::read_stored_zip(bytes);
    if (!entries) {
        if (!is_reader_text(entries.error())) std::abort();
    } else {
        const auto rewritten = qm::write_stored_zip(*entries);
        if (!rewritten) std::abort();
        const auto again = qm::read_stored_zip(*rewritten);
        // The one archive of the writer's that the reader refuses: a last name whose final 20
        // bytes begin like a ZIP64 locator (the input hid them behind a comment or extra field).
        const bool locator_in_name =
            !again && again.error().starts_with("ZIP64 end of central directory locator at byte ");
        if (!locator_in_name) {
            if (!again || again->size() != entries->size()) std::abort();
            for (std::size_t i = 0; i < entries->size(); ++i) {
                if ((*again)[i].name != (*entries)[i].name ||
                    (*again)[i].bytes != (*entries)[i].bytes)
                    std::abort();
            }
        }
    }

    const auto verification = qm::check_custody_pack_bytes("fuzz.zip", std::string(bytes));
    if (!verification) {
        if (verification.error().kind != qm::CustodyErrorKind::NotValid ||
            verification.error().message.empty()) {
            std::abort();
        }
        return 0;
    }
    if (verification->recomputed_root.size() != 64) std::abort();
    // The entries read again from the manifest agree with what the check counted.
    const auto listed = verification->entries.list();
    std::uint64_t mismatches = 0;
    for (const auto& e : listed) mismatches += e.matches ? 0 : 1;
    if (listed.size() != verification->entries.size() ||
        mismatches != verification->entries.mismatches())
        std::abort();
    const bool all_match = mismatches == 0;
    if (verification->ok &&
        (!all_match || verification->recorded_root != verification->recomputed_root))
        std::abort();
    const auto json = qm::parse_json(qm::verify_pack_json(*verification));
    if (!json) std::abort();
    const auto* checked = json->get("entries_checked");
    if (checked == nullptr ||
        checked->as_number() != static_cast<double>(verification->entries.size()))
        std::abort();
    if (!qm::verify_pack_text(*verification).starts_with("Custody-pack verification\n"))
        std::abort();
    return 0;
}
