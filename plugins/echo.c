/*
 * echo: answers the parent.
 *
 * Every packet the parent addresses to this plugin (Target 0x01000000, the
 * plugin ID shifted left by four bits) comes in through IOCTL with
 * IOCTL_IPC_PACKET, on the core's event-loop thread.
 *   Type 1: the packet goes straight back to the parent, unchanged.
 *   Type 2: the payload takes the long road, to show requests and replies:
 *           echo raises a request event; the core runs the "upper" plugin's
 *           Read on a thread of its own with a private copy of the data;
 *           upper replies with a queued event carrying the request's ID;
 *           the dispatch loop delivers the reply to echo's Write, and echo
 *           sends it to the parent.
 */
#include "samples.h"

static EVENTPROC Core; /* set by Load, before any other call */
static uint32_t NextRequest = 1;

/* A request event: Source 0. The core copies the data for each reader
 * before this call returns, so the packet may be passed in place. */
static void AskUpper(const uint8_t* packet, uint32_t length) {
  uint32_t request = NextRequest++; /* only the event-loop thread gets here */
  DvrcoreRaise(Core, 0, SAMPLE_ROUTE, TYPE_SAMPLE_REQUEST, request, packet, length);
}

int32_t Load(void* in, void* out) {
  const _LoadParmsIn* parms = (const _LoadParmsIn*)in;
  _LoadParmsOut* self = (_LoadParmsOut*)out;
  int32_t refused = DvrcoreCheckApiVersion(parms, ECHO_ID, "echo");
  if (refused) return refused;
  Core = parms->EventProc;
  self->ID = ECHO_ID;
  /* Replies travel on routing flag 0x80: the mask for it is AcceptMask[7]. */
  self->AcceptMask[7] = DISPATCH_MATCH_WORD(TYPE_SAMPLE_REPLY);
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

/* The dispatch loop, on the core's main thread: upper's replies. */
int32_t Write(void* in, void* out) {
  const _WriteParmsIn* event = (const _WriteParmsIn*)in;
  (void)out; /* Hold stays 0: the data is not needed after this call */
  if (event->TypeCode == TYPE_SAMPLE_REPLY && event->Data)
    DvrcoreSendToParent(Core, ECHO_ID, event->Data, event->Length);
  return 0;
}

int32_t IOCTL(void* in, void* out) {
  const _IoctlParmsIn* request = (const _IoctlParmsIn*)in;
  const uint8_t* packet = (const uint8_t*)request->Data;
  IpcHeader header;
  (void)out;
  if (request->Code != IOCTL_IPC_PACKET || !packet) return 0;
  /* The packet lives in the core's receive buffer: valid only now. */
  memcpy(&header, packet, sizeof header);
  if (header.Type == ECHO_PLAIN) DvrcoreSendToParent(Core, ECHO_ID, packet, request->Length);
  if (header.Type == ECHO_VIA_UPPER) AskUpper(packet, request->Length);
  return 0;
}
