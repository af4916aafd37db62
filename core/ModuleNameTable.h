// Display names of the modules, by module ID.
#ifndef DVRCORE_CORE_MODULENAMETABLE_H
#define DVRCORE_CORE_MODULENAMETABLE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "eventbus/Mutex.h"

// Written by the main thread while plugins load; read by every thread that
// logs, at the same time. Readers see the table before or after an insertion.
class ModuleNameTable {
 public:
  // Inserts the name of `id` or replaces it.
  void Set(uint32_t id, std::string name) EXCLUDES(Mutex);
  bool Contains(uint32_t id) const EXCLUDES(Mutex);
  // Copies the name of `id`, cut to size - 1 bytes, into `out`; "?" when the
  // ID is unknown. Allocates nothing.
  void CopyName(uint32_t id, char* out, std::size_t size) const EXCLUDES(Mutex);
  // The name of `id`, or an empty text when it is unknown.
  std::string Find(uint32_t id) const EXCLUDES(Mutex);

 private:
  mutable locks::SharedMutex Mutex;
  std::map<uint32_t, std::string> Names GUARDED_BY(Mutex);
};

#endif  // DVRCORE_CORE_MODULENAMETABLE_H
