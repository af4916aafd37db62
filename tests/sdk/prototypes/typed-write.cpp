// A C++ plugin that declares its Write with C linkage but the wrong
// parameter types.
#include <dvrcore/plugin.h>

extern "C" int32_t Write(const _WriteParmsIn* in, _WriteParmsOut* out) {
  static_cast<void>(in);
  out->Hold = 0;
  return 0;
}
