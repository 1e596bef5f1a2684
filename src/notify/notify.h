// Health reports to the service manager through its notification socket.
//
// When the agent runs under a service manager that set NOTIFY_SOCKET (a
// filesystem path, or "@name" for an abstract socket), it sends one datagram
// per report, each a few "NAME=value" lines:
//   READY=1      once, when start-up is complete (never after a failed one);
//   STATUS=...   one line an operator sees in `systemctl status`: the last
//                check-in, where telemetry goes, the last API error;
//   WATCHDOG=1   from the per-second path, at least every half of
//                WATCHDOG_USEC, so that a wedged agent is restarted;
//   STOPPING=1   as soon as a shutdown begins.
// Without NOTIFY_SOCKET nothing is allocated and every call returns at once.
// A socket that cannot be used costs one WARN line, then silence.
//
//   notify::InitFromEnvironment();          // once, before any task starts
//   notify::Ready();                        // from any task
//   notify::StartWatchdog(*oneSec).Detach();
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/kit/clock.h"
#include "core/kit/loop.h"
#include "core/kit/mutex.h"
#include "core/kit/status.h"
#include "core/kit/sys.h"
#include "core/kit/task.h"
#include "core/polytick/polytick.h"

namespace qv::notify {

// Bounds on the service manager's settings. An address must fit a socket
// address: a path with its terminating zero byte, an abstract name ("@"
// standing for the leading zero byte) without one.
inline constexpr std::size_t kMaxNotifyPathBytes = kit::kMaxUnixPathBytes;
inline constexpr std::size_t kMaxNotifyAbstractBytes = kit::kMaxUnixAbstractBytes;
// The longest WATCHDOG_USEC taken as a timeout: the per-second path counts
// time in signed 64-bit nanoseconds, which hold about 292 years. Past it the
// value is refused (a warning, no pings); the service manager's "infinity",
// the largest unsigned 64-bit number, and 0 mean no watchdog.
inline constexpr uint64_t kMaxWatchdogUsec =
    static_cast<uint64_t>(std::chrono::nanoseconds::max().count() / 1000);
inline constexpr uint64_t kWatchdogInfinity = std::numeric_limits<uint64_t>::max();

// A datagram socket aimed at one notification address. Sending is
// thread-safe (one sendto per message) and never blocks.
class Notifier {
 public:
  // address: an absolute path, or "@name" for the abstract namespace.
  // Fails on any other form, a name longer than the bounds above, or when
  // no socket can be made: "notify socket <address>: <reason>".
  static Result<Notifier> Connect(std::string_view address);

  // One datagram holding message; no credentials are attached.
  Status Send(std::string_view message) const;
  const std::string& Address() const { return address_; }

 private:
  Notifier() = default;
  kit::UniqueFd fd_;
  kit::UnixAddress addr_;
  std::string address_;
};

// How often to ping the watchdog: half of WATCHDOG_USEC, when that is a
// number of microseconds from 1 to kMaxWatchdogUsec and WATCHDOG_PID is unset
// or names `self`. No watchdog (nullopt) when WATCHDOG_USEC is unset, 0 or
// "infinity", or WATCHDOG_PID names another process. A value that is no
// decimal number or lies past the bound is an error naming the variable
// (and the bound): the service manager asked for something this process
// cannot honour.
Result<std::optional<std::chrono::microseconds>> WatchdogPeriod(const char* usec, const char* pid,
                                                                pid_t self);

// The agent's health as the service manager sees it. Thread-safe.
class Health {
 public:
  Health(Notifier out, std::optional<std::chrono::microseconds> watchdog_period);

  // READY=1 with the status line, once; nothing after Stopping().
  void Ready();
  // STOPPING=1 with a status line saying so, once.
  void Stopping();
  // WATCHDOG=1.
  void Watchdog();
  // Facts for the status line; each change sends STATUS= at once.
  void CheckedIn(uint32_t ts);
  void ApiError(std::string_view text);
  void SendingTo(std::string_view address);

  // "checked in 12:01:00 UTC; sending to 127.0.0.1:8034; last API error: ..."
  std::string StatusLine() const;
  std::optional<std::chrono::microseconds> WatchdogInterval() const { return watchdog_; }

 private:
  std::string statusLineLocked() const REQUIRES(mu_);
  void send(const std::string& message);

  const Notifier out_;
  const std::optional<std::chrono::microseconds> watchdog_;
  mutable kit::Mutex mu_;
  uint32_t checked_in_ GUARDED_BY(mu_) = 0;
  std::string sending_to_ GUARDED_BY(mu_);
  std::string api_error_ GUARDED_BY(mu_);
  bool ready_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool warned_ GUARDED_BY(mu_) = false;
};

// Sets up the process-wide Health from NOTIFY_SOCKET, WATCHDOG_USEC and
// WATCHDOG_PID. Call once, on the main task, after the log is open and
// before any task that reports starts. Unset or empty NOTIFY_SOCKET: nothing.
void InitFromEnvironment();
// The process-wide Health, or null when there is none.
Health* Get();

// Forwarders to Get(); no-ops when there is none.
void Ready();
void Stopping();
void CheckedIn(uint32_t ts);
void ApiError(std::string_view text);
void SendingTo(std::string_view address);

// Pings the watchdog from the ticker's per-second path: a subscriber
// ("notify.Watchdog") that sends WATCHDOG=1 whenever the interval, less one
// tick for jitter, has passed since the last ping; it ends with the ticker's
// tick stream. A default (empty) task when `health` has no watchdog.
kit::Task StartWatchdog(Health& health, polytick::Ticker& ticker,
                        kit::Clock& clock = kit::RealClock());
// The same for the process-wide Health; an empty task when there is none.
kit::Task StartWatchdog(polytick::Ticker& ticker);
// The same pings as a task on `loop` (and its clock) instead of a thread of
// its own; nothing when there is no process-wide Health or no watchdog.
// Call on the loop's thread or before it runs.
void StartWatchdog(kit::Loop& loop, Health& health, polytick::Ticker& ticker);
void StartWatchdog(kit::Loop& loop, polytick::Ticker& ticker);

}  // namespace qv::notify
