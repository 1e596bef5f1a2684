// Profiles fed by the kit's observation points (core/kit/hooks.h): the
// stacks of all running tasks, the places where tasks were created, time
// spent waiting (block) and time spent on held locks (mutex).
//
// The task hooks are installed before main runs, so every task the agent
// starts is known.
#pragma once

#include <cstdint>
#include <string>

#include "core/kit/status.h"

namespace qv::prof {

inline constexpr int64_t kBlockRate = 10;
inline constexpr int64_t kMutexFraction = 10;

// The stack of every running task at this moment, one sample each with the
// label "task" naming it: goroutine/count.
Result<std::string> WriteStacksProfile();

// Where each task was started, with the label "task": threadcreate/count.
Result<std::string> WriteThreadCreateProfile();

// Blocking: a wait of d nanoseconds is recorded when d >= rate, otherwise
// with probability d/rate. 0 turns recording off. Returns the old rate.
int64_t SetBlockRate(int64_t nanos);
// contentions/count, delay/nanoseconds since the process started.
Result<std::string> WriteBlockProfile();

// Lock contention: on average one contended Lock() in `fraction` is
// recorded; 0 turns recording off. Returns the old fraction.
int64_t SetMutexFraction(int64_t fraction);
// contentions/count, delay/nanoseconds, scaled by the fraction in force.
Result<std::string> WriteMutexProfile();

}  // namespace qv::prof
