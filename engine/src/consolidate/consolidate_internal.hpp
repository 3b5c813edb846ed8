// Internal to the consolidate layer and its tests: the pieces of consolidate_runs that read bytes
// from outside (receipt and inventory documents, recorded output paths).
#pragma once

#if !defined(QM_ENGINE_INTERNAL)
#error "consolidate_internal.hpp is for the consolidate layer and its tests only"
#endif

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "consolidate/consolidate.hpp"

namespace qm::consolidate_detail {

// What one element of a receipt's "sources" array gives.
struct ReceiptEntry {
    std::string source_path;
    std::string disposition;
    std::optional<std::string> sha256;
    std::optional<std::string> record_file;
    std::string record_sha256;  // recorded for the record file; "" when none
};

// The entries of a receipt document read strictly (JsonStrictness::Strict), or the NotValid
// message (the parser's text, or that the "sources" array is missing).
std::expected<std::vector<ReceiptEntry>, std::string> read_receipt_entries(
    std::string_view document);

// One element of an inventory's "templates" array.
struct InventoryTemplate {
    std::string solution_name;
    bool has_template_source = false;
    std::vector<MergedColumn> fields;
};

// The templates of an inventory document, or the NotValid message.
std::expected<std::vector<InventoryTemplate>, std::string> read_inventory_templates(
    std::string_view document);

// The text after the last "." of `path` (empty when it ends with "."), or the whole path.
std::string_view last_segment(std::string_view path);

}  // namespace qm::consolidate_detail
