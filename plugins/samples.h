/* What the sample plugins agree on among themselves. */
#ifndef DVRCORE_SAMPLES_H
#define DVRCORE_SAMPLES_H

/* The compiler checks each entry point against its prototype, and the
 * prototypes export them from a library built with hidden visibility. */
#define DVRCORE_DECLARE_ENTRY_POINTS
#include "dvrcore/helpers.h"
#include "dvrcore/plugin.h"

/* Plugin IDs: 0x0NNN0000, unique. The parent addresses echo with
 * Target = ECHO_ID << 4. */
#define ECHO_ID 0x00100000u
#define UPPER_ID 0x00110000u
#define LOGWRITER_ID 0x00120000u
#define STATUSWATCH_ID 0x00130000u

/* Packet types the parent sends to echo. */
#define ECHO_PLAIN 1u
#define ECHO_VIA_UPPER 2u

/* echo and upper talk on routing flag 0x80 with two type codes of their own. */
#define SAMPLE_ROUTE EVENT_ROUTE_80
#define TYPE_SAMPLE_REQUEST 0x00000100u
#define TYPE_SAMPLE_REPLY 0x00000200u

#endif
