/*
 * Turns SourceStatus and InputKind into the words written in reports, and reads a status word
 * back; parsing goes through status_word, so the two directions always agree.
 */
#include "model/records.hpp"

namespace qm {

std::string_view status_word(SourceStatus status) {
    switch (status) {
    case SourceStatus::Recovered: return "recovered";
    case SourceStatus::Failed: return "failed";
    case SourceStatus::Unsupported: return "unsupported";
    }
    // A value outside the three enumerators reads as "failed".
    return "failed";
}

std::optional<SourceStatus> status_from_word(std::string_view word) {
    for (const SourceStatus status :
         {SourceStatus::Recovered, SourceStatus::Failed, SourceStatus::Unsupported}) {
        // Exact, case-sensitive match; any other text, including empty, gives nothing.
        if (word == status_word(status)) return status;
    }
    return std::nullopt;
}

std::optional<std::string_view> input_kind_word(InputKind kind) {
    switch (kind) {
    case InputKind::Template: return "template";
    case InputKind::FormData: return "form-data";
    case InputKind::None: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace qm
