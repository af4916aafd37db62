/*
 * Small helpers for plugin authors: each builds one event record and raises
 * it through the core's EVENTPROC, so a plugin needs no record of its own
 * for the common calls. Every helper returns the event's Result (RESULT_OK,
 * RESULT_REFUSED, ...).
 *
 *   DvrcoreLog          a printf-style log line at a level
 *   DvrcoreSendToParent a copy of a block, written to the parent
 *   DvrcoreSendPacket   a packet (header and payload) to the parent
 *   DvrcoreRaise        any event with data: queued, request or reply
 *   DvrcoreRelease      give back a block held from Write or IOCTL
 *
 * `core` is the EventProc of _LoadParmsIn, `source` the plugin's own ID.
 * All of them may be called from any thread, from inside any entry point,
 * once Load has been entered. C99 and C++, static inline, nothing to link.
 */
#ifndef DVRCORE_HELPERS_H
#define DVRCORE_HELPERS_H

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dvrcore/plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest log text, NUL included; longer texts are cut. */
#define DVRCORE_LOG_MAX 512

/* Raises one event of `kind` and `type` with `length` bytes at `data`. The
 * core copies what it keeps before this returns (except for
 * EVENT_SEND_TO_PARENT, see DvrcoreSendToParent). `source` 0 makes it a
 * request event; a nonzero `request` on a queued event makes it a reply. */
static inline int32_t DvrcoreRaise(EVENTPROC core, uint32_t source, uint32_t kind, uint32_t type, uint32_t request,
                                   const void* data, uint32_t length) {
  _EventParmsIn event;
  _EventParmsOut out;
  memset(&event, 0, sizeof event);
  event.Size = sizeof event;
  event.Version = PARMS_VERSION;
  event.Length = data ? length : 0u;
  event.Data = (void*)data;
  event.Source = source;
  event.RequestID = request;
  event.Kind = kind;
  event.TypeCode = type;
  out.Size = sizeof out;
  out.Version = PARMS_VERSION;
  out.Result = RESULT_OK;
  core(&event, &out);
  return out.Result;
}

/* A log record at `level` (LOG_LEVEL_*), formatted like printf. Level 0
 * stays on the core's console; other levels also reach the plugins that
 * accept log records. */
#if defined(__GNUC__)
__attribute__((format(printf, 4, 5)))
#endif
static inline int32_t
DvrcoreLog(EVENTPROC core, uint32_t source, uint32_t level, const char* format, ...) {
  char text[DVRCORE_LOG_MAX];
  _EventParmsIn record;
  _EventParmsOut out;
  va_list arguments;
  int length;
  va_start(arguments, format);
  length = vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  if (length < 0) length = 0;
  if ((size_t)length >= sizeof text) length = (int)sizeof text - 1;
  text[length] = '\0';
  memset(&record, 0, sizeof record);
  record.Size = sizeof record;
  record.Version = PARMS_VERSION;
  record.Length = (uint32_t)length + 1u; /* the NUL is counted */
  record.Data = text;
  record.Source = source;
  record.Kind = EVENT_LOG;
  record.TypeCode = TYPE_LOG_TEXT;
  record.Level = level;
  out.Size = sizeof out;
  out.Version = PARMS_VERSION;
  out.Result = RESULT_OK;
  core(&record, &out);
  return out.Result;
}

/* Writes a copy of `length` bytes at `bytes` to the parent, whole and in
 * order with the plugin's other sends. The copy comes from malloc and
 * belongs to the core, which frees it once written or refused; the caller
 * keeps `bytes`. RESULT_NO_MEMORY when the copy can't be made. */
static inline int32_t DvrcoreSendToParent(EVENTPROC core, uint32_t source, const void* bytes, uint32_t length) {
  void* copy = malloc(length ? length : 1u);
  if (!copy) return RESULT_NO_MEMORY;
  if (length) memcpy(copy, bytes, length);
  return DvrcoreRaise(core, source, EVENT_SEND_TO_PARENT, 0u, 0u, copy, length);
}

/* Sends the parent a packet: a 16-byte IpcHeader {Length, `target`, `type`,
 * 0} followed by `length` bytes of `payload`. */
static inline int32_t DvrcoreSendPacket(EVENTPROC core, uint32_t source, uint32_t target, uint32_t type,
                                        const void* payload, uint32_t length) {
  IpcHeader header;
  unsigned char* packet;
  if (length > IPC_MAX_PACKET - IPC_HEADER_SIZE) return RESULT_REFUSED;
  packet = (unsigned char*)malloc(IPC_HEADER_SIZE + length);
  if (!packet) return RESULT_NO_MEMORY;
  header.Length = IPC_HEADER_SIZE + length;
  header.Target = target;
  header.Type = type;
  header.Reserved = 0u;
  memcpy(packet, &header, sizeof header);
  if (length) memcpy(packet + IPC_HEADER_SIZE, payload, length);
  return DvrcoreRaise(core, source, EVENT_SEND_TO_PARENT, 0u, 0u, packet, header.Length);
}

/* Gives back `data`, a block the plugin kept by answering Write or
 * IOCTL_UPDATE_CONFIG with a nonzero Hold. Exactly once per hold: the block
 * is freed when its last holder lets go. */
static inline int32_t DvrcoreRelease(EVENTPROC core, uint32_t source, void* data) {
  _EventParmsIn event;
  _EventParmsOut out;
  memset(&event, 0, sizeof event);
  event.Size = sizeof event;
  event.Version = PARMS_VERSION;
  event.Data = data;
  event.Source = source;
  event.Kind = EVENT_RELEASE;
  out.Size = sizeof out;
  out.Version = PARMS_VERSION;
  out.Result = RESULT_OK;
  core(&event, &out);
  return out.Result;
}

#ifdef __cplusplus
}
#endif

#endif /* DVRCORE_HELPERS_H */
