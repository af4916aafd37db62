/*
 * upper: serves echo's requests on reader threads.
 *
 * It asks for an asynchronous reader, so the core calls Read once on a
 * standing reader thread after opening (an empty request, which this plugin
 * simply returns from) and once more, on a new thread, for every request
 * event it accepts. A request carries a private copy of the data, freed by
 * the core when Read returns. The reply is a queued event with the same
 * RequestID; the core accepts it only from a thread that serves a request.
 */
#include <ctype.h>

#include "samples.h"

static EVENTPROC Core;

int32_t Load(void* in, void* out) {
  const _LoadParmsIn* parms = (const _LoadParmsIn*)in;
  _LoadParmsOut* self = (_LoadParmsOut*)out;
  int32_t refused = DvrcoreCheckApiVersion(parms, UPPER_ID, "upper");
  if (refused) return refused;
  Core = parms->EventProc;
  self->ID = UPPER_ID;
  /* Requests are matched with the request road's word. */
  self->AcceptMask[7] = REQUEST_MATCH_WORD(TYPE_SAMPLE_REQUEST);
  self->WantAsyncReader = 1;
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

int32_t Read(void* in, void* out) {
  const _ReadParmsIn* request = (const _ReadParmsIn*)in;
  uint8_t* packet = (uint8_t*)request->Data;
  uint32_t i;
  (void)out;
  if (request->RequestID == 0 || !packet || request->Length < IPC_HEADER_SIZE) return 0;

  /* The copy is ours to change: upper-case the payload in place. */
  for (i = IPC_HEADER_SIZE; i < request->Length; ++i) packet[i] = (uint8_t)toupper(packet[i]);

  /* The reply: a queued event with the request's ID. The core copies the
   * data before this call returns. */
  DvrcoreRaise(Core, UPPER_ID, SAMPLE_ROUTE, TYPE_SAMPLE_REPLY, request->RequestID, packet, request->Length);
  return 0;
}
