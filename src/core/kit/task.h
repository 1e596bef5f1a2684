// Tasks: each of the agent's concurrent tasks is one named OS thread.
//
//   kit::Task t = kit::Task::Start("SendLoop", [&] { ... });
//   t.Join();            // or t.Detach() for tasks that live until exit
//
// An exception that escapes a task's function first unwinds that task's
// stack, so its scoped clean-ups (RAII guards such as a task-status Exit)
// run, and then ends the process abnormally after writing the failure, the
// task's name and a stack trace to standard error. Only the main task
// catches unexpected failures itself.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace qv::kit {

class Task {
 public:
  Task() = default;
  Task(Task&&) = default;
  Task& operator=(Task&& other) noexcept;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  // A task still running at destruction is joined.
  ~Task();

  // Starts fn on a new thread named `name` (the first 15 bytes show in ps).
  static Task Start(std::string name, std::function<void()> fn);

  void Join();
  void Detach();
  bool Joinable() const { return thread_.joinable(); }

 private:
  std::thread thread_;
};

// Writes "panic: <what> [recovered in task <name>]", a blank line and the
// current stack trace to standard error, then aborts. Used by Task for an
// escaping exception; never returns.
[[noreturn]] void DieOnTaskFailure(const std::string& task, const std::string& what);

// The calling thread's stack as text, one frame per line, function names
// demangled where the symbol table has them. Skips `skip` innermost frames
// beyond this function itself.
std::string StackTrace(int skip = 0);

// The text of the exception currently being handled ("unknown" when it is
// not derived from std::exception). Call only inside a catch block.
std::string CurrentExceptionText();

}  // namespace qv::kit
