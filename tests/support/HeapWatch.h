// Whether the core still has a data block allocated, seen through the
// allocator's own count of live bytes.
#ifndef DVRCORE_TESTS_SUPPORT_HEAPWATCH_H
#define DVRCORE_TESTS_SUPPORT_HEAPWATCH_H

#include <cstddef>

namespace testing_support {

// With glibc the count is mallinfo2().hblkhd, the bytes in mmapped chunks: a
// block of BIG_BLOCK bytes is always mmapped (the threshold is pinned so it
// can't drift upwards) and leaves the count the moment it is freed, and
// small allocations of other threads don't disturb it. Under AddressSanitizer
// and ThreadSanitizer, which replace the allocator, their own count of
// allocated bytes serves the same purpose. Counts are taken in whole blocks,
// so that small allocations made meanwhile don't matter.
constexpr std::size_t BIG_BLOCK = std::size_t(1) << 20;

// A fixed threshold: glibc would otherwise raise it to the size of the
// first mmapped block freed, and later blocks of that size would come from
// the heap, out of sight of hblkhd.
void PinMmapThreshold();

class HeapWatch {
 public:
  HeapWatch();
  // BIG_BLOCK-sized blocks allocated since construction less those freed,
  // read again for a few seconds until it is `expected`: a sanitizer's count
  // briefly misses what a thread did while that thread ends.
  long BlocksAlive(long expected) const;

 private:
  std::size_t Baseline;
};

}  // namespace testing_support

#endif  // DVRCORE_TESTS_SUPPORT_HEAPWATCH_H
