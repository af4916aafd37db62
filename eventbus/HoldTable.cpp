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
  std::lock_guard<std::mutex> lock(Mutex);
  // After every pair of the same block, so equal blocks keep insertion order.
  auto at = std::upper_bound(Holds.begin(), Holds.end(), block,
                             [](const void* b, const Hold& h) { return Below(b, h.Block); });
  Holds.insert(at, Hold{block, module});
}

bool HoldTable::DropHolds(void* block, uint32_t module) {
  if (!block) return true;
  std::lock_guard<std::mutex> lock(Mutex);
  auto first = std::lower_bound(Holds.begin(), Holds.end(), block,
                                [](const Hold& h, const void* b) { return Below(h.Block, b); });
  auto last = std::find_if(first, Holds.end(), [block](const Hold& h) { return h.Block != block; });
  auto kept = std::remove_if(first, last, [module](const Hold& h) { return h.Module == module; });
  bool none = kept == first;
  Holds.erase(kept, last);
  return none;
}

std::size_t HoldTable::Count() const {
  std::lock_guard<std::mutex> lock(Mutex);
  return Holds.size();
}
