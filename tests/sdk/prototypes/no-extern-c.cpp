// A C++ plugin whose author forgot extern "C": right signatures, C++
// linkage, unless the header declares the entry points first.
#include <dvrcore/plugin.h>

int32_t Load(void* in, void* out) {
  static_cast<void>(in);
  static_cast<_LoadParmsOut*>(out)->ID = 0x00510000u;
  return 0;
}

int32_t Open(void*, void*) { return 0; }
