/*
 * Counts how many 1 MiB blocks are live compared with a baseline, using the sanitizer's
 * allocated-byte count when built under ASan or TSan and glibc's mmapped-chunk bytes otherwise.
 */
#include "HeapWatch.h"

#include <malloc.h>

#include <chrono>
#include <cmath>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DVRCORE_TEST_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DVRCORE_TEST_SANITIZER_HEAP 1
#endif
#endif

#ifdef DVRCORE_TEST_SANITIZER_HEAP
extern "C" std::size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace testing_support {

namespace {

std::size_t LiveHeapBytes() {
#ifdef DVRCORE_TEST_SANITIZER_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().hblkhd;
#endif
}

}  // namespace

// 128 KiB, well below BIG_BLOCK, so every block of that size is mmapped.
void PinMmapThreshold() { mallopt(M_MMAP_THRESHOLD, 128 * 1024); }

HeapWatch::HeapWatch() {
  PinMmapThreshold();
  // Two equal readings in a row: a thread of an earlier test may be ending.
  Baseline = LiveHeapBytes();
  // At most 200 rounds of 2 ms, about 0.4 s; the baseline is the last reading taken.
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::size_t again = LiveHeapBytes();
    if (again == Baseline) break;
    Baseline = again;
  }
}

long HeapWatch::BlocksAlive(long expected) const {
  auto count = [this] {
    double bytes = static_cast<double>(LiveHeapBytes()) - static_cast<double>(Baseline);
    // Rounded to whole blocks: a gain of 1,060,000 bytes gives 1.01 and counts as 1 block, and any
    // drift under half a block counts as 0. Fewer bytes than the baseline gives a negative count.
    return std::lround(bytes / static_cast<double>(BIG_BLOCK));
  };
  long alive = count();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Read again every millisecond for up to 5 s; when the time runs out, the last count is returned
  // even if it isn't `expected`.
  while (alive != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    alive = count();
  }
  return alive;
}

}  // namespace testing_support
