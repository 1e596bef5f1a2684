// The transport's idle connections, kept per destination and closed once
// they pass the idle limit; not for use outside src/xnet/.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/kit/mutex.h"
#include "core/kit/signal.h"
#include "core/kit/task.h"
#include "xnet/conn_internal.h"

namespace qv::xnet::internal {

class Pool {
 public:
  // With reaper_task, starts the task that closes connections idle for
  // idle_limit, checked every CheckPeriod(idle_limit), even when no request
  // comes to notice them; without it, Reap() does that for its caller.
  Pool(std::chrono::nanoseconds idle_limit, bool reaper_task);
  ~Pool();  // stops the task and closes every idle connection

  static std::chrono::nanoseconds CheckPeriod(std::chrono::nanoseconds idle_limit);
  std::chrono::nanoseconds idle_limit() const { return idle_limit_; }

  // The most recently used live connection for key, or null. Connections
  // found expired or closed by the peer on the way are dropped.
  std::unique_ptr<Connection> Take(const std::string& key);
  // Keeps c for key; the oldest beyond kMaxIdlePerHost is closed.
  void Put(const std::string& key, std::unique_ptr<Connection> c);
  void CloseAll();
  // Closes the connections idle for the limit or longer.
  void Reap();

 private:
  // Moves the expired connections of every destination to dead.
  void dropExpired(Clock::time_point now, std::vector<std::unique_ptr<Connection>>& dead)
      REQUIRES(mu_);

  const std::chrono::nanoseconds idle_limit_;
  kit::Mutex mu_;
  // Idle connections by scheme|host:port|proxy, most recently used last.
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle_ GUARDED_BY(mu_);
  kit::Signal stop_;  // ends the reaper
  kit::Task reaper_;  // none without reaper_task
};

}  // namespace qv::xnet::internal
