// The word an event's type code is matched with against accept masks.
#ifndef DVRCORE_EVENTBUS_MATCHWORD_H
#define DVRCORE_EVENTBUS_MATCHWORD_H

#include <cstdint>

#include "dvrcore/plugin.h"

// The request path's word: bits 24-31 of the type code move down one place,
// so 0x1000002 gives 0x00800002.
constexpr uint32_t RequestMatchWord(uint32_t typeCode) { return REQUEST_MATCH_WORD(typeCode); }

// The dispatch loop's word: bits 24-30 move up one place, so 0x1000002
// gives 0x2000002.
constexpr uint32_t DispatchMatchWord(uint32_t typeCode) { return DISPATCH_MATCH_WORD(typeCode); }

static_assert(RequestMatchWord(TYPE_LOG_TEXT) == 0x00800002u, "request road");
static_assert(DispatchMatchWord(TYPE_LOG_TEXT) == 0x02000002u, "dispatch road");

// The routing flag of each accept mask, in mask order.
constexpr uint32_t ROUTING_FLAGS[ACCEPT_MASK_COUNT] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x400};

// True when, for a routing flag set in `kind`, every bit of `word` is set in
// that flag's accept mask.
inline bool Accepts(const _LoadParmsOut& desc, uint32_t kind, uint32_t word) {
  for (int i = 0; i < ACCEPT_MASK_COUNT; ++i) {
    if ((kind & ROUTING_FLAGS[i]) && (word & ~desc.AcceptMask[i]) == 0) return true;
  }
  return false;
}

#endif  // DVRCORE_EVENTBUS_MATCHWORD_H
