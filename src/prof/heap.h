// Allocation sampling in the global operator new and delete. While the rate
// is 0 (the default) an allocation costs one extra branch; at rate R about
// one allocation per R bytes allocated is sampled, with its stack, and its
// release is noted when it is freed.
//
//   int64_t old = SetHeapRate(4096);
//   ... Result<std::string> gz = WriteHeapProfile();
//   SetHeapRate(old);
#pragma once

#include <cstdint>
#include <string>

#include "core/kit/status.h"

namespace qv::prof {

inline constexpr int64_t kHeapRate = 4096;

// Sets the average number of bytes between samples (0 turns sampling off)
// and returns the previous rate.
int64_t SetHeapRate(int64_t bytes);

// The gzip-compressed profile of every sampled allocation site since the
// process started: alloc_objects/count, alloc_space/bytes,
// inuse_objects/count, inuse_space/bytes, scaled to estimate all
// allocations.
Result<std::string> WriteHeapProfile();

}  // namespace qv::prof
