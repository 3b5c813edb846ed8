// SHA-256 (FIPS 180-4). One streaming core serves both the whole-buffer operations and the
// hashing of files in chunks with constant memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fs.hpp"

namespace qm {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
public:
    Sha256();
    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes) {
        update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }
    // Pads, finishes and returns the digest; the object must not be updated afterwards.
    Sha256Digest finish();

private:
    // The block compression kernel, picked once per process for this CPU
    // (sha256_kernels_internal.hpp lets tests pick another).
    using Compress = void (*)(std::array<std::uint32_t, 8>&, const std::uint8_t*, std::size_t);
    friend struct Sha256Internals;
    explicit Sha256(Compress compress);

    Compress compress_;
    std::array<std::uint32_t, 8> state_;
    std::array<std::uint8_t, 64> block_{};
    std::size_t block_used_ = 0;
    std::uint64_t total_bytes_ = 0;
};

Sha256Digest sha256_digest(std::span<const std::uint8_t> bytes);
Sha256Digest sha256_digest(std::string_view bytes);

// 64 lower-case hexadecimal characters.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);
std::string hex_lower(std::span<const std::uint8_t> bytes);

// The digest of a file's bytes, streamed in chunks with constant memory. The file is opened
// read-only without blocking (a FIFO never hangs the caller) and must be a regular file.
// Errors: Read with the path and the system error; Read with "not a regular file" otherwise.
Result<Sha256Digest> sha256_file(const std::filesystem::path& path,
                                 LinkPolicy links = LinkPolicy::NoFollow);

// As `sha256_file`, also giving the number of bytes that were hashed, so that a size and a digest
// recorded together always describe the same reading of the file.
struct FileDigest {
    Sha256Digest digest{};
    std::uint64_t size_bytes = 0;
};
Result<FileDigest> sha256_file_sized(const std::filesystem::path& path,
                                     LinkPolicy links = LinkPolicy::NoFollow);

// Feeds the bytes of the file into `hash` as sha256_file reads them and returns how many there
// were, for a digest that covers more than one file. After a failure part of the file may have
// been fed. Errors: those of sha256_file.
Result<std::uint64_t> sha256_update_file(Sha256& hash, const std::filesystem::path& path,
                                         LinkPolicy links);

// As sha256_update_file, for a regular file already open. Errors: the system error of a read.
std::expected<std::uint64_t, SystemError> sha256_update_open_file(Sha256& hash,
                                                                  const RegularFile& file);

}  // namespace qm
