#include "format/zip.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <utility>

#include "base/keyed_hash.hpp"
#include "base/text.hpp"

namespace qm {

namespace {

constexpr std::uint32_t kLocalSignature = 0x04034B50;
constexpr std::uint32_t kCentralSignature = 0x02014B50;
constexpr std::uint32_t kEndSignature = 0x06054B50;
constexpr std::uint16_t kVersion =
    20;  // 2.0: the lowest version that knows folders and stored members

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
        for (std::size_t b = 0; b < 256; ++b)
            t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
    }
    return t;
}();
static_assert(kCrcTables[0][1] == 0x77073096u && kCrcTables[0][255] == 0x2D02EF8Du);

enum class ZipFault : std::uint8_t {
    // reading: the walk over the local headers
    TruncatedArchive,
    BadSignature,
    TruncatedLocalHeader,
    Compressed,
    TruncatedName,
    NonUtf8Name,
    TruncatedData,
    TooManyEntriesRead,
    // reading: the central directory and the end record against the walk
    TruncatedCentralHeader,
    CentralEndsEarly,
    CentralHasMore,
    CentralDisagrees,
    BadEndSignature,
    Zip64EndRecord,
    Zip64Locator,
    Zip64Extra,
    MultiDisk,
    TruncatedEndRecord,
    EndDisagrees,
    TrailingBytes,
    // reading: each entry on its own
    DataDescriptor,
    SizesDiffer,
    LocalFieldNotWritten,
    CentralFieldNotWritten,
    NameRewritten,
    DuplicateName,
    NameDiffersInCase,
    NameInFileFolder,
    CrcMismatch,
    // reading: the archive as other formats' readers see it
    TarHeader,
    IsoDescriptor,
    // writing
    NameTooLong,
    EntryTooLarge,
    TooManyEntries,
    ArchiveTooLarge,
};

// The field of a central directory header or of the end record that disagrees with the walk.
enum class ZipField : std::uint8_t {
    None,
    Offset,
    Name,
    Method,
    Flags,
    Crc,
    CompressedSize,
    UncompressedSize,
    EntriesOnDisk,
    EntriesInTotal,
    DirectorySize,
    DirectoryOffset,
    CommentLength,
    VersionMadeBy,
    VersionNeeded,
    Time,
    Date,
    ExtraLength,
    EntryCommentLength,
    InternalAttributes,
    ExternalAttributes,
};

// Why an entry's name is one that extractors write under another name, or refuse.
enum class NameFault : std::uint8_t {
    None,
    Empty,
    TooLong,
    Absolute,
    DrivePrefix,
    Control,
    Backslash,
    NotPrintableAscii,
    WindowsReserved,
    Semicolon,
    TrailingSlash,
    EmptyPart,
    DotPart,
    LongPart,
    PartEndsInDotOrSpace,
    MacMetadataFolder,
    MacMetadataFile,
    WindowsDevice,
    ShortNameTilde,
};

struct ZipFailure {
    ZipFault fault;
    std::uint64_t value = 0;  // the offset, method, length or count the text shows first
    std::uint64_t other = 0;  // a second offset or count
    std::uint64_t third = 0;  // a third count
    ZipField field = ZipField::None;
    NameFault name = NameFault::None;
};

std::string_view field_name(ZipField field) {
    switch (field) {
    case ZipField::None: return "";
    case ZipField::Offset: return "local header offset";
    case ZipField::Name: return "name";
    case ZipField::Method: return "compression method";
    case ZipField::Flags: return "general purpose flags";
    case ZipField::Crc: return "CRC-32";
    case ZipField::CompressedSize: return "compressed size";
    case ZipField::UncompressedSize: return "uncompressed size";
    case ZipField::EntriesOnDisk: return "entries on this disk";
    case ZipField::EntriesInTotal: return "entries in total";
    case ZipField::DirectorySize: return "central directory size";
    case ZipField::DirectoryOffset: return "central directory offset";
    case ZipField::CommentLength: return "comment length";
    case ZipField::VersionMadeBy: return "version made by";
    case ZipField::VersionNeeded: return "version needed to extract";
    case ZipField::Time: return "last modification time";
    case ZipField::Date: return "last modification date";
    case ZipField::ExtraLength: return "extra field length";
    case ZipField::EntryCommentLength: return "file comment length";
    case ZipField::InternalAttributes: return "internal file attributes";
    case ZipField::ExternalAttributes: return "external file attributes";
    }
    std::unreachable();
}

std::string_view name_fault_text(NameFault fault) {
    switch (fault) {
    case NameFault::None: return "";
    case NameFault::Empty: return "it is empty";
    case NameFault::TooLong: return "it is longer than 1024 bytes";
    case NameFault::Absolute: return "it starts with \"/\"";
    case NameFault::DrivePrefix: return "it starts with a drive prefix";
    case NameFault::Control: return "it holds a control character";
    case NameFault::Backslash: return "it holds a backslash";
    case NameFault::NotPrintableAscii: return "it holds a byte outside printable ASCII";
    case NameFault::WindowsReserved:
        return "it holds a character that Windows does not allow in names (< > : \" | ? *)";
    case NameFault::Semicolon: return "it holds a \";\"";
    case NameFault::TrailingSlash: return "it ends with \"/\"";
    case NameFault::EmptyPart: return "it holds an empty part";
    case NameFault::DotPart: return "it holds a \".\" or \"..\" part";
    case NameFault::LongPart: return "it holds a part longer than 255 bytes";
    case NameFault::PartEndsInDotOrSpace: return "it holds a part that ends with \".\" or a space";
    case NameFault::MacMetadataFolder:
        return "it starts with a \"__MACOSX\" part, which macOS takes for file metadata";
    case NameFault::MacMetadataFile:
        return "it holds a part that begins with \"._\", which macOS takes for file metadata";
    case NameFault::WindowsDevice:
        return "it holds a part that Windows opens as a device (CON, PRN, AUX, NUL, COM1 to COM9, "
               "LPT1 to LPT9, CONIN$ or CONOUT$)";
    case NameFault::ShortNameTilde:
        return "it holds a part with \"~\" and a digit, which Windows may take for the short "
               "name of another file";
    }
    std::unreachable();
}

std::string describe(const ZipFailure& f) {
    switch (f.fault) {
    case ZipFault::TruncatedArchive: return "truncated archive";
    case ZipFault::BadSignature: return "bad local header signature at byte " + decimal(f.value);
    case ZipFault::TruncatedLocalHeader: return "truncated local header";
    case ZipFault::Compressed:
        return "entry uses compression method " + decimal(f.value) + ", expected store (0)";
    case ZipFault::TruncatedName: return "truncated name";
    case ZipFault::NonUtf8Name: return "non-utf8 entry name";
    case ZipFault::TruncatedData: return "truncated entry data";
    case ZipFault::TooManyEntriesRead:
        return "more than 65535 entries before the central directory";
    case ZipFault::TruncatedCentralHeader:
        return "truncated central directory header at byte " + decimal(f.value);
    case ZipFault::CentralEndsEarly:
        return "central directory ends at byte " + decimal(f.value) + " after " + decimal(f.other) +
               " of " + decimal(f.third) + " entries";
    case ZipFault::CentralHasMore:
        return "central directory has more headers than the archive's " + decimal(f.other) +
               " entries (header at byte " + decimal(f.value) + ")";
    case ZipFault::CentralDisagrees:
        return "central directory header at byte " + decimal(f.value) +
               " disagrees with the local header at byte " + decimal(f.other) + ": " +
               std::string(field_name(f.field));
    case ZipFault::BadEndSignature:
        return "bad end of central directory signature at byte " + decimal(f.value);
    case ZipFault::Zip64EndRecord:
        return "ZIP64 end of central directory record at byte " + decimal(f.value);
    case ZipFault::Zip64Locator:
        return "ZIP64 end of central directory locator at byte " + decimal(f.value);
    case ZipFault::Zip64Extra: return "ZIP64 extra field in the header at byte " + decimal(f.value);
    case ZipFault::MultiDisk:
        return "disk number " + decimal(f.other) + " in the record at byte " + decimal(f.value) +
               " (multi-disk archive)";
    case ZipFault::TruncatedEndRecord:
        return "truncated end of central directory record at byte " + decimal(f.value);
    case ZipFault::EndDisagrees:
        return "end of central directory record at byte " + decimal(f.value) +
               " disagrees with the central directory: " + std::string(field_name(f.field)) + " " +
               decimal(f.other) + ", expected " + decimal(f.third);
    case ZipFault::TrailingBytes:
        return "bytes after the end of central directory record at byte " + decimal(f.value);
    case ZipFault::DataDescriptor:
        return "entry at byte " + decimal(f.value) + " uses a data descriptor";
    case ZipFault::SizesDiffer:
        return "stored entry at byte " + decimal(f.value) + " has compressed size " +
               decimal(f.other) + " but uncompressed size " + decimal(f.third);
    case ZipFault::LocalFieldNotWritten:
        return "local header at byte " + decimal(f.value) + " has " +
               std::string(field_name(f.field)) + " " + decimal(f.other) + ", expected " +
               decimal(f.third);
    case ZipFault::CentralFieldNotWritten:
        return "central directory header at byte " + decimal(f.value) + " has " +
               std::string(field_name(f.field)) + " " + decimal(f.other) + ", expected " +
               decimal(f.third);
    case ZipFault::NameRewritten:
        return "entry at byte " + decimal(f.value) +
               " has a name that extractors rewrite: " + std::string(name_fault_text(f.name));
    case ZipFault::DuplicateName:
        return "entry at byte " + decimal(f.value) + " repeats the name of the entry at byte " +
               decimal(f.other);
    case ZipFault::NameDiffersInCase:
        return "entry at byte " + decimal(f.value) +
               " has a name that differs only in case from the name of the entry at byte " +
               decimal(f.other);
    case ZipFault::NameInFileFolder:
        return "entry at byte " + decimal(f.value) +
               " has a name in a folder that the entry at byte " + decimal(f.other) +
               " names as a file";
    case ZipFault::CrcMismatch:
        return "CRC-32 of the entry at byte " + decimal(f.value) + " does not match its bytes";
    case ZipFault::TarHeader:
        return "bytes 0 to 511 form a tar header whose checksum holds, which tar readers take for "
               "a tar archive";
    case ZipFault::IsoDescriptor:
        return "an ISO 9660 volume descriptor at byte " + decimal(f.value) +
               ", which disc image readers take for a disc image";
    case ZipFault::NameTooLong:
        return "an entry name of " + decimal(f.value) +
               " bytes does not fit a ZIP archive (at most 65535)";
    case ZipFault::EntryTooLarge:
        return "an entry of " + decimal(f.value) +
               " bytes does not fit a ZIP archive without ZIP64 (at most 4294967295)";
    case ZipFault::TooManyEntries:
        return decimal(f.value) + " entries do not fit a ZIP archive without ZIP64 (at most 65535)";
    case ZipFault::ArchiveTooLarge:
        return "the archive would need offsets beyond 4294967295 bytes, which a "
               "ZIP archive without ZIP64 cannot hold";
    }
    std::unreachable();
}

std::unexpected<std::string> failure(ZipFault fault, std::uint64_t value = 0) {
    return std::unexpected(describe(ZipFailure{fault, value}));
}

std::unexpected<std::string> failure(const ZipFailure& f) { return std::unexpected(describe(f)); }

void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((v >> shift) & 0xFF));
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
        if (e.bytes.size() > kZipMaxField32)
            return failure(ZipFault::EntryTooLarge, e.bytes.size());
        if (offset > kZipMaxField32) return failure(ZipFault::ArchiveTooLarge);
        // Each term is below 2^33, and there are at most 65535 of them: no 64-bit overflow.
        offset += kZipLocalHeaderBytes + e.name.size() + e.bytes.size();
        directory += kZipCentralHeaderBytes + e.name.size();
    }
    if (offset > kZipMaxField32 || directory > kZipMaxField32)
        return failure(ZipFault::ArchiveTooLarge);
    return offset + directory + kZipEndRecordBytes;
}

constexpr std::uint32_t kZip64EndSignature = 0x06064B50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064B50;
constexpr std::size_t kZip64LocatorBytes = 20;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kDataDescriptorFlag = 0x0008;  // general purpose flag bit 3

// What the walk reads of each local header, for the checks that follow it.
struct LocalHeader {
    std::uint64_t offset;
    std::uint16_t flags;
    std::uint32_t crc;
    std::uint32_t compressed_size;
    std::uint32_t uncompressed_size;
    std::string_view extra;
};

// A header field that the writer always fills with the same value.
struct WrittenField {
    std::size_t at;     // from the start of the header
    std::size_t width;  // 2 or 4 bytes
    ZipField field;
    std::uint32_t value;
};

// Beside these, the walk holds the local method to 0, and the directory's checks hold the central
// method and disk number to 0 and the central flags to the local ones. The local flags are checked
// after the data descriptor's own test, and both extra field lengths after the ZIP64 field's.
constexpr WrittenField kLocalWritten[] = {
    {4, 2, ZipField::VersionNeeded, kVersion},
    {6, 2, ZipField::Flags, 0},
    {10, 2, ZipField::Time, 0},
    {12, 2, ZipField::Date, 0},
    {28, 2, ZipField::ExtraLength, 0},
};
constexpr WrittenField kCentralWritten[] = {
    {4, 2, ZipField::VersionMadeBy, kVersion},
    {6, 2, ZipField::VersionNeeded, kVersion},
    {12, 2, ZipField::Time, 0},
    {14, 2, ZipField::Date, 0},
    {30, 2, ZipField::ExtraLength, 0},
    {32, 2, ZipField::EntryCommentLength, 0},
    {36, 2, ZipField::InternalAttributes, 0},
    {38, 4, ZipField::ExternalAttributes, 0},
};

// The first field of the header at `header` that does not hold the writer's value, as `fault`.
std::expected<void, std::string> check_written(std::string_view archive, std::uint64_t header,
                                               std::span<const WrittenField> fields,
                                               ZipFault fault) {
    for (const WrittenField& w : fields) {
        const std::uint32_t found =
            w.width == 2 ? get16(archive, header + w.at) : get32(archive, header + w.at);
        if (found != w.value) return failure({fault, header, found, w.value, w.field});
    }
    return {};
}

static_assert(kMaxEntryNameBytes == 1024, "the text of NameFault::TooLong names the limit");

// The longest part of a name that file systems take (NAME_MAX, and 255 UTF-16 units on Windows).
constexpr std::size_t kMaxNamePartBytes = 255;

// Whether Windows opens `part` as a device whatever folder it stands in: CON, PRN, AUX, NUL, COM1
// to COM9, LPT1 to LPT9, CONIN$ or CONOUT$, in any letter case, as the part's name before its first
// "." with trailing spaces dropped ("nul .txt" is NUL).
bool is_windows_device(std::string_view part) {
    std::string_view stem = part.substr(0, part.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    static constexpr std::string_view kDevices[] = {"con", "prn",    "aux",
                                                    "nul", "conin$", "conout$"};
    if (std::ranges::any_of(kDevices, [stem](std::string_view d) { return ascii_iequal(stem, d); }))
        return true;
    return stem.size() == 4 &&
           (ascii_iequal(stem.substr(0, 3), "com") || ascii_iequal(stem.substr(0, 3), "lpt")) &&
           stem[3] >= '1' && stem[3] <= '9';
}

// Whether `part` holds "~" followed by a digit, the form of a short (8.3) name: on a volume that
// keeps short names, "012345~1" opens whichever file has that short name ("0123456789").
bool holds_short_name_tilde(std::string_view part) {
    for (std::size_t at = part.find('~'); at != std::string_view::npos;
         at = part.find('~', at + 1)) {
        if (at + 1 < part.size() && part[at + 1] >= '0' && part[at + 1] <= '9') return true;
    }
    return false;
}

// Whether extractors would write `name` under another name or refuse it: an empty name, an
// absolute one, a drive prefix, a control character (C0, DEL or C1), a backslash, any other byte
// outside printable ASCII (no flag tells extractors the name is UTF-8, so each reads it in a code
// page of its own), a character that Windows refuses, a trailing "/" (a folder), an empty, "." or
// ".." part, a part too long for a file system, or a part ending in "." or a space (which Windows
// drops); a ";" (unzip takes ";" and the digits after it for a version suffix and drops them, so
// that "a;1" is written over "a"), or a name longer than kMaxEntryNameBytes (unzip truncates a
// path that does not fit its buffer and writes the entry at the truncated path). Also names that
// an extractor writes, but not as a file of that name: a first part "__MACOSX" (any letter case)
// or a part beginning "._", which macOS extractors take for another file's metadata and do not
// list; a part that Windows opens as a device; and a part with "~" and a digit, which Windows may
// write over the file whose short name it is. `name` is valid UTF-8.
NameFault name_fault(std::string_view name) {
    if (name.empty()) return NameFault::Empty;
    if (name.size() > kMaxEntryNameBytes) return NameFault::TooLong;
    if (name.front() == '/') return NameFault::Absolute;
    const auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (name.size() >= 2 && is_letter(name[0]) && name[1] == ':') return NameFault::DrivePrefix;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto byte = static_cast<std::uint8_t>(name[i]);
        // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
        const bool c1 =
            byte == 0xC2 && i + 1 < name.size() && static_cast<std::uint8_t>(name[i + 1]) <= 0x9F;
        if (byte < 0x20 || byte == 0x7F || c1) return NameFault::Control;
        if (byte == '\\') return NameFault::Backslash;
        if (byte > 0x7E) return NameFault::NotPrintableAscii;
        if (std::string_view("<>:\"|?*").contains(name[i])) return NameFault::WindowsReserved;
        if (byte == ';') return NameFault::Semicolon;
    }
    if (name.back() == '/') return NameFault::TrailingSlash;
    for (std::size_t start = 0; start <= name.size();) {
        const std::size_t slash = std::min(name.find('/', start), name.size());
        const std::string_view part = name.substr(start, slash - start);
        if (part.empty()) return NameFault::EmptyPart;
        if (part == "." || part == "..") return NameFault::DotPart;
        if (part.size() > kMaxNamePartBytes) return NameFault::LongPart;
        if (part.back() == '.' || part.back() == ' ') return NameFault::PartEndsInDotOrSpace;
        if (start == 0 && ascii_iequal(part, "__MACOSX")) return NameFault::MacMetadataFolder;
        if (part.starts_with("._")) return NameFault::MacMetadataFile;
        if (is_windows_device(part)) return NameFault::WindowsDevice;
        if (holds_short_name_tilde(part)) return NameFault::ShortNameTilde;
        start = slash + 1;
    }
    return NameFault::None;
}

// Feeds `bytes` to `hash` folded to ASCII lower case, a buffer at a time.
void update_folded(KeyedHash& hash, std::string_view bytes) {
    std::array<char, 64> folded;
    while (!bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), folded.size());
        std::ranges::transform(bytes.substr(0, n), folded.begin(),
                               [](char c) { return ascii_lower(c); });
        hash.update(std::string_view(folded.data(), n));
        bytes.remove_prefix(n);
    }
}

// The entries' names compared under ASCII case folding, as a case-insensitive file system compares
// them: the keyed hash of each folded name by entry, the (hash, entry) pairs sorted, and where in
// them each run of hashes with the same leading bits starts, so that a look-up reads one or two
// pairs rather than searching (at most 36 bytes an entry). Keyed afresh for each archive, so that
// no archive can make its names share a hash, or crowd one run.
class FoldedNames {
public:
    explicit FoldedNames(std::span<const ZipEntry> entries)
        : entries_(entries), key_(fresh_hash_key()) {
        hashes_.reserve(entries.size());
        by_hash_.reserve(entries.size());
        for (const ZipEntry& e : entries) {
            KeyedHash hash = hasher();
            update_folded(hash, e.name);
            by_hash_.emplace_back(hash.value(), static_cast<std::uint32_t>(hashes_.size()));
            hashes_.push_back(hash.value());
        }
        std::ranges::sort(by_hash_);
        while ((std::size_t{1} << run_bits_) < entries.size()) ++run_bits_;
        run_starts_.resize((std::size_t{1} << run_bits_) + 1);
        std::size_t at = 0;
        for (std::size_t run = 0; run < run_starts_.size(); ++run) {
            while (at < by_hash_.size() && run_of(by_hash_[at].first) < run) ++at;
            run_starts_[run] = static_cast<std::uint32_t>(at);
        }
    }

    KeyedHash hasher() const { return KeyedHash(key_); }
    std::uint64_t hash(std::size_t entry) const { return hashes_[entry]; }

    // The first entry whose name equals `name` under case folding, given the name's folded hash.
    std::optional<std::size_t> first(std::uint64_t hash, std::string_view name) const {
        const std::size_t run = run_of(hash);
        for (std::size_t k = run_starts_[run]; k < run_starts_[run + 1]; ++k) {
            const auto [other, i] = by_hash_[k];
            if (other == hash && ascii_iequal(entries_[i].name, name)) return i;
        }
        return std::nullopt;
    }

private:
    std::size_t run_of(std::uint64_t hash) const {
        return static_cast<std::size_t>(hash >> 1 >> (63 - run_bits_));
    }

    std::span<const ZipEntry> entries_;
    HashKey key_;
    std::vector<std::uint64_t> hashes_;                             // by entry
    std::vector<std::pair<std::uint64_t, std::uint32_t>> by_hash_;  // sorted
    int run_bits_ = 0;  // leading bits of the hash that pick its run: 2^bits >= entries
    std::vector<std::uint32_t> run_starts_;
};

// The first entry, in file order, whose name lies in a folder that another entry's name names as a
// file ("a/b" beside "a"), with that other entry; extractors write one of the two or neither.
// Each name is walked once, its folded prefix hashed as it goes and looked up at every "/".
std::optional<std::pair<std::size_t, std::size_t>> file_as_folder(std::span<const ZipEntry> entries,
                                                                  const FoldedNames& names) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string_view name = entries[i].name;
        KeyedHash prefix = names.hasher();
        std::size_t fed = 0;
        for (std::size_t slash = name.find('/'); slash != std::string_view::npos;
             slash = name.find('/', slash + 1)) {
            update_folded(prefix, name.substr(fed, slash - fed));
            fed = slash;
            if (const auto file = names.first(prefix.value(), name.substr(0, slash)))
                return std::pair(i, *file);
        }
    }
    return std::nullopt;
}

// An extra field is a run of (id, size, data) records; a record that runs past the field ends it.
bool has_zip64_extra(std::string_view extra) {
    std::uint64_t at = 0;
    while (at + 4 <= extra.size()) {
        if (get16(extra, at) == kZip64ExtraId) return true;
        at += 4 + std::uint64_t{get16(extra, at + 2)};
    }
    return false;
}

// The central directory starts where the walk stopped, holds one header per walked entry, in the
// same order and with the same fields, and is followed by the end record, which ends the archive.
// This is what other readers (unzip, Python's zipfile) go by, so it must say what the walk saw.
std::expected<void, std::string> check_directory(std::string_view archive,
                                                 std::uint64_t directory_start,
                                                 std::span<const ZipEntry> entries,
                                                 std::span<const LocalHeader> locals) {
    const std::uint64_t length = archive.size();
    const std::uint64_t count = entries.size();
    std::uint64_t q = directory_start;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (q + 4 > length) return failure({ZipFault::TruncatedCentralHeader, q});
        if (get32(archive, q) != kCentralSignature)
            return failure({ZipFault::CentralEndsEarly, q, i, count});
        if (q + kZipCentralHeaderBytes > length)
            return failure({ZipFault::TruncatedCentralHeader, q});
        const std::uint64_t name_bytes = get16(archive, q + 28);
        const std::uint64_t extra_bytes = get16(archive, q + 30);
        const std::uint64_t comment_bytes = get16(archive, q + 32);
        const std::uint64_t end =
            q + kZipCentralHeaderBytes + name_bytes + extra_bytes + comment_bytes;
        if (end > length) return failure({ZipFault::TruncatedCentralHeader, q});
        const LocalHeader& local = locals[i];
        const auto disagrees = [&](ZipField field) {
            return failure({ZipFault::CentralDisagrees, q, local.offset, 0, field});
        };
        if (get32(archive, q + 42) != local.offset) return disagrees(ZipField::Offset);
        if (archive.substr(q + kZipCentralHeaderBytes, name_bytes) != entries[i].name)
            return disagrees(ZipField::Name);
        if (get16(archive, q + 10) != 0) return disagrees(ZipField::Method);
        if (get16(archive, q + 8) != local.flags) return disagrees(ZipField::Flags);
        if (get32(archive, q + 16) != local.crc) return disagrees(ZipField::Crc);
        if (get32(archive, q + 20) != local.compressed_size)
            return disagrees(ZipField::CompressedSize);
        if (get32(archive, q + 24) != local.uncompressed_size)
            return disagrees(ZipField::UncompressedSize);
        if (const std::uint16_t disk = get16(archive, q + 34); disk != 0)
            return failure({ZipFault::MultiDisk, q, disk});
        if (has_zip64_extra(archive.substr(q + kZipCentralHeaderBytes + name_bytes, extra_bytes))) {
            return failure({ZipFault::Zip64Extra, q});
        }
        const auto written =
            check_written(archive, q, kCentralWritten, ZipFault::CentralFieldNotWritten);
        if (!written) return written;
        q = end;
    }
    if (q + 4 > length) return failure({ZipFault::TruncatedEndRecord, q});
    switch (get32(archive, q)) {
    case kEndSignature: break;
    case kCentralSignature: return failure({ZipFault::CentralHasMore, q, count});
    case kZip64EndSignature: return failure({ZipFault::Zip64EndRecord, q});
    case kZip64LocatorSignature: return failure({ZipFault::Zip64Locator, q});
    default: return failure({ZipFault::BadEndSignature, q});
    }
    if (q + kZipEndRecordBytes > length) return failure({ZipFault::TruncatedEndRecord, q});
    // Readers that know ZIP64 look for its locator right before the end record, wherever the
    // central directory says it ends.
    if (q >= kZip64LocatorBytes &&
        get32(archive, q - kZip64LocatorBytes) == kZip64LocatorSignature) {
        return failure({ZipFault::Zip64Locator, q - kZip64LocatorBytes});
    }
    for (const std::uint64_t at : {q + 4, q + 6}) {
        if (const std::uint16_t disk = get16(archive, at); disk != 0)
            return failure({ZipFault::MultiDisk, q, disk});
    }
    const auto end_disagrees = [&](ZipField field, std::uint64_t found, std::uint64_t expected) {
        return failure({ZipFault::EndDisagrees, q, found, expected, field});
    };
    if (get16(archive, q + 8) != count)
        return end_disagrees(ZipField::EntriesOnDisk, get16(archive, q + 8), count);
    if (get16(archive, q + 10) != count)
        return end_disagrees(ZipField::EntriesInTotal, get16(archive, q + 10), count);
    if (get32(archive, q + 12) != q - directory_start) {
        return end_disagrees(ZipField::DirectorySize, get32(archive, q + 12), q - directory_start);
    }
    if (get32(archive, q + 16) != directory_start) {
        return end_disagrees(ZipField::DirectoryOffset, get32(archive, q + 16), directory_start);
    }
    if (get16(archive, q + 20) != 0)
        return end_disagrees(ZipField::CommentLength, get16(archive, q + 20), 0);
    if (q + kZipEndRecordBytes != length) return failure({ZipFault::TrailingBytes, q});
    return {};
}

// Each entry as the writer makes it: no data descriptor, one size, no ZIP64 field, the writer's
// values in every other local header field, a name that extractors take as it is and that no other
// name equals under case folding, no name in a folder that another names as a file, and a CRC-32
// that matches its bytes. The CRC-32s come last: they cost a pass over the data.
std::expected<void, std::string> check_entries(std::string_view archive,
                                               std::span<const ZipEntry> entries,
                                               std::span<const LocalHeader> locals) {
    const FoldedNames names(entries);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const LocalHeader& local = locals[i];
        if ((local.flags & kDataDescriptorFlag) != 0)
            return failure({ZipFault::DataDescriptor, local.offset});
        if (local.compressed_size != local.uncompressed_size) {
            return failure({ZipFault::SizesDiffer, local.offset, local.compressed_size,
                            local.uncompressed_size});
        }
        if (has_zip64_extra(local.extra)) return failure({ZipFault::Zip64Extra, local.offset});
        const auto written =
            check_written(archive, local.offset, kLocalWritten, ZipFault::LocalFieldNotWritten);
        if (!written) return written;
        if (const NameFault fault = name_fault(entries[i].name); fault != NameFault::None) {
            ZipFailure rewritten{ZipFault::NameRewritten, local.offset};
            rewritten.name = fault;
            return failure(rewritten);
        }
        // The name finds itself, or an earlier entry of the same folded name.
        const std::size_t first = names.first(names.hash(i), entries[i].name).value_or(i);
        if (first != i) {
            const bool same = entries[first].name == entries[i].name;
            return failure({same ? ZipFault::DuplicateName : ZipFault::NameDiffersInCase,
                            local.offset, locals[first].offset});
        }
    }
    if (const auto clash = file_as_folder(entries, names)) {
        return failure({ZipFault::NameInFileFolder, locals[clash->first].offset,
                        locals[clash->second].offset});
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (crc32(entries[i].bytes) != locals[i].crc)
            return failure({ZipFault::CrcMismatch, locals[i].offset});
    }
    return {};
}

// Readers that pick a format by what a file holds (libarchive, and so bsdtar, lets the reader of
// each format bid on the first bytes and takes the highest bid) must find nothing in the archive
// that another format's reader takes for its own; where they do, they extract something else
// altogether. A ZIP local header at byte 0 shuts out every format whose signature sits there too
// (cpio, ar, 7-Zip, RAR, cabinet, LHA, xar, WARC; mtree stops at the NUL in the version field),
// but two formats look elsewhere and outbid it: tar, on a first block of 512 bytes whose header
// checksum holds, and ISO 9660, on a volume descriptor at byte 32768 (its identifier "CD001" at
// 32769).
constexpr std::size_t kTarBlockBytes = 512;
constexpr std::size_t kTarChecksumAt = 148;
constexpr std::size_t kTarChecksumBytes = 8;
constexpr std::size_t kIsoDescriptorAt = 32768;
constexpr std::string_view kIsoIdentifier = "CD001";

// The values tar readers may read from a header's checksum field: octal digits after white space
// (libarchive skips spaces and tabs, GNU tar any), with an optional sign before them, and a
// base-256 number when the first byte is 0x80 or 0xFF.
std::vector<std::int64_t> tar_checksum_values(std::string_view field) {
    std::size_t i = 0;
    while (i < field.size() && std::string_view(" \t\n\v\f\r").contains(field[i])) ++i;
    const bool negative = i < field.size() && field[i] == '-';
    if (i < field.size() && (field[i] == '-' || field[i] == '+')) ++i;
    std::int64_t octal = 0;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i)
        octal = octal * 8 + (field[i] - '0');
    std::vector<std::int64_t> values{negative ? -octal : octal};
    const auto first = static_cast<std::uint8_t>(field[0]);
    if (first == 0x80 || first == 0xFF) {
        std::int64_t base256 = 0;
        for (std::size_t k = 1; k < field.size(); ++k)
            base256 = base256 * 256 + static_cast<std::uint8_t>(field[k]);
        values.push_back(first == 0xFF ? base256 - (std::int64_t{1} << 56) : base256);
    }
    return values;
}

// Whether the first 512 bytes form a tar header whose checksum holds: the sum of its bytes, the
// checksum field counted as spaces, as unsigned bytes (POSIX) or as signed ones (older tar
// programs), is a value its checksum field reads as.
bool is_tar_header(std::string_view block) {
    std::int64_t unsigned_sum = 0;
    std::int64_t signed_sum = 0;
    for (std::size_t i = 0; i < kTarBlockBytes; ++i) {
        const bool in_field = i >= kTarChecksumAt && i < kTarChecksumAt + kTarChecksumBytes;
        const char c = in_field ? ' ' : block[i];
        unsigned_sum += static_cast<std::uint8_t>(c);
        signed_sum += static_cast<std::int8_t>(c);
    }
    return std::ranges::any_of(
        tar_checksum_values(block.substr(kTarChecksumAt, kTarChecksumBytes)),
        [&](std::int64_t v) { return v == unsigned_sum || v == signed_sum; });
}

std::expected<void, std::string> check_other_formats(std::string_view archive) {
    if (archive.size() >= kTarBlockBytes && is_tar_header(archive.substr(0, kTarBlockBytes)))
        return failure(ZipFault::TarHeader);
    if (archive.substr(std::min(archive.size(), kIsoDescriptorAt + 1), kIsoIdentifier.size()) ==
        kIsoIdentifier)
        return failure(ZipFault::IsoDescriptor, kIsoDescriptorAt);
    return {};
}

}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, std::string_view bytes) {
    const auto& t = kCrcTables;
    std::uint32_t c = ~crc;
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::size_t n = bytes.size();
    while (n >= 8) {
        const std::uint32_t lo =
            c ^ (static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                 static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
            t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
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
    std::vector<LocalHeader> locals;
    const std::uint64_t length = archive.size();
    std::uint64_t p = 0;
    for (;;) {
        if (p + 4 > length) return failure(ZipFault::TruncatedArchive);
        const std::uint32_t signature = get32(archive, p);
        if (signature == kCentralSignature || signature == kEndSignature) break;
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
        const std::uint64_t extra_bytes = get16(archive, p + 28);
        const std::uint64_t data_start = name_start + name_bytes + extra_bytes;
        if (data_start + size > length) return failure(ZipFault::TruncatedData);
        // The end record counts entries in 16 bits: a longer walk can only end in a disagreement.
        if (entries.size() == kZipMaxEntries) return failure(ZipFault::TooManyEntriesRead);
        entries.push_back(ZipEntry{name, archive.substr(data_start, size)});
        locals.push_back(LocalHeader{p, get16(archive, p + 6), get32(archive, p + 14),
                                     get32(archive, p + 18), get32(archive, p + 22),
                                     archive.substr(name_start + name_bytes, extra_bytes)});
        p = data_start + size;
    }
    const auto checked = check_directory(archive, p, entries, locals);
    if (!checked) return std::unexpected(checked.error());
    const auto each = check_entries(archive, entries, locals);
    if (!each) return std::unexpected(each.error());
    const auto alone = check_other_formats(archive);
    if (!alone) return std::unexpected(alone.error());
    return entries;
}

}  // namespace qm
