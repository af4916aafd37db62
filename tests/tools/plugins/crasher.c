/* A plugin that crashes the core on purpose: any parent packet addressed to
 * it (targets 0x03000000-0x030FFFFF) makes its IOCTL write through a null
 * pointer on the core's event-loop thread. */
#include <stddef.h>
#include <string.h>

#include "dvrcore/plugin.h"

#define EXPORT __attribute__((visibility("default")))

/* Null, read through volatile so that the compiler can't drop the store. */
static int* volatile Nowhere = NULL;

EXPORT int32_t Load(void* in, void* out) {
  (void)in;
  _LoadParmsOut* desc = (_LoadParmsOut*)out;
  desc->ID = 0x00300000u;
  return 0;
}

EXPORT int32_t IOCTL(void* in, void* out) {
  (void)out;
  const _IoctlParmsIn* request = (const _IoctlParmsIn*)in;
  if (request->Code == IOCTL_IPC_PACKET) {
    *Nowhere = 1;
  }
  return 0;
}
