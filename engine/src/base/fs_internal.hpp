// Internal to the engine and its tests: the switch that makes open_beneath take the walk it uses
// where the kernel lacks openat2, so that the walk is tested on kernels that have it.
#pragma once

#if !defined(QM_ENGINE_INTERNAL)
#error "fs_internal.hpp is for the engine and its tests only"
#endif

namespace qm::fs_detail {

// While true, open_beneath walks folder by folder instead of calling openat2. Process-wide; only
// tests set it, around the calls they make.
void force_beneath_walk(bool on);

}  // namespace qm::fs_detail
