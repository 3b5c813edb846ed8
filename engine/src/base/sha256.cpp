/*
 * Implements SHA-256 on a streaming object: update gathers input into 64-byte blocks and hands
 * whole blocks to a compression function, and finish appends the padding and length before reading
 * the state out big-endian. The compression function is the portable one or the SHA-NI one, chosen
 * once per process unless sha256_digest_with names a kernel. The file functions open a regular
 * file and feed it through read_fd in chunks sized from the size it had when opened, returning how
 * many bytes were hashed.
 */
#include "base/sha256.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/sha256_kernels_internal.hpp"
#include "base/sha256_shani_internal.hpp"
#include "base/text.hpp"

namespace qm {

namespace {

// The SHA-256 initial hash value that every new object starts from.
constexpr std::array<std::uint32_t, 8> kInitial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Processes `blocks` consecutive 64-byte blocks from `data`, each first expanded from its sixteen
// big-endian words into the 64-word message schedule.
void compress_portable(Sha256State& h, const std::uint8_t* data, std::size_t blocks) {
    for (std::size_t b = 0; b < blocks; ++b, data += 64) {
        std::uint32_t w[64];
        for (int i = 0; i < 16; ++i) {
            w[i] = (std::uint32_t{data[4 * i]} << 24) | (std::uint32_t{data[4 * i + 1]} << 16) |
                   (std::uint32_t{data[4 * i + 2]} << 8) | std::uint32_t{data[4 * i + 3]};
        }
        for (int i = 16; i < 64; ++i) {
            const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = h[0], bb = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6],
                      hh = h[7];
        for (int i = 0; i < 64; ++i) {
            const std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
            const std::uint32_t ch = (e & f) ^ (~e & g);
            const std::uint32_t t1 = hh + s1 + ch + kSha256Round[i] + w[i];
            const std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
            const std::uint32_t maj = (a & bb) ^ (a & c) ^ (bb & c);
            const std::uint32_t t2 = s0 + maj;
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = bb;
            bb = a;
            a = t1 + t2;
        }
        h[0] += a;
        h[1] += bb;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += hh;
    }
}

Sha256Compress compress_for(Sha256Kernel kernel) {
    switch (kernel) {
    case Sha256Kernel::Portable: return compress_portable;
    case Sha256Kernel::ShaNi: return sha256_compress_shani;
    }
    std::unreachable();
}

}  // namespace

bool sha256_kernel_available(Sha256Kernel kernel) {
    switch (kernel) {
    case Sha256Kernel::Portable: return true;
    case Sha256Kernel::ShaNi: return sha256_shani_supported();
    }
    std::unreachable();
}

Sha256Kernel sha256_chosen_kernel() {
    // Asked once: the answer cannot change while the process runs.
    static const Sha256Kernel kernel =
        sha256_kernel_available(Sha256Kernel::ShaNi) ? Sha256Kernel::ShaNi : Sha256Kernel::Portable;
    return kernel;
}

struct Sha256Internals {
    // Reaches the private constructor so that a given kernel is used instead of the chosen one.
    static Sha256 with(Sha256Kernel kernel) { return Sha256(compress_for(kernel)); }
};

Sha256Digest sha256_digest_with(Sha256Kernel kernel,
                                std::span<const std::span<const std::uint8_t>> pieces) {
    Sha256 hash = Sha256Internals::with(kernel);
    for (const auto piece : pieces) hash.update(piece);
    return hash.finish();
}

Sha256::Sha256() : Sha256(compress_for(sha256_chosen_kernel())) {}

Sha256::Sha256(Compress compress) : compress_(compress), state_(kInitial) {}

void Sha256::update(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* data = bytes.data();
    std::size_t size = bytes.size();
    total_bytes_ += size;
    // A partly filled block is completed first; if the input runs out before it fills, everything
    // stays buffered and nothing is compressed.
    if (block_used_ > 0) {
        const std::size_t take = std::min(size, block_.size() - block_used_);
        std::memcpy(block_.data() + block_used_, data, take);
        block_used_ += take;
        data += take;
        size -= take;
        if (block_used_ < block_.size()) return;
        compress_(state_, block_.data(), 1);
        block_used_ = 0;
    }
    // Whole blocks are compressed straight from the input without copying; the rest, under 64
    // bytes, waits in block_.
    const std::size_t whole = size / 64;
    if (whole > 0) {
        compress_(state_, data, whole);
        data += whole * 64;
        size -= whole * 64;
    }
    if (size > 0) {
        std::memcpy(block_.data(), data, size);
        block_used_ = size;
    }
}

Sha256Digest Sha256::finish() {
    const std::uint64_t bit_length = total_bytes_ * 8;
    std::array<std::uint8_t, 72> tail{};
    tail[0] = 0x80;
    // The padding is 0x80, zeros, then the 64-bit big-endian bit length, ending on a block
    // boundary: with 10 bytes pending pad is 46 and 10 + 46 + 8 = 64; with 60 pending pad is 60
    // and 128 bytes make two blocks. The largest case, 56 pending, needs all 72 bytes of tail.
    const std::size_t pad = (block_used_ < 56 ? 56 : 120) - block_used_;
    for (int i = 0; i < 8; ++i)
        tail[pad + i] = static_cast<std::uint8_t>(bit_length >> (56 - 8 * i));
    // update counts the tail into total_bytes_, so the count is restored to stay the length of the
    // message itself.
    const std::uint64_t saved = total_bytes_;
    update(std::span(tail.data(), pad + 8));
    total_bytes_ = saved;
    Sha256Digest out;
    for (int i = 0; i < 8; ++i) {
        out[4 * i] = static_cast<std::uint8_t>(state_[i] >> 24);
        out[4 * i + 1] = static_cast<std::uint8_t>(state_[i] >> 16);
        out[4 * i + 2] = static_cast<std::uint8_t>(state_[i] >> 8);
        out[4 * i + 3] = static_cast<std::uint8_t>(state_[i]);
    }
    return out;
}

Sha256Digest sha256_digest(std::span<const std::uint8_t> bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.finish();
}

Sha256Digest sha256_digest(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.finish();
}

// Each byte gives two characters, high nibble first.
std::string hex_lower(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out.push_back(kHexLower[b >> 4]);
        out.push_back(kHexLower[b & 0x0F]);
    }
    return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    return hex_lower(sha256_digest(bytes));
}
std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256_digest(bytes)); }

Result<Sha256Digest> sha256_file(const std::filesystem::path& path, LinkPolicy links) {
    auto sized = sha256_file_sized(path, links);
    if (!sized) return std::unexpected(sized.error());
    return sized->digest;
}

// The size returned is the count of bytes actually fed, which can differ from the size the file
// had when it was opened.
Result<FileDigest> sha256_file_sized(const std::filesystem::path& path, LinkPolicy links) {
    Sha256 hash;
    const auto size_bytes = sha256_update_file(hash, path, links);
    if (!size_bytes) return std::unexpected(size_bytes.error());
    return FileDigest{hash.finish(), *size_bytes};
}

Result<std::uint64_t> sha256_update_file(Sha256& hash, const std::filesystem::path& path,
                                         LinkPolicy links) {
    const auto file = open_regular_file(path, links, FolderIs::NotRegular);
    if (!file) return fail_read(path, file.error());
    const auto size_bytes = sha256_update_open_file(hash, *file);
    if (!size_bytes) return fail_read(path, size_bytes.error());
    return *size_bytes;
}

std::expected<std::uint64_t, SystemError> sha256_update_open_file(Sha256& hash,
                                                                  const RegularFile& file) {
    // Up to 1 MiB, but no bigger than the file and its end need: a small file is hashed without a
    // large buffer. The file may still grow; the loop reads until its end.
    constexpr std::uint64_t kMaxBuffer = 1 << 20;
    constexpr std::uint64_t kMinBuffer = 4096;
    const std::uint64_t size = file.size_bytes;
    // A 100-byte file reads in 4096-byte chunks, a 500000-byte one in 500001, and one reporting 0
    // bytes or at least 1 MiB in 1 MiB. One byte beyond the size lets the first read reach the end
    // and come back short, so a file that did not grow needs a single read.
    const std::uint64_t chunk =
        size > 0 && size < kMaxBuffer ? std::max(size + 1, kMinBuffer) : kMaxBuffer;
    std::string buffer;
    buffer.reserve(static_cast<std::size_t>(chunk));
    std::uint64_t size_bytes = 0;
    for (;;) {
        buffer.clear();
        // Each read starts at the count hashed so far, so the offset follows the data already fed.
        if (auto read = read_fd(file.fd.get(), size_bytes, chunk, buffer); !read)
            return std::unexpected(read.error());
        hash.update(buffer);
        size_bytes += buffer.size();
        if (buffer.size() < chunk)
            return size_bytes;  // read_fd stops short only at the end of the file
    }
}

}  // namespace qm
