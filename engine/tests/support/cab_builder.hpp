// A small cabinet writer for tests: stored, MSZIP (through zlib) and LZX-uncompressed folders,
// with every header field open to damage.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::test {

using Bytes = std::vector<std::uint8_t>;

// Copies each char of `s` as one byte, with no encoding step, so a string payload lands in a
// folder byte for byte.
inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Little-endian, low byte first; bits above 16 are dropped, so put16(out, 0x12345) writes 45 23.
inline void put16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Two halves, low half first, giving the four little-endian bytes of `v`.
inline void put32(Bytes& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// The cabinet checksum (32-bit little-endian words XORed, a 1..3 byte tail packed first byte
// highest).
inline std::uint32_t cab_checksum(const std::uint8_t* p, std::size_t n, std::uint32_t seed) {
    // The seed lets one sum run over several pieces: bytes() first sums a block's data with seed
    // 0, then passes that result as the seed for the block's header fields.
    std::uint32_t sum = seed;
    for (; n >= 4; n -= 4, p += 4)
        sum ^= p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    std::uint32_t tail = 0;
    // Leftover bytes shift in from the right, so a tail of 01 02 becomes 0x0102 before the final
    // XOR.
    for (std::size_t i = 0; i < n; ++i) tail = tail << 8 | p[i];
    return sum ^ tail;
}

// Fill folders and files, directly or through the helpers, then call bytes(), which lays out
// header, folder table, file table and data blocks and computes each offset, count and checksum
// unless a forced value overrides it. File::folder holds the index a folder helper returned.
struct CabBuilder {
    struct Block {
        Bytes data;
        // Written as cbUncomp; the helpers set it to the number of content bytes in the block.
        std::uint16_t uncompressed = 0;
        bool checksum = true;               // write a real checksum (otherwise 0, "none")
        std::optional<std::uint32_t> csum;  // a forced checksum value
    };
    struct Folder {
        std::uint16_t type = 0;  // typeCompress
        std::vector<Block> blocks;
        std::optional<std::uint16_t> block_count;  // a forced cCFData
    };
    struct File {
        std::string name;
        std::uint32_t size = 0;
        // Offset of the member within its folder's uncompressed content, not within the cabinet.
        std::uint32_t offset = 0;
        std::uint16_t folder = 0;
    };

    // Written as is, but the size sums in bytes() count four bytes for it, so a signature of
    // another length moves every later byte away from the offsets written.
    std::string signature = "MSCF";
    std::uint8_t version_major = 1, version_minor = 3;
    std::optional<std::uint32_t> total_size;  // cbCabinet; the real size when absent
    std::uint16_t flags = 0;
    // Counted and written only when flags bit 4 is set; folder_reserve and data_reserve bytes, by
    // contrast, go into every folder entry and data block whatever the flags.
    std::uint16_t header_reserve = 0;
    std::uint8_t folder_reserve = 0, data_reserve = 0;
    std::string prev_cabinet, prev_disk, next_cabinet, next_disk;
    std::vector<Folder> folders;
    std::vector<File> files;

    // A stored folder holding `content`, in blocks of at most `block` bytes; returns its index.
    std::uint16_t stored_folder(const Bytes& content, std::size_t block = 32768) {
        Folder f;
        f.type = 0;
        // Example: 70000 bytes with the default block size give blocks of 32768, 32768 and 4464
        // bytes; empty content gives a folder with no blocks.
        for (std::size_t at = 0; at < content.size(); at += block) {
            const std::size_t n = std::min(block, content.size() - at);
            f.blocks.push_back(Block{Bytes(content.begin() + static_cast<std::ptrdiff_t>(at),
                                           content.begin() + static_cast<std::ptrdiff_t>(at + n)),
                                     static_cast<std::uint16_t>(n),
                                     true,
                                     {}});
        }
        folders.push_back(std::move(f));
        return static_cast<std::uint16_t>(folders.size() - 1);
    }

    // One MSZIP block: "CK" and raw deflate of `chunk` with `dictionary` preset.
    static Bytes mszip_block(const Bytes& chunk, const Bytes& dictionary) {
        z_stream zs{};
        // Negative window bits make zlib write raw deflate with no zlib header or trailer, so the
        // "CK" marker is followed directly by the deflate data.
        deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        if (!dictionary.empty())
            deflateSetDictionary(&zs, dictionary.data(), static_cast<uInt>(dictionary.size()));
        // deflateBound gives the worst-case size of this stream, so the single Z_FINISH call has
        // room to finish.
        Bytes out(2 + deflateBound(&zs, chunk.size()) + 16);
        out[0] = 'C';
        out[1] = 'K';
        zs.next_in = const_cast<Bytef*>(chunk.data());
        zs.avail_in = static_cast<uInt>(chunk.size());
        zs.next_out = out.data() + 2;
        zs.avail_out = static_cast<uInt>(out.size() - 2);
        deflate(&zs, Z_FINISH);
        // Trims the buffer to the bytes deflate actually wrote after the marker.
        out.erase(out.begin() + (zs.next_out - out.data()), out.end());
        deflateEnd(&zs);
        return out;
    }

    // An MSZIP folder holding `content` in 32 KiB blocks, each with the previous one as dictionary.
    std::uint16_t mszip_folder(const Bytes& content) {
        Folder f;
        f.type = 1;
        // Holds the uncompressed bytes of the previous block; the first block gets an empty
        // dictionary.
        Bytes previous;
        for (std::size_t at = 0; at < content.size(); at += 32768) {
            const std::size_t n = std::min<std::size_t>(32768, content.size() - at);
            Bytes chunk(content.begin() + static_cast<std::ptrdiff_t>(at),
                        content.begin() + static_cast<std::ptrdiff_t>(at + n));
            f.blocks.push_back(
                Block{mszip_block(chunk, previous), static_cast<std::uint16_t>(n), true, {}});
            previous = std::move(chunk);
        }
        folders.push_back(std::move(f));
        return static_cast<std::uint16_t>(folders.size() - 1);
    }

    // An MSZIP folder of `size` zero bytes, cheaply: every full block after the first is the same.
    std::uint16_t mszip_zeros_folder(std::uint64_t size) {
        Folder f;
        f.type = 1;
        // Two full blocks are compressed once and copied for each full block: the first with no
        // dictionary, the rest with a block of zeros as dictionary, the same inputs mszip_folder
        // would use for zero content.
        const Bytes zeros(32768, 0);
        const Bytes first = mszip_block(zeros, {});
        const Bytes later = mszip_block(zeros, zeros);
        for (std::uint64_t at = 0; at < size; at += 32768) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(32768, size - at));
            // Only a short final block is compressed here. Example: size 70000 gives `first`,
            // `later` and a 4464-byte block compressed with the zeros dictionary; a size under
            // 32768 gives one block with no dictionary.
            Bytes data = n < 32768 ? mszip_block(Bytes(n, 0), at == 0 ? Bytes{} : zeros)
                                   : (at == 0 ? first : later);
            f.blocks.push_back(Block{std::move(data), static_cast<std::uint16_t>(n), true, {}});
        }
        folders.push_back(std::move(f));
        return static_cast<std::uint16_t>(folders.size() - 1);
    }

    // An LZX folder (window 2^window_bits) whose stream is one uncompressed LZX block per frame.
    // With e8_size the stream announces E8 translation of that size (content is written as is).
    std::uint16_t lzx_uncompressed_folder(const Bytes& content, unsigned window_bits = 16,
                                          std::uint32_t e8_size = 0) {
        Folder f;
        // Window bits go in the high byte: window_bits 16 gives type 0x1003.
        f.type = static_cast<std::uint16_t>(3 | window_bits << 8);
        // The frame == 0 test makes empty content still yield one frame holding an empty
        // uncompressed block.
        for (std::size_t at = 0, frame = 0; at < content.size() || frame == 0;
             at += 32768, ++frame) {
            const std::size_t n = std::min<std::size_t>(32768, content.size() - at);
            // Bits, most significant first in 16-bit little-endian words.
            std::vector<int> bits;
            auto put_bits = [&](std::uint32_t v, int count) {
                for (int i = count - 1; i >= 0; --i) bits.push_back(static_cast<int>((v >> i) & 1));
            };
            if (frame == 0) {
                // The E8 flag, and its 32-bit size when set, appear only in the first frame, ahead
                // of the first block header.
                put_bits(e8_size != 0, 1);  // E8 translation flag
                if (e8_size != 0) {
                    put_bits(e8_size >> 16, 16);
                    put_bits(e8_size & 0xFFFF, 16);
                }
            }
            // Header bit counts: frame 0 has 28 bits (60 with an E8 size) and later frames 27, so
            // the padding below brings them to 32 or 64 bits.
            put_bits(3, 3);                                     // block type: uncompressed
            // The 24-bit block size goes as 16 high bits then 8 low bits; for n = 32768 that is
            // 128 then 0.
            put_bits(static_cast<std::uint32_t>(n) >> 8, 16);   // block size, high 16 bits
            put_bits(static_cast<std::uint32_t>(n) & 0xFF, 8);  // block size, low 8 bits
            // Padding to the next 16-bit boundary (a whole word when already there).
            do bits.push_back(0);
            while (bits.size() % 16 != 0);
            Bytes data;
            // Each run of 16 bits is packed first bit highest and stored as a little-endian word.
            for (std::size_t i = 0; i < bits.size(); i += 16) {
                std::uint32_t word = 0;
                for (int b = 0; b < 16; ++b)
                    word = word << 1 |
                           static_cast<std::uint32_t>(bits[i + static_cast<std::size_t>(b)]);
                put16(data, word);
            }
            // Three 32-bit values of 1 follow the padded header, then the frame's raw content.
            for (int r = 0; r < 3; ++r) put32(data, 1);  // R0, R1, R2
            data.insert(data.end(), content.begin() + static_cast<std::ptrdiff_t>(at),
                        content.begin() + static_cast<std::ptrdiff_t>(at + n));
            // The pad byte is part of the block data but not of cbUncomp, which stays n.
            if (n & 1) data.push_back(0);  // pad byte after an odd size
            f.blocks.push_back(Block{std::move(data), static_cast<std::uint16_t>(n), true, {}});
            if (content.empty()) break;
        }
        folders.push_back(std::move(f));
        return static_cast<std::uint16_t>(folders.size() - 1);
    }

    // Returns the builder so calls chain; `offset` and `size` are stored as given, with no check
    // against the folder's content.
    CabBuilder& file(std::string name, std::uint16_t folder, std::uint32_t offset,
                     std::uint32_t size) {
        files.push_back(File{std::move(name), size, offset, folder});
        return *this;
    }

    // One stored folder holding the given members one after another.
    static CabBuilder stored(const std::vector<std::pair<std::string, std::string>>& members) {
        CabBuilder b;
        Bytes content;
        for (const auto& [name, data] : members) {
            // Offsets accumulate: members of 3 and 5 bytes get offsets 0 and 3 in folder 0, the
            // one folder this fresh builder gets below.
            b.file(name, 0, static_cast<std::uint32_t>(content.size()),
                   static_cast<std::uint32_t>(data.size()));
            content.insert(content.end(), data.begin(), data.end());
        }
        b.stored_folder(content);
        return b;
    }

    // Likewise, MSZIP-compressed.
    static CabBuilder mszip(const std::vector<std::pair<std::string, std::string>>& members) {
        CabBuilder b;
        Bytes content;
        for (const auto& [name, data] : members) {
            b.file(name, 0, static_cast<std::uint32_t>(content.size()),
                   static_cast<std::uint32_t>(data.size()));
            content.insert(content.end(), data.begin(), data.end());
        }
        b.mszip_folder(content);
        return b;
    }

    Bytes bytes() const {
        // Flags bit 4 adds the reserve-size fields, bit 1 the previous cabinet and disk names, bit
        // 2 the next ones; the size sums here follow the same flags as the writing code below, and
        // the two must stay in step.
        const bool reserve = (flags & 4) != 0;
        // 36 bytes of fixed header fields, plus 4 for the three reserve-size fields and
        // header_reserve bytes when bit 4 is set.
        std::size_t header = 36 + (reserve ? 4 + header_reserve : 0);
        auto name_size = [](const std::string& s) { return s.size() + 1; };
        if (flags & 1) header += name_size(prev_cabinet) + name_size(prev_disk);
        if (flags & 2) header += name_size(next_cabinet) + name_size(next_disk);
        const std::size_t folder_table = folders.size() * (8 + folder_reserve);
        std::size_t file_table = 0;
        for (const File& f : files) file_table += 16 + name_size(f.name);
        // Example: no flags, one folder and one file named "a" give 36 + 8 + 18, so data starts at
        // 62.
        std::size_t data_at = header + folder_table + file_table;
        std::vector<std::size_t> folder_data;
        std::size_t total = data_at;
        for (const Folder& f : folders) {
            folder_data.push_back(total);
            // Each data block takes an 8-byte header, data_reserve bytes and its data; folder_data
            // keeps where each folder's first block starts, and total ends as the size of the
            // whole cabinet.
            for (const Block& b : f.blocks) total += 8 + data_reserve + b.data.size();
        }

        Bytes out;
        out.insert(out.end(), signature.begin(), signature.end());           // signature "MSCF"
        put32(out, 0);                                                       // reserved1
        // A forced total_size changes only this field, not the layout.
        put32(out, total_size.value_or(static_cast<std::uint32_t>(total)));  // cbCabinet
        put32(out, 0);                                                       // reserved2
        // The file table starts right after the header and the folder table.
        put32(out, static_cast<std::uint32_t>(header + folder_table));       // coffFiles
        put32(out, 0);                                                       // reserved3
        out.push_back(version_minor);                                        // versionMinor
        out.push_back(version_major);                                        // versionMajor
        put16(out, static_cast<std::uint32_t>(folders.size()));              // cFolders
        put16(out, static_cast<std::uint32_t>(files.size()));                // cFiles
        put16(out, flags);                                                   // flags
        put16(out, 0x1234);                                                  // setID
        put16(out, 0);                                                       // iCabinet
        if (reserve) {
            put16(out, header_reserve);                   // cbCFHeader
            out.push_back(folder_reserve);                // cbCFFolder
            out.push_back(data_reserve);                  // cbCFData
            out.insert(out.end(), header_reserve, 0xAA);  // abReserve
        }
        auto put_name = [&](const std::string& s) {
            out.insert(out.end(), s.begin(), s.end());
            out.push_back(0);
        };
        if (flags & 1) {
            put_name(prev_cabinet);  // szCabinetPrev
            put_name(prev_disk);     // szDiskPrev
        }
        if (flags & 2) {
            put_name(next_cabinet);  // szCabinetNext
            put_name(next_disk);     // szDiskNext
        }
        for (std::size_t i = 0; i < folders.size(); ++i) {
            put32(out, static_cast<std::uint32_t>(folder_data[i]));  // coffCabStart
            // A forced cCFData changes only the count written, not the blocks emitted.
            put16(out, folders[i].block_count.value_or(
                           static_cast<std::uint16_t>(folders[i].blocks.size())));  // cCFData
            put16(out, folders[i].type);                                            // typeCompress
            out.insert(out.end(), folder_reserve, 0xBB);                            // abReserve
        }
        for (const File& f : files) {
            put32(out, f.size);    // cbFile
            put32(out, f.offset);  // uoffFolderStart
            put16(out, f.folder);  // iFolder
            put16(out, 0x2821);    // date
            put16(out, 0x0000);    // time
            put16(out, 0x0020);    // attribs
            put_name(f.name);      // szName
        }
        for (const Folder& f : folders) {
            for (const Block& b : f.blocks) {
                Bytes head;
                put16(head, static_cast<std::uint32_t>(b.data.size()));  // cbData
                put16(head, b.uncompressed);                             // cbUncomp
                head.insert(head.end(), data_reserve, 0xCC);             // abReserve
                std::uint32_t csum = 0;
                // With checksum off the field stays 0; otherwise the sum covers the data first,
                // then cbData, cbUncomp and the reserve bytes, leaving out the csum field itself.
                if (b.checksum)
                    csum = cab_checksum(head.data(), head.size(),
                                        cab_checksum(b.data.data(), b.data.size(), 0));
                // A forced csum replaces the computed or zero value, even when checksum is false.
                put32(out, b.csum.value_or(csum));  // csum
                out.insert(out.end(), head.begin(), head.end());
                out.insert(out.end(), b.data.begin(), b.data.end());  // ab
            }
        }
        return out;
    }
};

}  // namespace qm::test
