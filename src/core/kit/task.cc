/*
 * Runs a function on a named thread of its own and joins that thread when the owning Task is
 * destroyed or assigned over. Optional hooks see the task created, started and ended. An exception
 * that escapes the function ends the whole process, after its text and a stack trace go to stderr.
 */
#include "core/kit/task.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "core/kit/hooks.h"

namespace qv::kit {

Task& Task::operator=(Task&& other) noexcept {
  // Assigning over a joinable std::thread calls std::terminate, so the old task is waited for
  // first.
  if (thread_.joinable()) thread_.join();
  thread_ = std::move(other.thread_);
  return *this;
}

Task::~Task() {
  if (thread_.joinable()) thread_.join();
}

Task Task::Start(std::string name, std::function<void()> fn) {
  Task t;
  // Loaded once and captured, so that one task's three hook calls go to the same table, which must
  // outlive the task.
  const hooks::TaskHooks* h = hooks::task_hooks.load(std::memory_order_acquire);
  void* token = h ? h->creating() : nullptr;
  t.thread_ = std::thread([name = std::move(name), fn = std::move(fn), h, token] {
    // Linux allows 15 bytes plus the terminator and rejects a longer name outright.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    if (h) h->started(name, token);
    struct ended {
      const hooks::TaskHooks* h;
      ~ended() {
        if (h) h->ended();
      }
    } end{h};
    try {
      fn();
    } catch (...) {
      // The task's stack is unwound by now: its scoped clean-ups have run.
      DieOnTaskFailure(name, CurrentExceptionText());
    }
  });
  return t;
}

void Task::Join() {
  if (thread_.joinable()) thread_.join();
}

void Task::Detach() {
  if (thread_.joinable()) thread_.detach();
}

std::string CurrentExceptionText() {
  try {
    // Rethrows the exception being handled, so this must be called inside a catch block; elsewhere
    // it terminates.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown";
  }
}

[[noreturn]] void DieOnTaskFailure(const std::string& task, const std::string& what) {
  std::string text = "panic: " + what + " [recovered in task " + task + "]\n\n" + StackTrace(1);
  // One write so that the text is not interleaved with other output.
  ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
  // The abort below must not print a second trace through a crash handler.
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

std::string StackTrace(int skip) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  std::string out;
  // Frame 0 is this function: skip 1 starts at frame 2, leaving out the direct caller too.
  for (int i = 1 + skip; i < n; ++i) {
    std::string line = symbols ? symbols.get()[i] : "?";
    // "binary(mangled+0x12) [0x...]": demangle the part between '(' and '+'.
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    // "bin(+0x12)" has no name between the marks and stays as it is.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      std::unique_ptr<char, decltype(&std::free)> name(
          abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
      if (status == 0 && name) line = line.substr(0, open + 1) + name.get() + line.substr(plus);
    }
    out += "    " + line + "\n";
  }
  return out;
}

}  // namespace qv::kit
