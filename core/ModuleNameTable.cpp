/*
 * Maps module IDs to names under a shared mutex: Set takes it exclusively and the lookups share
 * it, so logging threads read together.
 */
#include "core/ModuleNameTable.h"

#include <cstring>

void ModuleNameTable::Set(uint32_t id, std::string name) {
  locks::WriterLock lock(Mutex);
  Names[id] = std::move(name);
}

bool ModuleNameTable::Contains(uint32_t id) const {
  locks::ReaderLock lock(Mutex);
  return Names.count(id) != 0;
}

void ModuleNameTable::CopyName(uint32_t id, char* out, std::size_t size) const {
  // Size 0 returns before locking, as size - 1 would wrap; otherwise size 8 copies at most 7
  // characters plus the NUL.
  if (size == 0) return;
  locks::ReaderLock lock(Mutex);
  auto found = Names.find(id);
  const char* name = found == Names.end() ? "?" : found->second.c_str();
  std::size_t length = std::min(std::strlen(name), size - 1);
  std::memcpy(out, name, length);
  out[length] = '\0';
}

std::string ModuleNameTable::Find(uint32_t id) const {
  locks::ReaderLock lock(Mutex);
  auto found = Names.find(id);
  return found == Names.end() ? std::string() : found->second;
}
