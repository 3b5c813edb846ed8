/*
 * read_text_file passes read_artefact's result through, turning its error into the VerifyError
 * wording with as<VerifyErrorWords>(). read_receipt builds on it, so an unreadable receipt keeps
 * the read error, while text that fails parse_receipt gets the receipt wording.
 */
#include "verify/run_files.hpp"

#include <utility>

namespace qm {

namespace fs = std::filesystem;

std::expected<std::string, VerifyError> read_text_file(const fs::path& path) {
    auto text = read_artefact(path);
    if (!text) return std::unexpected(text.error().as<VerifyErrorWords>());
    return std::move(*text);
}

std::expected<JsonValue, VerifyError> read_receipt(const fs::path& path) {
    const auto text = read_text_file(path);
    if (!text) return std::unexpected(text.error());
    auto receipt = parse_receipt(path, *text);
    if (!receipt) return std::unexpected(receipt.error().as<VerifyErrorWords>());
    return std::move(*receipt);
}

}  // namespace qm
