// Shared by the stand-ins: asking for memory another core last touched,
// for writing, ahead of the stores that will need it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform_common {

// Every cache line of [p, p + bytes). A hint only: it never faults.
inline void PrefetchForWrite(const void* p, size_t bytes) {
    const auto first = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{63};
    const auto end = reinterpret_cast<uintptr_t>(p) + bytes;
    for (uintptr_t line = first; line < end; line += 64) {
#if defined(__x86_64__)
        // The builtin emits a read prefetch unless the target names the
        // write prefetch; older processors run this one as a no-op.
        asm volatile("prefetchw (%0)" ::"r"(line));
#else
        __builtin_prefetch(reinterpret_cast<const void*>(line), 1);
#endif
    }
}

}  // namespace platform_common
