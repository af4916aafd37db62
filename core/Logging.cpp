/*
 * Formats log text into a fixed 512-byte buffer and passes it as a log event record to a
 * caller-given event procedure. LogLine prints a line on the receiving side: error-level lines go
 * to syslog, and any line reaches the console only when standard output is a terminal, stamped
 * with UTC time and module name.
 */
#include "core/Logging.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/Core.h"

int LogPrintf(uint32_t module, EVENTPROC proc, uint32_t level, const char* format, ...) {
  if (!proc) return 0;
  char text[512];
  va_list args;
  va_start(args, format);
  // Text longer than 511 characters is cut by vsnprintf; a formatting error leaves an empty
  // string.
  if (vsnprintf(text, sizeof text, format, args) < 0) text[0] = '\0';
  va_end(args);

  _EventParmsIn record;
  std::memset(&record, 0, sizeof record);
  record.Size = sizeof record;
  record.Version = PARMS_VERSION;
  // Length counts the terminating zero, so "abc" gives 4.
  record.Length = static_cast<uint32_t>(std::strlen(text) + 1);
  record.Data = text;
  record.Source = module;
  record.Kind = EVENT_LOG;
  record.TypeCode = TYPE_LOG_TEXT;
  record.Level = level;
  _EventParmsOut out = {sizeof out, PARMS_VERSION, RESULT_OK};
  return proc(&record, &out);
}

int LogColour(uint32_t level) {
  static const int colours[] = {5, 2, 3, 1, 1};  // magenta, green, yellow, red, red
  // The level selects one colour per band of 25, so level 60 gives index 2, yellow.
  return colours[level / 25];
}

bool ConsoleIsTerminal() {
  // The terminal check runs once, at the first call, and is reused afterwards.
  static const bool terminal = isatty(fileno(stdout)) == 1;
  return terminal;
}

void dvrcore::LogLine(uint32_t module, uint32_t level, const char* text) {
  const bool terminal = ConsoleIsTerminal();
  if (!text) return;
  // Only a level exactly equal to LOG_LEVEL_ERROR reaches syslog.
  if (level == LOG_LEVEL_ERROR) syslog(LOG_CRIT, "%s", text);
  if (!terminal) return;

  time_t seconds = time(nullptr);
  struct tm utc;
  gmtime_r(&seconds, &utc);
  char name[7];
  ModuleNames.CopyName(module, name, sizeof name);
  // One printf per line, so lines of different threads never mix.
  if (level <= LOG_LEVEL_ERROR && ConsoleColour) {
    printf("\033[3%dm%02d:%02d:%02d\033[36m %-6.6s\033[0m %s\n", LogColour(level), utc.tm_hour, utc.tm_min, utc.tm_sec,
           name, text);
  } else {
    printf("%02d:%02d:%02d %-6.6s %s\n", utc.tm_hour, utc.tm_min, utc.tm_sec, name, text);
  }
}
