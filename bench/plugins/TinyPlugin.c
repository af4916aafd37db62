/* The least a plugin can be: eight entry points that do nothing. Copied as
 * tinyNNN.so, it takes the ID (0x100 + NNN) << 16, so a hundred copies load
 * side by side. Used to time the loading of many plugins. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include "dvrcore/plugin.h"

#define EXPORT __attribute__((visibility("default")))

EXPORT int32_t Load(void* in, void* out) {
  Dl_info info;
  const char* name;
  unsigned number = 0;
  (void)in;
  if (dladdr((void*)&Load, &info) && info.dli_fname) {
    name = strrchr(info.dli_fname, '/');
    name = name ? name + 1 : info.dli_fname;
    if (strncmp(name, "tiny", 4) == 0) number = (unsigned)strtoul(name + 4, NULL, 10);
  }
  ((_LoadParmsOut*)out)->ID = (0x100u + number) << 16;
  return 0;
}

EXPORT int32_t Unload(void* in, void* out) {
  (void)in;
  (void)out;
  return 0;
}
EXPORT int32_t Open(void* in, void* out) {
  (void)in;
  (void)out;
  return 0;
}
EXPORT int32_t Close(void* in, void* out) {
  (void)in;
  (void)out;
  return 0;
}
EXPORT int32_t Read(void* in, void* out) {
  (void)in;
  (void)out;
  return 0;
}
EXPORT int32_t Write(void* in, void* out) {
  (void)in;
  (void)out;
  return 0;
}
EXPORT int32_t Seek(void* in, void* out) {
  (void)in;
  (void)out;
  return 0;
}
EXPORT int32_t IOCTL(void* in, void* out) {
  (void)in;
  (void)out;
  return 0;
}
