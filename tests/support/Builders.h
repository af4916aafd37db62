// Records and byte strings as plugins and the parent produce them: event
// records for the dispatcher, ipc packets for the parent link.
#ifndef DVRCORE_TESTS_SUPPORT_BUILDERS_H
#define DVRCORE_TESTS_SUPPORT_BUILDERS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dvrcore/plugin.h"

namespace testing_support {

using Bytes = std::vector<uint8_t>;

// A zeroed event record with Size and Version set.
_EventParmsIn Event(uint32_t source, uint32_t kind, uint32_t typeCode = 0, const void* data = nullptr,
                    uint32_t length = 0, uint32_t requestId = 0);
// A log record: a text with its NUL as the data.
_EventParmsIn LogEvent(uint32_t source, uint32_t level, const char* text);

// A packet whose header announces `length` (0: its real length).
Bytes Packet(uint32_t target, uint32_t type, const std::string& payload, uint32_t length = 0);
// A whole packet of `length` bytes whose payload is a counting pattern.
Bytes PatternPacket(uint32_t target, uint32_t type, uint32_t length);
Bytes Join(const std::vector<Bytes>& parts);
Bytes Slice(const Bytes& bytes, std::size_t from, std::size_t count);

}  // namespace testing_support

#endif  // DVRCORE_TESTS_SUPPORT_BUILDERS_H
