#include "core/version_floor.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "base/text.hpp"
#include "core/whole_json.hpp"

namespace qm::app {

namespace {

constexpr long kTimeoutMs = 5000;
constexpr long kMaxRedirects = 10;
// A versions manifest is a few hundred bytes; anything past this is not one.
constexpr std::size_t kMaxBodyBytes = 1 << 20;
constexpr std::string_view kProductKey = "quillmark";

std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text) {
    const std::string_view trimmed = trim_white_space(text);
    std::vector<std::uint64_t> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = trimmed.find('.', start);
        std::string_view part = trimmed.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!part.empty() && part.front() == '+') part.remove_prefix(1);
        if (part.empty()) return std::nullopt;
        std::uint64_t value = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
        parts.push_back(value);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// What the parsed document cannot show once repeated keys have collapsed to their later value:
// "products" given twice in the manifest object, "minimum_supported" given twice in one product
// object, and any value given in "products" (a repeated key included) that is not an object, or
// any "minimum_supported" there that is neither text nor null. Every other key may repeat (the
// later value wins, as the parser stores it).
class ManifestGuard {
public:
    bool operator()(int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        const auto level = static_cast<std::size_t>(depth);
        // A value that starts at depth 2 is a member of "products" (a product); one at depth 3 a
        // member of a product.
        const bool in_products = level >= 2 && last_key_.size() > 1 && last_key_[1] == "products";
        const bool product_member = in_products && level == 2;
        const bool minimum = in_products && level == 3 && last_key_.size() > 3 &&
                             last_key_[3] == "minimum_supported";
        switch (event) {
        case Event::value:
            if (product_member || (minimum && !parsed.is_string() && !parsed.is_null()))
                malformed_ = true;
            break;
        case Event::array_start:
            if (product_member || minimum) malformed_ = true;
            break;
        case Event::object_start:
            if (minimum) malformed_ = true;
            // The members of an object that starts at depth d stand at depth d + 1.
            if (keys_.size() <= level + 1) keys_.resize(level + 2);
            keys_[level + 1].clear();
            break;
        case Event::key: {
            const std::string& key = parsed.get_ref<const std::string&>();
            if (last_key_.size() <= level) last_key_.resize(level + 1);
            last_key_[level] = key;
            const bool guarded =
                (depth == 1 && key == "products") ||
                (depth == 3 && key == "minimum_supported" && last_key_[1] == "products");
            if (keys_.size() <= level) keys_.resize(level + 1);
            if (guarded && !keys_[level].insert(key).second) malformed_ = true;
            break;
        }
        default: break;
        }
        return true;
    }
    bool malformed() const { return malformed_; }

private:
    // keys_[d]: the guarded keys seen in the object whose members stand at depth d.
    std::vector<std::set<std::string>> keys_;
    std::vector<std::string> last_key_;
    bool malformed_ = false;
};

// libcurl, loaded the first time a manifest is fetched and kept for the rest of the process: a
// program that never asks (verify-pack, a run with the check switched off) never maps it. Only the
// library's types and constants come from its header; every call goes through this table.
struct CurlApi {
    decltype(&curl_global_init) global_init;
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_setopt) easy_setopt;
    decltype(&curl_easy_perform) easy_perform;
    decltype(&curl_easy_getinfo) easy_getinfo;
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_url) url;
    decltype(&curl_url_set) url_set;
    decltype(&curl_url_get) url_get;
    decltype(&curl_url_cleanup) url_cleanup;
    decltype(&curl_free) free;
};

// The soname of the libcurl whose header this is built against (Debian's libcurl4).
constexpr char kCurlLibrary[] = "libcurl.so.4";

template <class Function>
bool bind(void* library, const char* name, Function& out) {
    out = reinterpret_cast<Function>(::dlsym(library, name));
    return out != nullptr;
}

std::optional<CurlApi> load_curl() {
    void* library = ::dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return std::nullopt;
    CurlApi api{};
    const bool bound =
        bind(library, "curl_global_init", api.global_init) &&
        bind(library, "curl_easy_init", api.easy_init) &&
        bind(library, "curl_easy_setopt", api.easy_setopt) &&
        bind(library, "curl_easy_perform", api.easy_perform) &&
        bind(library, "curl_easy_getinfo", api.easy_getinfo) &&
        bind(library, "curl_easy_cleanup", api.easy_cleanup) &&
        bind(library, "curl_url", api.url) && bind(library, "curl_url_set", api.url_set) &&
        bind(library, "curl_url_get", api.url_get) &&
        bind(library, "curl_url_cleanup", api.url_cleanup) && bind(library, "curl_free", api.free);
    if (!bound || api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return std::nullopt;
    return api;
}

// Nothing when libcurl cannot be loaded: the check then fails, which permits.
const CurlApi* curl_api() {
    static const std::optional<CurlApi> api = load_curl();
    return api ? &*api : nullptr;
}

struct BodySink {
    std::string bytes;
    bool too_large = false;
};

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t n = size * count;
    if (sink->bytes.size() + n > kMaxBodyBytes) {
        sink->too_large = true;
        return 0;  // aborts the transfer
    }
    sink->bytes.append(data, n);
    return n;
}

// The address must parse as a URL on its own (no scheme guessed) and name http or https.
bool usable_address(const CurlApi& curl, const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl.url(), curl.url_cleanup);
    if (!handle) return false;
    if (curl.url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    char* scheme = nullptr;
    if (curl.url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
    const std::string lowered = ascii_lower(scheme);
    curl.free(scheme);
    return lowered == "http" || lowered == "https";
}

std::optional<std::string> fetch_manifest(const std::string& url) {
    if (url.empty()) return std::nullopt;
    const CurlApi* curl = curl_api();
    if (curl == nullptr || !usable_address(*curl, url)) return std::nullopt;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl->easy_init(), curl->easy_cleanup);
    if (!easy) return std::nullopt;
    BodySink sink;
    CURL* h = easy.get();
    const auto set = curl->easy_setopt;
    set(h, CURLOPT_URL, url.c_str());
    set(h, CURLOPT_HTTPGET, 1L);
    set(h, CURLOPT_USERAGENT, "Quillmark");
    set(h, CURLOPT_TIMEOUT_MS, kTimeoutMs);
    set(h, CURLOPT_NOSIGNAL, 1L);
    // The time-out covers the name lookup too, which runs on a thread of libcurl's own; at the end
    // the transfer does not wait for that thread, which a name server that never answers holds for
    // 10 s or more. (A libcurl older than the option refuses it and waits.)
    set(h, CURLOPT_QUICK_EXIT, 1L);
    set(h, CURLOPT_PROTOCOLS_STR, "http,https");
    set(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(h, CURLOPT_FOLLOWLOCATION, 1L);
    set(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    set(h, CURLOPT_SSL_VERIFYPEER, 1L);
    set(h, CURLOPT_SSL_VERIFYHOST, 2L);
    set(h, CURLOPT_WRITEFUNCTION, collect_body);
    set(h, CURLOPT_WRITEDATA, &sink);
    if (curl->easy_perform(h) != CURLE_OK || sink.too_large) return std::nullopt;
    long status = 0;
    if (curl->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return std::nullopt;
    if (status < 200 || status > 299) return std::nullopt;
    return std::move(sink.bytes);
}

}  // namespace

std::string floor_manifest_url() {
    if (const char* value = std::getenv("QUILLMARK_FLOOR_MANIFEST_URL");
        value != nullptr && is_valid_utf8(value)) {
        return value;
    }
    return QM_FLOOR_MANIFEST_URL;
}

std::optional<VersionOrder> is_version_older(std::string_view running, std::string_view minimum) {
    const auto a = parse_version(running);
    const auto b = parse_version(minimum);
    if (!a || !b) return std::nullopt;
    const std::size_t n = std::max(a->size(), b->size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t x = i < a->size() ? (*a)[i] : 0;
        const std::uint64_t y = i < b->size() ? (*b)[i] : 0;
        if (x != y) return x < y ? VersionOrder::Older : VersionOrder::NotOlder;
    }
    return VersionOrder::NotOlder;
}

std::optional<std::string> manifest_minimum(std::string_view body) {
    ManifestGuard guard;
    const nlohmann::json doc = parse_whole_json(body, std::ref(guard));
    if (doc.is_discarded() || guard.malformed() || !doc.is_object()) return std::nullopt;
    const auto products = doc.find("products");
    if (products == doc.end() || !products->is_object()) return std::nullopt;
    for (const auto& [key, product] : products->items()) {
        if (!product.is_object()) return std::nullopt;
        const auto minimum = product.find("minimum_supported");
        if (minimum != product.end() && !minimum->is_string() && !minimum->is_null())
            return std::nullopt;
    }
    const auto product = products->find(std::string(kProductKey));
    if (product == products->end()) return std::nullopt;
    const auto minimum = product->find("minimum_supported");
    if (minimum == product->end() || minimum->is_null()) return std::nullopt;
    return minimum->get<std::string>();
}

std::optional<FloorRefusal> check_version_floor(std::string_view running_version) {
    const auto body = fetch_manifest(floor_manifest_url());
    if (!body) return std::nullopt;
    const auto minimum = manifest_minimum(*body);
    if (!minimum) return std::nullopt;
    if (is_version_older(running_version, *minimum) != VersionOrder::Older) return std::nullopt;
    return FloorRefusal{std::string(running_version), *minimum};
}

std::string refusal_text(const FloorRefusal& refusal) {
    return "This copy of Quillmark is version " + refusal.running_version +
           ", and versions before " + refusal.minimum_version +
           " had a problem that could overwrite files you already had in the folder you were "
           "saving to. Rather than risk your files, this copy won't save exports.\n\n"
           "Please download the current version of Quillmark. It costs nothing, and your "
           "originals have not been touched:\n" QM_DOWNLOAD_PAGE_URL;
}

}  // namespace qm::app
