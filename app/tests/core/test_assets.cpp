// The embedded page: look-up with its fallbacks, media types, the build step's rewriting of the
// page and its policy, and the page and its bridge script as this build embedded them.
#include <gtest/gtest.h>

#include "core/assets.hpp"
#include "shell/embedded_page.hpp"
#include "support/test_support.hpp"

namespace qm::app {
namespace {

// Each table entry carries the deflated bytes and, as its last field, the inflated length: 11 for
// "<p>page</p>" and 5 for "about". The "/docs/index.html" entry reuses the about bytes, because
// only its path is looked up here.
TEST(Assets, LookupFallbacks) {
    const std::string page = deflate_bytes("<p>page</p>");
    const std::string about = deflate_bytes("about");
    const auto* p = reinterpret_cast<const std::uint8_t*>(page.data());
    const auto* a = reinterpret_cast<const std::uint8_t*>(about.data());
    const EmbeddedAsset table[] = {
        {"/index.html", "text/html", p, page.size(), 11},
        {"/about.html", "text/html", a, about.size(), 5},
        {"/docs/index.html", "text/html", a, about.size(), 5},
    };
    // The cases trace find_asset's fallbacks. "/" and "" give the page. "/about" is found by
    // adding ".html", and "/docs" by adding "/index.html". Any other unknown path, such as
    // "/missing.js", falls back to "/index.html".
    struct Case {
        std::string_view path, found;
    } cases[] = {
        {"/", "/index.html"},           {"", "/index.html"},
        {"/index.html", "/index.html"}, {"/about", "/about.html"},
        {"/about.html", "/about.html"}, {"/docs", "/docs/index.html"},
        {"/missing.js", "/index.html"}, {"/assets/x.css", "/index.html"},
    };
    // The result is dereferenced without a null check, so every case must find an entry. This
    // holds only while "/index.html" is in the table to fall back to.
    for (const auto& c : cases) EXPECT_EQ(find_asset(table, c.path)->path, c.found) << c.path;
    EXPECT_EQ(inflate_asset(table[0]).value(), "<p>page</p>");
    // Dropping the last compressed byte leaves the stream incomplete. inflate_asset then returns
    // an error naming the asset's path rather than returning partial text.
    const EmbeddedAsset damaged = {"/index.html", "text/html", p, page.size() - 1, 11};
    EXPECT_EQ(inflate_asset(damaged).error(), "the embedded file /index.html is damaged");
    // subspan(1) skips the page entry, so "/" has nothing left to fall back to and find_asset
    // returns nullptr.
    EXPECT_EQ(find_asset(std::span(table).subspan(1), "/"), nullptr);
}

TEST(Assets, MediaTypes) {
    EXPECT_EQ(media_type_for("/index.html"), "text/html");
    EXPECT_EQ(media_type_for("/assets/index-1a2b3c4d.css"), "text/css");
    EXPECT_EQ(media_type_for("/assets/index-1a2b3c4d.js"), "text/javascript");
    EXPECT_EQ(media_type_for("/favicon.ico"), "application/octet-stream");
}

// The result is the policy's source form, not a bare digest: quoted, prefixed with "sha256-", and
// in padded standard base64, where "+" and "/" appear as they are.
TEST(Assets, ScriptHashIsStandardBase64OfSha256) {
    // echo -n 'alert(1)' | openssl dgst -sha256 -binary | base64
    EXPECT_EQ(script_hash_source("alert(1)"),
              "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='");
    EXPECT_EQ(script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

// The input page uses the placeholder hash and the relative "./index.css" and "./index.js"
// references. build_page must swap these for the content-hashed asset paths and the real script
// hash.
TEST(Assets, BuildPage) {
    const std::string hash = script_hash_source("x");
    const std::string html =
        "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
        content_security_policy(kScriptHashPlaceholder) +
        "\"><link rel=\"stylesheet\" href=\"./index.css\"><script type=\"module\" "
        "src=\"./index.js\"></script>";
    // The asset paths here are arbitrary strings, since build_page only substitutes them into the
    // two attributes.
    const auto page = build_page(html, "/assets/index-aa.css", "/assets/index-bb.js", hash);
    ASSERT_TRUE(page.has_value()) << page.error();
    EXPECT_NE(page->find("href=\"/assets/index-aa.css\""), std::string::npos);
    EXPECT_NE(page->find("src=\"/assets/index-bb.js\""), std::string::npos);
    EXPECT_NE(page->find("content=\"" + content_security_policy(hash) + "\""), std::string::npos);
    // Besides the expected substitutions, no trace of the QM_SCRIPT_HASH marker may be left
    // anywhere in the output.
    EXPECT_EQ(page->find("QM_SCRIPT_HASH"), std::string::npos);

    // Each fragment passed in must occur in `html`. std::string::erase would throw out_of_range if
    // find returned npos.
    auto without = [&](std::string_view part) {
        std::string copy = html;
        copy.erase(copy.find(part), part.size());
        return build_page(copy, "a", "b", hash);
    };
    EXPECT_EQ(without("href=\"./index.css\"").error(),
              "the page must link its style sheet as href=\"./index.css\" exactly once");
    EXPECT_EQ(without("src=\"./index.js\"").error(),
              "the page must load its script as src=\"./index.js\" exactly once");
    // A second script reference fails the same way as a missing one, because the rule is "exactly
    // once", not "at least once".
    EXPECT_EQ(build_page(html + "<script src=\"./index.js\">", "a", "b", hash).error(),
              "the page must load its script as src=\"./index.js\" exactly once");
    // Erasing this directive from the meta tag alone leaves the header policy that build_page
    // expects unchanged, so the two no longer agree.
    EXPECT_FALSE(without("; frame-ancestors 'none'").has_value());  // meta and header must agree
}

// QM_TEST_SOURCE_DIR is a define set when the tests are built, and the ui folder is found two
// levels above it.
std::filesystem::path ui_folder() {
    return std::filesystem::path(QM_TEST_SOURCE_DIR) / ".." / ".." / "ui";
}

// The checks run against the table this build actually embedded, not a hand-made one.
TEST(Assets, ThisBuildsPage) {
    const auto assets = shell::embedded_assets();
    // The table holds three entries: the page plus two assets. The loop below compares each
    // non-page asset with index.css when its type is text/css, and with index.js otherwise.
    ASSERT_EQ(assets.size(), 3u);
    // Looking up "/" yields the page, whose meta policy must carry the same hash that the shell
    // serves in its response policy.
    const auto page = inflate_asset(*find_asset(assets, "/"));
    ASSERT_TRUE(page.has_value());
    EXPECT_NE(
        page->find("content=\"" + content_security_policy(shell::script_hash_source()) + "\""),
        std::string::npos);
    for (const auto& asset : assets) {
        const auto bytes = inflate_asset(asset);
        ASSERT_TRUE(bytes.has_value()) << asset.path;
        EXPECT_EQ(media_type_for(asset.path), asset.media_type);
        // The page itself is not named by its content, so the naming and reference checks below
        // apply only to the other assets.
        if (asset.path == "/index.html") continue;
        // Named by content, and referenced by that name from the page.
        EXPECT_NE(asset.path.find(content_hash(*bytes)), std::string_view::npos) << asset.path;
        // The path is searched for inside double quotes, so it must appear as a whole attribute
        // value, not as part of a longer one.
        EXPECT_NE(page->find(std::string("\"").append(asset.path).append("\"")), std::string::npos)
            << asset.path;
        if (asset.media_type == "text/javascript") {
            // The hash of the embedded script bytes must equal the hash the shell reports, which
            // ties the policy to the exact script that is served.
            EXPECT_EQ(script_hash_source(*bytes), shell::script_hash_source());
        }
        // The inflated bytes must equal the ui folder's files byte for byte, so the embed step
        // rewrites only the page.
        EXPECT_EQ(*bytes,
                  qm::test::read_file(ui_folder() /
                                      (asset.media_type == "text/css" ? "index.css" : "index.js")));
    }
    // The bridge script is compared as a NUL-terminated string, so any NUL embedded in it would
    // cut the comparison short.
    EXPECT_EQ(std::string_view(shell::bridge_script()),
              qm::test::read_file(ui_folder() / "bridge.js"));
}

}  // namespace
}  // namespace qm::app
