// The fixed names of the files a run leaves in its export folder, and of the files the estate
// tools leave beside them. The run publishes under these names (or numbered variants of them when
// a name is taken); the estate tools read these names only, never a numbered variant.
#pragma once

#include <string_view>

namespace qm {

inline constexpr std::string_view kRunReportFile = "recovery-report.json";
inline constexpr std::string_view kReceiptFile = "recovery-receipt.json";
inline constexpr std::string_view kArchiveManifestFile = "archive-manifest.csv";
inline constexpr std::string_view kArchiveIndexFile = "archive-index.html";
// Export runs only.
inline constexpr std::string_view kIntegrityReportFile = "recovery-integrity-report.html";
inline constexpr std::string_view kEstateJsonFile = "estate-inventory.json";
inline constexpr std::string_view kEstateHtmlFile = "estate-inventory.html";
inline constexpr std::string_view kEstatePdfFile = "estate-inventory.pdf";
// Written by the shell's continuity command into the export folder it checked.
inline constexpr std::string_view kContinuityJsonFile = "continuity-verification.json";
inline constexpr std::string_view kContinuityTextFile = "continuity-verification.txt";
inline constexpr std::string_view kContinuityFiles[] = {kContinuityJsonFile, kContinuityTextFile};
// Written by the shell's search command into the first export folder it searched.
inline constexpr std::string_view kSearchJsonFile = "estate-search.json";
inline constexpr std::string_view kSearchMethodologyFile = "estate-search-methodology.txt";

// What each of those files begins with when its tool wrote it. Only a regular file under one of
// these names that begins so is the tool's result; anything else there (someone's notes, an empty
// file, a link, a folder) the tools neither replace nor remove, and a custody pack does not seal it
// as the continuity check's result.
inline constexpr std::string_view kContinuityJsonLead = "{\n  \"report\": \"continuity-verify\",\n";
inline constexpr std::string_view kContinuityTextLead = "Continuity verification\n";
inline constexpr std::string_view kContinuityLeads[] = {kContinuityJsonLead, kContinuityTextLead};
inline constexpr std::string_view kSearchJsonLead = "{\n  \"report\": \"estate-search\",\n";
inline constexpr std::string_view kSearchMethodologyLead = "Search methodology\n";

// The stems of the files the estate tools leave in an export folder under fixed names: the
// continuity check's and the search's files above and the custody pack's "custody-pack.zip",
// ".json" and ".pdf". Like the run's own, no source's exports take them.
inline constexpr std::string_view kEstateToolStems[] = {
    "continuity-verification", "estate-search", "estate-search-methodology", "custody-pack"};

// Every file a run publishes under its own fixed name.
inline constexpr std::string_view kRunFiles[] = {
    kArchiveManifestFile, kArchiveIndexFile, kEstateHtmlFile,      kEstateJsonFile,
    kEstatePdfFile,       kRunReportFile,    kIntegrityReportFile, kReceiptFile,
};

}  // namespace qm
