// Who still holds which event data block.
#ifndef DVRCORE_EVENTBUS_HOLDTABLE_H
#define DVRCORE_EVENTBUS_HOLDTABLE_H

#include <cstdint>
#include <vector>

#include "dvrcore/plugin.h"
#include "eventbus/Mutex.h"

// Pairs {block, module}, one per hold, ordered by block address with equal
// addresses in insertion order; the same pair may be present several times.
// The table never allocates or frees a block: whoever is told that no hold
// remains frees it. Safe from any thread; its lock is never held by callers.
class HoldTable {
 public:
  // `report` receives the leak report at destruction.
  explicit HoldTable(EVENTPROC report);
  // Logs, at level 0, one line for every pair still present.
  ~HoldTable();

  HoldTable(const HoldTable&) = delete;
  HoldTable& operator=(const HoldTable&) = delete;

  // Records that `module` holds `block`. A null block records nothing.
  void AddHold(void* block, uint32_t module) EXCLUDES(Mutex);
  // Records {block, first}, then {block, second}, under one lock.
  void AddHolds(void* block, uint32_t first, uint32_t second) EXCLUDES(Mutex);
  // Removes every pair {block, module}; true when no hold on `block` remains
  // (always for a null block).
  bool DropHolds(void* block, uint32_t module) EXCLUDES(Mutex);
  // Removes every pair of `block` with either module, under one lock; true
  // when no hold on `block` remains.
  bool DropHolds(void* block, uint32_t first, uint32_t second) EXCLUDES(Mutex);
  // Number of pairs; for tests and reports.
  std::size_t Count() const EXCLUDES(Mutex);

 private:
  struct Hold {
    void* Block;
    uint32_t Module;
  };

  // Each costs a binary search plus moving the pairs after the place:
  // linear in the holds outstanding, which stay few (the blocks of the
  // events in flight).
  void Insert(void* block, uint32_t module) REQUIRES(Mutex);
  bool Remove(void* block, uint32_t first, uint32_t second) REQUIRES(Mutex);

  mutable locks::Mutex Mutex;
  std::vector<Hold> Holds GUARDED_BY(Mutex);
  EVENTPROC Report;
};

#endif  // DVRCORE_EVENTBUS_HOLDTABLE_H
