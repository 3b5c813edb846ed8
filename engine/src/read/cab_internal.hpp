// The cabinet reader's archive, for the reader's own files and tests.
#pragma once

#ifndef QM_ENGINE_INTERNAL
#error "read/cab_internal.hpp is internal to the engine's read layer and its tests"
#endif

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "read/cab.hpp"

namespace qm {

// The cabinet reader itself, for callers that need single entries (the tests compare it entry by
// entry with an independent tool). Messages are the reader's own fixed texts.
struct CabFileEntry {
    std::string name;                 // as in CabMember
    std::uint32_t size = 0;           // cbFile
    std::uint32_t folder_offset = 0;  // uoffFolderStart
    std::uint16_t folder = 0;         // iFolder as stored (0xFFFD..0xFFFF: continued in another cabinet)
};

class CabArchive {
public:
    // Parses the header and the folder and file tables of `cabinet`, which must outlive the archive.
    static std::expected<CabArchive, std::string> open(std::span<const std::uint8_t> cabinet);

    const std::vector<CabFileEntry>& files() const { return files_; }
    std::size_t folder_count() const { return folders_.size(); }

    // The bytes of the first file-table entry named `name` (decompressing its folder from the
    // start), or the reader's message; at most kCabMemberCap + 1 bytes are read.
    std::expected<std::vector<std::uint8_t>, std::string> extract(std::string_view name) const;

    struct Folder {
        std::uint32_t coffCabStart = 0;
        std::uint16_t cCFData = 0;
        std::uint16_t typeCompress = 0;
    };

private:
    friend struct CabAccess;
    std::span<const std::uint8_t> bytes_;
    std::uint8_t cbCFData_ = 0;  // per-data-block reserve
    std::vector<Folder> folders_;
    std::vector<CabFileEntry> files_;
};

}  // namespace qm
