/*
 * Flags catalogue fields by matching their normalised names against a fixed pattern table, and
 * masks the values that belong to flagged paths. classify_sensitive_fields normalises each name
 * with normalize_field_name, tests every pattern as a substring and keeps the longest hit as one
 * SensitiveFinding. apply_masking then maps each record leaf's path to a finding, first exactly
 * and then with repeat suffixes stripped, and overwrites non-empty values with a label from
 * sensitive_category_text. sensitive_summary turns the finding count and the masked count into
 * report text.
 */
#include "read/sensitive.hpp"

#include <array>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/text.hpp"

namespace qm {

namespace {

// One table row: the substring to look for, the category that a hit assigns, and the reason text
// that the finding carries.
struct SensitiveNamePattern {
    std::string_view pattern;  // lower-case ASCII, compared against a normalised name
    SensitiveCategory category;
    std::string_view reason;
};

using enum SensitiveCategory;

// Order matters: on patterns of equal length the earlier row wins.
constexpr std::array<SensitiveNamePattern, 33> kSensitiveNamePatterns{{
    {"nationalinsurance", NationalOrTaxIdentifier, "the field name refers to national insurance"},
    {"ninumber", NationalOrTaxIdentifier, "the field name looks like a national insurance number"},
    {"socialsecurity", NationalOrTaxIdentifier, "the field name refers to social security"},
    {"ssn", NationalOrTaxIdentifier, "the field name looks like a social security number"},
    {"taxid", NationalOrTaxIdentifier, "the field name refers to a tax identifier"},
    {"utr", NationalOrTaxIdentifier, "the field name looks like a UK tax reference"},
    {"passportno", NationalOrTaxIdentifier, "the field name refers to a passport number"},
    {"passportnumber", NationalOrTaxIdentifier, "the field name refers to a passport number"},
    {"nhsnumber", HealthIdentifier, "the field name refers to an NHS number"},
    {"patientid", HealthIdentifier, "the field name refers to a patient identifier"},
    {"patientnumber", HealthIdentifier, "the field name refers to a patient identifier"},
    {"medicalrecord", HealthIdentifier, "the field name refers to a medical record"},
    {"diagnosis", HealthIdentifier, "the field name refers to a diagnosis"},
    {"nhsno", HealthIdentifier, "the field name refers to an NHS number"},
    {"dateofbirth", DateOfBirth, "the field name is a date of birth"},
    {"dob", DateOfBirth, "the field name looks like a date of birth"},
    {"birthdate", DateOfBirth, "the field name is a birth date"},
    {"cardnumber", FinancialAccountDetail, "the field name refers to a card number"},
    {"sortcode", FinancialAccountDetail, "the field name refers to a bank sort code"},
    {"accountnumber", FinancialAccountDetail, "the field name refers to an account number"},
    {"iban", FinancialAccountDetail, "the field name refers to an IBAN"},
    {"bankaccount", FinancialAccountDetail, "the field name refers to a bank account"},
    {"surname", PersonName, "the field name is a surname"},
    {"forename", PersonName, "the field name is a forename"},
    {"firstname", PersonName, "the field name is a first name"},
    {"lastname", PersonName, "the field name is a last name"},
    {"fullname", PersonName, "the field name is a full name"},
    {"emailaddress", ContactDetail, "the field name is an email address"},
    {"postcode", ContactDetail, "the field name is a postcode"},
    {"zipcode", ContactDetail, "the field name is a postal code"},
    {"telephone", ContactDetail, "the field name is a telephone number"},
    {"phonenumber", ContactDetail, "the field name is a telephone number"},
    {"homeaddress", ContactDetail, "the field name is a home address"},
}};

// Appended to every reason, so that each finding states that only the name was tested.
constexpr std::string_view kReasonSuffix = " (matched on the name, not on the value)";

// The path with every repeat suffix removed: "group[2].x[3]@id" becomes "group.x@id". XML names
// cannot hold "[", so any "[digits]" in a field path is a repeat suffix.
std::string without_repeat_suffixes(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    std::size_t pos = 0;
    while (pos < path.size()) {
        if (path[pos] == '[') {
            std::size_t end = pos + 1;
            while (end < path.size() && path[end] >= '0' && path[end] <= '9') ++end;
            // Only a "[" followed by at least one digit and then "]" is dropped; "[]", "[x]" or a
            // "[" whose digits run to the end are copied as written. E.g. "a[12]b": at pos 1, end
            // walks to 4 (the "]"), pos jumps to 5, and out becomes "ab".
            if (end > pos + 1 && end < path.size() && path[end] == ']') {
                pos = end + 1;
                continue;
            }
        }
        out.push_back(path[pos]);
        ++pos;
    }
    return out;
}

// A cheap pre-test: a path with no "[" is looked up in the bare map as it stands, because
// stripping would return the same text, and the copy made by without_repeat_suffixes is avoided.
bool has_repeat_bracket(std::string_view path) { return path.find('[') != std::string_view::npos; }

}  // namespace

std::string_view sensitive_category_text(SensitiveCategory category) {
    switch (category) {
    case NationalOrTaxIdentifier: return "national or tax identifier";
    case HealthIdentifier: return "health identifier";
    case DateOfBirth: return "date of birth";
    case FinancialAccountDetail: return "financial account detail";
    case PersonName: return "person's name";
    case ContactDetail: return "contact detail";
    }
    // Every enumerator returns above; only a value outside the six declared ones reaches this,
    // which std::unreachable makes undefined.
    std::unreachable();
}

std::string normalize_field_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (const char ch : name) {
        // Upper-case ASCII is lowered by offset and other letters and digits are kept as they are,
        // so "NI_Number2" becomes "ninumber2".
        if (ch >= 'A' && ch <= 'Z') {
            out.push_back(static_cast<char>(ch - 'A' + 'a'));
        } else if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
            out.push_back(ch);
        }
    }
    return out;
}

std::vector<SensitiveFinding> classify_sensitive_fields(std::span<const FieldDefinition> fields) {
    std::vector<SensitiveFinding> findings;
    for (const auto& field : fields) {
        const std::string normalized = normalize_field_name(field.name);
        // best tracks the longest matching row, and the strict ">" keeps the earlier row on a tie.
        // E.g. "ChildDOB_Surname" normalises to "childdobsurname", which holds "dob" (3) and
        // "surname" (7), so the finding is PersonName.
        const SensitiveNamePattern* best = nullptr;
        for (const auto& row : kSensitiveNamePatterns) {
            if (normalized.find(row.pattern) == std::string::npos) continue;
            if (best == nullptr || row.pattern.size() > best->pattern.size()) best = &row;
        }
        if (best == nullptr) continue;
        std::string reason(best->reason);
        reason += kReasonSuffix;
        findings.push_back(
            SensitiveFinding{field.path, field.name, std::move(reason), best->category});
    }
    return findings;
}

std::uint64_t apply_masking(std::vector<FormRecord>& records,
                            std::span<const SensitiveFinding> findings) {
    // With nothing to match or nothing to change, 0 is returned before either map is built.
    if (findings.empty() || records.empty()) return 0;

    // First finding per exact path, and first finding per path without repeat suffixes.
    std::unordered_map<std::string_view, std::size_t> by_path;
    std::unordered_map<std::string, std::size_t> by_bare_path;
    for (std::size_t i = 0; i < findings.size(); ++i) {
        // try_emplace keeps the index already stored for a repeated key, which is what gives the
        // first finding the win. by_path's keys view the findings' own strings, so no path is
        // copied for it; by_bare_path owns its stripped copies.
        by_path.try_emplace(findings[i].path, i);
        by_bare_path.try_emplace(without_repeat_suffixes(findings[i].path), i);
    }
    // Exact match first. E.g. with one finding at "group.name", the leaf "group[2].name" misses
    // by_path, is stripped to "group.name", and is found in by_bare_path, so that repeat is masked
    // as well.
    const auto finding_for = [&](const std::string& path) -> std::optional<std::size_t> {
        if (const auto it = by_path.find(path); it != by_path.end()) return it->second;
        const auto it = has_repeat_bracket(path) ? by_bare_path.find(without_repeat_suffixes(path))
                                                 : by_bare_path.find(path);
        if (it != by_bare_path.end()) return it->second;
        return std::nullopt;
    };

    std::uint64_t masked = 0;
    for (auto& record : records) {
        for (auto& leaf : record) {
            const auto index = finding_for(leaf.path);
            // Empty values are skipped before any label is written, so they are neither changed
            // nor counted.
            if (!index || leaf.value.empty()) continue;
            // The label replaces the whole value: e.g. a date-of-birth leaf becomes "[masked: date
            // of birth]".
            leaf.value = "[masked: ";
            leaf.value += sensitive_category_text(findings[*index].category);
            leaf.value += ']';
            ++masked;
        }
    }
    return masked;
}

std::string sensitive_summary(std::span<const SensitiveFinding> findings, bool masking_requested,
                              std::uint64_t masked) {
    // With no findings this text is returned without a count, and masking_requested and masked are
    // not read.
    if (findings.empty()) {
        return "No field name in this form matched the list of names that usually hold regulated "
               "data. That is not a statement that the form holds none \xE2\x80\x94 this check "
               "reads field names and types, never the values inside them.";
    }
    // The count is of findings, that is of catalogue fields; masked counts values and appears only
    // when masking was requested.
    std::string text = decimal(static_cast<std::uint64_t>(findings.size()));
    text +=
        " field(s) have names that usually hold regulated data, listed in this report for your "
        "review. This check reads field names and types and never the values, so a personal detail "
        "typed into an ordinary field will not appear here.";
    if (masking_requested) {
        text += " Masking was requested: ";
        text += decimal(masked);
        text +=
            " value(s) across all exports were replaced with a label naming what was removed. Your "
            "original file is unchanged, as always.";
    }
    return text;
}

}  // namespace qm
