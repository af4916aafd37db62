// Compile-time proof of the plugin interface layouts. Plugins are built
// separately, so a shifted field is a silent corruption: every offset and
// size is pinned for the 32-bit target and for 64-bit hosts. This file is
// also compiled with -m32 on its own, so the 32-bit table is checked on every
// build machine, not only on the target.
#include <cstddef>

#include "dvrcore/plugin.h"

// The expected offset is chosen by pointer width, so one table covers both builds. For example,
// _EventParmsIn.Data sits at 12 on 32-bit but at 16 on 64-bit, because four bytes of padding
// follow Length to align the 8-byte pointer.
#define CHECK_AT(type, field, at32, at64) \
  static_assert(offsetof(type, field) == (sizeof(void*) == 4 ? (at32) : (at64)), #type "." #field)
#define CHECK_SIZE(type, size32, size64) \
  static_assert(sizeof(type) == (sizeof(void*) == 4 ? (size32) : (size64)), "sizeof " #type)

// With any other width, the ternaries would silently apply the 64-bit numbers.
static_assert(sizeof(void*) == 4 || sizeof(void*) == 8, "unsupported pointer width");

CHECK_SIZE(IpcHeader, 16, 16);
CHECK_AT(IpcHeader, Length, 0, 0);
CHECK_AT(IpcHeader, Target, 4, 4);
CHECK_AT(IpcHeader, Type, 8, 8);
CHECK_AT(IpcHeader, Reserved, 12, 12);

// Rest ends the block: on 32-bit, 51 + 133 = 184. On 64-bit, 59 + 133 = 192, which is already a
// multiple of 8.
CHECK_SIZE(_EventParmsIn, 184, 192);
CHECK_AT(_EventParmsIn, Size, 0, 0);
CHECK_AT(_EventParmsIn, Version, 4, 4);
CHECK_AT(_EventParmsIn, Length, 8, 8);
CHECK_AT(_EventParmsIn, Data, 12, 16);
CHECK_AT(_EventParmsIn, Source, 16, 24);
CHECK_AT(_EventParmsIn, RequestID, 20, 28);
CHECK_AT(_EventParmsIn, Kind, 24, 32);
CHECK_AT(_EventParmsIn, TypeCode, 28, 36);
CHECK_AT(_EventParmsIn, Reserved32, 32, 40);
// Level follows the 8 reserved bytes at 32 (40 on 64-bit), so every field after Data is shifted by
// 8 on 64-bit.
CHECK_AT(_EventParmsIn, Level, 40, 48);
CHECK_AT(_EventParmsIn, Parameter, 44, 52);
CHECK_AT(_EventParmsIn, Reserved48, 48, 56);
CHECK_AT(_EventParmsIn, SyncPoint, 50, 58);
CHECK_AT(_EventParmsIn, Rest, 51, 59);

CHECK_SIZE(_EventParmsOut, 12, 12);
CHECK_AT(_EventParmsOut, Size, 0, 0);
CHECK_AT(_EventParmsOut, Version, 4, 4);
CHECK_AT(_EventParmsOut, Result, 8, 8);

// On 64-bit, Core lands at 8 without padding, and EventProc at 16 makes the size 24.
CHECK_SIZE(_LoadParmsIn, 16, 24);
CHECK_AT(_LoadParmsIn, Size, 0, 0);
CHECK_AT(_LoadParmsIn, Version, 4, 4);
CHECK_AT(_LoadParmsIn, Core, 8, 8);
CHECK_AT(_LoadParmsIn, EventProc, 12, 16);

// This block has no pointers, so both widths give the same 64 bytes.
CHECK_SIZE(_LoadParmsOut, 64, 64);
CHECK_AT(_LoadParmsOut, Size, 0, 0);
CHECK_AT(_LoadParmsOut, Version, 4, 4);
CHECK_AT(_LoadParmsOut, ID, 8, 8);
CHECK_AT(_LoadParmsOut, AcceptMask, 12, 12);
// Each mask is 4 bytes from 12, so [5] is at 32 and [8] at 44; the last mask ends at 48, where
// Reserved48 begins.
CHECK_AT(_LoadParmsOut, AcceptMask[5], 32, 32);
CHECK_AT(_LoadParmsOut, AcceptMask[8], 44, 44);
CHECK_AT(_LoadParmsOut, Reserved48, 48, 48);
CHECK_AT(_LoadParmsOut, WantWorkerThread, 52, 52);
CHECK_AT(_LoadParmsOut, Reserved53, 53, 53);
CHECK_AT(_LoadParmsOut, WantAsyncReader, 54, 54);
CHECK_AT(_LoadParmsOut, AcceptsWrites, 55, 55);
CHECK_AT(_LoadParmsOut, Reserved56, 56, 56);
CHECK_AT(_LoadParmsOut, Error, 60, 60);

CHECK_SIZE(_OpenParmsIn, 20, 20);
CHECK_AT(_OpenParmsIn, Reserved8, 8, 8);
CHECK_SIZE(_OpenParmsOut, 16, 16);
CHECK_AT(_OpenParmsOut, Reserved8, 8, 8);

CHECK_SIZE(_CloseParmsIn, 12, 12);
CHECK_AT(_CloseParmsIn, Reserved8, 8, 8);
CHECK_SIZE(_CloseParmsOut, 12, 12);
CHECK_AT(_CloseParmsOut, Error, 8, 8);

CHECK_SIZE(_UnloadParmsIn, 8, 8);
CHECK_AT(_UnloadParmsIn, Version, 4, 4);
CHECK_SIZE(_UnloadParmsOut, 12, 12);
CHECK_AT(_UnloadParmsOut, Error, 8, 8);

// On 64-bit, Data moves from 20 to 24 for alignment, RequestID moves to 32, and the 36 used bytes
// pad to 40.
CHECK_SIZE(_ReadParmsIn, 28, 40);
CHECK_AT(_ReadParmsIn, Reserved8, 8, 8);
CHECK_AT(_ReadParmsIn, Async, 12, 12);
CHECK_AT(_ReadParmsIn, Reserved13, 13, 13);
CHECK_AT(_ReadParmsIn, Length, 16, 16);
CHECK_AT(_ReadParmsIn, Data, 20, 24);
CHECK_AT(_ReadParmsIn, RequestID, 24, 32);
CHECK_SIZE(_ReadParmsOut, 20, 20);
CHECK_AT(_ReadParmsOut, Reserved8, 8, 8);

CHECK_SIZE(_WriteParmsIn, 192, 200);
CHECK_AT(_WriteParmsIn, Reserved8, 8, 8);
CHECK_AT(_WriteParmsIn, Async, 12, 12);
CHECK_AT(_WriteParmsIn, Reserved13, 13, 13);
CHECK_SIZE(_WriteParmsOut, 24, 24);
CHECK_AT(_WriteParmsOut, Reserved8, 8, 8);
CHECK_AT(_WriteParmsOut, Error, 16, 16);
CHECK_AT(_WriteParmsOut, Hold, 20, 20);

// Each event field of a write sits 8 bytes further on than in the event.
#define CHECK_SHIFTED(field) \
  static_assert(offsetof(_WriteParmsIn, field) == offsetof(_EventParmsIn, field) + 8, "_WriteParmsIn." #field)
CHECK_SHIFTED(Length);
CHECK_SHIFTED(Data);
CHECK_SHIFTED(Source);
CHECK_SHIFTED(RequestID);
CHECK_SHIFTED(Kind);
CHECK_SHIFTED(TypeCode);
CHECK_SHIFTED(Level);
CHECK_SHIFTED(Parameter);
CHECK_SHIFTED(SyncPoint);
CHECK_SHIFTED(Rest);
// The reserved spans carry different names in the two blocks, so they are paired by hand.
static_assert(offsetof(_WriteParmsIn, Reserved40) == offsetof(_EventParmsIn, Reserved32) + 8,
              "_WriteParmsIn.Reserved40");
static_assert(offsetof(_WriteParmsIn, Reserved56) == offsetof(_EventParmsIn, Reserved48) + 8,
              "_WriteParmsIn.Reserved56");
// Equal sizes plus 8 mean nothing follows Rest in a write.
static_assert(sizeof(_WriteParmsIn) == sizeof(_EventParmsIn) + 8, "_WriteParmsIn carries the whole event tail");

// On 64-bit, Data at 24 is already aligned, so only the size grows, to 24 + 8 = 32.
CHECK_SIZE(_IoctlParmsIn, 28, 32);
CHECK_AT(_IoctlParmsIn, Code, 8, 8);
CHECK_AT(_IoctlParmsIn, InnerSize, 12, 12);
CHECK_AT(_IoctlParmsIn, InnerVersion, 16, 16);
CHECK_AT(_IoctlParmsIn, Length, 20, 20);
CHECK_AT(_IoctlParmsIn, Data, 24, 24);
// The output block holds seven 4-byte words and no pointer, so it is 28 bytes on both widths.
CHECK_SIZE(_IoctlParmsOut, 28, 28);
CHECK_AT(_IoctlParmsOut, Code, 8, 8);
CHECK_AT(_IoctlParmsOut, Error, 12, 12);
CHECK_AT(_IoctlParmsOut, Hold, 16, 16);
CHECK_AT(_IoctlParmsOut, InnerSize, 20, 20);
CHECK_AT(_IoctlParmsOut, InnerVersion, 24, 24);
