/* A plugin that checks the core's API version in Load. Built against
 * copies of the SDK header that claim other versions, it plays a plugin
 * made with an older or newer SDK. PLUGIN_NAME and PLUGIN_ID come from the
 * compile line. */
#define DVRCORE_DECLARE_ENTRY_POINTS
#include <dvrcore/helpers.h>

int32_t Load(void* in, void* out) {
  int32_t refused = DvrcoreCheckApiVersion((const _LoadParmsIn*)in, PLUGIN_ID, PLUGIN_NAME);
  if (refused) return refused;
  ((_LoadParmsOut*)out)->ID = PLUGIN_ID;
  return 0;
}

int32_t Open(void* in, void* out) {
  (void)in;
  (void)out;
  return 0;
}
int32_t Close(void* in, void* out) {
  (void)in;
  (void)out;
  return 0;
}
int32_t Unload(void* in, void* out) {
  (void)in;
  (void)out;
  return 0;
}
