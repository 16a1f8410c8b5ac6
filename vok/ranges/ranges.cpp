/*
 * Answers questions about a range's parity from the parity layout's planning.
 */
#include "vok/ranges/ranges.h"

#include "parity/layout.h"

uint32_t HighestRedundancy() { return parity::kHighestRedundancy; }

bool RangeGetsParity(int64_t length, uint32_t redundancy) { return parity::PlanLayout(length, redundancy).has_value(); }
