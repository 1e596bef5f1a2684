/*
 * Spreads check-ins by hashing token and host ID into a key, from which NextCheckin picks a second
 * within a whole minute.
 */
#include "checkin/schedule.h"

#include <ctime>

#include "core/ident/ident.h"

namespace qv::checkin {

namespace {
constexpr uint32_t kMinute = 60;
}  // namespace

uint32_t SpreadKey(std::string_view apiToken, uint64_t hostId) {
  std::string text(apiToken);
  text += ':';
  text += std::to_string(hostId);
  return static_cast<uint32_t>(ident::IDFromString(text));
}

ts::Ts NextCheckin(ts::Ts now, uint32_t spreadKey) {
  ts::Ts base = now;
  // Rounds up to the next whole minute: 125 gives 180, while 120 stays 120.
  if (now % kMinute != 0) base = now - now % kMinute + kMinute;
  return ts::RandomlyWithinNext(base, kMinute, {spreadKey});
}

std::string FormatUTC(ts::Ts t) {
  std::time_t secs = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
  return std::string(buf, n);
}

}  // namespace qv::checkin
