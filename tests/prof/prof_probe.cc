// Writes one profile of known work for the end-to-end checks with the
// standard profile tools:
//
//   prof_probe cpu <file>    half a second of processor time in BusyLoopInProbe
//   prof_probe heap <file>   2 MB kept from AllocateInProbe
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "prof/cpu.h"
#include "prof/heap.h"

__attribute__((noinline)) double BusyLoopInProbe(long nanos) {
  auto cpu = [] {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1'000'000'000L + ts.tv_nsec;
  };
  volatile double x = 1;
  long end = cpu() + nanos;
  while (cpu() < end) {
    for (int i = 0; i < 10000; ++i) x = x * 1.0000001 + 0.0000001;
  }
  return x;
}

__attribute__((noinline)) char* AllocateInProbe(size_t n) {
  char* p = new char[n];
  asm volatile("" : "+r"(p));  // p is used after the call: no tail call
  return p;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: prof_probe cpu|heap <file>\n");
    return 2;
  }
  qv::Result<std::string> out = qv::kit::Error("unknown kind");
  std::vector<char*> kept;
  if (std::strcmp(argv[1], "cpu") == 0) {
    if (qv::Status s = qv::prof::StartCpuProfile(); !s.ok()) {
      std::fprintf(stderr, "%s\n", s.message().c_str());
      return 1;
    }
    BusyLoopInProbe(500'000'000L);
    out = qv::prof::StopCpuProfile();
  } else if (std::strcmp(argv[1], "heap") == 0) {
    qv::prof::SetHeapRate(qv::prof::kHeapRate);
    for (int i = 0; i < 2000; ++i) kept.push_back(AllocateInProbe(1000));
    out = qv::prof::WriteHeapProfile();
  }
  if (!out.ok()) {
    std::fprintf(stderr, "%s\n", out.status().message().c_str());
    return 1;
  }
  std::ofstream(argv[2], std::ios::binary) << *out;
  for (char* p : kept) delete[] p;
  return 0;
}
