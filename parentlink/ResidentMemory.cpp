/*
 * Reads the second field of /proc/self/statm, the resident page count, and multiplies it by the
 * page size; an unreadable or unparsable file gives 0.
 */
#include "parentlink/ResidentMemory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

uint64_t ResidentBytes() {
  int file = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (file < 0) return 0;
  char text[128];
  ssize_t length = read(file, text, sizeof text - 1);
  close(file);
  unsigned long size = 0;
  unsigned long resident = 0;
  if (length <= 0) return 0;
  text[length] = '\0';
  if (sscanf(text, "%lu %lu", &size, &resident) < 2) resident = 0;
  return static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) * resident;
}
