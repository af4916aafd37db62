#include "eventbus/HoldTable.h"

#include <algorithm>
#include <functional>

#include "core/Logging.h"

namespace {

bool Below(const void* a, const void* b) { return std::less<const void*>()(a, b); }

}  // namespace

HoldTable::HoldTable(EVENTPROC report) : Report(report) {}

HoldTable::~HoldTable() {
  for (const Hold& hold : Holds) {
    LogPrintf(CORE_MODULE_ID, Report, LOG_LEVEL_DEBUG, "address %p leaked by plugin %08lX", hold.Block,
              static_cast<unsigned long>(hold.Module));
  }
}

void HoldTable::AddHold(void* block, uint32_t module) {
  if (!block) return;
  locks::MutexLock lock(Mutex);
  Insert(block, module);
}

void HoldTable::AddHolds(void* block, uint32_t first, uint32_t second) {
  if (!block) return;
  locks::MutexLock lock(Mutex);
  Insert(block, first);
  Insert(block, second);
}

bool HoldTable::DropHolds(void* block, uint32_t module) { return DropHolds(block, module, module); }

bool HoldTable::DropHolds(void* block, uint32_t first, uint32_t second) {
  if (!block) return true;
  locks::MutexLock lock(Mutex);
  return Remove(block, first, second);
}

void HoldTable::Insert(void* block, uint32_t module) {
  // After every pair of the same block, so equal blocks keep insertion order.
  auto at = std::upper_bound(Holds.begin(), Holds.end(), block,
                             [](const void* b, const Hold& h) { return Below(b, h.Block); });
  Holds.insert(at, Hold{block, module});
}

bool HoldTable::Remove(void* block, uint32_t first, uint32_t second) {
  auto begin = std::lower_bound(Holds.begin(), Holds.end(), block,
                                [](const Hold& h, const void* b) { return Below(h.Block, b); });
  auto end = std::find_if(begin, Holds.end(), [block](const Hold& h) { return h.Block != block; });
  auto kept = std::remove_if(begin, end, [=](const Hold& h) { return h.Module == first || h.Module == second; });
  bool none = kept == begin;
  Holds.erase(kept, end);
  return none;
}

std::size_t HoldTable::Count() const {
  locks::MutexLock lock(Mutex);
  return Holds.size();
}
