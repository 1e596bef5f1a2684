// Each kind of profile captured in this process and read back.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/kit/mutex.h"
#include "core/kit/queue.h"
#include "core/kit/signal.h"
#include "core/kit/task.h"
#include "prof/builder.h"
#include "prof/cpu.h"
#include "prof/heap.h"
#include "prof/tasks.h"
#include "prof/testing_reader.h"

using namespace std::chrono_literals;
using qv::prof::testing::Read;
using qv::prof::testing::ReadProfile;

// Sites the profiles must name. Exported and never inlined, so that the
// in-process symbolizer finds them.
extern "C++" {
__attribute__((noinline)) double SpinForProfileTest(std::chrono::nanoseconds cpu);
__attribute__((noinline)) void* AllocateForProfileTest(size_t n);
__attribute__((noinline)) void ParkForProfileTest(qv::kit::Signal& release);
__attribute__((noinline)) void StartTaskForProfileTest(qv::kit::Signal& release,
                                                       qv::kit::Task& out);
__attribute__((noinline)) void TakeForProfileTest(qv::kit::Queue<int>& q);
__attribute__((noinline)) void LockForProfileTest(qv::kit::Mutex& mu);
__attribute__((noinline)) void SpinCallerForProfileTest(qv::kit::Signal& go);
__attribute__((noinline)) void StartAndJoinForProfileTest(std::string name);
}

namespace {

int64_t threadCpuNanos() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

double SpinForProfileTest(std::chrono::nanoseconds cpu) {
  volatile double x = 1;
  int64_t end = threadCpuNanos() + cpu.count();
  while (threadCpuNanos() < end) {
    for (int i = 0; i < 10000; ++i) x = x * 1.0000001 + 0.0000001;
  }
  return x;
}

void* AllocateForProfileTest(size_t n) {
  char* p = new char[n];
  asm volatile("" : "+r"(p));  // p is used after the call: no tail call
  return p;
}

void ParkForProfileTest(qv::kit::Signal& release) { release.Wait(); }

void StartTaskForProfileTest(qv::kit::Signal& release, qv::kit::Task& out) {
  out = qv::kit::Task::Start("prof-created", [&release] { ParkForProfileTest(release); });
}

void StartAndJoinForProfileTest(std::string name) {
  qv::kit::Task::Start(std::move(name), [] {}).Join();
}

void TakeForProfileTest(qv::kit::Queue<int>& q) { (void)q.Take(); }

void LockForProfileTest(qv::kit::Mutex& mu) { qv::kit::MutexLock l(mu); }

void SpinCallerForProfileTest(qv::kit::Signal& go) {
  go.Wait();
  volatile double x = SpinForProfileTest(std::chrono::milliseconds(300));
  (void)x;
}

namespace qv::prof {
namespace {

// The handler runs on whichever thread used the processor: two threads
// spin at once so that it also meets itself.
TEST(CpuProfile, NamesTheFunctionThatUsedTheProcessor) {
  ASSERT_TRUE(StartCpuProfile().ok());
  EXPECT_FALSE(StartCpuProfile().ok()) << "one profile at a time";
  std::thread other([] { SpinForProfileTest(300ms); });
  SpinForProfileTest(300ms);
  other.join();
  Result<std::string> gz = StopCpuProfile();
  ASSERT_TRUE(gz.ok()) << gz.status().message();
  EXPECT_FALSE(StopCpuProfile().ok());
  ReadProfile p = Read(*gz);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.sample_types, (std::vector<std::string>{"samples/count", "cpu/nanoseconds"}));
  int64_t spins = p.ValueAt("SpinForProfileTest", 0);
  int64_t all = 0;
  for (const auto& s : p.samples) all += s.values[0];
  // 600 ms of processor time at up to 100 Hz (a busy machine's timer
  // delivers fewer); most of it in the spin.
  EXPECT_GT(spins, 5);
  EXPECT_GT(spins * 2, all);
  EXPECT_EQ(p.ValueAt("SpinForProfileTest", 1), spins * kCpuPeriodNanos);
  EXPECT_GT(p.mappings_with_build_id, 0);
}

// What a profile keeps between captures must not leak into the next one:
// no samples of the one before, and a thread that appeared in between (on
// a stack the profiler has never seen, and not one of the kit's tasks) is
// walked up to its callers like any other.
TEST(CpuProfile, EachProfileHoldsOnlyItsOwnSamplesAndSeesNewThreads) {
  ASSERT_TRUE(StartCpuProfile().ok());
  SpinForProfileTest(200ms);
  ASSERT_TRUE(StopCpuProfile().ok());

  constexpr size_t kStack = 1 << 20;
  void* stack = mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(stack, MAP_FAILED);
  std::unique_ptr<void, void (*)(void*)> unmap(stack, [](void* p) { munmap(p, kStack); });
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstack(&attr, stack, kStack), 0);
  kit::Signal go;
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  SpinCallerForProfileTest(*static_cast<kit::Signal*>(arg));
                  return nullptr;
                },
                &go),
            0);
  pthread_attr_destroy(&attr);

  ASSERT_TRUE(StartCpuProfile().ok());
  go.Fire();
  pthread_join(thread, nullptr);
  Result<std::string> gz = StopCpuProfile();
  ASSERT_TRUE(gz.ok());
  ReadProfile p = Read(*gz);
  ASSERT_TRUE(p.ok);
  EXPECT_GT(p.ValueAt("SpinCallerForProfileTest", 0), 5);
  // Only the new thread spun this time, always below its caller.
  int64_t orphans = 0;
  for (const auto& s : p.samples) {
    bool spin = false, caller = false;
    for (const std::string& f : s.functions) {
      spin |= f.find("SpinForProfileTest") == 0;
      caller |= f.find("SpinCallerForProfileTest") == 0;
    }
    if (spin && !caller) orphans += s.values[0];
  }
  EXPECT_EQ(orphans, 0);
}

// Names are looked up once per function and reused for every later
// address inside it, in whatever order the addresses come; neighbouring
// functions keep their own names.
TEST(ProfileBuilder, NamesEveryAddressByTheFunctionAroundIt) {
  struct site {
    uintptr_t address;
    const char* name;
  };
  auto at = [](auto* fn, uintptr_t offset) { return reinterpret_cast<uintptr_t>(fn) + offset; };
  const site sites[] = {
      {at(&SpinForProfileTest, 4), "SpinForProfileTest"},
      {at(&AllocateForProfileTest, 4), "AllocateForProfileTest"},
      {at(&SpinForProfileTest, 1), "SpinForProfileTest"},
      {at(&ParkForProfileTest, 1), "ParkForProfileTest"},
      {at(&StartTaskForProfileTest, 4), "StartTaskForProfileTest"},
      {at(&AllocateForProfileTest, 1), "AllocateForProfileTest"},
      {at(&TakeForProfileTest, 1), "TakeForProfileTest"},
      {at(&ParkForProfileTest, 4), "ParkForProfileTest"},
      {at(&LockForProfileTest, 1), "LockForProfileTest"},
  };
  // Twice: the second builder sees only remembered names.
  for (int round = 0; round < 2; ++round) {
    ProfileBuilder b({{"samples", "count"}}, {"samples", "count"}, 1);
    const int64_t one = 1;
    for (const site& s : sites) b.AddSample({&s.address, 1}, {&one, 1});
    Result<std::string> gz = b.Gzip();
    ASSERT_TRUE(gz.ok());
    ReadProfile p = Read(*gz);
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(p.samples.size(), std::size(sites));
    for (size_t i = 0; i < std::size(sites); ++i) {
      ASSERT_EQ(p.samples[i].functions.size(), 1u);
      EXPECT_EQ(p.samples[i].functions[0].substr(0, std::string(sites[i].name).size()),
                sites[i].name)
          << "round " << round << ", site " << i;
    }
  }
}

TEST(CpuProfile, RefusesToStartBesideAnotherProfiler) {
  struct sigaction foreign {
  }, old{};
  foreign.sa_handler = [](int) {};
  sigemptyset(&foreign.sa_mask);
  ASSERT_EQ(sigaction(SIGPROF, &foreign, &old), 0);
  Status s = StartCpuProfile();
  EXPECT_EQ(s.message(), "something else is profiling the processor (SIGPROF is handled)");
  ASSERT_EQ(sigaction(SIGPROF, &old, nullptr), 0);
  itimerval t{};
  ASSERT_EQ(getitimer(ITIMER_PROF, &t), 0);
  EXPECT_EQ(t.it_value.tv_sec + t.it_value.tv_usec, 0);
}

TEST(HeapProfile, NamesTheAllocationSiteAndFollowsFrees) {
  // Profiles are cumulative: the test looks at what it adds.
  ReadProfile before = Read(*WriteHeapProfile());
  int64_t old = SetHeapRate(kHeapRate);
  std::vector<void*> kept;
  for (int i = 0; i < 2000; ++i) kept.push_back(AllocateForProfileTest(1000));
  ReadProfile live = Read(*WriteHeapProfile());
  for (void* p : kept) delete[] static_cast<char*>(p);
  ReadProfile freed = Read(*WriteHeapProfile());
  SetHeapRate(old);
  ASSERT_TRUE(live.ok && freed.ok);
  EXPECT_EQ(live.sample_types,
            (std::vector<std::string>{"alloc_objects/count", "alloc_space/bytes",
                                      "inuse_objects/count", "inuse_space/bytes"}));
  // 2 MB allocated and kept: the scaled estimate lands near it.
  auto added = [&](const ReadProfile& p, size_t i) {
    return static_cast<double>(p.ValueAt("AllocateForProfileTest", i) -
                               before.ValueAt("AllocateForProfileTest", i));
  };
  double alloc = added(live, 1);
  EXPECT_GT(alloc, 1'000'000);
  EXPECT_LT(alloc, 4'000'000);
  // Scaled values are rounded per profile: equal within a few bytes.
  EXPECT_NEAR(added(live, 3), alloc, 8);
  EXPECT_NEAR(added(freed, 1), alloc, 8);
  EXPECT_NEAR(added(freed, 3), 0, 8);
}

TEST(HeapProfile, RecordsNothingWhileTheRateIsZero) {
  ASSERT_EQ(SetHeapRate(0), 0);
  int64_t before = Read(*WriteHeapProfile()).ValueAt("AllocateForProfileTest", 0);
  std::vector<std::unique_ptr<char[]>> kept;
  for (int i = 0; i < 2000; ++i)
    kept.emplace_back(static_cast<char*>(AllocateForProfileTest(1000)));
  EXPECT_EQ(Read(*WriteHeapProfile()).ValueAt("AllocateForProfileTest", 0), before);
}

TEST(TaskProfiles, StacksAndCreationSitesCarryTheTaskNames) {
  SetThreadCreateRecording(true);
  kit::Signal release;
  kit::Task parked = kit::Task::Start("prof-parked", [&] { ParkForProfileTest(release); });
  kit::Task created;
  StartTaskForProfileTest(release, created);
  // Released on every way out of the test, before the tasks are joined.
  struct releaseOnExit {
    kit::Signal& s;
    ~releaseOnExit() { s.Fire(); }
  } guard{release};
  std::this_thread::sleep_for(50ms);  // both tasks reach their wait

  ReadProfile stacks = Read(*WriteStacksProfile());
  ASSERT_TRUE(stacks.ok);
  EXPECT_EQ(stacks.sample_types, std::vector<std::string>{"goroutine/count"});
  int named = 0;
  for (const auto& s : stacks.samples) {
    auto task = s.labels.find("task");
    if (task == s.labels.end() || task->second.rfind("prof-", 0) != 0) continue;
    ++named;
    bool parked_here = false;
    for (const std::string& f : s.functions) parked_here |= f.find("ParkForProfileTest") == 0;
    EXPECT_TRUE(parked_here) << task->second;
  }
  EXPECT_EQ(named, 2);

  ReadProfile created_at = Read(*WriteThreadCreateProfile());
  ASSERT_TRUE(created_at.ok);
  EXPECT_EQ(created_at.sample_types, std::vector<std::string>{"threadcreate/count"});
  bool found = false;
  for (const auto& s : created_at.samples) {
    if (s.labels.count("task") == 0 || s.labels.at("task") != "prof-created") continue;
    for (const std::string& f : s.functions) found |= f.find("StartTaskForProfileTest") == 0;
  }
  EXPECT_TRUE(found);
  release.Fire();
  parked.Join();
  created.Join();
  SetThreadCreateRecording(false);

  // Ended tasks leave the stacks profile.
  for (const auto& s : Read(*WriteStacksProfile()).samples) {
    auto task = s.labels.find("task");
    EXPECT_TRUE(task == s.labels.end() || task->second.rfind("prof-", 0) != 0) << task->second;
  }
}

// The samples of the thread-creation profile labelled with task `name`.
std::vector<testing::ReadSample> createdAs(std::string_view name) {
  std::vector<testing::ReadSample> out;
  for (auto& s : Read(*WriteThreadCreateProfile()).samples) {
    if (s.labels.count("task") && s.labels.at("task") == name) out.push_back(s);
  }
  return out;
}

// A task started from one place again and again (a resolver for each new
// connection) is one sample whose count grows, and is not recorded at all
// while no one asks for creation sites; distinct sites past the table's
// limit share one sample.
TEST(ThreadCreateProfile, CountsBySiteOnlyWhileRecordingAndWithinItsLimit) {
  ASSERT_FALSE(SetThreadCreateRecording(false)) << "recording must start off";
  for (int i = 0; i < 20; ++i) StartAndJoinForProfileTest("prof-unrecorded");
  EXPECT_TRUE(createdAs("prof-unrecorded").empty());

  SetThreadCreateRecording(true);
  for (int i = 0; i < 50; ++i) StartAndJoinForProfileTest("prof-repeated");
  std::vector<testing::ReadSample> repeated = createdAs("prof-repeated");
  ASSERT_EQ(repeated.size(), 1u);
  EXPECT_EQ(repeated[0].values, std::vector<int64_t>{50});
  bool named = false;
  for (const std::string& f : repeated[0].functions)
    named |= f.find("StartAndJoinForProfileTest") != std::string::npos;
  EXPECT_TRUE(named);

  const int kPast = 20;
  for (size_t i = 0; i < kMaxCreationSites + kPast; ++i)
    StartAndJoinForProfileTest("prof-site-" + std::to_string(i));
  SetThreadCreateRecording(false);
  ReadProfile p = Read(*WriteThreadCreateProfile());
  EXPECT_EQ(p.samples.size(), kMaxCreationSites + 1);
  int64_t kept = 0, past = -1;
  for (const auto& s : p.samples) {
    const std::string& task = s.labels.at("task");
    if (task.rfind("prof-site-", 0) == 0) kept += s.values.at(0);
    if (task == kPastCapTask) {
      EXPECT_TRUE(s.locations.empty());
      past = s.values.at(0);
    }
  }
  EXPECT_EQ(kept + past, static_cast<int64_t>(kMaxCreationSites) + kPast);
  EXPECT_GE(past, kPast);

  for (int i = 0; i < 20; ++i) StartAndJoinForProfileTest("prof-unrecorded");
  EXPECT_EQ(Read(*WriteThreadCreateProfile()).samples.size(), kMaxCreationSites + 1);
}

TEST(BlockProfile, RecordsWaitsOnlyWhileTheRateIsSet) {
  auto waitOnce = [] {
    kit::Queue<int> q(1);
    kit::Task taker = kit::Task::Start("prof-taker", [&] { TakeForProfileTest(q); });
    std::this_thread::sleep_for(20ms);
    (void)q.Put(1);
  };
  ASSERT_EQ(SetBlockRate(0), 0);
  ReadProfile before = Read(*WriteBlockProfile());
  waitOnce();
  EXPECT_EQ(Read(*WriteBlockProfile()).ValueAt("TakeForProfileTest", 0),
            before.ValueAt("TakeForProfileTest", 0));
  SetBlockRate(kBlockRate);
  waitOnce();
  SetBlockRate(0);
  ReadProfile p = Read(*WriteBlockProfile());
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.sample_types, (std::vector<std::string>{"contentions/count", "delay/nanoseconds"}));
  EXPECT_GE(p.ValueAt("TakeForProfileTest", 0) - before.ValueAt("TakeForProfileTest", 0), 1);
  EXPECT_GE(p.ValueAt("TakeForProfileTest", 1) - before.ValueAt("TakeForProfileTest", 1),
            10'000'000);
}

TEST(MutexProfile, RecordsContentionOnlyWhileTheFractionIsSet) {
  auto contendOnce = [] {
    kit::Mutex mu;
    kit::Signal held;
    kit::Task holder = kit::Task::Start("prof-holder", [&] {
      kit::MutexLock l(mu);
      held.Fire();
      std::this_thread::sleep_for(20ms);
    });
    held.Wait();
    LockForProfileTest(mu);
  };
  ASSERT_EQ(SetMutexFraction(0), 0);
  ReadProfile before = Read(*WriteMutexProfile());
  contendOnce();
  EXPECT_EQ(Read(*WriteMutexProfile()).ValueAt("LockForProfileTest", 0),
            before.ValueAt("LockForProfileTest", 0));
  SetMutexFraction(1);
  contendOnce();
  ReadProfile p = Read(*WriteMutexProfile());
  SetMutexFraction(0);
  ASSERT_TRUE(p.ok);
  EXPECT_GE(p.ValueAt("LockForProfileTest", 0) - before.ValueAt("LockForProfileTest", 0), 1);
  EXPECT_GE(p.ValueAt("LockForProfileTest", 1) - before.ValueAt("LockForProfileTest", 1),
            5'000'000);
}

}  // namespace
}  // namespace qv::prof
