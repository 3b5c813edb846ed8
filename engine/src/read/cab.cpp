// The cabinet reader and a template's members.
//
// Layout of a cabinet (all numbers little-endian):
//   CFHEADER  "MSCF", reserved1, cbCabinet, reserved2, coffFiles, reserved3 (u32 each),
//             versionMinor, versionMajor (u8), cFolders, cFiles, flags, setID, iCabinet (u16);
//             with flags & 4: cbCFHeader (u16), cbCFFolder, cbCFData (u8), then cbCFHeader reserve
//             bytes; with flags & 1: the previous cabinet's and disk's names, with flags & 2 the
//             next ones (NUL-terminated each).
//   CFFOLDER  cFolders times: coffCabStart (u32), cCFData, typeCompress (u16), cbCFFolder reserve.
//   CFFILE    at coffFiles, cFiles times: cbFile, uoffFolderStart (u32), iFolder, date, time,
//             attribs (u16), the NUL-terminated name.
//   CFDATA    from each folder's coffCabStart, cCFData times: csum (u32), cbData, cbUncomp (u16),
//             cbCFData reserve, cbData bytes.
// A folder's blocks decode, one after another, to one stream; a file is the range
// [uoffFolderStart, uoffFolderStart + cbFile) of its folder's stream.
#include "read/cab.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

#include "base/text.hpp"
#include "read/cab_internal.hpp"
#include "read/lzx_internal.hpp"

namespace qm {

struct CabAccess;

namespace {

constexpr std::array<std::uint8_t, 4> kSignature{'M', 'S', 'C', 'F'};
constexpr std::uint8_t kVersionMajor = 1;
constexpr std::uint8_t kVersionMinor = 3;
// The format's own limit on cbCabinet.
constexpr std::uint32_t kMaxCabinetBytes = 0x7FFFFFFF;
constexpr std::uint16_t kFlagPrevCabinet = 0x0001;
constexpr std::uint16_t kFlagNextCabinet = 0x0002;
constexpr std::uint16_t kFlagReservePresent = 0x0004;
// iFolder values at and above this say the file is continued from or into another cabinet.
constexpr std::uint16_t kFirstContinuedFolder = 0xFFFD;
constexpr std::uint16_t kContinuedFromPrev = 0xFFFD;
constexpr std::size_t kHeaderBytes = 36;
constexpr std::size_t kFolderEntryBytes = 8;
constexpr std::size_t kFileEntryBytes = 16;
constexpr std::size_t kDataHeaderBytes = 8;
// A data block states its decoded size in 16 bits. Encoders keep to 32 KiB, but an MSZIP block
// that truly inflates to its larger stated size is read as it is; an LZX frame may not exceed 32
// KiB.
constexpr std::size_t kMaxBlockBytes = 0xFFFF;

enum class Compression : std::uint8_t { Stored = 0, Mszip = 1, Quantum = 2, Lzx = 3 };
constexpr std::uint16_t kCompressionTypeMask = 0x000F;

CabFailure failure(CabFault fault, std::uint64_t a = 0, std::uint64_t b = 0, std::uint64_t c = 0) {
    CabFailure f;
    f.fault = fault;
    f.a = a;
    f.b = b;
    f.c = c;
    return f;
}

std::string hex(std::uint64_t value, int digits) {
    std::string out(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, value >>= 4)
        out[static_cast<std::size_t>(i)] = kHexLower[value & 0xF];
    return out;
}

}  // namespace

// The reader's messages; the only place their texts are written.
std::string describe(const CabFailure& f) {
    switch (f.fault) {
    case CabFault::Signature: return "Not a cabinet file (invalid file signature)";
    case CabFault::Version:
        return "Version " + decimal(f.a) + "." + decimal(f.b) + " cabinet files are not supported";
    case CabFault::TotalSize:
        return "Cabinet total size field is too large (" + decimal(f.a) + " bytes; max is " +
               decimal(std::uint64_t{kMaxCabinetBytes}) + " bytes)";
    case CabFault::FolderIndex:
        return "Folder index " + decimal(f.a) + " is out of range (cabinet has " + decimal(f.b) +
               " folders)";
    case CabFault::FileFolderIndex: return "File entry folder index out of bounds";
    case CabFault::NoSuchFile: return "No such file in cabinet: " + f.name;
    case CabFault::Checksum:
        return "Checksum error in data block " + decimal(f.a) + " (expected " + hex(f.b, 8) +
               ", actual " + hex(f.c, 8) + ")";
    case CabFault::CompressionType: return "Invalid compression type: 0x" + hex(f.a, 4);
    case CabFault::LzxWindow: return "Invalid LZX window: 0x" + hex(f.a, 2);
    case CabFault::Quantum: return "Quantum decompression is not yet supported.";
    case CabFault::MszipSignature: return "MSZIP decompression failed: Invalid block signature";
    case CabFault::MszipSize:
        return "MSZIP decompression failed: Incorrect uncompressed size (expected " + decimal(f.a) +
               ", was actually " + decimal(f.b) + ")";
    case CabFault::MszipInflate: return std::string("MSZIP decompression failed: ") + f.detail;
    case CabFault::Lzx: return std::string(lzx_fault_name(f.lzx));
    case CabFault::Truncated: return "failed to fill whole buffer";
    }
    return "failed to fill whole buffer";
}

namespace {

// Fields from bytes we do not trust: every read checks what is left first.
struct ByteReader {
    std::span<const std::uint8_t> bytes;
    std::size_t pos = 0;

    std::size_t left() const { return bytes.size() - pos; }
    bool take(std::size_t n, const std::uint8_t*& out) {
        if (n > left()) return false;
        out = bytes.data() + pos;
        pos += n;
        return true;
    }
    bool skip(std::size_t n) {
        if (n > left()) return false;
        pos += n;
        return true;
    }
    bool u8(std::uint8_t& v) {
        const std::uint8_t* p = nullptr;
        if (!take(1, p)) return false;
        v = p[0];
        return true;
    }
    bool u16(std::uint16_t& v) {
        const std::uint8_t* p = nullptr;
        if (!take(2, p)) return false;
        v = static_cast<std::uint16_t>(p[0] | p[1] << 8);
        return true;
    }
    bool u32(std::uint32_t& v) {
        const std::uint8_t* p = nullptr;
        if (!take(4, p)) return false;
        v = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
            static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
        return true;
    }
    // A NUL-terminated string; the NUL is consumed, not returned.
    bool string(std::string_view& out) {
        const auto rest = bytes.subspan(pos);
        const auto nul = std::find(rest.begin(), rest.end(), std::uint8_t{0});
        if (nul == rest.end()) return false;
        const auto n = static_cast<std::size_t>(nul - rest.begin());
        out = std::string_view(reinterpret_cast<const char*>(rest.data()), n);
        pos += n + 1;
        return true;
    }
};

std::expected<Compression, CabFailure> compression_of(std::uint16_t typeCompress) {
    switch (typeCompress & kCompressionTypeMask) {
    case 0: return Compression::Stored;
    case 1: return Compression::Mszip;
    case 2: return Compression::Quantum;
    case 3: {
        const unsigned bits = (typeCompress >> 8) & 0x1F;
        if (bits < kLzxMinWindowBits || bits > kLzxMaxWindowBits)
            return std::unexpected(failure(CabFault::LzxWindow, bits));
        return Compression::Lzx;
    }
    default: return std::unexpected(failure(CabFault::CompressionType, typeCompress));
    }
}

unsigned lzx_window_bits(std::uint16_t typeCompress) { return (typeCompress >> 8) & 0x1F; }

// The cabinet checksum: 32-bit little-endian words XORed together; a tail of 1 to 3 bytes is
// packed with its first byte highest.
std::uint32_t checksum(const std::uint8_t* p, std::size_t n, std::uint32_t seed) {
    std::uint32_t sum = seed;
    for (; n >= 4; n -= 4, p += 4) {
        sum ^= static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
               static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    }
    std::uint32_t tail = 0;
    for (std::size_t i = 0; i < n; ++i) tail = tail << 8 | p[i];
    return sum ^ tail;
}

// Reads one folder's stream forward only: data blocks are checked and decoded one at a time, as the
// reader asks for bytes. After a fault the cursor stays failed; `fault_position()` is the stream
// offset at which the failing block (or the missing data) begins.
class FolderCursor {
public:
    // `extent`: the most the folder's blocks can decode to (folder_extent).
    FolderCursor(std::span<const std::uint8_t> bytes, std::uint8_t cbCFData,
                 const CabArchive::Folder& folder, std::uint64_t extent)
        : bytes_(bytes),
          cbCFData_(cbCFData),
          next_block_(folder.coffCabStart),
          blocks_left_(folder.cCFData),
          compression_(static_cast<Compression>(folder.typeCompress & kCompressionTypeMask)) {
        if (compression_ == Compression::Lzx)
            lzx_.emplace(lzx_window_bits(folder.typeCompress), extent);
        if (compression_ != Compression::Stored) out_.resize(kMaxBlockBytes);
    }
    ~FolderCursor() {
        if (zlib_ready_) inflateEnd(&zs_);
    }
    FolderCursor(const FolderCursor&) = delete;
    FolderCursor& operator=(const FolderCursor&) = delete;

    std::uint64_t position() const { return position_; }
    std::uint64_t fault_position() const { return decoded_; }

    // Copies the next `n` bytes of the stream to `out`, or skips them when `out` is null.
    std::expected<void, CabFailure> read(std::uint8_t* out, std::uint64_t n) {
        return deliver(n, [&](const std::uint8_t* p, std::size_t k) {
            if (out != nullptr) {
                std::memcpy(out, p, k);
                out += k;
            }
        });
    }
    // Appends the next `n` bytes of the stream to `out` (whose capacity the caller reserved).
    std::expected<void, CabFailure> append(std::vector<std::uint8_t>& out, std::uint64_t n) {
        return deliver(
            n, [&](const std::uint8_t* p, std::size_t k) { out.insert(out.end(), p, p + k); });
    }

private:
    template <typename Sink>
    std::expected<void, CabFailure> deliver(std::uint64_t n, Sink&& sink) {
        while (n > 0) {
            if (left_ == 0) {
                if (auto next = next_block(); !next) return next;
                continue;
            }
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
            sink(cur_, take);
            cur_ += take;
            left_ -= take;
            n -= take;
            position_ += take;
        }
        return {};
    }
    std::expected<void, CabFailure> next_block();
    std::expected<void, CabFailure> inflate_block(const std::uint8_t* data, std::size_t size,
                                                  std::size_t expected);

    std::span<const std::uint8_t> bytes_;
    std::uint8_t cbCFData_;
    std::uint64_t next_block_;  // file offset of the next CFDATA
    std::uint32_t blocks_left_;
    std::uint32_t block_index_ = 0;
    Compression compression_;
    std::optional<CabFailure> failed_;

    const std::uint8_t* cur_ = nullptr;  // undelivered bytes of the current block
    std::size_t left_ = 0;
    std::uint64_t position_ = 0;  // stream bytes delivered or skipped
    std::uint64_t decoded_ = 0;   // stream bytes of all blocks decoded so far

    std::vector<std::uint8_t> out_;  // the current block, decoded
    z_stream zs_{};
    bool zlib_ready_ = false;
    std::optional<LzxDecoder> lzx_;
};

std::expected<void, CabFailure> FolderCursor::next_block() {
    if (failed_) return std::unexpected(*failed_);
    auto fail = [&](CabFailure f) {
        failed_ = f;
        return std::unexpected(std::move(f));
    };
    // The folder's data ends before the stream does: a member reaching past it is not filled.
    if (blocks_left_ == 0) return fail(failure(CabFault::Truncated));
    ByteReader in{bytes_, 0};
    const std::uint8_t* header = nullptr;
    const std::uint8_t* data = nullptr;
    if (next_block_ > bytes_.size() || !in.skip(static_cast<std::size_t>(next_block_)) ||
        !in.take(kDataHeaderBytes + cbCFData_, header)) {
        return fail(failure(CabFault::Truncated));
    }
    const std::uint32_t csum =
        static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
        static_cast<std::uint32_t>(header[2]) << 16 | static_cast<std::uint32_t>(header[3]) << 24;
    const std::size_t cbData = static_cast<std::size_t>(header[4] | header[5] << 8);
    const std::size_t cbUncomp = static_cast<std::size_t>(header[6] | header[7] << 8);
    if (!in.take(cbData, data)) return fail(failure(CabFault::Truncated));
    // A stored checksum of 0 means none was computed. The sum covers the data, then cbData,
    // cbUncomp and the reserve.
    if (csum != 0) {
        const std::uint32_t actual = checksum(header + 4, 4 + cbCFData_, checksum(data, cbData, 0));
        if (actual != csum) return fail(failure(CabFault::Checksum, block_index_, csum, actual));
    }
    std::size_t produced = 0;
    switch (compression_) {
    case Compression::Stored:
        cur_ = data;
        produced = cbData;
        break;
    case Compression::Mszip:
        if (cbData < 2 || data[0] != 'C' || data[1] != 'K')
            return fail(failure(CabFault::MszipSignature));
        if (auto inflated = inflate_block(data + 2, cbData - 2, cbUncomp); !inflated) {
            return fail(std::move(inflated.error()));
        }
        produced = cbUncomp;
        break;
    case Compression::Lzx: {
        if (cbUncomp > kLzxMaxFrameBytes) {
            CabFailure f = failure(CabFault::Lzx);
            f.lzx = LzxFault::ChunkTooLong;
            return fail(std::move(f));
        }
        if (auto r = lzx_->decode_frame(std::span(data, cbData), std::span(out_.data(), cbUncomp));
            !r) {
            CabFailure f = failure(CabFault::Lzx);
            f.lzx = r.error();
            return fail(std::move(f));
        }
        cur_ = out_.data();
        produced = cbUncomp;
        break;
    }
    case Compression::Quantum: return fail(failure(CabFault::Quantum));
    }
    left_ = produced;
    decoded_ += produced;
    next_block_ = in.pos;
    --blocks_left_;
    ++block_index_;
    return {};
}

// Inflates one MSZIP block (after its "CK"). Each block is a deflate stream of its own that may
// refer back into the last 32 KiB of the folder's earlier output: inflateResetKeep starts the next
// stream but keeps zlib's sliding window, which is exactly that history.
std::expected<void, CabFailure> FolderCursor::inflate_block(const std::uint8_t* data,
                                                            std::size_t size,
                                                            std::size_t expected) {
    auto zlib_failure = [&](int code) {
        CabFailure f = failure(CabFault::MszipInflate);
        f.detail = zs_.msg != nullptr ? zs_.msg : zError(code);
        return std::unexpected(std::move(f));
    };
    if (!zlib_ready_) {
        if (const int rc = inflateInit2(&zs_, -MAX_WBITS); rc != Z_OK) return zlib_failure(rc);
        zlib_ready_ = true;
    } else if (const int rc = inflateResetKeep(&zs_); rc != Z_OK) {
        return zlib_failure(rc);
    }
    zs_.next_in = const_cast<Bytef*>(data);
    zs_.avail_in = static_cast<uInt>(size);
    zs_.next_out = out_.data();
    zs_.avail_out = static_cast<uInt>(kMaxBlockBytes);
    // Z_NO_FLUSH rather than Z_FINISH: with Z_FINISH zlib may skip filling its window when a stream
    // ends within one call, and the next block needs it.
    int rc = inflate(&zs_, Z_NO_FLUSH);
    if (rc != Z_STREAM_END && rc != Z_BUF_ERROR && rc != Z_OK) return zlib_failure(rc);
    std::uint64_t actual = kMaxBlockBytes - zs_.avail_out;
    if (rc != Z_STREAM_END && zs_.avail_out == 0) {
        // More than a block's worth: count the rest so the message can say how much.
        std::array<std::uint8_t, 4096> scratch{};
        for (;;) {
            zs_.next_out = scratch.data();
            zs_.avail_out = static_cast<uInt>(scratch.size());
            rc = inflate(&zs_, Z_NO_FLUSH);
            if (rc != Z_STREAM_END && rc != Z_BUF_ERROR && rc != Z_OK) return zlib_failure(rc);
            const std::size_t got = scratch.size() - zs_.avail_out;
            actual += got;
            if (rc == Z_STREAM_END || got == 0) break;
        }
    }
    if (actual != expected) return std::unexpected(failure(CabFault::MszipSize, expected, actual));
    cur_ = out_.data();
    return {};
}

// Where a file's folder is: its own, or for a file continued from or into another cabinet the first
// or last folder, which is where the format puts it.
std::size_t listed_folder(const CabFileEntry& file, std::size_t folder_count) {
    if (file.folder < kFirstContinuedFolder) return file.folder;
    return file.folder == kContinuedFromPrev ? 0 : folder_count - 1;
}

bool continued(const CabFileEntry& file) { return file.folder >= kFirstContinuedFolder; }

}  // namespace

struct CabAccess {
    static std::expected<CabArchive, CabFailure> parse(std::span<const std::uint8_t> bytes) {
        CabArchive cab;
        cab.bytes_ = bytes;
        ByteReader in{bytes, 0};
        const std::uint8_t* sig = nullptr;
        if (!in.take(kSignature.size(), sig)) return std::unexpected(failure(CabFault::Truncated));
        if (!std::equal(kSignature.begin(), kSignature.end(), sig))
            return std::unexpected(failure(CabFault::Signature));
        std::uint32_t reserved1 = 0, cbCabinet = 0, reserved2 = 0, coffFiles = 0, reserved3 = 0;
        if (!in.u32(reserved1) || !in.u32(cbCabinet))
            return std::unexpected(failure(CabFault::Truncated));
        if (cbCabinet > kMaxCabinetBytes)
            return std::unexpected(failure(CabFault::TotalSize, cbCabinet));
        std::uint8_t versionMinor = 0, versionMajor = 0;
        std::uint16_t cFolders = 0, cFiles = 0, flags = 0, setID = 0, iCabinet = 0;
        if (!in.u32(reserved2) || !in.u32(coffFiles) || !in.u32(reserved3) ||
            !in.u8(versionMinor) || !in.u8(versionMajor)) {
            return std::unexpected(failure(CabFault::Truncated));
        }
        if (versionMajor != kVersionMajor || versionMinor != kVersionMinor) {
            return std::unexpected(failure(CabFault::Version, versionMajor, versionMinor));
        }
        if (!in.u16(cFolders) || !in.u16(cFiles) || !in.u16(flags) || !in.u16(setID) ||
            !in.u16(iCabinet)) {
            return std::unexpected(failure(CabFault::Truncated));
        }
        static_assert(kHeaderBytes == 36);
        std::uint16_t cbCFHeader = 0;
        std::uint8_t cbCFFolder = 0;
        if (flags & kFlagReservePresent) {
            if (!in.u16(cbCFHeader) || !in.u8(cbCFFolder) || !in.u8(cab.cbCFData_) ||
                !in.skip(cbCFHeader)) {
                return std::unexpected(failure(CabFault::Truncated));
            }
        }
        std::string_view ignored;
        const int set_names =
            ((flags & kFlagPrevCabinet) ? 2 : 0) + ((flags & kFlagNextCabinet) ? 2 : 0);
        for (int i = 0; i < set_names; ++i) {
            if (!in.string(ignored)) return std::unexpected(failure(CabFault::Truncated));
        }

        const std::uint64_t folder_table =
            std::uint64_t{cFolders} * (kFolderEntryBytes + cbCFFolder);
        if (folder_table > in.left()) return std::unexpected(failure(CabFault::Truncated));
        cab.folders_.reserve(cFolders);
        for (unsigned i = 0; i < cFolders; ++i) {
            CabArchive::Folder f;
            in.u32(f.coffCabStart);
            in.u16(f.cCFData);
            in.u16(f.typeCompress);
            in.skip(cbCFFolder);
            if (auto c = compression_of(f.typeCompress); !c) return std::unexpected(c.error());
            cab.folders_.push_back(f);
        }

        if (coffFiles > bytes.size()) return std::unexpected(failure(CabFault::Truncated));
        in.pos = coffFiles;
        // Each entry takes at least its fixed part and a NUL.
        if (std::uint64_t{cFiles} * (kFileEntryBytes + 1) > in.left())
            return std::unexpected(failure(CabFault::Truncated));
        cab.files_.reserve(cFiles);
        for (unsigned i = 0; i < cFiles; ++i) {
            CabFileEntry e;
            std::uint16_t date = 0, time = 0, attribs = 0;
            std::string_view name;
            if (!in.u32(e.size) || !in.u32(e.folder_offset) || !in.u16(e.folder) || !in.u16(date) ||
                !in.u16(time) || !in.u16(attribs) || !in.string(name)) {
                return std::unexpected(failure(CabFault::Truncated));
            }
            const bool in_table = e.folder < cFolders;
            const bool continuation = e.folder >= kFirstContinuedFolder && cFolders > 0;
            if (!in_table && !continuation)
                return std::unexpected(failure(CabFault::FileFolderIndex));
            e.name = lossy_utf8(name);
            cab.files_.push_back(std::move(e));
        }
        return cab;
    }

    static std::span<const std::uint8_t> bytes(const CabArchive& c) { return c.bytes_; }
    static std::uint8_t data_reserve(const CabArchive& c) { return c.cbCFData_; }
    static const std::vector<CabArchive::Folder>& folders(const CabArchive& c) {
        return c.folders_;
    }
};

namespace {

// Whether a file's folder can be started, or why not.
std::expected<void, CabFailure> folder_startable(const CabArchive& cab, const CabFileEntry& file) {
    if (continued(file))
        return std::unexpected(failure(CabFault::FolderIndex, file.folder, cab.folder_count()));
    const auto& folder = CabAccess::folders(cab)[file.folder];
    if ((folder.typeCompress & kCompressionTypeMask) ==
        static_cast<std::uint16_t>(Compression::Quantum)) {
        return std::unexpected(failure(CabFault::Quantum));
    }
    return {};
}

// The most of one member that is read: the cap and one byte more, to tell that it is over.
std::uint64_t read_limit(std::uint64_t size) { return std::min(size, kCabMemberCap + 1); }

// One distinct file-table entry to take out of its folder.
struct Target {
    std::size_t entry = 0;
    std::uint64_t start = 0;
    std::uint64_t limit = 0;  // bytes to read
    std::vector<std::uint8_t> data;
};

// Where a folder's stream failed: the offset the failing block starts at, and the fault.
struct FolderFault {
    std::uint64_t position = 0;
    CabFailure failure;
};

// The most bytes the folder's stream can hold: the sizes its data blocks present in the file state
// (a block decodes to exactly its stated size or fails). Buffers are sized by this, not by the file
// table alone, so a small damaged cabinet cannot make the reader reserve much.
std::uint64_t folder_extent(const CabArchive& cab, const CabArchive::Folder& folder) {
    const auto bytes = CabAccess::bytes(cab);
    const std::size_t reserve = CabAccess::data_reserve(cab);
    const bool stored = (folder.typeCompress & kCompressionTypeMask) ==
                        static_cast<std::uint16_t>(Compression::Stored);
    std::uint64_t at = folder.coffCabStart;
    std::uint64_t extent = 0;
    for (unsigned i = 0; i < folder.cCFData; ++i) {
        if (at + kDataHeaderBytes + reserve > bytes.size()) break;
        const std::uint8_t* h = bytes.data() + at;
        const std::size_t cbData = static_cast<std::size_t>(h[4] | h[5] << 8);
        const std::size_t cbUncomp = static_cast<std::size_t>(h[6] | h[7] << 8);
        at += kDataHeaderBytes + reserve + cbData;
        if (at > bytes.size()) break;
        extent += stored ? cbData : cbUncomp;
    }
    return extent;
}

// Reads the targets of one folder with one forward cursor, in order of their start. A target that
// overlaps bytes already passed takes them from the earlier target that holds them: sorted by
// start, the target reaching furthest so far covers everything between its start and the cursor.
std::expected<void, FolderFault> read_folder(const CabArchive& cab,
                                             const CabArchive::Folder& folder,
                                             std::vector<Target*>& targets, bool collect) {
    std::sort(targets.begin(), targets.end(), [](const Target* x, const Target* y) {
        return x->start != y->start ? x->start < y->start : x->entry < y->entry;
    });
    const std::uint64_t extent = folder_extent(cab, folder);
    FolderCursor cursor(CabAccess::bytes(cab), CabAccess::data_reserve(cab), folder, extent);
    const Target* cover = nullptr;
    std::optional<FolderFault> fault;
    for (Target* t : targets) {
        const std::uint64_t end = t->start + t->limit;
        // A target reaching past the extent fails; its buffer need only hold what can exist.
        const std::uint64_t held = collect ? std::min(end, std::max(extent, t->start)) : t->start;
        t->data.reserve(static_cast<std::size_t>(held - t->start));
        const std::uint64_t pos = cursor.position();
        if (cover != nullptr && t->start < pos && collect) {
            const auto from =
                cover->data.begin() + static_cast<std::ptrdiff_t>(t->start - cover->start);
            t->data.insert(
                t->data.end(), from,
                from + static_cast<std::ptrdiff_t>(std::min({end, pos, held}) - t->start));
        }
        if (end <= pos || fault) continue;
        cover = t;
        std::expected<void, CabFailure> step;
        if (t->start > pos) step = cursor.read(nullptr, t->start - pos);
        if (step && held > cursor.position())
            step = cursor.append(t->data, held - cursor.position());
        if (step && end > cursor.position())
            step = cursor.read(nullptr, end - cursor.position());  // fails: past the extent
        if (!step) fault = FolderFault{cursor.fault_position(), std::move(step.error())};
    }
    if (fault) return std::unexpected(std::move(*fault));
    return {};
}

EngineError member_error(std::string_view what, const std::string& name, const CabFailure& f) {
    return EngineError::message(ErrorKind::Cabinet, std::string(what) + name + ": " + describe(f));
}

// Members: folder by folder, within a folder in file-table order.
std::vector<std::size_t> member_order(const std::vector<CabFileEntry>& files,
                                      std::size_t folder_count) {
    std::vector<std::size_t> order(files.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        return listed_folder(files[x], folder_count) < listed_folder(files[y], folder_count);
    });
    return order;
}

// Reads the targets of the folders that can be started, folder by folder: the fault each folder
// met.
std::vector<std::optional<FolderFault>> read_targets(const CabArchive& cab,
                                                     std::vector<Target>& targets, bool collect) {
    const auto& files = cab.files();
    const std::size_t folder_count = cab.folder_count();
    std::vector<std::vector<Target*>> by_folder(folder_count);
    for (Target& t : targets) {
        const CabFileEntry& file = files[t.entry];
        if (folder_startable(cab, file)) by_folder[file.folder].push_back(&t);
    }
    std::vector<std::optional<FolderFault>> faults(folder_count);
    for (std::size_t f = 0; f < folder_count; ++f) {
        if (by_folder[f].empty()) continue;
        if (auto read = read_folder(cab, CabAccess::folders(cab)[f], by_folder[f], collect);
            !read) {
            faults[f] = std::move(read.error());
        }
    }
    return faults;
}

}  // namespace

std::expected<CabArchive, CabFailure> CabArchive::open(std::span<const std::uint8_t> cabinet) {
    return CabAccess::parse(cabinet);
}

std::expected<std::vector<std::uint8_t>, CabFailure> CabArchive::extract(
    std::string_view name) const {
    const auto it = std::find_if(files_.begin(), files_.end(),
                                 [&](const CabFileEntry& e) { return e.name == name; });
    if (it == files_.end()) {
        CabFailure f = failure(CabFault::NoSuchFile);
        f.name = std::string(name);
        return std::unexpected(std::move(f));
    }
    if (auto startable = folder_startable(*this, *it); !startable)
        return std::unexpected(std::move(startable.error()));
    const std::uint64_t limit = read_limit(it->size);
    const std::uint64_t extent = folder_extent(*this, folders_[it->folder]);
    FolderCursor cursor(bytes_, cbCFData_, folders_[it->folder], extent);
    std::vector<std::uint8_t> data(static_cast<std::size_t>(
        std::min(limit, extent > it->folder_offset ? extent - it->folder_offset : 0)));
    if (auto skipped = cursor.read(nullptr, it->folder_offset); !skipped)
        return std::unexpected(skipped.error());
    if (auto read = cursor.read(data.data(), data.size()); !read)
        return std::unexpected(read.error());
    // Fails when the member reaches past the extent.
    if (auto rest = cursor.read(nullptr, limit - data.size()); !rest)
        return std::unexpected(rest.error());
    return data;
}

Result<std::vector<CabMember>> read_cab_members(std::span<const std::uint8_t> cabinet) {
    auto opened = CabAccess::parse(cabinet);
    if (!opened) return fail(ErrorKind::Cabinet, "not a valid CAB: " + describe(opened.error()));
    const CabArchive& cab = *opened;
    const auto& files = cab.files();
    const std::size_t folder_count = cab.folder_count();

    const std::vector<std::size_t> order = member_order(files, folder_count);
    if (order.empty()) return fail(ErrorKind::Cabinet, "CAB archive contains no member files");

    // Each member carries the bytes of the first entry of its name.
    std::unordered_map<std::string_view, std::size_t> first_of;
    for (std::size_t i = 0; i < files.size(); ++i) first_of.try_emplace(files[i].name, i);

    std::uint64_t total = 0;
    for (const std::size_t m : order) total += read_limit(files[first_of.at(files[m].name)].size);
    if (total > kCabArchiveBudget) {
        return fail(ErrorKind::Unsafe, "CAB archive expands beyond the " +
                                           decimal(kCabArchiveBudget) + " byte safety budget");
    }

    // The distinct entries to read, grouped by folder.
    std::vector<Target> targets;
    std::vector<std::size_t> target_of(files.size(), SIZE_MAX);
    bool collect = true;  // with an over-cap member the result is an error: only faults are wanted
    for (const std::size_t m : order) {
        const std::size_t e = first_of.at(files[m].name);
        if (target_of[e] != SIZE_MAX) continue;
        target_of[e] = targets.size();
        targets.push_back(Target{e, files[e].folder_offset, read_limit(files[e].size), {}});
        if (files[e].size > kCabMemberCap) collect = false;
    }
    const std::vector<std::optional<FolderFault>> faults = read_targets(cab, targets, collect);

    // Judge the members in order, as if each were opened and read on its own with a fresh cursor:
    // decoding is deterministic, so such a cursor meets its folder's fault at the same block.
    // Opening decodes the blocks before the member's start, so a fault starting before it fails the
    // opening
    // ("cannot read"); one starting within the bytes read fails the reading ("cannot decompress").
    std::vector<std::size_t> uses(targets.size(), 0);
    for (const std::size_t m : order) ++uses[target_of[first_of.at(files[m].name)]];
    std::vector<CabMember> members;
    members.reserve(order.size());
    for (const std::size_t m : order) {
        const std::string& name = files[m].name;
        Target& t = targets[target_of[first_of.at(name)]];
        const CabFileEntry& file = files[t.entry];
        if (auto startable = folder_startable(cab, file); !startable) {
            return std::unexpected(
                member_error("cannot read CAB member ", name, startable.error()));
        }
        if (const auto& fault = faults[file.folder]) {
            if (fault->position < t.start)
                return std::unexpected(
                    member_error("cannot read CAB member ", name, fault->failure));
            if (fault->position < t.start + t.limit) {
                return std::unexpected(
                    member_error("cannot decompress CAB member ", name, fault->failure));
            }
        }
        if (file.size > kCabMemberCap) {
            return fail(ErrorKind::Unsafe, "CAB member " + name + " exceeds the " +
                                               decimal(kCabMemberCap) + " byte safety cap");
        }
        CabMember member{name, {}};
        member.data = --uses[target_of[first_of.at(name)]] == 0 ? std::move(t.data) : t.data;
        members.push_back(std::move(member));
    }
    return members;
}

std::optional<std::span<const std::uint8_t>> find_member(const std::vector<CabMember>& members,
                                                         std::string_view wanted) {
    for (const CabMember& m : members) {
        const std::string_view name = m.name;
        const std::size_t cut = name.find_last_of("/\\");
        const std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
        if (ascii_iequal(last, wanted)) return std::span<const std::uint8_t>(m.data);
    }
    return std::nullopt;
}

bool member_has_suffix(const CabMember& member, std::string_view suffix) {
    const std::string_view name = member.name;
    return name.size() >= suffix.size() &&
           ascii_iequal(name.substr(name.size() - suffix.size()), suffix);
}

}  // namespace qm
