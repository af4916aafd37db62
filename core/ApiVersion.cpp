// The plugin API this executable speaks, for plugins to check from Load.
#include "dvrcore/plugin.h"

extern "C" DVRCORE_EXPORT const uint32_t DvrcoreApiVersion = DVRCORE_API_VERSION;
