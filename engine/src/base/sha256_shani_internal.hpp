// The SHA-256 compression function on the x86 SHA extensions. Its one caller is sha256.cpp, which
// picks it once at start-up when sha256_shani_supported() says the CPU has them; this file pair is
// the only code built for those instructions (no global -msha), so the engine runs on any x86-64.
#pragma once

#ifndef QM_ENGINE_INTERNAL
#error "base/sha256_shani_internal.hpp is internal to the engine's base layer and its tests"
#endif

#include <cstddef>
#include <cstdint>

#include "base/sha256_kernels_internal.hpp"

namespace qm {

// True when the CPU has the SHA and SSE4.1 extensions (false on every other architecture).
bool sha256_shani_supported();

// Runs `count` 64-byte blocks through the compression function. Only call it when
// sha256_shani_supported() is true; otherwise the CPU faults on an unknown instruction.
void sha256_compress_shani(Sha256State& state, const std::uint8_t* blocks, std::size_t count);

}  // namespace qm
