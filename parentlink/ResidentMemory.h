// Resident memory of the core, for throttling.
#ifndef DVRCORE_PARENTLINK_RESIDENTMEMORY_H
#define DVRCORE_PARENTLINK_RESIDENTMEMORY_H

#include <cstdint>

// Above this resident size the core throttles gated video streams.
constexpr uint64_t RESIDENT_LIMIT = 199229440;  // 190 MiB

// The resident size of this process in bytes, 0 when it can't be read.
// 64 bits wide, so that a process above 4 GiB is not read as small.
uint64_t ResidentBytes();

inline bool IsMemoryLow(uint64_t residentBytes) { return residentBytes > RESIDENT_LIMIT; }

#endif  // DVRCORE_PARENTLINK_RESIDENTMEMORY_H
