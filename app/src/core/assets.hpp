// The page the window shows, as the build embeds it: three zlib-compressed files looked up by path,
// the content-security policy with the script's hash, and the build step that names the style sheet
// and script by content and writes those names and that hash into the page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace qm::app {

struct EmbeddedAsset {
    std::string_view path;  // "/index.html", "/assets/index-<hash>.css", ...
    std::string_view media_type;
    const std::uint8_t* data;  // zlib stream
    std::size_t size;
    std::size_t raw_size;  // bytes once inflated
};

// The asset of `path`; a path that is not embedded is tried as "<path>.html", as
// "<path>/index.html" and finally as "/index.html" (so "/" gives the page). Nothing only when the
// table holds no "/index.html".
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view path);

// By extension: text/html, text/css, text/javascript; application/octet-stream otherwise.
std::string_view media_type_for(std::string_view path);

// The asset's bytes, or a description of why they cannot be inflated.
std::expected<std::string, std::string> inflate_asset(const EmbeddedAsset& asset);

// "'sha256-<standard Base64 of the SHA-256 of script>'".
std::string script_hash_source(std::string_view script);

// The page's policy, applied to every HTML response: script-src allows the page's own script by
// origin and by `hash_source`.
std::string content_security_policy(std::string_view hash_source);

// The placeholder in the page's policy that the build replaces with the script's hash source.
inline constexpr std::string_view kScriptHashPlaceholder = "'sha256-QM_SCRIPT_HASH'";

// The page as embedded: `href="./index.css"`, `src="./index.js"` and the placeholder, each found
// exactly once, replaced by the two asset paths and the hash source; and the page's policy meta
// element must then say exactly what the header says. One sentence when the page is not so.
std::expected<std::string, std::string> build_page(std::string_view html, std::string_view css_path,
                                                   std::string_view js_path,
                                                   std::string_view hash_source);

// zlib at its best compression; empty on failure.
std::string deflate_bytes(std::string_view bytes);

// The first 8 lower-case hexadecimal characters of the SHA-256 of `bytes`.
std::string content_hash(std::string_view bytes);

}  // namespace qm::app
