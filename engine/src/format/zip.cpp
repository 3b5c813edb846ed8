#include "format/zip.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include "base/text.hpp"

namespace qm {

namespace {

constexpr std::uint32_t kLocalSignature = 0x04034B50;
constexpr std::uint32_t kCentralSignature = 0x02014B50;
constexpr std::uint32_t kEndSignature = 0x06054B50;
constexpr std::uint16_t kVersion = 20;  // 2.0: the lowest version that knows folders and stored members

// Slicing-by-8: table[k][b] is the CRC of byte b followed by k zero bytes, so that eight input
// bytes are folded with eight look-ups per step instead of eight dependent ones.
constexpr auto kCrcTables = [] {
    std::array<std::array<std::uint32_t, 256>, 8> t{};
    for (std::uint32_t b = 0; b < 256; ++b) {
        std::uint32_t c = b;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][b] = c;
    }
    for (std::size_t k = 1; k < 8; ++k) {
        for (std::size_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
    }
    return t;
}();
static_assert(kCrcTables[0][1] == 0x77073096u && kCrcTables[0][255] == 0x2D02EF8Du);

enum class ZipFault : std::uint8_t {
    // reading
    TruncatedArchive,
    BadSignature,
    TruncatedLocalHeader,
    Compressed,
    TruncatedName,
    NonUtf8Name,
    TruncatedData,
    // writing
    NameTooLong,
    EntryTooLarge,
    TooManyEntries,
    ArchiveTooLarge,
};

struct ZipFailure {
    ZipFault fault;
    std::uint64_t value = 0;  // the offset, method, length or count the text shows
};

std::string describe(const ZipFailure& f) {
    switch (f.fault) {
    case ZipFault::TruncatedArchive: return "truncated archive";
    case ZipFault::BadSignature: return "bad local header signature at byte " + decimal(f.value);
    case ZipFault::TruncatedLocalHeader: return "truncated local header";
    case ZipFault::Compressed: return "entry uses compression method " + decimal(f.value) + ", expected store (0)";
    case ZipFault::TruncatedName: return "truncated name";
    case ZipFault::NonUtf8Name: return "non-utf8 entry name";
    case ZipFault::TruncatedData: return "truncated entry data";
    case ZipFault::NameTooLong:
        return "an entry name of " + decimal(f.value) + " bytes does not fit a ZIP archive (at most 65535)";
    case ZipFault::EntryTooLarge:
        return "an entry of " + decimal(f.value) + " bytes does not fit a ZIP archive without ZIP64 (at most 4294967295)";
    case ZipFault::TooManyEntries:
        return decimal(f.value) + " entries do not fit a ZIP archive without ZIP64 (at most 65535)";
    case ZipFault::ArchiveTooLarge:
        return "the archive would need offsets beyond 4294967295 bytes, which a ZIP archive without ZIP64 cannot hold";
    }
    std::unreachable();
}

std::unexpected<std::string> failure(ZipFault fault, std::uint64_t value = 0) {
    return std::unexpected(describe(ZipFailure{fault, value}));
}

void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

std::uint16_t get16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                      (static_cast<std::uint8_t>(bytes[at + 1]) << 8));
}

std::uint32_t get32(std::string_view bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 4; i-- > 0;) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    return v;
}

// What the central directory repeats of each member.
struct CentralRecord {
    std::uint32_t crc;
    std::uint32_t size;
    std::uint32_t offset;
    std::string_view name;
};

// Checks every field limit on the sizes alone and returns the archive's total length.
std::expected<std::uint64_t, std::string> stored_zip_length(std::span<const ZipEntry> entries) {
    if (entries.size() > kZipMaxEntries) return failure(ZipFault::TooManyEntries, entries.size());
    std::uint64_t offset = 0;
    std::uint64_t directory = 0;
    for (const ZipEntry& e : entries) {
        if (e.name.size() > kZipMaxNameBytes) return failure(ZipFault::NameTooLong, e.name.size());
        if (e.bytes.size() > kZipMaxField32) return failure(ZipFault::EntryTooLarge, e.bytes.size());
        if (offset > kZipMaxField32) return failure(ZipFault::ArchiveTooLarge);
        // Each term is below 2^33, and there are at most 65535 of them: no 64-bit overflow.
        offset += kZipLocalHeaderBytes + e.name.size() + e.bytes.size();
        directory += kZipCentralHeaderBytes + e.name.size();
    }
    if (offset > kZipMaxField32 || directory > kZipMaxField32) return failure(ZipFault::ArchiveTooLarge);
    return offset + directory + kZipEndRecordBytes;
}

}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, std::string_view bytes) {
    const auto& t = kCrcTables;
    std::uint32_t c = ~crc;
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::size_t n = bytes.size();
    while (n >= 8) {
        const std::uint32_t lo = c ^ (static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                      static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
            t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
        p += 8;
        n -= 8;
    }
    while (n-- > 0) c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
    return ~c;
}

std::uint32_t crc32(std::string_view bytes) { return crc32_update(0, bytes); }

std::expected<std::string, std::string> write_stored_zip(std::span<const ZipEntry> entries) {
    const auto length = stored_zip_length(entries);
    if (!length) return std::unexpected(length.error());

    std::string out;
    out.reserve(static_cast<std::size_t>(*length));
    std::vector<CentralRecord> records;
    records.reserve(entries.size());
    for (const ZipEntry& e : entries) {
        // The limits were checked above: every cast below is exact.
        const CentralRecord record{crc32(e.bytes), static_cast<std::uint32_t>(e.bytes.size()),
                                   static_cast<std::uint32_t>(out.size()), e.name};
        put32(out, kLocalSignature);
        put16(out, kVersion);
        put16(out, 0);  // flags
        put16(out, 0);  // method: stored
        put16(out, 0);  // time
        put16(out, 0);  // date
        put32(out, record.crc);
        put32(out, record.size);  // compressed size
        put32(out, record.size);  // uncompressed size
        put16(out, static_cast<std::uint16_t>(e.name.size()));
        put16(out, 0);  // extra field length
        out.append(e.name);
        out.append(e.bytes);
        records.push_back(record);
    }
    const auto directory_offset = static_cast<std::uint32_t>(out.size());
    for (const CentralRecord& r : records) {
        put32(out, kCentralSignature);
        put16(out, kVersion);  // made by: version 2.0, host system 0
        put16(out, kVersion);
        put16(out, 0);  // flags
        put16(out, 0);  // method
        put16(out, 0);  // time
        put16(out, 0);  // date
        put32(out, r.crc);
        put32(out, r.size);
        put32(out, r.size);
        put16(out, static_cast<std::uint16_t>(r.name.size()));
        put16(out, 0);  // extra field length
        put16(out, 0);  // comment length
        put16(out, 0);  // disk number start
        put16(out, 0);  // internal attributes
        put32(out, 0);  // external attributes
        put32(out, r.offset);
        out.append(r.name);
    }
    const auto directory_size = static_cast<std::uint32_t>(out.size() - directory_offset);
    put32(out, kEndSignature);
    put16(out, 0);  // this disk
    put16(out, 0);  // disk of the central directory
    put16(out, static_cast<std::uint16_t>(records.size()));
    put16(out, static_cast<std::uint16_t>(records.size()));
    put32(out, directory_size);
    put32(out, directory_offset);
    put16(out, 0);  // comment length
    return out;
}

std::expected<std::vector<ZipEntry>, std::string> read_stored_zip(std::string_view archive) {
    std::vector<ZipEntry> entries;
    const std::uint64_t length = archive.size();
    std::uint64_t p = 0;
    for (;;) {
        if (p + 4 > length) return failure(ZipFault::TruncatedArchive);
        const std::uint32_t signature = get32(archive, p);
        if (signature == kCentralSignature || signature == kEndSignature) return entries;
        if (signature != kLocalSignature) return failure(ZipFault::BadSignature, p);
        if (p + kZipLocalHeaderBytes > length) return failure(ZipFault::TruncatedLocalHeader);
        const std::uint16_t method = get16(archive, p + 8);
        if (method != 0) return failure(ZipFault::Compressed, method);
        const std::uint64_t name_bytes = get16(archive, p + 26);
        const std::uint64_t name_start = p + kZipLocalHeaderBytes;
        if (name_start + name_bytes > length) return failure(ZipFault::TruncatedName);
        const std::string_view name = archive.substr(name_start, name_bytes);
        if (!is_valid_utf8(name)) return failure(ZipFault::NonUtf8Name);
        const std::uint64_t size = get32(archive, p + 18);
        const std::uint64_t data_start = name_start + name_bytes + get16(archive, p + 28);
        if (data_start + size > length) return failure(ZipFault::TruncatedData);
        entries.push_back(ZipEntry{name, archive.substr(data_start, size)});
        p = data_start + size;
    }
}

}  // namespace qm
