/* A plugin whose Load takes typed blocks: the core calls it through
 * PLUGINENTRY, so the signature is wrong, yet it compiles unless the author
 * asks for the prototypes. */
#include <dvrcore/plugin.h>

int32_t Load(_LoadParmsIn* in, _LoadParmsOut* out) {
  (void)in;
  out->ID = 0x00500000u;
  return 0;
}
