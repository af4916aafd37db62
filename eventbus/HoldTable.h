// Who still holds which event data block.
#ifndef DVRCORE_EVENTBUS_HOLDTABLE_H
#define DVRCORE_EVENTBUS_HOLDTABLE_H

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "dvrcore/plugin.h"
#include "eventbus/Mutex.h"

// Pairs {block, module}, one per hold; the same pair may be present several
// times. The table never allocates or frees a block: whoever is told that no
// hold remains frees it. Safe from any thread; its lock is never held by
// callers.
//
// Cost: adding or dropping is one hash lookup plus a walk over the holders of
// that one block (a handful: the core and the modules it was routed to), so it
// stays the same however many other blocks are held. Map nodes of dropped
// blocks are kept for reuse, so a steady flow of events does not allocate.
class HoldTable {
 public:
  // `report` receives the leak report at destruction.
  explicit HoldTable(EVENTPROC report);
  // Logs, at level 0, one line for every pair still present, in block
  // address order and, for one block, in the order the holds were added.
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
  // The holders of one block in the order they were added: the first few in
  // place, any more in Rest.
  struct Holders {
    static constexpr uint32_t FewCapacity = 4;
    uint32_t Few[FewCapacity];
    uint32_t Size = 0;
    std::vector<uint32_t> Rest;

    void Append(uint32_t module);
    // Removes every occurrence of either module; returns how many went.
    std::size_t Remove(uint32_t first, uint32_t second);
    uint32_t At(uint32_t index) const { return index < FewCapacity ? Few[index] : Rest[index - FewCapacity]; }
  };
  using Map = std::unordered_map<void*, Holders>;

  Holders& Find(void* block) REQUIRES(Mutex);

  mutable locks::Mutex Mutex;
  Map Holds GUARDED_BY(Mutex);
  // Nodes of blocks no longer held, reused by the next blocks.
  std::vector<Map::node_type> Spare GUARDED_BY(Mutex);
  std::size_t Pairs GUARDED_BY(Mutex) = 0;
  EVENTPROC Report;
};

#endif  // DVRCORE_EVENTBUS_HOLDTABLE_H
