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
#include "read/lzx_internal.hpp"

namespace qm {

// Every fault of the cabinet reader; describe() gives its fixed text.
enum class CabFault : std::uint8_t {
    Signature,    // a: -
    Version,      // a: major, b: minor
    TotalSize,    // a: cbCabinet
    FolderIndex,  // a: iFolder, b: cFolders
    FileFolderIndex,
    NoSuchFile,       // name
    Checksum,         // a: block, b: expected, c: actual
    CompressionType,  // a: typeCompress
    LzxWindow,        // a: window bits
    Quantum,
    MszipSignature,
    MszipSize,     // a: expected, b: actual
    MszipInflate,  // detail: zlib's message
    Lzx,           // lzx
    Truncated,
};

struct CabFailure {
    CabFault fault = CabFault::Truncated;
    std::uint64_t a = 0, b = 0, c = 0;
    const char* detail = "";
    LzxFault lzx = LzxFault::InvalidBlock;
    std::string name;
};

// The reader's message for a failure.
std::string describe(const CabFailure& f);

// The cabinet reader itself, for callers that need single entries (the tests compare it entry by
// entry with an independent tool). Messages are the reader's own fixed texts.
struct CabFileEntry {
    std::string name;                 // as in CabMember
    std::uint32_t size = 0;           // cbFile
    std::uint32_t folder_offset = 0;  // uoffFolderStart
    std::uint16_t folder = 0;  // iFolder as stored (0xFFFD..0xFFFF: continued in another cabinet)
};

class CabArchive {
public:
    // Parses the header and the folder and file tables of `cabinet`, which must outlive the
    // archive.
    static std::expected<CabArchive, CabFailure> open(std::span<const std::uint8_t> cabinet);

    const std::vector<CabFileEntry>& files() const { return files_; }
    std::size_t folder_count() const { return folders_.size(); }

    // The bytes of the first file-table entry named `name` (decompressing its folder from the
    // start), or the reader's failure; at most kCabMemberCap + 1 bytes are read.
    std::expected<std::vector<std::uint8_t>, CabFailure> extract(std::string_view name) const;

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
