/*
 * Writes a handful of small form-data files plus two non-generated inputs and drives two engine
 * export runs over them, changing the input folder between the runs. form_xml builds each form;
 * make_estate_runs writes the first state, runs export A, edits, deletes and adds sources, then
 * runs export B. A failed run stops the sequence and returns empty paths.
 */
#include "support/estate_runs.hpp"

#include <gtest/gtest.h>

#include "run/run.hpp"
#include "support/run_fixture.hpp"
#include "support/test_support.hpp"

namespace qm::test {

namespace fs = std::filesystem;

// Every solution shares the same namespace and name pattern, with only the solution word
// differing.
std::string form_xml(std::string_view solution,
                     std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><?mso-infoPathSolution "
        "name=\"urn:schemas-microsoft-com:office:infopath:" +
        std::string(solution) + ":-myXSD-2024\" ?><my:" + std::string(solution) +
        " xmlns:my=\"http://schemas.microsoft.com/office/infopath/2003/myXSD/2024\">";
    // Only < and & are escaped. That is enough for element text, and values with quotes or > are
    // written as given.
    for (const auto& [name, value] : fields) {
        xml += "<my:" + std::string(name) + ">";
        for (const char c : value) {
            if (c == '<') xml += "&lt;";
            else if (c == '&') xml += "&amp;";
            else xml += c;
        }
        xml += "</my:" + std::string(name) + ">";
    }
    return xml + "</my:" + std::string(solution) + ">";
}

EstateRuns make_estate_runs(const fs::path& root) {
    const fs::path in = root / "in";
    fs::create_directories(in / "east");
    // Field values are passed as UTF-8 byte escapes, so the files hold the exact bytes the search
    // tests match against.
    write_file(in / "alpha.xml", form_xml("Contacts", {{"Name", "John SMITH"},
                                                       {"City",
                                                        "Stra\xC3\x9F"
                                                        "e 5"}}));
    write_file(in / "beta.xml",
               form_xml("Contacts",
                        {{"Name", "Ann smithson"}, {"City", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"}}));
    write_file(in / "east" / "gamma.xml",
               form_xml("Visits", {{"Guest", "I\xCC\x87pek"}, {"Note", "plain i"}}));
    write_file(in / "delta.xml", form_xml("Visits", {{"Guest", "Removed Later"}, {"Note", "42"}}));
    // Copied from the bundled sample rather than built with form_xml, so that the estate includes
    // a form with an attachment.
    fs::copy_file(kSampleForm, in / "claim.xml");
    // Not XML at all, so the estate has a source that cannot be read as a form.
    write_file(in / "notes.xml", "not a form at all");

    // The paths are filled in before run A, so a failure returns an empty EstateRuns rather than a
    // partial one.
    EstateRuns runs{in, root / "out-a", root / "out-b"};
    if (!export_run(in, runs.export_a)) return {};
    // Run A has finished before any input changes. Here only the case of one letter in the Name
    // value changes.
    write_file(in / "beta.xml",
               form_xml("Contacts",
                        {{"Name", "Ann Smithson"}, {"City", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"}}));
    fs::remove(in / "delta.xml");
    // The new Visits form has Badge instead of Note.
    write_file(in / "east" / "epsilon.xml",
               form_xml("Visits", {{"Guest", "New Arrival"}, {"Badge", "B-7"}}));
    if (!export_run(in, runs.export_b)) return {};
    return runs;
}

}  // namespace qm::test
