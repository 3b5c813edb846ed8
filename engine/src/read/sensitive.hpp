// Fields whose names usually hold regulated personal data: the check reads catalogue names only,
// never values, and masking replaces the values of flagged fields with a label before anything is
// exported. None of these operations fails.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/contents.hpp"

namespace qm {

// The order is the category's number (0 to 5).
enum class SensitiveCategory : std::uint8_t {
    NationalOrTaxIdentifier,  // "national or tax identifier"
    HealthIdentifier,         // "health identifier"
    DateOfBirth,              // "date of birth"
    FinancialAccountDetail,   // "financial account detail"
    PersonName,               // "person's name"
    ContactDetail,            // "contact detail"
};

// The category's fixed text, used in notes and masking labels.
std::string_view sensitive_category_text(SensitiveCategory category);

// One flagged catalogue field.
struct SensitiveFinding {
    std::string path;  // the field's path, copied
    std::string name;  // the field's name, copied
    std::string
        reason;  // the matched pattern's reason + " (matched on the name, not on the value)"
    SensitiveCategory category = SensitiveCategory::NationalOrTaxIdentifier;

    friend bool operator==(const SensitiveFinding&, const SensitiveFinding&) = default;
};

// The name reduced for matching: ASCII letters (lower-cased) and digits kept, every other byte
// dropped (non-ASCII characters included). May be empty.
std::string normalize_field_name(std::string_view name);

// At most one finding per catalogue field, in catalogue order: the longest name pattern that
// occurs in the normalised name wins, the earlier pattern on equal length. Reads only `name`.
std::vector<SensitiveFinding> classify_sensitive_fields(std::span<const FieldDefinition> fields);

// Replaces, in place, every non-empty value whose path belongs to a finding with
// "[masked: {category text}]"; returns how many values were replaced. A path belongs to the first
// finding with exactly that path; failing that, to the first finding whose path is the same once
// repeat suffixes ("[2]", "[3]", ...) are removed from both, so that the later repeats of a
// sensitive field are masked like the first. Empty values stay empty and are not counted.
std::uint64_t apply_masking(std::vector<FormRecord>& records,
                            std::span<const SensitiveFinding> findings);

// The summary sentence for the source's limitations: one sentence when there are no findings,
// else the count of findings, followed by the masking sentence with `masked` when masking was
// requested.
std::string sensitive_summary(std::span<const SensitiveFinding> findings, bool masking_requested,
                              std::uint64_t masked);

}  // namespace qm
