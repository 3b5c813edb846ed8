// The bundled sample forms under samples/, checked with tools that owe nothing to the engine:
// Python's XML parser, base64 and struct modules, xmllint and cabextract. The demo and the README
// rely on these files showing what they claim to show (a template, repeating sections, a
// non-UTF-8 form, sensitive-looking fields, an attachment, a file that is not a form), so the
// claims are checked here and a sample that stops making one fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/contents.hpp"
#include "read/attachments.hpp"
#include "read/sensitive.hpp"
#include "support/test_support.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

const fs::path& kForms = test::kSampleForms;
const fs::path kTemplateSources = test::kSamples / "template-src";
const fs::path kAttachmentSources = test::kSamples / "attachment-src";

constexpr std::string_view kExpenseSolution =
    "urn:schemas-microsoft-com:office:infopath:ExpenseClaim:-myXSD-2024-01-08T10-15-00";
constexpr std::string_view kVisitorSolution =
    "urn:schemas-microsoft-com:office:infopath:VisitorLog:-myXSD-2023-11-02T08-40-12";

// The one file in samples/forms that is not a form: its first bytes are not markup, so a run
// reports it as unsupported and goes on.
constexpr std::string_view kNotAForm = "budget-export-2024.xml";

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        parts.emplace_back(text.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

std::vector<std::string> lines_of(std::string_view text) {
    auto lines = split(text, '\n');
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// Runs a Python script with the given file arguments; standard error is folded into the output so
// that a traceback shows in the failure message.
test::CommandResult run_python(std::string_view script, const std::vector<fs::path>& files) {
    return test::run_python(script, std::vector<std::string>(files.begin(), files.end()));
}

std::vector<fs::path> regular_files_in(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The bundled form-data files: the .xml files in samples/forms but the one that is not a form.
std::vector<fs::path> sample_form_data_files() {
    std::vector<fs::path> files;
    for (const auto& file : regular_files_in(kForms)) {
        if (file.extension() == ".xml" && file.filename() != kNotAForm) files.push_back(file);
    }
    return files;
}

std::vector<std::string> names_of(const std::vector<fs::path>& files) {
    std::vector<std::string> names;
    for (const auto& file : files) names.push_back(file.filename().string());
    return names;
}

std::string hex_of(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char byte : bytes) {
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0x0F]);
    }
    return out;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : " ") + item;
    return out;
}

TEST(Samples, FormsFolderHoldsOnlyTheListedSamples) {
    // A stray file (a half-written cabinet, an editor's backup) would change what the demo shows.
    EXPECT_EQ(
        joined(names_of(regular_files_in(kForms))),
        "budget-export-2024.xml expense-claim-0142.xml expense-claim-0143.xml expense-claim.xsn "
        "visitor-log-2024-w11.xml");
}

TEST(Samples, EveryXmlFileParses) {
    std::vector<fs::path> files = sample_form_data_files();
    for (const auto& file : regular_files_in(kTemplateSources))
        ADD_FAILURE() << "stray file " << file;
    for (const auto& entry : fs::directory_iterator(kTemplateSources)) {
        for (const auto& member : regular_files_in(entry.path())) files.push_back(member);
    }
    ASSERT_GE(files.size(), 8u);

    static constexpr std::string_view kScript = R"py(
import sys
import xml.etree.ElementTree as ET
for path in sys.argv[1:]:
    try:
        ET.parse(path)
        print("ok")
    except ET.ParseError as error:
        print("error:", error)
)py";
    const auto result = run_python(kScript, files);
    ASSERT_EQ(result.status, 0) << result.out;
    const auto lines = lines_of(result.out);
    ASSERT_EQ(lines.size(), files.size()) << result.out;
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(lines[i], "ok") << files[i];
}

TEST(Samples, NonFormFileDoesNotStartWithMarkup) {
    // Plain XML would be read as form data and recovered; only content whose first non-blank byte
    // is not "<" is reported as unsupported.
    const std::string bytes = test::read_file(kForms / kNotAForm);
    const auto first = bytes.find_first_not_of(" \t\r\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(bytes[first], '<');
    EXPECT_NE(bytes.substr(0, 3), "\xEF\xBB\xBF");
}

// What each form-data sample is there to show, as Python reads it: the encoding (a byte-order
// mark, else the declared label), the solution named by the mso-infoPathSolution instruction
// before the root element, the root's local name, the most repeated group, whether a leaf holds a
// date and time, and which leaf names the engine's sensitive-name check flags.
TEST(Samples, FormDataSamplesShowWhatTheyClaim) {
    struct Case {
        fs::path file;
        std::string encoding;
        std::string_view solution;
        std::string solution_version;
        std::string root;
        std::string most_repeated;
        bool has_date_time;
        std::string flagged;
    };
    const Case cases[] = {
        {kForms / "expense-claim-0142.xml", "UTF-8", kExpenseSolution, "1.0.0.12", "ExpenseClaim",
         "Item x3", true, "FirstName Surname"},
        {kForms / "expense-claim-0143.xml", "windows-1252", kExpenseSolution, "1.0.0.11",
         "ExpenseClaim", "Item x2", true, "FirstName Surname"},
        {kForms / "visitor-log-2024-w11.xml", "utf-16le BOM", kVisitorSolution, "2.1.0.3",
         "VisitorLog", "Visit x2", true, "VisitorFullName DateOfBirth PhoneNumber"},
        {kTemplateSources / "expense-claim" / "sampledata.xml", "UTF-8", kExpenseSolution,
         "1.0.0.12", "ExpenseClaim", "Item x2", true, "FirstName Surname"},
        {kTemplateSources / "expense-claim" / "template.xml", "UTF-8", kExpenseSolution, "1.0.0.12",
         "ExpenseClaim", "none", false, "FirstName Surname"},
    };

    static constexpr std::string_view kScript = R"py(
import re
import sys
import xml.etree.ElementTree as ET
from collections import Counter

DATE_TIME = re.compile(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}")

def local(tag):
    return tag.rsplit("}", 1)[-1]

def attribute(text, name):
    found = re.search(r'(?:^|\s)' + name + r'="([^"]*)"', text)
    return found.group(1) if found else "absent"

for path in sys.argv[1:]:
    data = open(path, "rb").read()
    if data.startswith(b"\xff\xfe"):
        encoding = "utf-16le BOM"
    elif data.startswith(b"\xfe\xff"):
        encoding = "utf-16be BOM"
    elif data.startswith(b"\xef\xbb\xbf"):
        encoding = "utf-8 BOM"
    else:
        declared = re.match(rb'<\?xml[^>]*encoding="([^"]*)"', data)
        encoding = declared.group(1).decode("ascii") if declared else "none"

    name = version = "absent"
    reader = ET.XMLPullParser(events=("start", "pi"))
    reader.feed(data)
    for event, element in reader.read_events():
        if event == "start":
            break
        if element.text.startswith("mso-infoPathSolution"):
            name = attribute(element.text, "name")
            version = attribute(element.text, "solutionVersion")
            break

    root = ET.fromstring(data)
    repeats = Counter()
    for element in root.iter():
        for child, count in Counter(local(c.tag) for c in element).items():
            repeats[child] = max(repeats[child], count)
    child, count = max(repeats.items(), key=lambda item: item[1], default=("", 0))
    most_repeated = child + " x" + str(count) if count >= 2 else "none"
    has_date_time = any(e.text and DATE_TIME.fullmatch(e.text.strip()) for e in root.iter())
    leaves = [local(e.tag) for e in root.iter() if len(e) == 0]
    print("|".join([encoding, name, version, local(root.tag), most_repeated,
                    "yes" if has_date_time else "no", " ".join(leaves)]))
)py";
    std::vector<fs::path> files;
    for (const auto& c : cases) files.push_back(c.file);
    const auto result = run_python(kScript, files);
    ASSERT_EQ(result.status, 0) << result.out;
    const auto lines = lines_of(result.out);
    ASSERT_EQ(lines.size(), std::size(cases)) << result.out;

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.file.string());
        const auto facts = split(lines[i], '|');
        ASSERT_EQ(facts.size(), 7u) << lines[i];
        EXPECT_EQ(facts[0], c.encoding);
        EXPECT_EQ(facts[1], c.solution);
        EXPECT_EQ(facts[2], c.solution_version);
        EXPECT_EQ(facts[3], c.root);
        EXPECT_EQ(facts[4], c.most_repeated);
        EXPECT_EQ(facts[5], c.has_date_time ? "yes" : "no");

        std::vector<FieldDefinition> fields;
        for (const auto& leaf : split(facts[6], ' ')) fields.push_back({leaf, "inferred", leaf});
        std::vector<std::string> flagged;
        for (const auto& finding : classify_sensitive_fields(fields)) {
            if (std::find(flagged.begin(), flagged.end(), finding.name) == flagged.end()) {
                flagged.push_back(finding.name);
            }
        }
        EXPECT_EQ(joined(flagged), c.flagged);
    }
}

TEST(Samples, ExpenseFormsValidateAgainstTheTemplateSchema) {
    // The bundled template and the filled-in forms that name its solution must agree; xmllint
    // checks the schema itself on the way.
    ASSERT_TRUE(test::have_program("xmllint"));
    const fs::path sources = kTemplateSources / "expense-claim";
    std::string command =
        "xmllint --noout --schema " + test::shell_quote((sources / "myschema.xsd").string());
    for (const auto& file : {kForms / "expense-claim-0142.xml", kForms / "expense-claim-0143.xml",
                             sources / "sampledata.xml", sources / "template.xml"}) {
        command.append(" ").append(test::shell_quote(file.string()));
    }
    const auto result = test::run_command(command + " 2>&1");
    EXPECT_EQ(result.status, 0) << result.out;
}

TEST(Samples, ManifestNamesTheSolutionThatTheFormsReference) {
    static constexpr std::string_view kScript = R"py(
import sys
import xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
print(root.tag.rsplit("}", 1)[-1], root.get("name"), root.get("solutionVersion"))
)py";
    const auto result = run_python(kScript, {kTemplateSources / "expense-claim" / "manifest.xsf"});
    ASSERT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, "xDocumentClass " + std::string(kExpenseSolution) + " 1.0.0.12\n");
}

TEST(Samples, TemplateCabinetHoldsExactlyItsSources) {
    ASSERT_TRUE(test::have_program("cabextract"));
    const fs::path cabinet = kForms / "expense-claim.xsn";
    const auto sources = regular_files_in(kTemplateSources / "expense-claim");
    std::vector<std::string> expected = names_of(sources);
    ASSERT_EQ(joined(expected), "manifest.xsf myschema.xsd sampledata.xml template.xml view1.xsl");

    // cabextract -l: a header, a line of dashes, then "size | date time | name" per member.
    const auto listing =
        test::run_command("cabextract -l " + test::shell_quote(cabinet.string()) + " 2>&1");
    ASSERT_EQ(listing.status, 0) << listing.out;
    std::vector<std::string> listed;
    bool in_table = false;
    for (const auto& line : lines_of(listing.out)) {
        if (line.starts_with("-----------+")) {
            in_table = true;
        } else if (in_table && line.empty()) {
            break;
        } else if (in_table) {
            const auto bar = line.rfind(" | ");
            ASSERT_NE(bar, std::string::npos) << line;
            listed.push_back(line.substr(bar + 3));
        }
    }
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, expected) << listing.out;

    test::TempDir dir;
    const auto extract =
        test::run_command("cabextract -q -d " + test::shell_quote(dir.path().string()) + " " +
                          test::shell_quote(cabinet.string()) + " 2>&1");
    ASSERT_EQ(extract.status, 0) << extract.out;
    EXPECT_EQ(names_of(regular_files_in(dir.path())), expected);
    for (const auto& source : sources) {
        SCOPED_TRACE(source.filename().string());
        EXPECT_TRUE(test::read_file(dir / source.filename()) == test::read_file(source))
            << "the packed member differs from its source; run samples/make-template";
    }
}

TEST(Samples, TemplateCabinetIsMszipCompressed) {
    // The demo is meant to take the compressed path through the cabinet reader, not stored folders.
    // CFHEADER: flags at 30 (no reserve fields here, so CFFOLDER entries start at 36), cFolders at
    // 26; each CFFOLDER is 8 bytes with typeCompress at 6, whose low four bits are 1 for MSZIP.
    const std::string bytes = test::read_file(kForms / "expense-claim.xsn");
    const auto u16 = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(bytes.at(at))) |
               static_cast<unsigned>(static_cast<unsigned char>(bytes.at(at + 1))) << 8;
    };
    ASSERT_EQ(bytes.substr(0, 4), "MSCF");
    ASSERT_EQ(u16(30) & 0x0004u, 0u) << "reserve fields present";
    const unsigned folders = u16(26);
    ASSERT_GE(folders, 1u);
    for (unsigned i = 0; i < folders; ++i)
        EXPECT_EQ(u16(36 + 8 * i + 6) & 0x000Fu, 1u) << "folder " << i;
}

TEST(Samples, AttachmentEnvelopeDecodesToItsSourceFile) {
    // Every element value in the forms that decodes to the envelope signature, read with Python's
    // base64 and struct: the header size, how many base64 characters the value holds, the stored
    // name without its NUL units, the payload, how many bytes follow it, and the value itself.
    static constexpr std::string_view kScript = R"py(
import base64
import binascii
import os
import struct
import sys
import xml.etree.ElementTree as ET

SIGNATURE = 0x414649C7
for path in sys.argv[1:]:
    for element in ET.parse(path).getroot().iter():
        text = "".join((element.text or "").split())
        if len(text) < 32:
            continue
        try:
            data = base64.b64decode(text, validate=True)
        except (binascii.Error, ValueError):
            continue
        if len(data) < 24 or struct.unpack_from("<I", data)[0] != SIGNATURE:
            continue
        _, header_size, _, _, payload_size, name_units = struct.unpack_from("<6I", data)
        name_end = 24 + 2 * name_units
        name = data[24:name_end].decode("utf-16-le").rstrip("\0")
        payload = data[name_end:name_end + payload_size]
        print("|".join([os.path.basename(path), element.tag.rsplit("}", 1)[-1], str(header_size),
                        str(len(text)), name, payload.hex(),
                        str(len(data) - name_end - len(payload)), text]))
)py";
    const std::vector<fs::path> forms = sample_form_data_files();
    const auto result = run_python(kScript, forms);
    ASSERT_EQ(result.status, 0) << result.out;
    const auto lines = lines_of(result.out);
    ASSERT_EQ(lines.size(), 1u) << result.out;
    const auto facts = split(lines[0], '|');
    ASSERT_EQ(facts.size(), 8u) << lines[0];
    EXPECT_EQ(facts[0], "expense-claim-0142.xml");
    EXPECT_EQ(facts[1], "ReceiptScan");
    EXPECT_EQ(facts[2], "20");
    // From 256 base64 characters on, the exports show a placeholder instead of the text, so the
    // sample shows that too.
    EXPECT_GE(std::stoul(facts[3]), 256u);
    EXPECT_EQ(facts[4], "receipt-0142.txt");
    const std::string payload = test::read_file(kAttachmentSources / "receipt-0142.txt");
    EXPECT_EQ(facts[5], hex_of(payload));
    EXPECT_EQ(facts[6], "0");

    // The engine's own decoding of the same value agrees with Python's.
    const auto bytes = decode_base64(facts[7]);
    ASSERT_TRUE(bytes.has_value());
    const auto outcome = parse_attachment_envelope(*bytes);
    const auto* decoded = std::get_if<DecodedAttachment>(&outcome);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->file_name, "receipt-0142.txt");
    EXPECT_EQ(std::string(decoded->data.begin(), decoded->data.end()), payload);
}

}  // namespace
}  // namespace qm
