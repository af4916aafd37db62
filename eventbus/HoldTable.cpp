/*
 * Tracks holds in an unordered map from block to its holders, the first four kept inline and the
 * rest in a vector, with Pairs counting entries over all blocks. Find creates a block's entry on
 * its first hold, reusing a spare map node when one exists; DropHolds extracts an emptied entry
 * and keeps up to MaxSpareNodes nodes, so steady traffic reuses nodes instead of allocating.
 */
#include "eventbus/HoldTable.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "core/Logging.h"

namespace {

// Enough spare nodes for the blocks of a burst of events in flight; beyond
// that dropped nodes are freed.
constexpr std::size_t MaxSpareNodes = 256;

}  // namespace

void HoldTable::Holders::Append(uint32_t module) {
  if (Size < FewCapacity) {
    Few[Size] = module;
  } else {
    Rest.push_back(module);
  }
  ++Size;
}

// Compacts in place, keeping order: a survivor moves to index kept, which is never past i, so no
// unread holder is overwritten. Holders [a, b, a, c] without a become [b, c], returning 2.
std::size_t HoldTable::Holders::Remove(uint32_t first, uint32_t second) {
  uint32_t kept = 0;
  for (uint32_t i = 0; i < Size; ++i) {
    uint32_t module = At(i);
    if (module == first || module == second) continue;
    if (kept < FewCapacity) {
      Few[kept] = module;
    } else {
      Rest[kept - FewCapacity] = module;
    }
    ++kept;
  }
  std::size_t removed = Size - kept;
  Size = kept;
  Rest.resize(kept > FewCapacity ? kept - FewCapacity : 0);
  return removed;
}

HoldTable::HoldTable(EVENTPROC report) : Report(report) { Spare.reserve(MaxSpareNodes); }

HoldTable::~HoldTable() {
  std::vector<std::pair<void*, const Holders*>> held;
  {
    locks::MutexLock lock(Mutex);
    for (const auto& entry : Holds) held.emplace_back(entry.first, &entry.second);
  }
  // std::less gives a total order on unrelated pointers, which the built-in < does not guarantee.
  std::sort(held.begin(), held.end(),
            [](const auto& a, const auto& b) { return std::less<const void*>()(a.first, b.first); });
  for (const auto& entry : held) {
    for (uint32_t i = 0; i < entry.second->Size; ++i) {
      LogPrintf(CORE_MODULE_ID, Report, LOG_LEVEL_DEBUG, "address %p leaked by plugin %08lX", entry.first,
                static_cast<unsigned long>(entry.second->At(i)));
    }
  }
}

HoldTable::Holders& HoldTable::Find(void* block) {
  auto found = Holds.find(block);
  if (found != Holds.end()) return found->second;
  if (Spare.empty()) return Holds.emplace(block, Holders()).first->second;
  Map::node_type node = std::move(Spare.back());
  Spare.pop_back();
  // A spare node still holds a Holders with Size 0 and an empty Rest, so only the key needs
  // rewriting before it is reinserted.
  node.key() = block;
  return Holds.insert(std::move(node)).position->second;
}

void HoldTable::AddHold(void* block, uint32_t module) {
  if (!block) return;
  locks::MutexLock lock(Mutex);
  Find(block).Append(module);
  ++Pairs;
}

void HoldTable::AddHolds(void* block, uint32_t first, uint32_t second) {
  if (!block) return;
  locks::MutexLock lock(Mutex);
  Holders& holders = Find(block);
  holders.Append(first);
  holders.Append(second);
  Pairs += 2;
}

bool HoldTable::DropHolds(void* block, uint32_t module) { return DropHolds(block, module, module); }

bool HoldTable::DropHolds(void* block, uint32_t first, uint32_t second) {
  // A null or unknown block returns true, so the caller treats it as having no holds left;
  // duplicate pairs all go in one call.
  if (!block) return true;
  locks::MutexLock lock(Mutex);
  auto found = Holds.find(block);
  if (found == Holds.end()) return true;
  Pairs -= found->second.Remove(first, second);
  if (found->second.Size != 0) return false;
  Map::node_type node = Holds.extract(found);
  if (Spare.size() < MaxSpareNodes) {
    node.mapped().Rest.clear();
    Spare.push_back(std::move(node));
  }
  return true;
}

std::size_t HoldTable::Count() const {
  locks::MutexLock lock(Mutex);
  return Pairs;
}
