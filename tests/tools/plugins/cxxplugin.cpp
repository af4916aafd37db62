// A plugin written in C++ whose entry points lack extern "C": the core's
// lookup of "Load" finds nothing, only the mangled names are exported.
#include <cstdint>

#include "dvrcore/plugin.h"

#define EXPORT __attribute__((visibility("default")))

EXPORT int32_t Load(void* in, void* out) {
  (void)in;
  static_cast<_LoadParmsOut*>(out)->ID = 0x00310000u;
  return 0;
}

namespace camera {
EXPORT int32_t Open(void*, void*) { return 0; }
}  // namespace camera

EXPORT int32_t Close(void*, void*) { return 0; }
