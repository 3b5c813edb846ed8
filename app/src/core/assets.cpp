/*
 * Serves and prepares the embedded page. find_asset resolves a request path to an entry in a table
 * of zlib streams, and media_type_for and inflate_asset turn that entry into a typed body.
 * content_security_policy builds the header around a script hash. At build time, deflate_bytes and
 * content_hash produce the stored streams and the content-based file names, script_hash_source
 * hashes the script, and build_page writes those names and that hash into the page, then checks
 * that the page's meta policy matches the header word for word. Nothing here keeps state between
 * calls.
 */
#include "core/assets.hpp"

#include <zlib.h>

#include "base/sha256.hpp"
#include "base/text.hpp"

namespace qm::app {

namespace {

// Standard Base64 with "=" padding: each full group of three bytes becomes four characters, read 6
// bits at a time from the top of a 24-bit value. A 32-byte SHA-256 digest gives ten full groups
// plus two bytes, so 44 characters ending in one "=".
std::string base64(std::span<const std::uint8_t> bytes) {
    constexpr std::string_view kAlphabet = kBase64Alphabet;
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
    }
    // The tail of one or two bytes goes at the top of the 24-bit value with zeros below: one byte
    // yields two characters and "==", two bytes yield three characters and "=".
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Replaces the one occurrence of `from`; false when there is none or more than one.
bool replace_once(std::string& text, std::string_view from, std::string_view to) {
    // Searching again from at + 1 makes an overlapping second match count too; the text is left
    // unchanged unless exactly one match was found.
    const auto at = text.find(from);
    if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) return false;
    text.replace(at, from.size(), to);
    return true;
}

}  // namespace

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view path) {
    // Linear scan comparing whole paths; when the table repeats a path, the first entry with it
    // wins.
    const auto exact = [&](std::string_view wanted) -> const EmbeddedAsset* {
        for (const auto& asset : assets) {
            if (asset.path == wanted) return &asset;
        }
        return nullptr;
    };
    if (const auto* asset = exact(path)) return asset;
    // Fallbacks run in order: "/about" tries "/about.html", then "/about/index.html". For "/" the
    // second try is "//index.html", so "/" normally reaches the page only through the last
    // fallback.
    if (const auto* asset = exact(std::string(path) + ".html")) return asset;
    if (const auto* asset = exact(std::string(path) + "/index.html")) return asset;
    return exact("/index.html");
}

std::string_view media_type_for(std::string_view path) {
    // Suffix match only, and case-sensitive: "INDEX.HTML" or "a.json" fall through to
    // application/octet-stream.
    if (path.ends_with(".html")) return "text/html";
    if (path.ends_with(".css")) return "text/css";
    if (path.ends_with(".js")) return "text/javascript";
    return "application/octet-stream";
}

std::expected<std::string, std::string> inflate_asset(const EmbeddedAsset& asset) {
    // The buffer is sized to the recorded raw size up front. uncompress fails if the stream
    // inflates to more than that, and a shorter result is caught by the size comparison below.
    std::string out(asset.raw_size, '\0');
    uLongf out_size = static_cast<uLongf>(out.size());
    const int rc = ::uncompress(reinterpret_cast<Bytef*>(out.data()), &out_size, asset.data,
                                static_cast<uLong>(asset.size));
    // The two checks cover different damage: a corrupted stream fails rc, while a stream that
    // inflates short of raw_size shows only in out_size.
    if (rc != Z_OK || out_size != asset.raw_size) {
        return std::unexpected("the embedded file " + std::string(asset.path) + " is damaged");
    }
    return out;
}

std::string script_hash_source(std::string_view script) {
    const Sha256Digest digest = sha256_digest(script);
    // Wraps the digest in the quoted hash-source form, e.g. 'sha256- followed by 44 Base64
    // characters and a closing quote.
    return "'sha256-" + base64(digest) + "'";
}

std::string content_security_policy(std::string_view hash_source) {
    // Only the script-src hash varies; every other directive is fixed text, which lets build_page
    // compare the whole string.
    return "default-src 'self'; script-src 'self' " + std::string(hash_source) +
           "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; "
           "connect-src 'self' ipc:; object-src 'none'; base-uri 'self'; frame-ancestors 'none'";
}

std::expected<std::string, std::string> build_page(std::string_view html, std::string_view css_path,
                                                   std::string_view js_path,
                                                   std::string_view hash_source) {
    // Works on a copy. Each replacement below must find its marker exactly once, and the first
    // failure returns its sentence without trying the rest.
    std::string page(html);
    if (!replace_once(page, "href=\"./index.css\"", "href=\"" + std::string(css_path) + "\"")) {
        return std::unexpected(
            std::string("the page must link its style sheet as href=\"./index.css\" exactly once"));
    }
    if (!replace_once(page, "src=\"./index.js\"", "src=\"" + std::string(js_path) + "\"")) {
        return std::unexpected(
            std::string("the page must load its script as src=\"./index.js\" exactly once"));
    }
    // Done after the two path replacements, so the hash source is the last thing written into the
    // page before the check.
    if (!replace_once(page, kScriptHashPlaceholder, hash_source)) {
        return std::unexpected("the page's policy must hold " +
                               std::string(kScriptHashPlaceholder) + " exactly once");
    }
    // The page's own meta policy must equal, quoting included, the header content_security_policy
    // gives for the same hash, so page and header cannot differ. This passes only if the
    // placeholder sat in the matching script-src position.
    const std::string meta = "content=\"" + content_security_policy(hash_source) + "\"";
    if (page.find(meta) == std::string::npos) {
        return std::unexpected("the page's policy meta element must read " + meta);
    }
    return page;
}

std::string deflate_bytes(std::string_view bytes) {
    // compressBound gives the worst-case output size for this input length, so compress2 does not
    // run out of room. size is then set to the actual length and the string is cut to it.
    uLongf size = ::compressBound(static_cast<uLong>(bytes.size()));
    std::string out(size, '\0');
    if (::compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                    reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uLong>(bytes.size()),
                    Z_BEST_COMPRESSION) != Z_OK) {
        // Failure is signalled only by emptiness; a successful zlib stream is never empty, since
        // its header and checksum alone take six bytes.
        return {};
    }
    out.resize(size);
    return out;
}

// Eight hex characters carry 32 bits of the digest, so the name changes whenever the bytes do
// unless those first 32 bits collide.
std::string content_hash(std::string_view bytes) { return sha256_hex(bytes).substr(0, 8); }

}  // namespace qm::app
