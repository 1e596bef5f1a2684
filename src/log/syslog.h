// Client for the local syslog daemon over a Unix socket.
//
// Connecting tries a datagram socket, then a stream socket, at each path in
// order; the first that accepts is used. Each line goes out as
//   "<6>Dec  4 05:12:46 tag[pid]: line\n"
// (priority, local time "Mon _2 15:04:05", tag, process id, the line and a
// line feed unless it has one). A failed send reconnects once and sends
// again; a second failure is returned. Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/kit/clock.h"
#include "core/kit/mutex.h"
#include "core/kit/status.h"
#include "core/kit/sys.h"

namespace qv::log {

class SyslogClient {
 public:
  struct Options {
    std::vector<std::string> paths{"/dev/log", "/var/run/syslog", "/var/run/log"};
    kit::Clock* clock = &kit::RealClock();  // its wall time stamps the records
    // A send attempt that has not completed after this long fails, so that a
    // daemon that stops reading delays a line but never hangs the agent.
    std::chrono::milliseconds send_timeout{3000};
  };

  // Connects with `priority` and `tag`; "Unix syslog delivery error" when
  // no socket accepts.
  static Result<std::unique_ptr<SyslogClient>> Dial(int priority, std::string tag, Options opts);
  ~SyslogClient();
  SyslogClient(const SyslogClient&) = delete;
  SyslogClient& operator=(const SyslogClient&) = delete;

  Status Write(std::string_view line);

  // The framed datagram/stream record for one line at time `now`.
  static std::string Frame(int priority, std::chrono::system_clock::time_point now,
                           std::string_view tag, int pid, std::string_view line);

 private:
  SyslogClient(int priority, std::string tag, Options opts);
  Status connectLocked() REQUIRES(mu_);
  Status sendLocked(std::string_view line) REQUIRES(mu_);

  const int priority_;
  const std::string tag_;
  const Options opts_;
  kit::Mutex mu_;
  kit::UniqueFd fd_ GUARDED_BY(mu_);  // connected socket, none at first
  bool stream_ GUARDED_BY(mu_) = false;
};

}  // namespace qv::log
