// Display names of the modules, by module ID.
#ifndef DVRCORE_CORE_MODULENAMETABLE_H
#define DVRCORE_CORE_MODULENAMETABLE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>

// Written by the main thread while plugins load; read by every thread that
// logs, at the same time. Readers see the table before or after an insertion.
class ModuleNameTable {
 public:
  // Inserts the name of `id` or replaces it.
  void Set(uint32_t id, std::string name);
  bool Contains(uint32_t id) const;
  // Copies the name of `id`, cut to size - 1 bytes, into `out`; "?" when the
  // ID is unknown. Allocates nothing.
  void CopyName(uint32_t id, char* out, std::size_t size) const;
  // The name of `id`, or an empty text when it is unknown.
  std::string Find(uint32_t id) const;

 private:
  mutable std::shared_mutex Mutex;
  std::map<uint32_t, std::string> Names;  // guarded by Mutex
};

#endif  // DVRCORE_CORE_MODULENAMETABLE_H
