// Profiles fed by the kit's observation points (core/kit/hooks.h): the
// stacks of all running tasks, the places where tasks were created, time
// spent waiting (block) and time spent on held locks (mutex).
//
// The task hooks are installed before main runs, so every running task is
// known to the stacks profile; a task that ends leaves it. Where tasks were
// started is recorded only while a profiling task asks for it
// (SetThreadCreateRecording), and then as counts by site in a table of
// bounded size: a process that starts short-lived tasks for months keeps
// no record per task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/kit/status.h"

namespace qv::prof {

inline constexpr int64_t kBlockRate = 10;
inline constexpr int64_t kMutexFraction = 10;

// The stack of every running task at this moment, one sample each with the
// label "task" naming it: goroutine/count.
Result<std::string> WriteStacksProfile();

// Distinct creation sites (task name and creation stack) kept; tasks
// started from further sites are counted together in one sample without a
// stack, labelled kPastCapTask. The agent starts tasks from a few dozen
// places.
inline constexpr std::size_t kMaxCreationSites = 256;
inline constexpr std::string_view kPastCapTask = "(sites past the table's limit)";

// Turns the recording of creation sites on or off and returns the old
// setting. Off at start: tasks started while it is off are not in the
// thread-creation profile, even once it is turned on.
bool SetThreadCreateRecording(bool on);

// The tasks started while recording was on, counted by task name and
// creation stack, with the label "task": threadcreate/count.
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
