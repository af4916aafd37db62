// The one logging call of the core.
#ifndef DVRCORE_CORE_LOGGING_H
#define DVRCORE_CORE_LOGGING_H

#include <cstdint>

#include "dvrcore/plugin.h"

// Formats a message (cut to 511 characters) into a log record on the stack
// and raises it through `proc`; returns what `proc` returned, or 0 when
// `proc` is null. Allocates nothing. Safe from any thread.
int LogPrintf(uint32_t module, EVENTPROC proc, uint32_t level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Whether standard output is a terminal, decided once for the process:
// console lines are written only to a terminal.
bool ConsoleIsTerminal();

// The colour number of a console line at `level` (0 to 100).
int LogColour(uint32_t level);

#endif  // DVRCORE_CORE_LOGGING_H
