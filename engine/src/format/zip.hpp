// Stored (uncompressed) ZIP archives, written and read with the engine's own code and CRC-32.
//
// The writer makes archives whose bytes depend only on the entry names, their bytes and their
// order: every member is stored (method 0), times, dates, flags and attributes are zero, and there
// are no extra fields, comments, data descriptors or ZIP64 records. The reader accepts what such
// a writer produces: it walks the local headers from the start of the archive up to the first
// central directory header or end record, and then holds the central directory and the end record
// to what the walk saw and every header field to the writer's value, so that every other ZIP
// reader, which goes by the central directory and honours attributes, flags and extra fields,
// finds the same members with the same bytes. It also refuses names that extractors would write
// under another name (which the writer does not check).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// One archive member: its name (UTF-8, "/" between folders) and its bytes. Both are views: the
// writer's caller keeps the bytes alive while it writes; the reader's entries view the archive.
struct ZipEntry {
    std::string_view name;
    std::string_view bytes;
};

// What the 16- and 32-bit fields of the format can hold. The writer refuses anything beyond them
// rather than write an archive whose fields wrapped around.
inline constexpr std::uint64_t kZipMaxNameBytes = 0xFFFF;
inline constexpr std::uint64_t kZipMaxEntries = 0xFFFF;
inline constexpr std::uint64_t kZipMaxField32 = 0xFFFFFFFF;  // entry sizes, offsets, directory size

// The longest name the reader takes. unzip cuts a longer path down to its buffer (less the folder
// it extracts into) and writes the entry at the path so cut, over whatever else is there; the
// program names its entries with short fixed names.
inline constexpr std::size_t kMaxEntryNameBytes = 1024;

// The fixed sizes of the three records.
inline constexpr std::size_t kZipLocalHeaderBytes = 30;
inline constexpr std::size_t kZipCentralHeaderBytes = 46;
inline constexpr std::size_t kZipEndRecordBytes = 22;

// CRC-32 as ZIP uses it (reflected polynomial 0xEDB88320, initial value and final complement
// 0xFFFFFFFF). `crc32_update` continues a running value: crc32(ab) == crc32_update(crc32(a), b).
std::uint32_t crc32(std::string_view bytes);
std::uint32_t crc32_update(std::uint32_t crc, std::string_view bytes);

// The archive of `entries` in their order. Fails, writing nothing, with one message when a name is
// longer than 65535 bytes, an entry is 4294967296 bytes or more, there are more than 65535
// entries, or a local header offset, the central directory's offset or its size would not fit in
// 32 bits. The limits are checked before any byte is copied.
std::expected<std::string, std::string> write_stored_zip(std::span<const ZipEntry> entries);

// The members of `archive` in file order, viewing `archive` (which must outlive them).
// The walk fails with exactly one of: "truncated archive", "bad local header signature at byte
// {p}", "truncated local header", "entry uses compression method {m}, expected store (0)",
// "truncated name", "non-utf8 entry name", "truncated entry data", "more than 65535 entries before
// the central directory" (the first that applies). After the walk, the archive is invalid, with
// one text naming the record and its byte offset, unless: the central directory starts where the
// walk stopped and holds one header per entry, in order, each agreeing with its local header
// (offset, name, method, flags, CRC-32 and both sizes) and on disk 0; the end record follows it
// directly, on disk 0, counts the entries, gives the directory's size and offset, has no comment
// and ends the archive; there is no ZIP64 record, locator or extra field; no entry uses a data
// descriptor or gives two different sizes; no name occurs twice; and every entry's CRC-32 matches
// its bytes. Last, no reader of another format may take the archive for its own (readers that pick
// the format by the bytes, such as bsdtar, would extract that instead): "bytes 0 to 511 form a tar
// header whose checksum holds, which tar readers take for a tar archive", and "an ISO 9660 volume
// descriptor at byte 32768, which disc image readers take for a disc image" ("CD001" at 32769).
// Every other field holds the writer's value, each failure naming the header, its byte offset and
// the field: in the local and the central header the version needed to extract (20), general
// purpose flags, time, date and extra field length (0), and in the central header as well the
// version made by (20, host system 0), file comment length and both attribute fields (0). Names
// must be ones that extractors take as they are: not empty, at most kMaxEntryNameBytes long, no
// leading "/" or drive prefix ("C:"), no control character, no backslash, no other byte outside
// printable ASCII (0x20 to 0x7E: the writer sets no UTF-8 flag, so extractors would read any other
// in a code page of their own), none of < > : " | ? *, no ";" (unzip drops a ";" and the digits
// after it), no trailing "/", no empty, "." or ".." part, no part longer than 255 bytes and none
// ending in "." or a space, no first part "__MACOSX" and no part beginning "._" (macOS takes both
// for metadata of another file), no part that Windows opens as a device (CON, PRN, AUX, NUL, COM1
// to COM9, LPT1 to LPT9, CONIN$, CONOUT$, any letter case, as the part before its first "." with
// trailing spaces dropped) and none holding "~" and a digit (a short name, which may stand for
// another file); no two names may be equal under ASCII case folding; and, checked once every name
// has passed those, no name may lie in a folder that another entry's name names as a file ("a/b"
// beside "a", or beside "A"). Each of these failures begins "entry at byte {p}".
// Anything the reader accepts is thus byte for byte the writer's archive of the entries it returns.
// Linear in the archive's length; allocates one ZipEntry, one local header record and at most 36
// bytes of the names' hashes per member (at most 65535).
std::expected<std::vector<ZipEntry>, std::string> read_stored_zip(std::string_view archive);

}  // namespace qm
