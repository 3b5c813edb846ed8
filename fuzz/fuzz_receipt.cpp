// The receipt readers of continuity, delta and search on arbitrary bytes given as the receipt of a
// small export folder (one file inside, a link and a path that lead outside): every input ends in
// a report or one error, a report's renderings read back as JSON, nothing outside is ever read,
// a receipt compared with itself shows no change, and the streamed reading of the outputs it
// records agrees with its whole reading. An input that begins with ESC is taken with
// every letter and digit inside its strings written as a \u escape (the same document to a JSON
// reader), so that the readers take their texts through the decoder; a custody pack's summary of
// the receipt is the same either way.
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "artefact/run_folder.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "custody/pack.hpp"
#include "format/json_reader.hpp"
#include "search/search.hpp"
#include "verify/continuity.hpp"
#include "verify/delta.hpp"

namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

constexpr std::string_view kSecret = R"({"solution_name": "S", "records": [{"f": "SECRET"}]})";
constexpr std::string_view kInside = R"({"solution_name": "S", "records": [{"f": "inside"}]})";

// root/secret.json outside the folder; root/out/inside.json inside it; root/out/link.json leads
// out.
const fs::path& folder() {
    static const fs::path out = [] {
        char pattern[] = "/tmp/qm-fuzz-receipt-XXXXXX";
        const fs::path root = ::mkdtemp(pattern);
        write(root / "secret.json", kSecret);
        fs::create_directories(root / "out");
        write(root / "out" / "inside.json", kInside);
        fs::create_symlink(root / "secret.json", root / "out" / "link.json");
        static const fs::path kept = root;
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(kept, ec);
        });
        return root / "out";
    }();
    return out;
}

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// `receipt` with every "@inside" and "@secret" string written as the SHA-256 of that file.
std::string with_record_digests(std::string receipt) {
    for (const auto& [name, file] : {std::pair{std::string_view("\"@inside\""), kInside},
                                     std::pair{std::string_view("\"@secret\""), kSecret}}) {
        const std::string digest = "\"" + qm::sha256_hex(file) + "\"";
        for (std::size_t at = receipt.find(name); at != std::string::npos;
             at = receipt.find(name, at + digest.size()))
            receipt.replace(at, name.size(), digest);
    }
    return receipt;
}

void must_parse(const std::string& text) {
    if (!qm::parse_json(text)) std::abort();
}

// `doc` with every ASCII letter and digit inside a string written as \u00XX; escapes already there
// are kept as they are.
std::string with_escaped_strings(std::string_view doc) {
    std::string out;
    bool in_string = false;
    for (std::size_t i = 0; i < doc.size(); ++i) {
        const char c = doc[i];
        if (!in_string) {
            in_string = c == '"';
            out += c;
        } else if (c == '\\') {
            const std::size_t kept = i + 1 < doc.size() && doc[i + 1] == 'u' ? 6 : 2;
            out += doc.substr(i, kept);
            i += kept - 1;
        } else if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
            out += "\\u00" + qm::hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(&c), 1));
        } else {
            in_string = c != '"';
            out += c;
        }
    }
    return out;
}

// A pack's summary of the receipt is the same whether its texts are written with escapes or not.
void check_summary(std::string_view plain, std::string_view escaped) {
    const auto a = qm::summarise_receipt(plain);
    const auto b = qm::summarise_receipt(escaped);
    if (a.has_value() != b.has_value()) std::abort();
    if (a && (a->version != b->version || a->tally.total() != b->tally.total())) std::abort();
}

// The files directly in the folder that the receipt records as outputs, read as the estate
// commands read them before writing beside them, are those its whole reading lists, and it accepts
// exactly the receipts the whole reading accepts.
void check_recorded_outputs(const fs::path& path, std::string_view text) {
    constexpr std::string_view kNames[] = {"inside.json", "link.json"};
    const auto streamed = qm::recorded_outputs_among(path, text, kNames);
    const auto whole = qm::parse_receipt(path, text);
    if (streamed.has_value() != whole.has_value()) std::abort();
    if (!whole) return;
    std::vector<bool> listed(std::size(kNames), false);
    for (const qm::JsonValue& source : qm::receipt_sources(*whole)) {
        const qm::JsonValue* outputs = source.get("outputs");
        if (outputs == nullptr || outputs->as_array() == nullptr) continue;
        for (const qm::JsonValue& output : *outputs->as_array()) {
            const auto recorded = qm::text_member(output, "path");
            for (std::size_t i = 0; recorded && i < listed.size(); ++i) {
                if (qm::recorded_path_names(*recorded, kNames[i])) listed[i] = true;
            }
        }
    }
    if (listed != *streamed) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path& out = folder();
    const fs::path receipt = out / "recovery-receipt.json";
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string text(input);
    if (input.starts_with('\x1B')) {
        input.remove_prefix(1);
        text = with_escaped_strings(input);
        check_summary(input, text);
    }
    write(receipt, text);
    check_recorded_outputs(receipt, text);

    if (const auto report = qm::check_continuity(out)) {
        for (const auto& entry : report->files) {
            const bool digest_read = entry.actual_sha256.has_value();
            if (entry.verdict == qm::ContinuityVerdict::Changed && !digest_read) std::abort();
            if (entry.verdict == qm::ContinuityVerdict::Missing && digest_read) std::abort();
        }
        must_parse(qm::continuity_json(*report));
    } else if (report.error().display().empty()) {
        std::abort();
    }

    if (const auto delta = qm::compare_runs(receipt, receipt)) {
        for (std::size_t i = 0; i < delta->sources.size(); ++i) {
            if (delta->sources[i].change != qm::SourceChange::Unchanged) std::abort();
            if (i > 0 && !(delta->sources[i - 1].source_path < delta->sources[i].source_path))
                std::abort();
        }
        must_parse(qm::delta_json(*delta));
    }

    // The search reads a record file only when the receipt records its digest: the strings
    // "@inside" and "@secret" in the receipt stand for those of the file inside and of the one
    // outside, so that a link or a path that leads out is the only thing that keeps the latter out.
    write(receipt, with_record_digests(read(receipt)));
    const std::vector<fs::path> folders = {out};
    if (const auto corpus = qm::load_search_corpus(folders)) {
        const auto report = qm::search_corpus(*corpus, "SECRET");
        if (!report.matches.empty()) std::abort();  // the file outside was read
        must_parse(qm::search_json(qm::search_corpus(*corpus, "i")));
        (void)qm::search_methodology_text(report);
    }
    return 0;
}
