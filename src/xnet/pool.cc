/*
 * Keeps idle connections for reuse by destination: Put stamps and appends them, Take hands back
 * the newest usable one, and dropExpired sorts out stale ones for Take and Reap. Connections to be
 * closed are moved into locals that outlive the lock, so no other task waits on the mutex while
 * they close.
 */
#include "xnet/pool.h"

#include "xnet/net.h"

namespace qv::xnet::internal {

using namespace std::chrono_literals;

std::chrono::nanoseconds Pool::CheckPeriod(std::chrono::nanoseconds idle_limit) {
  // A limit of 180 s gives 45 s, cut to 15 s; one of 8 ms gives 2 ms, raised to 5 ms.
  return std::clamp<std::chrono::nanoseconds>(idle_limit / 4, 5ms, 15s);
}

Pool::Pool(std::chrono::nanoseconds idle_limit, bool reaper_task) : idle_limit_(idle_limit) {
  if (!reaper_task) return;
  reaper_ = kit::Task::Start("xnet-idle", [this, period = CheckPeriod(idle_limit_)] {
    while (!stop_.WaitFor(period)) Reap();
  });
}

Pool::~Pool() {
  // The reaper uses this object, so it must end before the members go; firing first cuts its wait
  // short.
  stop_.Fire();
  if (reaper_.Joinable()) reaper_.Join();
  CloseAll();
}

void Pool::Reap() {
  std::vector<std::unique_ptr<Connection>> dead;  // closed after the lock is let go
  kit::MutexLock l(mu_);
  dropExpired(Clock::now(), dead);
}

void Pool::dropExpired(Clock::time_point now, std::vector<std::unique_ptr<Connection>>& dead) {
  for (auto& [k, list] : idle_) {
    for (auto& c : list) {
      // Moving a connection out leaves a null in the list, which the erase below removes.
      if (c && now - c->idle_since >= idle_limit_) dead.push_back(std::move(c));
    }
    list.erase(std::remove(list.begin(), list.end(), nullptr), list.end());
  }
}

std::unique_ptr<Connection> Pool::Take(const std::string& key) {
  std::vector<std::unique_ptr<Connection>> dead;
  std::unique_ptr<Connection> found;
  {
    kit::MutexLock l(mu_);
    auto now = Clock::now();
    auto it = idle_.find(key);
    while (it != idle_.end() && !it->second.empty()) {
      std::unique_ptr<Connection> c = std::move(it->second.back());
      it->second.pop_back();
      if (now - c->idle_since < idle_limit_ && c->LooksAlive()) {
        found = std::move(c);
        break;
      }
      dead.push_back(std::move(c));
    }
    // Drop expired connections of other destinations on the way.
    dropExpired(now, dead);
  }
  return found;
}

void Pool::Put(const std::string& key, std::unique_ptr<Connection> c) {
  std::unique_ptr<Connection> extra;
  c->idle_since = Clock::now();
  kit::MutexLock l(mu_);
  auto& list = idle_[key];
  list.push_back(std::move(c));
  // With a limit of 2, a third connection pushes out the front one, which was put back longest
  // ago.
  if (list.size() > kMaxIdlePerHost) {
    extra = std::move(list.front());
    list.erase(list.begin());
  }
}

void Pool::CloseAll() {
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> gone;
  kit::MutexLock l(mu_);
  gone.swap(idle_);
}

}  // namespace qv::xnet::internal
