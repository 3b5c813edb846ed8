// The open dialog's options, any-case filter patterns, and dropped file URIs turned into paths.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/bridge.hpp"

namespace qm::app {
namespace {

using nlohmann::json;

// Absent keys keep their defaults. Every malformed shape gives the same user-facing text, which
// never says which field was wrong.
TEST(DialogOptions, Decoding) {
    const auto options = decode_dialog_options(json::parse(
        R"({"directory":false,"multiple":false,"title":"Choose an InfoPath form",
            "filters":[{"name":"InfoPath forms","extensions":["xsn","xml"]}]})"));
    ASSERT_TRUE(options.has_value());
    EXPECT_FALSE(options->directory);
    EXPECT_EQ(options->title, "Choose an InfoPath form");
    ASSERT_EQ(options->filters.size(), 1u);
    EXPECT_EQ(options->filters[0].name, "InfoPath forms");
    EXPECT_EQ(options->filters[0].extensions, (std::vector<std::string>{"xsn", "xml"}));
    EXPECT_TRUE(decode_dialog_options(json::parse(R"({"directory":true})"))->directory);
    // A null JSON value, not only an empty object, decodes to the default options.
    EXPECT_TRUE(decode_dialog_options(json()).has_value());

    // This one text is expected for every rejected shape in the loop below.
    const std::string bad =
        "Sorry \xE2\x80\x94 the file picker was asked for something it can't show.";
    for (const char* text :
         {R"([])", R"({"directory":"yes"})", R"({"title":3})", R"({"multiple":1})",
          R"({"filters":{}})", R"({"filters":[{"name":"x"}]})",
          R"({"filters":[{"name":"x","extensions":[1]}]})"}) {
        // The rejected shapes are a top-level array, a field of the wrong type, "filters" as an
        // object, a filter without "extensions", and an extension that is not a string.
        EXPECT_EQ(decode_dialog_options(json::parse(text)).error(), bad) << text;
    }
}

// Each letter becomes a bracket pair holding its lower and upper case.
TEST(DialogOptions, AnyCasePatterns) {
    EXPECT_EQ(any_case_pattern("xsn"), "*.[xX][sS][nN]");
    EXPECT_EQ(any_case_pattern("XmL"), "*.[xX][mM][lL]");
    // Digits and dots pass through as they are, so "tar.gz2" keeps ".", and its final "2" stays
    // bare.
    EXPECT_EQ(any_case_pattern("tar.gz2"), "*.[tT][aA][rR].[gG][zZ]2");
    // The glob specials *, ?, [, ] and backslash are each wrapped in brackets, so the pattern
    // matches them literally.
    EXPECT_EQ(any_case_pattern("a*?[]\\"), "*.[aA][*][?][[][]][\\]");
}

// Both CRLF and LF end an entry, and percent escapes are decoded. A "localhost" host counts as
// local, and the scheme matches in any case. Comment lines, other schemes and other hosts are
// dropped. The query and fragment are cut off, while an escaped "%23" stays in the path as "#".
// Empty or blank-only input gives an empty list, not an error.
TEST(UriList, LocalPaths) {
    struct Case {
        std::string list;
        std::vector<std::string> paths;
    } cases[] = {
        {"file:///home/u/claim.xml\r\n", {"/home/u/claim.xml"}},
        {"file:///a%20b/c%C3%A9.xsn\nfile://localhost/x.xml\n", {"/a b/c\xc3\xa9.xsn", "/x.xml"}},
        {"# comment\nhttps://example.com/a.xml\nfile://otherhost/a.xml\nFILE:///up.xml",
         {"/up.xml"}},
        {"file:///a%23b?q#frag", {"/a#b"}},
        {"", {}},
        {"\n\n", {}},
    };
    // Every case must parse, so the error text is printed along with the list when one does not.
    for (const auto& c : cases) {
        const auto paths = paths_from_uri_list(c.list);
        ASSERT_TRUE(paths.has_value()) << c.list << paths.error();
        EXPECT_EQ(*paths, c.paths) << c.list;
    }
}

// One name that is not valid UTF-8 fails the whole list, even though "ok.xml" came before it and
// was fine.
TEST(UriList, NamesThatCannotBeHandedOn) {
    EXPECT_EQ(paths_from_uri_list("file:///ok.xml\nfile:///bad%FF.xml\n").error(),
              "Sorry \xE2\x80\x94 Quillmark can't open \"/bad\xEF\xBF\xBD.xml\": its "
              "name is not valid UTF-8 text, so it can't be passed on without changing "
              "it. Please rename it and try again.");
    // An escape that decodes to a slash or to NUL, a truncated escape and a non-hex escape are all
    // refused. The message quotes the URI as it was given.
    for (const char* uri : {"file:///a%2Fb", "file:///a%00b", "file:///a%4", "file:///a%zz"}) {
        EXPECT_EQ(paths_from_uri_list(uri).error(),
                  "Sorry \xE2\x80\x94 Quillmark can't open the dropped item \"" + std::string(uri) +
                      "\": its address doesn't name a file.")
            << uri;
    }
}

}  // namespace
}  // namespace qm::app
