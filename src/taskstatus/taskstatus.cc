/*
 * Keeps one status record per task name in a process-wide map and gives tasks handles that write
 * to it. State changes on a handle go through change(), which takes the handle's lock, writes with
 * Update() under the registry lock and then calls the subscriber. A handle started with a positive
 * timeout also gets a detached watchdog running manage(), which shares the handle's lock and
 * last-change time. ExitGuard ends the handle through RecordExit(), which wakes the watchdog; from
 * then on change() throws.
 */
#include "taskstatus/taskstatus.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/kit/deadline.h"
#include "core/kit/mutex.h"
#include "core/kit/signal.h"
#include "core/kit/task.h"
#include "core/ts/ts.h"
#include "log/log.h"
#include "taskstatus/registry.h"

namespace qv::taskstatus {

namespace internal {

kit::Mutex& statusMux() {
  static kit::Mutex* mu = new kit::Mutex;  // never destroyed: tasks may outlive main
  return *mu;
}

std::map<std::string, TaskStatus, std::less<>>& taskStatuses() {
  static auto* m = new std::map<std::string, TaskStatus, std::less<>>;
  return *m;
}

}  // namespace internal

using internal::statusMux;
using internal::taskStatuses;

std::string Update(std::string_view name, std::string_view status, std::string_view event) {
  kit::MutexLock l(statusMux());
  auto& statuses = taskStatuses();
  auto it = statuses.find(name);
  std::string recorded(status);
  // The previous status decides the text: after "Warn" an exit is recorded as "ExitedWarn", while
  // after "Error", "Timeout" or "Unfinished" it stays plain "Exited". The previous text is a view
  // into the stored record, so the choice must be made before that record is overwritten.
  if (status == kExited) {
    // The final status tells how the task was doing when it ended.
    std::string_view prev = it == statuses.end() ? std::string_view() : it->second.status;
    if (prev.empty() || prev == kOK || prev == kStarted || prev == kExitedOK) {
      recorded = kExitedOK;
    } else if (prev == kWarn || prev == kExitedWarn) {
      recorded = kExitedWarn;
    } else {
      recorded = kExited;
    }
  }
  if (it == statuses.end()) it = statuses.emplace(std::string(name), TaskStatus{}).first;
  it->second = TaskStatus{std::string(name), recorded, std::string(event), ts::Now()};
  return recorded;
}

std::vector<TaskStatus> TaskStatuses() {
  kit::MutexLock l(statusMux());
  std::vector<TaskStatus> out;
  out.reserve(taskStatuses().size());
  for (const auto& [name, st] : taskStatuses()) out.push_back(st);
  return out;
}

std::string GetStatus(std::string_view name) {
  kit::MutexLock l(statusMux());
  auto it = taskStatuses().find(name);
  return it == taskStatuses().end() ? std::string() : it->second.status;
}

// Storing the count, not just whether an exception is active, keeps a guard correct when it is
// armed during unwinding: armed at 1 and destroyed at 1, it records a normal exit.
ExitGuard::ExitGuard(std::shared_ptr<State> state)
    : state_(std::move(state)), uncaught_(std::uncaught_exceptions()) {}

// The source guard is left with a null state, so only the new one records the exit.
ExitGuard::ExitGuard(ExitGuard&& other) noexcept
    : state_(std::move(other.state_)), uncaught_(other.uncaught_) {}

ExitGuard::~ExitGuard() noexcept(false) {
  if (!state_) return;
  if (std::uncaught_exceptions() > uncaught_) {
    // The task's own failure is already on its way to the top of the task;
    // a second one from here would end the process without its message.
    try {
      state_->RecordExit(true);
    } catch (...) {
    }
    return;
  }
  state_->RecordExit(false);
}

namespace {

using SteadyTime = kit::Clock::SteadyTime;
using Duration = SteadyTime::duration;

// The one implementation of State.
class checkinState final : public State {
 public:
  checkinState(std::string name, bool watched, kit::Clock& clock)
      : name_(std::move(name)), clock_(clock) {
    // Without a watchdog lastTs_ stays at the zero time, which change() takes as the sign not to
    // read the clock.
    if (watched) lastTs_ = clock_.Steady();
  }

  void CondOk(bool ok) override { change(ok ? kOK : kError, ""); }
  void Error(std::string_view event) override { change(kError, event); }
  std::string Get() const override { return GetStatus(name_); }
  const std::string& Name() const override { return name_; }
  void Ok() override { change(kOK, ""); }
  void Subscribe(Callback cb) override {
    kit::MutexLock l(mux_);
    cb_ = std::move(cb);
  }
  void Unfinished(std::string_view event) override { change(kUnfinished, event); }
  void Warn(std::string_view event) override { change(kWarn, event); }

  // The watchdog task's body; see StartWithTimeout.
  void manage(Duration timeout, Duration warnEvery) {
    // The handle's lock is released around the wait so that the task can change its state
    // meanwhile; exited_ is therefore tested again after each wake-up.
    mux_.Lock();
    Duration sleep = timeout;
    bool notified = false;
    std::optional<SteadyTime> lastWarn;
    while (!exited_) {
      mux_.Unlock();
      // Wakes early when the task exits, so the watchdog ends with it.
      (void)clock_.WaitAny({&exitedSig_}, kit::DeadlineAfter(clock_.Steady(), sleep));
      mux_.Lock();
      if (exited_) break;
      SteadyTime now = clock_.Steady();
      Duration elapsed = now - lastTs_;
      // A change during the wait moved lastTs_, so only the remainder is slept. With a 60 s
      // timeout and a change 20 s into the wait, the wake-up at 60 s finds 40 s elapsed and sleeps
      // 20 s more.
      if (elapsed < timeout) {
        sleep = timeout - elapsed;
        notified = false;
        continue;
      }
      if (!notified) {
        // Neither moves lastTs_ nor ends the handle: the next state change
        // replaces "Timeout" and restarts the count.
        std::string recorded = Update(name_, kTimeout, "");
        if (cb_) cb_(recorded);
      }
      // With a 10 s timeout and a 60 s interval, a silent task is looked at about every 10 s but
      // logged at about 10 s and 70 s. lastWarn is kept when the task recovers, so the limit also
      // spans separate silent spells.
      if (!lastWarn || now - *lastWarn >= warnEvery) {
        log::Warnln("checkin timeout for", name_);
        lastWarn = now;
      }
      sleep = timeout;
      notified = true;
    }
    mux_.Unlock();
  }

 protected:
  void RecordExit(bool failing) override {
    // Writing "Error" first makes Update() record the following exit as "Exited", not "ExitedOK".
    // The subscriber is called for both writes.
    if (failing) change(kError, "");
    change(kExited, "");
  }

 private:
  void change(std::string_view status, std::string_view event) {
    kit::MutexLock l(mux_);
    // Tested before Update(), so a late call leaves the final record untouched.
    if (exited_) {
      throw std::logic_error("checkin " + std::string(status) + " for exited " + name_);
    }
    std::string recorded = Update(name_, status, event);
    if (lastTs_ != SteadyTime()) lastTs_ = clock_.Steady();
    if (status == kExited) {
      // Set before the signal fires and under the lock, so the woken watchdog finds it true once
      // it gets the lock.
      exited_ = true;
      exitedSig_.Fire();
    }
    // The subscriber gets the text as recorded, for example "ExitedOK" for an "Exited" request.
    if (cb_) cb_(recorded);
  }

  const std::string name_;
  kit::Clock& clock_;
  mutable kit::Mutex mux_;
  // Last state change; the zero time when the task has no watchdog.
  SteadyTime lastTs_ GUARDED_BY(mux_);
  Callback cb_ GUARDED_BY(mux_);
  bool exited_ GUARDED_BY(mux_) = false;
  kit::Signal exitedSig_;  // fired together with exited_; wakes the watchdog
};

}  // namespace

std::shared_ptr<State> StartWithTimeout(std::string_view name, std::chrono::nanoseconds timeout,
                                        std::chrono::nanoseconds warnEvery, kit::Clock& clock) {
  log::Debugln("checkin start for", name);
  bool watched = timeout > std::chrono::nanoseconds::zero();
  auto st = std::make_shared<checkinState>(std::string(name), watched, clock);
  // Written before the watchdog starts, so "Started" cannot overwrite a "Timeout". It also
  // replaces a record left by an earlier run under the same name.
  Update(name, kStarted, "");
  if (watched) {
    auto to = std::chrono::duration_cast<Duration>(timeout);
    auto every = std::chrono::duration_cast<Duration>(warnEvery);
    // The lambda's shared pointer keeps the handle alive for the detached task, which ends only
    // once an exit has been recorded.
    kit::Task::Start("watchdog " + std::string(name), [st, to, every] {
      st->manage(to, every);
    }).Detach();
  }
  return st;
}

std::shared_ptr<State> StartWithTimeout(std::string_view name, std::chrono::nanoseconds timeout) {
  return StartWithTimeout(name, timeout, std::chrono::minutes(1));
}

std::shared_ptr<State> Start(std::string_view name) {
  return StartWithTimeout(name, std::chrono::nanoseconds::zero());
}

}  // namespace qv::taskstatus
