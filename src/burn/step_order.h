// The order of the steps on the card: no step may start before the one ahead
// of it ends. Three tests keep it, each with its own idea of where the step
// ahead ends and how the start compares with it: the burn loop before each
// step (by the recorded length, then by what was written), and the card
// magic record's pass once every step is on the card.
#pragma once

#include <cstdint>

#include "base/sector.h"

namespace varnel {

// The end of a step by its recorded length: its start plus the length in
// whole sectors, rounded down, in unsigned 32-bit arithmetic as the burn
// loop and the record's pass take it.
constexpr uint32_t RecordedEnd(int32_t start, uint32_t length) {
    return static_cast<uint32_t>(start) + length / kSectorSize;
}

// The end of a step as it was written: its start plus the sectors it
// covered on the card (its data rounded up to whole sectors, a sparse
// image's expanded image).
constexpr uint64_t WrittenEnd(uint32_t start, uint64_t sectors) { return uint64_t{start} + sectors; }

// The burn loop's test: true when a step at `start` (the script's start
// taken unsigned) starts before `aheadEnd`, the end of the step ahead of it.
constexpr bool StartsInside(uint32_t start, uint64_t aheadEnd) { return start < aheadEnd; }

// The record's pass compares signed: a negative start lies before every end
// below 2^31, the first step's included, whose end ahead is 0; an end of
// 2^31 or more compares as negative.
constexpr bool StartsBeforeSigned(int32_t start, uint32_t aheadEnd) {
    return start < static_cast<int32_t>(aheadEnd);
}

}  // namespace varnel
