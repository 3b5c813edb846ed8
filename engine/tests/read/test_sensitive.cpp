// Sensitive-name classification, masking and the summary sentence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "read/sensitive.hpp"

namespace qm {
namespace {

// Tests the engine's sensitive-name check in four parts. normalize_field_name reduces a name to
// the compared form, classify_sensitive_fields matches that form against a catalogue of patterns,
// apply_masking rewrites record values whose paths match findings, and sensitive_summary builds
// the report sentence. The tests use no shared state, and each builds its inputs through the two
// helpers. Every expected reason ends with kSuffix, so changing that wording means changing it
// here once and not in each row.
constexpr std::string_view kSuffix = " (matched on the name, not on the value)";

// An empty path becomes "myFields." plus the name, so this helper cannot build a field whose path
// is really empty. Callers that need a fixed path pass one, as the "p" below does.
FieldDefinition field(std::string name, std::string path = "") {
    if (path.empty()) path = "myFields." + name;
    return FieldDefinition{std::move(name), "string", std::move(path)};
}

// Each case pins one rule. Separators and punctuation are dropped and uppercase is folded. Bytes
// outside ASCII are removed, not transliterated, so the accented letter vanishes. A name made only
// of such bytes, like the Cyrillic case, normalizes to empty.
TEST(Sensitive, Normalize) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Date_Of_Birth", "dateofbirth"},
        {"DOB-SSN", "dobssn"},
        {"my.Field 2", "myfield2"},
        {"Caf\xC3\xA9Name", "cafname"},  // accented letters dropped
        {"--__..", ""},
        {"\xD0\xB8\xD0\xBC\xD1\x8F", ""},
        {"", ""},
    };
    // Streaming the input names the failing case, since the expected output alone often cannot
    // identify it.
    for (const auto& c : cases) EXPECT_EQ(normalize_field_name(c.in), c.out) << c.in;
}

// Each pattern used as a field name finds its own row: checks every pattern, category and reason.
TEST(Sensitive, EveryPatternRow) {
    // One catalogue row as the test expects it. The table is in catalogue order, which the
    // tie-break test below depends on: ssn is row 4.
    struct Row {
        const char* pattern;
        SensitiveCategory category;
        const char* reason;
    };
    using enum SensitiveCategory;
    const Row rows[] = {
        {"nationalinsurance", NationalOrTaxIdentifier,
         "the field name refers to national insurance"},
        {"ninumber", NationalOrTaxIdentifier,
         "the field name looks like a national insurance number"},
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
    };
    // Each pattern becomes a field name of its own, in table order, so finding i must come from
    // row i.
    std::vector<FieldDefinition> fields;
    for (const auto& row : rows) fields.push_back(field(row.pattern));
    const auto findings = classify_sensitive_fields(fields);
    // Equal sizes prove that no pattern went unflagged. With the longest-match rule, they also
    // prove that no pattern is captured by a longer pattern that contains it.
    ASSERT_EQ(findings.size(), std::size(rows));
    for (std::size_t i = 0; i < findings.size(); ++i) {
        SCOPED_TRACE(rows[i].pattern);
        EXPECT_EQ(findings[i].name, rows[i].pattern);
        EXPECT_EQ(findings[i].path, std::string("myFields.") + rows[i].pattern);
        EXPECT_EQ(findings[i].category, rows[i].category);
        // The reason is compared as row text plus the common suffix, so the suffix is appended by
        // the engine, not stored per row.
        EXPECT_EQ(findings[i].reason, rows[i].reason + std::string(kSuffix));
    }
}

// The name is normalized and then searched for every pattern as a substring. "ssnDateOfBirth"
// becomes "ssndateofbirth", which holds ssn (3 letters) and dateofbirth (11), so the longer one
// wins. "DOB-SSN" becomes "dobssn", where dob and ssn tie at 3 letters, so the earlier row, ssn,
// wins. Because matching is by substring, "Nutrition" is flagged through "utr".
TEST(Sensitive, ClassifyPicksTheLongestThenTheEarliest) {
    struct Case {
        const char* name;
        // Empty means the name must produce no finding at all.
        std::optional<std::string> category;
        const char* reason;
    };
    const Case cases[] = {
        {"Date_Of_Birth", "date of birth", "the field name is a date of birth"},
        {"ssnDateOfBirth", "date of birth", "the field name is a date of birth"},  // longer wins
        {"DOB-SSN", "national or tax identifier",
         "the field name looks like a social security number"},  // tie: row 4
        {"Nutrition", "national or tax identifier", "the field name looks like a UK tax reference"},
        {"PassportNumber2", "national or tax identifier",
         "the field name refers to a passport number"},
        {"ApplicantSurname", "person's name", "the field name is a surname"},
        {"E-Mail-Address", "contact detail", "the field name is an email address"},
        {"NHS No.", "health identifier", "the field name refers to an NHS number"},
        {"Card Number", "financial account detail", "the field name refers to a card number"},
        {"amount", std::nullopt, ""},
        {"!!!", std::nullopt, ""},
        {"\xC3\x9F\xC3\xB8", std::nullopt, ""},
        {"", std::nullopt, ""},
        {"s_s_n", "national or tax identifier",
         "the field name looks like a social security number"},
        {"S\xC3\xA9sn", "national or tax identifier",
         "the field name looks like a social security number"},  // ssn
    };
    // "s_s_n" and the name with the accented byte both normalize to "ssn", because underscores and
    // non-ASCII bytes are removed before matching.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The path "p" is passed explicitly so the helper does not build one; only the name is
        // under test here.
        const std::vector<FieldDefinition> fields{field(c.name, "p")};
        const auto findings = classify_sensitive_fields(fields);
        if (!c.category) {
            EXPECT_TRUE(findings.empty());
            continue;
        }
        // Exactly one finding per flagged field, even when several patterns match the name.
        ASSERT_EQ(findings.size(), 1u);
        EXPECT_EQ(sensitive_category_text(findings[0].category), *c.category);
        EXPECT_EQ(findings[0].reason, c.reason + std::string(kSuffix));
    }
}

// The field "x" has type "ssn" and path "root.ssn", yet it is not flagged. This shows that
// classification reads the name alone.
TEST(Sensitive, ClassifyKeepsCatalogueOrderAndReadsOnlyTheName) {
    const std::vector<FieldDefinition> fields{
        {"Surname", "unknown", "root.person.Surname"},
        {"amount", "decimal", "root.amount"},
        {"x", "ssn", "root.ssn"},  // the type and the path play no part
        {"DateOfBirth", "date", "root.person.DateOfBirth"},
    };
    // Findings keep input order: Surname comes before DateOfBirth, and the unflagged fields leave
    // no gaps.
    const auto findings = classify_sensitive_fields(fields);
    ASSERT_EQ(findings.size(), 2u);
    // A whole-struct comparison pins the field order of SensitiveFinding: path, then name, then
    // reason, then category.
    EXPECT_EQ(findings[0], (SensitiveFinding{"root.person.Surname", "Surname",
                                             "the field name is a surname" + std::string(kSuffix),
                                             SensitiveCategory::PersonName}));
    EXPECT_EQ(findings[1].path, "root.person.DateOfBirth");
    EXPECT_EQ(findings[1].category, SensitiveCategory::DateOfBirth);
    // An empty field list gives an empty result rather than an error.
    EXPECT_TRUE(classify_sensitive_fields({}).empty());
}

// These texts are the wording used in mask labels and in the reasons tested above.
TEST(Sensitive, CategoryTexts) {
    using enum SensitiveCategory;
    EXPECT_EQ(sensitive_category_text(NationalOrTaxIdentifier), "national or tax identifier");
    EXPECT_EQ(sensitive_category_text(HealthIdentifier), "health identifier");
    EXPECT_EQ(sensitive_category_text(DateOfBirth), "date of birth");
    EXPECT_EQ(sensitive_category_text(FinancialAccountDetail), "financial account detail");
    EXPECT_EQ(sensitive_category_text(PersonName), "person's name");
    EXPECT_EQ(sensitive_category_text(ContactDetail), "contact detail");
    // This pins ContactDetail at 5, so adding or reordering enumerators before it fails here and
    // not silently elsewhere.
    EXPECT_EQ(static_cast<int>(ContactDetail), 5);
}

// The masking and summary tests look only at path and category, so every finding gets the same
// fixed name and reason.
SensitiveFinding finding(std::string path, SensitiveCategory category) {
    return SensitiveFinding{std::move(path), "n", "r", category};
}

// A match replaces the value with "[masked: " plus the category text. Digit repeat suffixes like
// "[12]" are stripped from both paths before comparing. For example, "f.g[2].dob[3]" strips to
// "f.g.dob" and matches, while "f.g[2]@dob" strips to "f.g@dob" and does not. An exact path match
// beats an earlier stripped match.
TEST(Masking, ReplacesValuesOfFlaggedPaths) {
    using enum SensitiveCategory;
    struct Case {
        const char* what;
        std::vector<SensitiveFinding> findings;
        FormRecord record;
        FormRecord masked;
        // This is the number of values replaced. Empty values are never replaced, so they are
        // never counted.
        std::uint64_t count;
    };
    const Case cases[] = {
        {"exact path",
         {finding("f.dob", DateOfBirth)},
         {{"f.dob", "1970-01-01"}, {"f.amount", "3"}},
         {{"f.dob", "[masked: date of birth]"}, {"f.amount", "3"}},
         1},
        {"empty value left and not counted",
         {finding("f.dob", DateOfBirth)},
         {{"f.dob", ""}},
         {{"f.dob", ""}},
         0},
        {"first finding with the path wins",
         {finding("f.x", PersonName), finding("f.x", ContactDetail)},
         {{"f.x", "a"}},
         {{"f.x", "[masked: person's name]"}},
         1},
        {"prefix of a path is not the path",
         {finding("f.ssn", NationalOrTaxIdentifier)},
         {{"f.ssnote", "a"}, {"f.ssn.sub", "b"}},
         {{"f.ssnote", "a"}, {"f.ssn.sub", "b"}},
         0},
        {"attribute of a flagged element is not the element",
         {finding("f.ssn", NationalOrTaxIdentifier)},
         {{"f.ssn", "123"}, {"f.ssn@type", "uk"}},
         {{"f.ssn", "[masked: national or tax identifier]"}, {"f.ssn@type", "uk"}},
         1},
        {"flagged attribute path",
         {finding("f.p@surname", PersonName)},
         {{"f.p@surname", "Smith"}},
         {{"f.p@surname", "[masked: person's name]"}},
         1},
        // Without the repeat suffixes removed, the second and later repeats would be exported
        // in clear although the user asked for them to be hidden.
        {"later repeats of a template field",
         {finding("f.person.surname", PersonName)},
         {{"f.person.surname", "A"},
          {"f.person[2].surname", "B"},
          {"f.person[3].surname", "C"},
          {"f.person[12].surname", "D"}},
         {{"f.person.surname", "[masked: person's name]"},
          {"f.person[2].surname", "[masked: person's name]"},
          {"f.person[3].surname", "[masked: person's name]"},
          {"f.person[12].surname", "[masked: person's name]"}},
         4},
        {"repeated leaf and nested repeats",
         {finding("f.g.dob", DateOfBirth)},
         {{"f.g.dob[2]", "x"}, {"f.g[2].dob[3]", "y"}, {"f.g[2]@dob", "z"}},
         {{"f.g.dob[2]", "[masked: date of birth]"},
          {"f.g[2].dob[3]", "[masked: date of birth]"},
          {"f.g[2]@dob", "z"}},
         2},
        {"attribute on a repeat of a flagged attribute path",
         {finding("f.p@surname", PersonName)},
         {{"f.p[2]@surname", "Smith"}},
         {{"f.p[2]@surname", "[masked: person's name]"}},
         1},
        {"inferred catalogue holding a suffixed path",
         {finding("f.g[2].ssn", NationalOrTaxIdentifier)},
         {{"f.g.ssn", "1"}, {"f.g[2].ssn", "2"}, {"f.g[3].ssn", "3"}},
         {{"f.g.ssn", "[masked: national or tax identifier]"},
          {"f.g[2].ssn", "[masked: national or tax identifier]"},
          {"f.g[3].ssn", "[masked: national or tax identifier]"}},
         3},
        {"an exact path beats an earlier finding matched without suffixes",
         {finding("f.g.x", PersonName), finding("f.g[2].x", ContactDetail)},
         {{"f.g[2].x", "1"}, {"f.g[3].x", "2"}},
         {{"f.g[2].x", "[masked: contact detail]"}, {"f.g[3].x", "[masked: person's name]"}},
         2},
        {"brackets that are not a repeat suffix",
         {finding("f.a", PersonName)},
         {{"f.a[]", "1"}, {"f.a[x]", "2"}, {"f.a[2", "3"}},
         {{"f.a[]", "1"}, {"f.a[x]", "2"}, {"f.a[2", "3"}},
         0},
    };
    // Each case masks a one-record vector in place. The return value is checked first, and then
    // the record itself.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<FormRecord> records{c.record};
        EXPECT_EQ(apply_masking(records, c.findings), c.count);
        EXPECT_EQ(records[0], c.masked);
    }
}

// The total sums over all records. The third record has two "r.iban" entries: "DE00" is masked and
// the empty one is kept, so the count is 2, from GB00 and DE00.
TEST(Masking, CountsOverEveryRecordAndChangesNothingWithoutFindings) {
    const std::vector<SensitiveFinding> findings{
        finding("r.iban", SensitiveCategory::FinancialAccountDetail)};
    std::vector<FormRecord> records{
        {{"r.iban", "GB00"}}, {{"r.other", "x"}}, {{"r.iban", "DE00"}, {"r.iban", ""}}};
    // A copy taken before any masking, so that the empty-findings call can be shown to change
    // nothing.
    const auto before = records;
    std::vector<FormRecord> untouched = records;
    EXPECT_EQ(apply_masking(untouched, {}), 0u);
    EXPECT_EQ(untouched, before);
    // No records with findings present returns 0.
    std::vector<FormRecord> none;
    EXPECT_EQ(apply_masking(none, findings), 0u);
    EXPECT_EQ(apply_masking(records, findings), 2u);
    EXPECT_EQ(records[0][0].value, "[masked: financial account detail]");
    EXPECT_EQ(records[2][0].value, "[masked: financial account detail]");
    EXPECT_EQ(records[2][1].value, "");
}

// With no findings, the masking flag and the count are ignored, and both calls give the same
// sentence. With findings, the leading number is the count of findings. The masking sentence is
// appended only when requested, and it prints the count even when the count is zero.
TEST(SensitiveSummary, Sentences) {
    const std::string none =
        "No field name in this form matched the list of names that usually hold regulated data. "
        "That is not a statement that the form holds none \xE2\x80\x94 this check reads field "
        "names and types, never the values inside them.";
    const std::string some =
        "2 field(s) have names that usually hold regulated data, listed in this report for your "
        "review. This check reads field names and types and never the values, so a personal detail "
        "typed into an ordinary field will not appear here.";
    const std::string masking =
        " Masking was requested: 0 value(s) across all exports were replaced with a label naming "
        "what was removed. Your original file is unchanged, as always.";
    const std::vector<SensitiveFinding> two{finding("a", SensitiveCategory::DateOfBirth),
                                            finding("b", SensitiveCategory::PersonName)};
    EXPECT_EQ(sensitive_summary({}, false, 0), none);
    EXPECT_EQ(sensitive_summary({}, true, 5), none);
    EXPECT_EQ(sensitive_summary(two, false, 7), some);
    EXPECT_EQ(sensitive_summary(two, true, 0), some + masking);
    // A count above 32 bits is printed in full, so the count reaches the sentence without being
    // narrowed.
    EXPECT_EQ(sensitive_summary(two, true, 12345678901ull),
              some +
                  " Masking was requested: 12345678901 value(s) across all exports "
                  "were replaced with a label naming what was removed. Your "
                  "original file is unchanged, as always.");
}

}  // namespace
}  // namespace qm
