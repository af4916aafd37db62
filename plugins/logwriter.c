/*
 * logwriter: keeps the log in a file.
 *
 * Accepts log records of every level above 0 (the core never delivers level
 * 0 to plugins) and appends them as readable lines to "dvrcore.log" in the
 * working directory:
 *   2026-12-12 16:40:01 UTC  25 core   successfully started core version ...
 * When the file would grow past its size limit it is renamed to
 * "dvrcore.log.1" (replacing the previous one) and a new file is begun.
 * The limit is 1 MiB, or LOGWRITER_MAX_BYTES from the environment.
 *
 * Module names come from the plugins document, which the core publishes to
 * every plugin through IOCTL_UPDATE_CONFIG; until it arrives, modules are
 * shown by ID. Every call here comes from the core's main thread, one at a
 * time, so nothing needs a lock.
 */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "samples.h"

#define LOG_FILE "dvrcore.log"
#define LOG_FILE_OLD "dvrcore.log.1"
#define MAX_MODULES 64

static struct {
  uint32_t ID;
  char Name[16];
} Modules[MAX_MODULES];
static int ModuleCount;
static FILE* File;
static long Written; /* bytes in the current file */
static long Limit = 1 << 20;

static const char* ModuleName(uint32_t id, char* buffer, size_t size) {
  int i;
  if (id == CORE_MODULE_ID) return "core";
  for (i = 0; i < ModuleCount; ++i) {
    if (Modules[i].ID == id) return Modules[i].Name;
  }
  snprintf(buffer, size, "%08X", (unsigned)id);
  return buffer;
}

/* The value of attribute `name` in the element starting at `element`. */
static int Attribute(const char* element, const char* end, const char* name, char* value, size_t size) {
  char pattern[32];
  const char* at;
  const char* close;
  snprintf(pattern, sizeof pattern, " %s=\"", name);
  at = strstr(element, pattern);
  if (!at || at > end) return 0;
  at += strlen(pattern);
  close = strchr(at, '"');
  if (!close || (size_t)(close - at) >= size) return 0;
  memcpy(value, at, (size_t)(close - at));
  value[close - at] = '\0';
  return 1;
}

/* Learns "ID -> file name" from the Plugin rows of the plugins document. */
static void LearnModules(const char* document, uint32_t length) {
  char* text = malloc(length + 1);
  const char* row;
  if (!text) return;
  memcpy(text, document, length);
  text[length] = '\0';
  for (row = strstr(text, "<Plugin "); row && ModuleCount < MAX_MODULES; row = strstr(row + 1, "<Plugin ")) {
    const char* end = strchr(row, '>');
    char id[16];
    char file[64];
    char* dot;
    int i;
    if (!end || !Attribute(row, end, "ID", id, sizeof id) || !Attribute(row, end, "Filename", file, sizeof file))
      continue;
    dot = strrchr(file, '.');
    if (dot) *dot = '\0';
    Modules[ModuleCount].ID = (uint32_t)strtol(id, NULL, 10);
    for (i = 0; file[i] && i < (int)sizeof Modules[0].Name - 1; ++i)
      Modules[ModuleCount].Name[i] = (char)tolower((unsigned char)file[i]);
    Modules[ModuleCount].Name[i] = '\0';
    ++ModuleCount;
  }
  free(text);
}

static void Rotate(void) {
  if (File) fclose(File);
  rename(LOG_FILE, LOG_FILE_OLD);
  File = fopen(LOG_FILE, "a");
  Written = 0;
}

static void Append(const _WriteParmsIn* record) {
  char stamp[32];
  char idText[16];
  char line[640];
  time_t now = time(NULL);
  struct tm utc;
  int length;
  gmtime_r(&now, &utc);
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &utc);
  /* The text ends with its NUL; Length counts it. */
  length = snprintf(line, sizeof line, "%s UTC %3u %-6s %.*s\n", stamp, (unsigned)record->Level,
                    ModuleName(record->Source, idText, sizeof idText), (int)(record->Length ? record->Length - 1 : 0),
                    (const char*)record->Data);
  if (length < 0) return;
  if (length >= (int)sizeof line) length = (int)sizeof line - 1;
  if (!File || Written + length > Limit) Rotate();
  if (!File) return;
  fwrite(line, 1, (size_t)length, File);
  fflush(File);
  Written += length;
}

int32_t Load(void* in, void* out) {
  _LoadParmsOut* self = (_LoadParmsOut*)out;
  const char* limit = getenv("LOGWRITER_MAX_BYTES");
  int32_t refused = DvrcoreCheckApiVersion((const _LoadParmsIn*)in, LOGWRITER_ID, "logwriter");
  if (refused) return refused;
  if (limit && atol(limit) > 0) Limit = atol(limit);
  self->ID = LOGWRITER_ID;
  /* Log records travel on routing flag 0x40, mask AcceptMask[6]. */
  self->AcceptMask[6] = DISPATCH_MATCH_WORD(TYPE_LOG_TEXT);
  self->AcceptsWrites = 1;
  return 0;
}

int32_t Open(void* in, void* out) {
  struct stat existing;
  (void)in;
  (void)out;
  File = fopen(LOG_FILE, "a");
  Written = stat(LOG_FILE, &existing) == 0 ? (long)existing.st_size : 0;
  return File ? 0 : 1;
}

int32_t Close(void* in, void* out) {
  (void)in;
  (void)out;
  if (File) fclose(File);
  File = NULL;
  return 0;
}

int32_t Unload(void* in, void* out) {
  (void)in;
  (void)out;
  return 0;
}

int32_t Write(void* in, void* out) {
  const _WriteParmsIn* record = (const _WriteParmsIn*)in;
  (void)out;
  if ((record->Kind & EVENT_LOG) && (record->TypeCode & TYPE_TEXT_FLAG) && record->Data) Append(record);
  return 0;
}

/* Configuration documents reach every plugin here, whatever its masks. */
int32_t IOCTL(void* in, void* out) {
  const _IoctlParmsIn* request = (const _IoctlParmsIn*)in;
  (void)out;
  if (request->Code == IOCTL_UPDATE_CONFIG && request->Data && request->Length) {
    const char* text = (const char*)request->Data;
    if (request->Length > 20 && memmem(text, request->Length, "<Modules>", 9)) LearnModules(text, request->Length);
  }
  return 0;
}
