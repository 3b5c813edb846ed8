// A deterministic synthetic InfoPath estate for whole-run benchmarks: form-data files of 5 to 200
// KB in 16 department folders, each of one of 20 solutions, with a repeating section that fills the
// file to its size and, in every 40th file, an attachment envelope; plus one MSZIP template cabinet
// per solution. The same seed and count always give the same bytes, and the first N files of a
// larger estate are the files of an estate of N.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/attachment_builder.hpp"
#include "support/cab_builder.hpp"

namespace qm::bench {

// Parameters read by generate_estate. The defaults give 2000 form-data files and one template per
// solution. Each form file's target size is drawn from min_bytes to max_bytes inclusive. Each
// file's random stream is seeded from `seed` and the file's index, so changing `seed` changes
// every file while keeping the names and the count.
struct EstateShape {
    std::uint64_t form_files = 2000;
    std::uint64_t templates = 20;  // at most kSolutions.size()
    std::uint64_t min_bytes = 5 * 1024;
    std::uint64_t max_bytes = 200 * 1024;
    std::uint64_t attachment_every = 40;  // every Nth form-data file carries an attachment
    std::uint64_t seed = 0x51A7E;
};

// Totals of what generate_estate wrote. `files` and `bytes` count the template cabinets as well as
// the form-data files. `attachments` counts only form files that carry an attachment envelope.
struct EstateStats {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t attachments = 0;
};

namespace estate_detail {

// `root` is used as the form's root element, in the solution name, in the form and template file
// names and in the schema and view. `abbreviation` prefixes each form's Reference value. `caption`
// titles the template's view and new-form entry.
struct Solution {
    std::string_view root;  // root element name
    std::string_view abbreviation;
    std::string_view caption;
};

// The position in this table is the solution index k used everywhere below. Form file i takes
// solution i % 20. two(k + 1) turns the index into the distinct day 01 to 20 that separates the
// solutions' namespaces and names.
inline constexpr std::array<Solution, 20> kSolutions = {{
    {"ExpenseClaim", "EC", "Expense claim"},
    {"TravelRequest", "TR", "Travel request"},
    {"LeaveRequest", "LR", "Leave request"},
    {"IncidentReport", "IR", "Incident report"},
    {"PurchaseOrder", "PO", "Purchase order"},
    {"Timesheet", "TS", "Timesheet"},
    {"AssetLoan", "AL", "Asset loan"},
    {"VisitorLog", "VL", "Visitor log"},
    {"SiteInspection", "SI", "Site inspection"},
    {"TrainingRecord", "TN", "Training record"},
    {"ChangeRequest", "CR", "Change request"},
    {"MileageLog", "ML", "Mileage log"},
    {"OvertimeClaim", "OC", "Overtime claim"},
    {"SupplierReview", "SR", "Supplier review"},
    {"VehicleCheck", "VC", "Vehicle check"},
    {"AccessRequest", "AR", "Access request"},
    {"RiskAssessment", "RA", "Risk assessment"},
    {"StockCount", "SC", "Stock count"},
    {"GrantApplication", "GA", "Grant application"},
    {"RoomBooking", "RB", "Room booking"},
}};

// Value pools for the requester fields. Rng::pick draws from them, and their sizes feed the modulo
// in Rng::below.
inline constexpr std::array<std::string_view, 12> kFirstNames = {
    "Ada", "Bram", "Cleo", "Dev", "Edith", "Farid", "Gwen", "Hugo", "Ines", "Jude", "Kit", "Lena"};
inline constexpr std::array<std::string_view, 10> kSurnames = {
    "Example", "Sample",  "Placeholder", "Testwell", "Demo",
    "Mockton", "Fiction", "Invent",      "Madeup",   "Notreal"};
inline constexpr std::array<std::string_view, 8> kDepartments = {
    "Field Services", "Finance",  "Estates",  "Legal",
    "Procurement",    "Research", "Training", "Works"};
inline constexpr std::array<std::string_view, 6> kCategories = {
    "Travel", "Accommodation", "Meals", "Equipment", "Training", "Other"};
inline constexpr std::array<std::string_view, 16> kWords = {
    "return", "rail",   "fare",  "station", "hotel",  "night", "depot",  "survey",
    "site",   "review", "north", "south",   "repair", "visit", "supply", "meeting"};

// splitmix64: fixed arithmetic, so the bytes do not depend on the standard library.
struct Rng {
    // The generator's whole state. next() advances it by a fixed step and then mixes the result,
    // so equal seeds give equal sequences.
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Reduces a draw to 0 .. n-1 by remainder, so n must be nonzero. For example, below(7) yields
    // 0 to 6.
    std::uint64_t below(std::uint64_t n) { return next() % n; }
    template <class Array>
    std::string_view pick(const Array& a) {
        // Indexes the array with a draw below its size. It returns a view into the constexpr
        // table, which outlives the caller.
        return a[static_cast<std::size_t>(below(a.size()))];
    }
};

// Zero-padded two-digit text of v modulo 100, e.g. 7 gives "07" and 123 gives "23". The buffer
// holds the two digits and the terminator with room to spare.
inline std::string two(std::uint64_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02u", static_cast<unsigned>(v % 100));
    return b;
}

// The solution's schema namespace. Index k = 0 gives day "01" and k = 19 gives "20", so each of
// the 20 solutions has its own namespace.
inline std::string namespace_uri(std::size_t k) {
    return "http://schemas.microsoft.com/office/infopath/2003/myXSD/2024-01-" + two(k + 1) +
           "T10:15:00";
}
// The solution name carried in processing instructions and in the manifest. It repeats the root
// name and the day used in namespace_uri, with hyphens in the time.
inline std::string solution_urn(std::size_t k) {
    return "urn:schemas-microsoft-com:office:infopath:" + std::string(kSolutions[k].root) +
           ":-myXSD-2024-01-" + two(k + 1) + "T10-15-00";
}
inline std::string solution_version(std::size_t k, std::uint64_t minor) {
    return "1.0.0." + std::to_string(k + minor);
}

// Only form-data files pass with_href, pointing at the template path. The template's own sample
// and blank instances omit it.
inline std::string processing_instructions(std::size_t k, const std::string& version,
                                           bool with_href) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><?mso-infoPathSolution "
        "productVersion=\"14.0.0\" PIVersion=\"1.0.0.0\" ";
    if (with_href) out += "href=\"file:///S:/Forms/" + std::string(kSolutions[k].root) + ".xsn\" ";
    out += "name=\"" + solution_urn(k) + "\" solutionVersion=\"" + version +
           "\" ?><?mso-application progid=\"InfoPath.Document\" "
           "versionProgid=\"InfoPath.Document.3\"?>\n";
    return out;
}

// Year 2018 to 2024, month 1 to 12 and day 1 to 28. Capping the day at 28 keeps every date valid
// in every month. Each call takes three draws from rng.
inline std::string date(Rng& rng) {
    return "20" + two(18 + rng.below(7)) + "-" + two(1 + rng.below(12)) + "-" +
           two(1 + rng.below(28));
}

// One Item entry of the repeating section. Its description has 3 to 8 words from kWords.
inline std::string item(Rng& rng) {
    std::string description;
    for (std::uint64_t w = 0, n = 3 + rng.below(6); w < n; ++w) {
        if (w > 0) description += ' ';
        description += rng.pick(kWords);
    }
    // Amounts run from 100 to 50099 pence. For example, 12345 pence is written as "123.45", and
    // 205 as "2.05" through two().
    const std::uint64_t pence = 100 + rng.below(50000);
    std::string out = "\t\t<my:Item currency=\"GBP\">\n\t\t\t<my:Date>" + date(rng) +
                      "</my:Date>\n\t\t\t<my:Category>" + std::string(rng.pick(kCategories)) +
                      "</my:Category>\n\t\t\t<my:Description>" + description +
                      "</my:Description>\n\t\t\t<my:Amount>" + std::to_string(pence / 100) + "." +
                      two(pence % 100) + "</my:Amount>\n";
    // About one item in three gets Notes text with an escaped ampersand. The rest keep an empty
    // Notes element, so both shapes occur in the section.
    if (rng.below(3) == 0)
        out += "\t\t\t<my:Notes>" + std::string(rng.pick(kWords)) + " &amp; " +
               std::string(rng.pick(kWords)) + "</my:Notes>\n";
    else out += "\t\t\t<my:Notes></my:Notes>\n";
    out += "\t\t</my:Item>\n";
    return out;
}

// One form-data file of about `target` bytes (the last item may pass it by a few hundred).
inline std::string form_data(std::size_t k, std::uint64_t index, std::uint64_t target,
                             bool with_attachment, Rng& rng) {
    // k selects the solution. `index` is the file's number and appears in its Reference and
    // attachment name.
    const Solution& s = kSolutions[k];
    // Draws minor 0 to 2 for this file's solution version.
    std::string out = processing_instructions(k, solution_version(k, rng.below(3)), true);
    out += "<my:" + std::string(s.root) + " xmlns:my=\"" + namespace_uri(k) +
           "\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xml:lang=\"en-gb\">\n";
    out += "\t<my:Reference>" + std::string(s.abbreviation) + "-" + std::to_string(index) +
           "</my:Reference>\n";
    out += "\t<my:SubmittedAt>" + date(rng) + "T" + two(8 + rng.below(10)) + ":" +
           two(rng.below(60)) + ":00</my:SubmittedAt>\n";
    out += "\t<my:Requester>\n\t\t<my:FirstName>" + std::string(rng.pick(kFirstNames)) +
           "</my:FirstName>\n\t\t<my:Surname>" + std::string(rng.pick(kSurnames)) +
           "</my:Surname>\n\t\t<my:EmployeeNumber>E" + std::to_string(10000 + rng.below(90000)) +
           "</my:EmployeeNumber>\n\t\t<my:Department>" + std::string(rng.pick(kDepartments)) +
           "</my:Department>\n\t</my:Requester>\n";
    // Empty unless the file carries an attachment, in which case it holds the whole base64
    // Attachment element.
    std::string attachment;
    if (with_attachment) {
        // The payload holds 4096 to 4096 + 61439 random bytes. It is wrapped in an envelope named
        // after the file index and base64-encoded, so it counts toward the file's size before any
        // item is added.
        std::string payload(static_cast<std::size_t>(4096 + rng.below(60 * 1024)), '\0');
        for (auto& b : payload) b = static_cast<char>(rng.next());
        const std::string envelope =
            test::envelope_bytes("scan-" + std::to_string(index) + ".bin", payload, 1);
        attachment = "\t<my:Attachment>" + test::base64_encode(envelope) + "</my:Attachment>\n";
    }
    // The tail is built before the items so that the loop below can count its length, together
    // with the attachment, against the target.
    std::string tail =
        "\t<my:Justification>Requested by the <strong xmlns=\"http://www.w3.org/1999/xhtml\">" +
        std::string(rng.pick(kDepartments)) + "</strong> team.</my:Justification>\n" + attachment +
        "\t<my:ApprovedOn>" + date(rng) + "</my:ApprovedOn>\n</my:" + std::string(s.root) + ">\n";
    out += "\t<my:Items>\n";
    // A do-while loop, so every file has at least one item even when the header and tail alone
    // pass the target. It keeps adding items while out + tail + 16 is below target, and 16 covers
    // the 13-byte closing Items line. For example, if the sum reaches 5100 against a target of
    // 5120, one more item is added and the file ends a little past the target.
    do out += item(rng);
    while (out.size() + tail.size() + 16 < target);
    out += "\t</my:Items>\n";
    out += tail;
    return out;
}

// The template's manifest. It names the solution with minor version 0 and lists the four other
// cabinet members. It ties myschema.xsd to namespace_uri(k) and to the solution's root element, so
// the manifest agrees with schema, view and instance for the same k.
inline std::string manifest(std::size_t k) {
    const Solution& s = kSolutions[k];
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<xsf:xDocumentClass solutionFormatVersion=\"2.0.0.0\" solutionVersion=\"" +
           solution_version(k, 0) + "\" productVersion=\"14.0.0\" name=\"" + solution_urn(k) +
           "\" xmlns:xsf=\"http://schemas.microsoft.com/office/infopath/2003/solutionDefinition\" "
           "xmlns:my=\"" +
           namespace_uri(k) +
           "\" xmlns:xd=\"http://schemas.microsoft.com/office/infopath/2003\">\n"
           "\t<xsf:package>\n\t\t<xsf:files>\n"
           "\t\t\t<xsf:file name=\"myschema.xsd\">\n\t\t\t\t<xsf:fileProperties>\n"
           "\t\t\t\t\t<xsf:property name=\"namespace\" type=\"string\" value=\"" +
           namespace_uri(k) +
           "\"></xsf:property>\n"
           "\t\t\t\t\t<xsf:property name=\"editability\" type=\"string\" "
           "value=\"full\"></xsf:property>\n"
           "\t\t\t\t\t<xsf:property name=\"rootElement\" type=\"string\" value=\"" +
           std::string(s.root) +
           "\"></xsf:property>\n"
           "\t\t\t\t</xsf:fileProperties>\n\t\t\t</xsf:file>\n"
           "\t\t\t<xsf:file name=\"template.xml\"></xsf:file>\n"
           "\t\t\t<xsf:file name=\"sampledata.xml\">\n\t\t\t\t<xsf:fileProperties>\n"
           "\t\t\t\t\t<xsf:property name=\"fileType\" type=\"string\" "
           "value=\"sampleData\"></xsf:property>\n"
           "\t\t\t\t</xsf:fileProperties>\n\t\t\t</xsf:file>\n"
           "\t\t\t<xsf:file name=\"view1.xsl\"></xsf:file>\n"
           "\t\t</xsf:files>\n\t</xsf:package>\n"
           "\t<xsf:views default=\"Main\">\n\t\t<xsf:view name=\"Main\" caption=\"" +
           std::string(s.caption) +
           "\">\n\t\t\t<xsf:mainpane "
           "transform=\"view1.xsl\"></xsf:mainpane>\n\t\t</xsf:view>\n\t</xsf:views>\n"
           "\t<xsf:documentSchemas>\n\t\t<xsf:documentSchema rootSchema=\"yes\" location=\"" +
           namespace_uri(k) +
           " myschema.xsd\"></xsf:documentSchema>\n\t</xsf:documentSchemas>\n"
           "\t<xsf:fileNew>\n\t\t<xsf:initialXmlDocument caption=\"" +
           std::string(s.caption) +
           "\" href=\"template.xml\"></xsf:initialXmlDocument>\n\t</xsf:fileNew>\n"
           "</xsf:xDocumentClass>\n";
}

// The schema declares the top-level elements in the order form_data writes them. Item may repeat
// without bound, and Justification and Attachment are optional, which lets the template instances
// leave both out.
inline std::string schema(std::size_t k) {
    // Only used for the top-level sequence entries, whose indentation it fixes at four tabs.
    auto element = [](std::string_view name, std::string_view type) {
        return "\t\t\t\t<xsd:element name=\"" + std::string(name) + "\" type=\"" +
               std::string(type) + "\"/>\n";
    };
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<xsd:schema "
        "targetNamespace=\"" +
        namespace_uri(k) + "\" xmlns:my=\"" + namespace_uri(k) +
        "\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" elementFormDefault=\"qualified\">\n"
        "\t<xsd:element name=\"" +
        std::string(kSolutions[k].root) + "\">\n\t\t<xsd:complexType>\n\t\t\t<xsd:sequence>\n";
    out += element("Reference", "xsd:string");
    out += element("SubmittedAt", "xsd:dateTime");
    out +=
        "\t\t\t\t<xsd:element "
        "name=\"Requester\">\n\t\t\t\t\t<xsd:complexType>\n\t\t\t\t\t\t<xsd:sequence>\n";
    for (const char* name : {"FirstName", "Surname", "EmployeeNumber", "Department"})
        out +=
            "\t\t\t\t\t\t\t<xsd:element name=\"" + std::string(name) + "\" type=\"xsd:string\"/>\n";
    out += "\t\t\t\t\t\t</xsd:sequence>\n\t\t\t\t\t</xsd:complexType>\n\t\t\t\t</xsd:element>\n";
    out +=
        "\t\t\t\t<xsd:element "
        "name=\"Items\">\n\t\t\t\t\t<xsd:complexType>\n\t\t\t\t\t\t<xsd:sequence>\n"
        "\t\t\t\t\t\t\t<xsd:element name=\"Item\" minOccurs=\"0\" maxOccurs=\"unbounded\">\n"
        "\t\t\t\t\t\t\t\t<xsd:complexType>\n\t\t\t\t\t\t\t\t\t<xsd:sequence>\n";
    for (const auto& [name, type] :
         {std::pair{"Date", "xsd:date"}, std::pair{"Category", "xsd:string"},
          std::pair{"Description", "xsd:string"}, std::pair{"Amount", "xsd:decimal"},
          std::pair{"Notes", "xsd:string"}})
        out += "\t\t\t\t\t\t\t\t\t\t<xsd:element name=\"" + std::string(name) + "\" type=\"" +
               type + "\"/>\n";
    out +=
        "\t\t\t\t\t\t\t\t\t</xsd:sequence>\n"
        "\t\t\t\t\t\t\t\t\t<xsd:attribute name=\"currency\" type=\"xsd:string\" default=\"GBP\"/>\n"
        "\t\t\t\t\t\t\t\t</xsd:complexType>\n\t\t\t\t\t\t\t</xsd:element>\n"
        "\t\t\t\t\t\t</xsd:sequence>\n\t\t\t\t\t</xsd:complexType>\n\t\t\t\t</xsd:element>\n";
    out += "\t\t\t\t<xsd:element name=\"Justification\" minOccurs=\"0\"/>\n";
    out += "\t\t\t\t<xsd:element name=\"Attachment\" type=\"xsd:base64Binary\" minOccurs=\"0\"/>\n";
    out += element("ApprovedOn", "xsd:date");
    out += "\t\t\t</xsd:sequence>\n\t\t</xsd:complexType>\n\t</xsd:element>\n</xsd:schema>\n";
    return out;
}

// A single XSL template over the root element. It binds Reference and the requester's names, and
// lists each item's Date and Amount in a table row.
inline std::string view(std::size_t k) {
    const Solution& s = kSolutions[k];
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n"
           "<xsl:stylesheet version=\"1.0\" "
           "xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\" xmlns:my=\"" +
           namespace_uri(k) +
           "\" xmlns:xd=\"http://schemas.microsoft.com/office/infopath/2003\">\n"
           "\t<xsl:template match=\"my:" +
           std::string(s.root) +
           "\">\n\t\t<html><body>\n"
           "\t\t\t<h1>" +
           std::string(s.caption) +
           " <span xd:binding=\"my:Reference\"><xsl:value-of "
           "select=\"my:Reference\"/></span></h1>\n"
           "\t\t\t<p><span xd:binding=\"my:Requester/my:FirstName\"><xsl:value-of "
           "select=\"my:Requester/my:FirstName\"/></span> <span "
           "xd:binding=\"my:Requester/my:Surname\"><xsl:value-of "
           "select=\"my:Requester/my:Surname\"/></span></p>\n"
           "\t\t\t<table><xsl:for-each select=\"my:Items/my:Item\"><tr><td><xsl:value-of "
           "select=\"my:Date\"/></td><td><xsl:value-of "
           "select=\"my:Amount\"/></td></tr></xsl:for-each></table>\n"
           "\t\t</body></html>\n\t</xsl:template>\n</xsl:stylesheet>\n";
}

// With `sample` set it gives sampledata.xml with filler values; otherwise it gives the blank
// template.xml. The dateTime, date and decimal fields carry xsi:nil, while the string fields are
// left empty.
inline std::string instance(std::size_t k, bool sample) {
    const Solution& s = kSolutions[k];
    std::string out = processing_instructions(k, solution_version(k, 0), false);
    out += "<my:" + std::string(s.root) + " xmlns:my=\"" + namespace_uri(k) +
           "\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xml:lang=\"en-gb\">\n";
    out += sample ? "\t<my:Reference>" + std::string(s.abbreviation) + "-0000</my:Reference>\n"
                  : "\t<my:Reference></my:Reference>\n";
    out += "\t<my:SubmittedAt xsi:nil=\"true\"></my:SubmittedAt>\n";
    out += "\t<my:Requester>\n\t\t<my:FirstName>" + std::string(sample ? "Sample" : "") +
           "</my:FirstName>\n\t\t<my:Surname></my:Surname>\n\t\t<my:EmployeeNumber></"
           "my:EmployeeNumber>\n"
           "\t\t<my:Department></my:Department>\n\t</my:Requester>\n";
    out +=
        "\t<my:Items>\n\t\t<my:Item currency=\"GBP\">\n\t\t\t<my:Date xsi:nil=\"true\"></my:Date>\n"
        "\t\t\t<my:Category>Travel</my:Category>\n\t\t\t<my:Description>" +
        std::string(sample ? "Example" : "") +
        "</my:Description>\n\t\t\t<my:Amount "
        "xsi:nil=\"true\"></my:Amount>\n\t\t\t<my:Notes></my:Notes>\n"
        "\t\t</my:Item>\n\t</my:Items>\n";
    out +=
        "\t<my:ApprovedOn xsi:nil=\"true\"></my:ApprovedOn>\n</my:" + std::string(s.root) + ">\n";
    return out;
}

// The solution's template: an MSZIP cabinet with manifest.xsf first, then the other members in
// byte order of their names, as a form designer saves it.
inline std::string template_cabinet(std::size_t k) {
    // The members are passed in the order the cabinet stores them: manifest.xsf first, then the
    // rest sorted by name.
    const auto b = qm::test::CabBuilder::mszip({{"manifest.xsf", manifest(k)},
                                                {"myschema.xsd", schema(k)},
                                                {"sampledata.xml", instance(k, true)},
                                                {"template.xml", instance(k, false)},
                                                {"view1.xsl", view(k)}})
                       .bytes();
    return std::string(b.begin(), b.end());
}

// Writes the bytes with POSIX calls, creating or truncating the file with mode 0644 as filtered by
// the umask. The loop resumes after partial writes and stops on an error or a zero-length write.
// It returns true only when every byte went out and close succeeds.
inline bool write_whole(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return ::close(fd) == 0 && done == bytes.size();
}

}  // namespace estate_detail

// Writes the estate below `root` (created if needed): root/dept-NN/<Solution>-NNNNN.xml and
// root/templates/<Solution>.xsn. Returns nothing when a file cannot be written.
inline std::optional<EstateStats> generate_estate(const std::filesystem::path& root,
                                                  const EstateShape& shape) {
    namespace d = estate_detail;
    // The error_code overloads make directory failures end the run with nullopt rather than throw.
    std::error_code ec;
    EstateStats stats;
    const std::uint64_t solutions = d::kSolutions.size();
    for (std::uint64_t i = 0; i < shape.form_files; ++i) {
        // Each file gets its own generator, seeded from shape.seed and the index i, so file i's
        // bytes never depend on earlier files. For a given seed the indexes give distinct seeds.
        // This is why the first N files of a larger estate match an estate of N.
        d::Rng rng{shape.seed * 0x100000001B3ull + i};
        // Solutions rotate with the index. For example, i = 45 gives k = 5, Timesheet.
        const auto k = static_cast<std::size_t>(i % solutions);
        // The folder is the first draw from the file's stream, dept-00 to dept-15, independent of
        // the solution. Files of one solution are therefore scattered across the folders.
        const std::filesystem::path folder = root / ("dept-" + d::two(rng.below(16)));
        // Called for every file; it does nothing when the folder already exists.
        std::filesystem::create_directories(folder, ec);
        if (ec) return std::nullopt;
        // With the defaults, below(204800 - 5120 + 1) gives 0 to 199680, so the target runs from
        // 5120 to 204800 bytes.
        const std::uint64_t target =
            shape.min_bytes + rng.below(shape.max_bytes - shape.min_bytes + 1);
        // A value of 0 turns attachments off and also avoids a modulo by zero. With 40, the files
        // at indexes 39, 79, 119 and so on carry one, and index 0 does not.
        const bool attachment =
            shape.attachment_every > 0 && i % shape.attachment_every == shape.attachment_every - 1;
        const std::string bytes = d::form_data(k, i, target, attachment, rng);
        // For example, i = 45 writes "Timesheet-00045.xml". Indexes above 99999 print more digits.
        // Because the index is in the name, names stay unique across the department folders.
        char name[96];
        std::snprintf(name, sizeof name, "%s-%05llu.xml",
                      std::string(d::kSolutions[k].root).c_str(),
                      static_cast<unsigned long long>(i));
        // On failure, the files already written are left in place and no stats are returned.
        if (!d::write_whole(folder / name, bytes)) return std::nullopt;
        ++stats.files;
        stats.bytes += bytes.size();
        stats.attachments += attachment ? 1 : 0;
    }
    // The templates go in their own folder after all the form files.
    std::filesystem::create_directories(root / "templates", ec);
    if (ec) return std::nullopt;
    // The count is capped at the size of the solution table, so a larger `templates` value still
    // writes at most 20 cabinets.
    for (std::uint64_t k = 0; k < shape.templates && k < solutions; ++k) {
        const std::string bytes = d::template_cabinet(static_cast<std::size_t>(k));
        // Named <root>.xsn, the same path that the form files' href points at.
        if (!d::write_whole(root / "templates" / (std::string(d::kSolutions[k].root) + ".xsn"),
                            bytes))
            return std::nullopt;
        ++stats.files;
        stats.bytes += bytes.size();
    }
    return stats;
}

}  // namespace qm::bench
