/*
 * statuswatch: reports the core's memory throttling.
 *
 * The core publishes a small status document on routing flag 0x4
 * (EVENT_STATUS) when it starts its scheduler and whenever memory
 * throttling begins or ends:
 *   <?xml ?><mDVR><Memory ID="-2147483648" Throttling="1" Time="..." /></mDVR>
 * This plugin accepts it through Write and logs, at level 25, the state it
 * sees first and every change after that.
 */
#include "samples.h"

static EVENTPROC Core;
static int Known = -1; /* -1: no document yet */

static void Log(const char* text) { DvrcoreLog(Core, STATUSWATCH_ID, LOG_LEVEL_INFO, "%s", text); }

int32_t Load(void* in, void* out) {
  const _LoadParmsIn* parms = (const _LoadParmsIn*)in;
  _LoadParmsOut* self = (_LoadParmsOut*)out;
  int32_t refused = DvrcoreCheckApiVersion(parms, STATUSWATCH_ID, "statuswatch");
  if (refused) return refused;
  Core = parms->EventProc;
  self->ID = STATUSWATCH_ID;
  self->AcceptMask[2] = DISPATCH_MATCH_WORD(TYPE_XML_DOCUMENT); /* flag 0x4 */
  self->AcceptsWrites = 1;
  return 0;
}

int32_t Unload(void* in, void* out) {
  (void)in;
  (void)out;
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

int32_t Write(void* in, void* out) {
  const _WriteParmsIn* event = (const _WriteParmsIn*)in;
  const char* found;
  int throttled;
  (void)out;
  if (!(event->Kind & EVENT_STATUS) || event->TypeCode != TYPE_XML_DOCUMENT || !event->Data) return 0;
  /* The document is not NUL-terminated. */
  found = memmem(event->Data, event->Length, "Throttling=\"", 12);
  if (!found || (const char*)found + 12 >= (const char*)event->Data + event->Length) return 0;
  throttled = found[12] == '1';
  if (throttled == Known) return 0;
  Log(Known < 0 ? (throttled ? "memory throttling is on" : "memory throttling is off")
                : (throttled ? "memory throttling started" : "memory throttling ended"));
  Known = throttled;
  return 0;
}
