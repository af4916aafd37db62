/*
 * The plugin interface of the dvrcore video recorder core.
 *
 * A plugin is a shared library in the "plugins" or "protected-plugins"
 * folder beside the core's executable. It exports up to eight entry points
 * with C linkage, each of the shape PLUGINENTRY: an input block filled by
 * the core and an output block that the core pre-fills and the plugin
 * completes. Both live in the caller's storage and are valid only during
 * the call. The plugin calls back into the core through the EVENTPROC it
 * receives in _LoadParmsIn (the executable also exports it as
 * "FlatPluginEvent").
 *
 *   entry point  thread                          when
 *   Load         main                            once, at start; fills the self-description
 *   IOCTL        the plugin's worker thread      once for the worker's whole life
 *                (IOCTL_WORKER_THREAD)           (WantWorkerThread), right after Load
 *   IOCTL        the core's event-loop thread    each parent packet (IOCTL_IPC_PACKET),
 *                                                possibly before Open
 *   Open         main                            once, after every plugin is loaded
 *   Read         the standing reader thread      once for its whole life (WantAsyncReader),
 *                                                after every plugin is open; empty request
 *   Read         a new thread per request        each request event the plugin accepts
 *   Write        main (the dispatch loop)        each queued event it accepts (AcceptsWrites)
 *   IOCTL        main (the dispatch loop)        each configuration document
 *                (IOCTL_UPDATE_CONFIG)           (whatever the plugin's masks)
 *   Close        main                            once, at shutdown: make the worker IOCTL and
 *                                                the standing Read return now
 *   Unload       main                            once, after the plugin's threads returned
 *   Seek         -                               never called
 *
 * No core lock is held during any call, and EVENTPROC may be called from
 * inside any of them, from any thread. IOCTL and Read are entered from
 * several threads at once and must be safe for that. Load must start
 * nothing: a plugin whose ID is already taken is unmapped again without
 * Unload. An entry point a plugin does not export is skipped.
 *
 * Every block begins with Size and Version, set by the core; Size always
 * states the real size of the block on this target. A call succeeds when it
 * returns 0 and leaves the block's Error word at 0; failures are logged by
 * the core (Open's result is only reported, Read's and the worker's are
 * ignored).
 *
 * Layouts. On the 32-bit target (little-endian ARM) each block has the exact
 * offsets given next to its fields. Built for a 64-bit host, the same fields
 * follow in the same order with natural C alignment: addresses grow to 8
 * bytes and may be preceded by padding, so fields after an address move and
 * Size grows. Use the field names and sizeof, never numbers. Reserved spans
 * are byte arrays the core sets to 0 and otherwise ignores. _WriteParmsIn
 * carries the event fields of _EventParmsIn, each at its _EventParmsIn
 * offset + 8, on every target.
 *
 * API version. DVRCORE_API_VERSION names the interface this header
 * describes; the core exports the version it speaks as DVRCORE_API_SYMBOL.
 * A plugin calls DvrcoreCheckApiVersion first thing in Load to refuse a
 * core it was not built for, with a log line that says why.
 *
 * Entry-point prototypes. Define DVRCORE_DECLARE_ENTRY_POINTS before
 * including this header and the eight entry points are declared here with C
 * linkage and exported visibility, so the compiler checks each definition's
 * signature and a C++ definition needs no extern "C" of its own. Without the
 * macro nothing is declared, and sources that define them otherwise compile
 * as before.
 *
 * This header is self-contained and compiles as C99 and as C++.
 */
#ifndef DVRCORE_PLUGIN_H
#define DVRCORE_PLUGIN_H

#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- API version ----------------------------------------------------------
 *
 * A core and a plugin fit when their major versions are equal and the core's
 * minor version is at least the plugin's: a minor step only adds to the
 * interface, a major step changes what is there. */
#define DVRCORE_API_VERSION_MAJOR 1u
#define DVRCORE_API_VERSION_MINOR 0u
#define DVRCORE_API_VERSION ((DVRCORE_API_VERSION_MAJOR << 16) | DVRCORE_API_VERSION_MINOR)
#define DVRCORE_API_MAJOR(version) ((uint32_t)(version) >> 16)
#define DVRCORE_API_MINOR(version) ((uint32_t)(version)&0xFFFFu)
/* The name under which the core's executable exports its version, a
 * const uint32_t laid out like DVRCORE_API_VERSION. */
#define DVRCORE_API_SYMBOL "DvrcoreApiVersion"

/* Marks a definition as exported from a plugin built with hidden visibility. */
#define DVRCORE_EXPORT __attribute__((visibility("default")))

/* ---- Module IDs --------------------------------------------------------- */

/* The core's own module ID: the Source of its log records and documents. */
#define CORE_MODULE_ID 0x80000000u

/* ---- Block versions ----------------------------------------------------- */

#define LOAD_PARMS_IN_VERSION 3u /* _LoadParmsIn */
#define PARMS_VERSION 1u         /* every other block */

/* ---- Results of entry points and events --------------------------------- */

#define RESULT_OK 0           /* accepted: queued, handed on, released, ... */
#define RESULT_REFUSED 1      /* no parent link, stopping, or reply refused */
#define RESULT_NOT_STARTED 3  /* gated event of a stream not admitted */
#define RESULT_SYNC_OVERDUE 4 /* 766 gated events since the last sync point */
#define RESULT_THROTTLED 5    /* gated event while memory is low */
#define RESULT_NO_MEMORY (-1) /* the core could not copy the event's data */

/* ---- IOCTL request codes ------------------------------------------------ */

#define IOCTL_WORKER_THREAD 1u /* the worker thread's single, lifelong call */
#define IOCTL_UPDATE_CONFIG 2u /* a configuration document, from the dispatch loop */
#define IOCTL_IPC_PACKET 4u    /* a packet from the parent, valid during the call */

/* ---- Event kinds (_EventParmsIn.Kind) ----------------------------------- */

/* Routing flags select which AcceptMask words are consulted. */
#define EVENT_ROUTE_1 0x1u     /* AcceptMask[0]; with TYPE_GATED_STREAM: gated */
#define EVENT_ROUTE_2 0x2u     /* AcceptMask[1] */
#define EVENT_STATUS 0x4u      /* AcceptMask[2]; the core's status document */
#define EVENT_ROUTE_8 0x8u     /* AcceptMask[3] */
#define EVENT_ROUTE_10 0x10u   /* AcceptMask[4] */
#define EVENT_ROUTE_20 0x20u   /* AcceptMask[5]; also the close-order key */
#define EVENT_LOG 0x40u        /* AcceptMask[6]; with TYPE_LOG_TEXT: a log record */
#define EVENT_ROUTE_80 0x80u   /* AcceptMask[7] */
#define EVENT_ROUTE_400 0x400u /* AcceptMask[8] */

/* Flags and commands. */
#define EVENT_CONFIG 0x100u          /* configuration document (flag) */
#define EVENT_RELEASE 0x200u         /* give back a held data block (whole word) */
#define EVENT_CANCEL 0x1000u         /* cancel RequestID; Source must be 0 */
#define EVENT_SEND_TO_PARENT 0x2000u /* write Data to the parent (whole word) */

/* ---- Type codes (_EventParmsIn.TypeCode) -------------------------------- */

#define TYPE_TEXT_FLAG 0x2u          /* with EVENT_LOG: the data is log text */
#define TYPE_GATED_STREAM 0x1000000u /* with EVENT_ROUTE_1: the stream gate applies */
#define TYPE_LOG_TEXT 0x1000002u     /* the core's log records */
#define TYPE_XML_DOCUMENT 0x1000010u /* the core's XML documents */

/* ---- Match words -----------------------------------------------------------
 *
 * An event reaches a plugin when, for a routing flag set in its Kind, every
 * bit of the event's match word is set in the plugin's AcceptMask word for
 * that flag. The word is derived from the TypeCode, differently on the two
 * roads an event can take:
 *   queued events, delivered by the dispatch loop through Write:
 *     DISPATCH_MATCH_WORD(TYPE_LOG_TEXT) == 0x2000002
 *   request events (Source 0), handed to Read on reader threads:
 *     REQUEST_MATCH_WORD(TYPE_LOG_TEXT) == 0x00800002
 * Type codes below 0x800000 are the same on both roads. */
#define DISPATCH_MATCH_WORD(type) ((((uint32_t)(type) << 1) & 0xFE000000u) | ((uint32_t)(type)&0x00FFFFFFu))
#define REQUEST_MATCH_WORD(type) ((((uint32_t)(type) >> 1) & 0x7F800000u) | ((uint32_t)(type)&0x00FFFFFFu))

/* ---- Log levels ---------------------------------------------------------- */

#define LOG_LEVEL_DEBUG 0u /* console only; never delivered to plugins */
#define LOG_LEVEL_INFO 25u
#define LOG_LEVEL_WARNING 50u
#define LOG_LEVEL_ERROR 100u /* also written to the system log */

/* ---- Parent packets ----------------------------------------------------- */

#define IPC_TYPE_IDENTITY 7u /* parent's file name, NUL, version */
#define IPC_TYPE_STOP 8u     /* stop the core */
#define IPC_HEADER_SIZE 16u
#define IPC_MAX_PACKET 65536u

/* Header of every packet from the parent, in host byte order. */
typedef struct IpcHeader {
  uint32_t Length;   /*  0: whole packet, header included: 16 to 65536 */
  uint32_t Target;   /*  4: bits 20-31 select the plugin whose ID bits 16-27 match */
  uint32_t Type;     /*  8 */
  uint32_t Reserved; /* 12 */
} IpcHeader;

/* ---- Events --------------------------------------------------------------- */

#define ACCEPT_MASK_COUNT 9

/* One event, raised through EVENTPROC. 184 bytes on the 32-bit target.
 *
 * The raiser fills every field (unused ones 0). The core decides what the
 * event is, in this order:
 *   Kind == EVENT_RELEASE         give back Data, held since a Write or
 *                                 IOCTL_UPDATE_CONFIG answered with Hold
 *   Kind == EVENT_SEND_TO_PARENT  write Data (from malloc; the core frees it,
 *                                 even when it refuses) to the parent
 *   Source != 0                   a queued event: copied once, then delivered
 *                                 by the dispatch loop through Write to each
 *                                 plugin that accepts it
 *   Kind == EVENT_CANCEL          (Source 0) refuse replies to RequestID
 *   otherwise                     (Source 0) a request event: Read is called
 *                                 at once, on a new thread for each accepting
 *                                 plugin that set WantAsyncReader, with a
 *                                 private copy of Data
 * A queued event with a RequestID is a reply. The core accepts it only from
 * a thread serving a request event and while the request is not cancelled.
 * A reply with data may block: each request thread has one reply block in
 * flight, and its next reply waits until the previous one has been
 * delivered and freed. Nothing else blocks. The raiser's Data is never kept:
 * the core copies what it needs before EVENTPROC returns. */
typedef struct _EventParmsIn {
  uint32_t Size;         /*   0: sizeof(_EventParmsIn) */
  uint32_t Version;      /*   4: 1 */
  uint32_t Length;       /*   8: byte length of Data */
  void* Data;            /*  12: the data block, or 0 */
  uint32_t Source;       /*  16: raising module; 0 makes it a request event */
  uint32_t RequestID;    /*  20: 0 = none; on a reply, the request answered */
  uint32_t Kind;         /*  24: routing flags, EVENT_* */
  uint32_t TypeCode;     /*  28: TYPE_*; derives the match word */
  uint8_t Reserved32[8]; /*  32: carried along unchanged */
  uint32_t Level;        /*  40: log level of a log record */
  uint32_t Parameter;    /*  44: carried along unchanged */
  uint8_t Reserved48[2]; /*  48: carried along unchanged */
  uint8_t SyncPoint;     /*  50: 1 = a gated stream may (re)start here */
  uint8_t Rest[133];     /*  51: carried along unchanged */
} _EventParmsIn;

/* The outcome of an event call. 12 bytes. */
typedef struct _EventParmsOut {
  uint32_t Size;    /* 0: sizeof(_EventParmsOut) */
  uint32_t Version; /* 4: 1 */
  int32_t Result;   /* 8: RESULT_*, pre-set to 0 by the caller */
} _EventParmsOut;

/* The core's event entry. Always returns 0; the outcome is in Result. */
typedef int (*EVENTPROC)(_EventParmsIn* in, _EventParmsOut* out);

/* Every plugin entry point has this shape. */
typedef int32_t (*PLUGINENTRY)(void* in, void* out);

#ifdef DVRCORE_DECLARE_ENTRY_POINTS
DVRCORE_EXPORT int32_t Load(void* in, void* out);
DVRCORE_EXPORT int32_t Unload(void* in, void* out);
DVRCORE_EXPORT int32_t Open(void* in, void* out);
DVRCORE_EXPORT int32_t Close(void* in, void* out);
DVRCORE_EXPORT int32_t Read(void* in, void* out);
DVRCORE_EXPORT int32_t Write(void* in, void* out);
DVRCORE_EXPORT int32_t Seek(void* in, void* out);
DVRCORE_EXPORT int32_t IOCTL(void* in, void* out);
#endif

/* ---- Load ----------------------------------------------------------------- */

typedef struct _LoadParmsIn {
  uint32_t Size;       /*  0: 16 on the 32-bit target */
  uint32_t Version;    /*  4: 3 */
  void* Core;          /*  8: opaque */
  EVENTPROC EventProc; /* 12: the plugin's way into the core */
} _LoadParmsIn;

/* The plugin's self-description, 64 bytes, filled by Load; the core zeroes
 * it and sets Size and Version before the call and keeps a copy. An event
 * reaches the plugin when, for a routing flag set in its Kind, every bit of
 * its match word (see DISPATCH_MATCH_WORD and REQUEST_MATCH_WORD) is set in
 * AcceptMask[i]; the masks belong to the flags 0x1, 0x2, 0x4, 0x8, 0x10,
 * 0x20, 0x40, 0x80, 0x400 in this order. AcceptMask[5] also orders the
 * closing: largest first. */
typedef struct _LoadParmsOut {
  uint32_t Size;                          /*  0: 64 */
  uint32_t Version;                       /*  4: 1 */
  uint32_t ID;                            /*  8: 0x0NNN0000, unique */
  uint32_t AcceptMask[ACCEPT_MASK_COUNT]; /* 12: one per routing flag */
  uint8_t Reserved48[4];                  /* 48 */
  uint8_t WantWorkerThread;               /* 52 */
  uint8_t Reserved53[1];                  /* 53 */
  uint8_t WantAsyncReader;                /* 54 */
  uint8_t AcceptsWrites;                  /* 55 */
  uint8_t Reserved56[4];                  /* 56 */
  uint32_t Error;                         /* 60: nonzero fails the load */
} _LoadParmsOut;

/* ---- Open, Close, Unload --------------------------------------------------- */

typedef struct _OpenParmsIn {
  uint32_t Size;         /* 0: 20 */
  uint32_t Version;      /* 4: 1 */
  uint8_t Reserved8[12]; /* 8 */
} _OpenParmsIn;

typedef struct _OpenParmsOut {
  uint32_t Size;        /* 0: 16 */
  uint32_t Version;     /* 4: 1 */
  uint8_t Reserved8[8]; /* 8 */
} _OpenParmsOut;

typedef struct _CloseParmsIn {
  uint32_t Size;        /* 0: 12 */
  uint32_t Version;     /* 4: 1 */
  uint8_t Reserved8[4]; /* 8 */
} _CloseParmsIn;

typedef struct _CloseParmsOut {
  uint32_t Size;    /* 0: 12 */
  uint32_t Version; /* 4: 1 */
  uint32_t Error;   /* 8 */
} _CloseParmsOut;

typedef struct _UnloadParmsIn {
  uint32_t Size;    /* 0: 8 */
  uint32_t Version; /* 4: 1 */
} _UnloadParmsIn;

typedef struct _UnloadParmsOut {
  uint32_t Size;    /* 0: 12 */
  uint32_t Version; /* 4: 1 */
  uint32_t Error;   /* 8 */
} _UnloadParmsOut;

/* ---- Read ------------------------------------------------------------------ */

/* The standing reader's call carries no request (Length, Data and RequestID
 * 0). A request reader's Data is a private copy for this plugin, freed by
 * the core when Read returns. */
typedef struct _ReadParmsIn {
  uint32_t Size;         /*  0: 28 on the 32-bit target */
  uint32_t Version;      /*  4: 1 */
  uint8_t Reserved8[4];  /*  8 */
  uint8_t Async;         /* 12: 1 */
  uint8_t Reserved13[3]; /* 13: padding */
  uint32_t Length;       /* 16: the request's Length, or 0 */
  void* Data;            /* 20: a private copy of the request's data, or 0 */
  uint32_t RequestID;    /* 24: the request's RequestID, or 0 */
} _ReadParmsIn;

typedef struct _ReadParmsOut {
  uint32_t Size;         /* 0: 20 */
  uint32_t Version;      /* 4: 1 */
  uint8_t Reserved8[12]; /* 8 */
} _ReadParmsOut;

/* ---- Write ----------------------------------------------------------------- */

/* A queued event delivered by the dispatch loop: the header, then the event
 * fields of _EventParmsIn from Length on, each at its offset there + 8.
 * Data is the core's one copy, shared by every plugin it is delivered to and
 * valid during the call. A plugin that needs it longer sets Hold in
 * _WriteParmsOut and later gives it back, exactly once, with an
 * EVENT_RELEASE event naming Data and its own ID as Source; the block is
 * freed when its last holder lets go, and blocks still held when the core
 * ends are reported as leaks. */
typedef struct _WriteParmsIn {
  uint32_t Size;         /*   0: 192 on the 32-bit target */
  uint32_t Version;      /*   4: 1 */
  uint8_t Reserved8[4];  /*   8 */
  uint8_t Async;         /*  12: 0 */
  uint8_t Reserved13[3]; /*  13: padding */
  uint32_t Length;       /*  16 */
  void* Data;            /*  20: the core's copy; valid until Hold is given back */
  uint32_t Source;       /*  24 */
  uint32_t RequestID;    /*  28 */
  uint32_t Kind;         /*  32 */
  uint32_t TypeCode;     /*  36 */
  uint8_t Reserved40[8]; /*  40 */
  uint32_t Level;        /*  48 */
  uint32_t Parameter;    /*  52 */
  uint8_t Reserved56[2]; /*  56 */
  uint8_t SyncPoint;     /*  58 */
  uint8_t Rest[133];     /*  59 */
} _WriteParmsIn;

typedef struct _WriteParmsOut {
  uint32_t Size;        /*  0: 24 */
  uint32_t Version;     /*  4: 1 */
  uint8_t Reserved8[8]; /*  8 */
  uint32_t Error;       /* 16 */
  uint32_t Hold;        /* 20: nonzero keeps Data until EVENT_RELEASE */
} _WriteParmsOut;

/* ---- IOCTL ----------------------------------------------------------------- */

/* A request code and an inner block with its own Size and Version.
 *   IOCTL_WORKER_THREAD  no data (InnerSize 8); returns when the worker ends
 *   IOCTL_UPDATE_CONFIG  a configuration document (XML text, no NUL); Hold
 *                        keeps it as in Write
 *   IOCTL_IPC_PACKET     a parent packet, header included, in place in the
 *                        core's receive buffer: copy what you keep */
typedef struct _IoctlParmsIn {
  uint32_t Size;         /*  0: 28 on the 32-bit target */
  uint32_t Version;      /*  4: 1 */
  uint32_t Code;         /*  8: IOCTL_* */
  uint32_t InnerSize;    /* 12: 16 with data, 8 without */
  uint32_t InnerVersion; /* 16: 1 */
  uint32_t Length;       /* 20 */
  void* Data;            /* 24 */
} _IoctlParmsIn;

typedef struct _IoctlParmsOut {
  uint32_t Size;         /*  0: 28 */
  uint32_t Version;      /*  4: 1 */
  uint32_t Code;         /*  8: the request code, echoed */
  uint32_t Error;        /* 12 */
  uint32_t Hold;         /* 16: IOCTL_UPDATE_CONFIG only */
  uint32_t InnerSize;    /* 20: 8 */
  uint32_t InnerVersion; /* 24: 1 */
} _IoctlParmsOut;

/* ---- Checking the core's API version ---------------------------------------- */

/* What Load returns when the core does not fit (its "load returned" line
 * shows this number). */
#define LOAD_ERROR_API_VERSION 0x0A91u

/* Whether a core speaking `core` can host a plugin built for `plugin`:
 * 0 when it fits, -1 when the core is too old, 1 when it is too new. A core
 * without DVRCORE_API_SYMBOL passes 0 and counts as too old. */
static inline int DvrcoreCompareApi(uint32_t core, uint32_t plugin) {
  if (DVRCORE_API_MAJOR(core) < DVRCORE_API_MAJOR(plugin)) return -1;
  if (DVRCORE_API_MAJOR(core) > DVRCORE_API_MAJOR(plugin)) return 1;
  return DVRCORE_API_MINOR(core) < DVRCORE_API_MINOR(plugin) ? -1 : 0;
}

/* The version the hosting core exports, or 0 when it exports none. */
static inline uint32_t DvrcoreCoreApiVersion(void) {
  /* RTLD_DEFAULT (a null handle in glibc) searches the executable, which is
   * what exports the symbol; plugins are loaded without RTLD_GLOBAL. */
#ifdef RTLD_DEFAULT
  const void* symbol = dlsym(RTLD_DEFAULT, DVRCORE_API_SYMBOL);
#else
  const void* symbol = dlsym((void*)0, DVRCORE_API_SYMBOL);
#endif
  return symbol ? *(const uint32_t*)symbol : 0u;
}

/* Call first thing in Load:
 *     int32_t refused = DvrcoreCheckApiVersion(parms, MY_ID, "my plugin");
 *     if (refused) return refused;
 * Returns 0 when the core fits. Otherwise raises, as module `source` (the
 * plugin's ID, nonzero), one log record at LOG_LEVEL_ERROR such as
 *     my plugin: built for plugin API 1.2, the core has 1.0: core too old
 * and returns LOAD_ERROR_API_VERSION. */
static inline int32_t DvrcoreCheckApiVersion(const _LoadParmsIn* parms, uint32_t source, const char* name) {
  uint32_t core = DvrcoreCoreApiVersion();
  int fit = DvrcoreCompareApi(core, DVRCORE_API_VERSION);
  char text[200];
  _EventParmsIn record;
  _EventParmsOut out;
  int length;
  if (fit == 0) return 0;
  length = snprintf(text, sizeof text, "%s: built for plugin API %u.%u, the core has %u.%u: core too %s", name,
                    (unsigned)DVRCORE_API_VERSION_MAJOR, (unsigned)DVRCORE_API_VERSION_MINOR,
                    (unsigned)DVRCORE_API_MAJOR(core), (unsigned)DVRCORE_API_MINOR(core), fit < 0 ? "old" : "new");
  if (length < 0) length = 0;
  if ((size_t)length >= sizeof text) length = (int)sizeof text - 1;
  memset(&record, 0, sizeof record);
  record.Size = sizeof record;
  record.Version = PARMS_VERSION;
  record.Length = (uint32_t)length + 1;
  record.Data = text;
  record.Source = source;
  record.Kind = EVENT_LOG;
  record.TypeCode = TYPE_LOG_TEXT;
  record.Level = LOG_LEVEL_ERROR;
  out.Size = sizeof out;
  out.Version = PARMS_VERSION;
  out.Result = RESULT_OK;
  if (parms && parms->EventProc) parms->EventProc(&record, &out);
  return (int32_t)LOAD_ERROR_API_VERSION;
}

#ifdef __cplusplus
}
#endif

#endif /* DVRCORE_PLUGIN_H */
