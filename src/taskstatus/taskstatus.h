// Task statuses: every long-running task of the agent keeps one record under
// its own name in a process-wide registry, and each check-in sends all of
// them to the API. Thread-safe.
//
// A task either writes its record directly with Update() or works through a
// State handle:
//
//   std::shared_ptr<taskstatus::State> st = taskstatus::Start("GetApiTraffic");
//   auto exit = st->Exit();   // records the task's end on every way out
//   ...
//   st->Ok();
//
// The registry lock (statusMux) is held only while the map is read or
// written, never while calling out. A handle has its own lock, taken before
// statusMux (never the other way); a state change holds it across the
// registry write and the callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/kit/clock.h"

namespace qv::taskstatus {

// The status texts, as sent to the API.
inline constexpr std::string_view kStarted = "Started";
inline constexpr std::string_view kOK = "OK";
inline constexpr std::string_view kWarn = "Warn";
inline constexpr std::string_view kError = "Error";
inline constexpr std::string_view kUnfinished = "Unfinished";
inline constexpr std::string_view kTimeout = "Timeout";
inline constexpr std::string_view kExitedOK = "ExitedOK";
inline constexpr std::string_view kExitedWarn = "ExitedWarn";
inline constexpr std::string_view kExited = "Exited";

// One task's record in the registry.
struct TaskStatus {
  std::string name;    // the task name, the registry key
  std::string status;  // one of the status texts above
  std::string event;   // the task's latest message, often empty
  uint32_t ts = 0;     // Unix seconds of the last write
  friend bool operator==(const TaskStatus&, const TaskStatus&) = default;
};

// Writes the record of `name` and returns the status actually recorded.
// A request for "Exited" is recorded as "ExitedOK" after no record, "OK",
// "Started" or "ExitedOK"; as "ExitedWarn" after "Warn" or "ExitedWarn";
// else as "Exited". The event replaces the earlier one, also when empty.
// May be called from any task at any time.
std::string Update(std::string_view name, std::string_view status, std::string_view event);

// A copy of every record in the registry, in no particular order, taken
// under the registry lock.
std::vector<TaskStatus> TaskStatuses();

// The current status of `name`, empty when it has no record.
std::string GetStatus(std::string_view name);

class State;

// Armed at the start of a task by `auto exit = state->Exit();`. When it goes
// out of scope it records the task's end: normally a plain "Exited" request
// (recorded by the rule of Update); while an exception propagates out of the
// task, "Error" and then "Exited", and the exception keeps propagating.
class [[nodiscard]] ExitGuard {
 public:
  explicit ExitGuard(std::shared_ptr<State> state);
  ExitGuard(ExitGuard&& other) noexcept;
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;
  ExitGuard& operator=(ExitGuard&&) = delete;
  // Not noexcept: an exit on a handle that has already exited is a
  // programming error and throws, except during unwinding.
  ~ExitGuard() noexcept(false);

 private:
  std::shared_ptr<State> state_;  // null once moved from
  int uncaught_;                  // std::uncaught_exceptions() when armed
};

// A task's handle on its status record. Every state change is recorded in
// the registry and passed to the subscribed callback. After the exit has
// been recorded, a further state change throws std::logic_error
// "checkin <status> for exited <name>".
class State : public std::enable_shared_from_this<State> {
 public:
  using Callback = std::function<void(const std::string& recorded)>;

  virtual ~State() = default;

  // true: "OK"; false: "Error". The event is empty.
  virtual void CondOk(bool ok) = 0;
  virtual void Error(std::string_view event) = 0;
  // The scoped clean-up; see ExitGuard. Arm it once, at the start of the task.
  ExitGuard Exit() { return ExitGuard(shared_from_this()); }
  // The current status text from the registry.
  virtual std::string Get() const = 0;
  virtual const std::string& Name() const = 0;
  virtual void Ok() = 0;
  // Replaces any earlier callback. The callback runs with the handle's lock
  // held: it must not change this handle's state, subscribe on it, or wait
  // for a task that does.
  virtual void Subscribe(Callback cb) = 0;
  virtual void Unfinished(std::string_view event) = 0;
  virtual void Warn(std::string_view event) = 0;

 protected:
  friend class ExitGuard;
  // Records the end of the task; `failing` while an exception propagates.
  virtual void RecordExit(bool failing) = 0;
};

// Registers `name` as "Started" and returns its handle. With a positive
// timeout a watchdog marks the task "Timeout" once per silent spell when its
// state has not changed for `timeout`, and logs "checkin timeout for <name>"
// at WARN then and at most once per `warnEvery` (one minute by default)
// while the task stays silent. The watchdog measures and waits on `clock`,
// which must outlive it (it ends soon after the task's exit is recorded).
std::shared_ptr<State> StartWithTimeout(std::string_view name, std::chrono::nanoseconds timeout);
std::shared_ptr<State> StartWithTimeout(std::string_view name, std::chrono::nanoseconds timeout,
                                        std::chrono::nanoseconds warnEvery,
                                        kit::Clock& clock = kit::RealClock());
// StartWithTimeout without a watchdog.
std::shared_ptr<State> Start(std::string_view name);

}  // namespace qv::taskstatus
