/*
 * Runs one endless capture loop whose kind and pace come from a single option string. The string
 * is split at its slash, the interval summed into signed nanoseconds and the kind matched against
 * a fixed list, all before a profiler setting is touched. The loop then switches on what its kind
 * needs, waits one interval, captures and sends, and a guard object puts the setting back on
 * return. Failing to parse the option or start a CPU capture ends the task, while a failed capture
 * or upload is logged and the loop goes on.
 */
#include "prof/profile.h"

#include <functional>
#include <limits>
#include <vector>

#include "core/fmt/fmt.h"
#include "core/kit/deadline.h"
#include "log/log.h"
#include "prof/cpu.h"
#include "prof/heap.h"
#include "prof/tasks.h"

namespace qv::prof {
namespace {

using std::chrono::nanoseconds;

struct unit {
  std::string_view name;
  uint64_t nanos;
};
constexpr unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // micro sign
    {"\xCE\xBCs", 1'000},  // Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Undoes whatever Profile changed in the profiler when it leaves.
class restoreOnExit {
 public:
  explicit restoreOnExit(std::function<void()> f) : f_(std::move(f)) {}
  ~restoreOnExit() {
    // Kind "stacks" changes no setting and leaves this function empty; calling it unchecked would
    // throw from a destructor.
    if (f_) f_();
  }
  restoreOnExit(const restoreOnExit&) = delete;
  restoreOnExit& operator=(const restoreOnExit&) = delete;

 private:
  std::function<void()> f_;
};

Result<std::string> snapshot(std::string_view kind) {
  if (kind == "heap") return WriteHeapProfile();
  if (kind == "block") return WriteBlockProfile();
  if (kind == "mutex") return WriteMutexProfile();
  if (kind == "stacks") return WriteStacksProfile();
  // Takes every kind not matched above, so a kind added to ParseOption needs its own line here.
  // "cpu" must not come this way: the loop in Profile ends its capture itself.
  return WriteThreadCreateProfile();
}

}  // namespace

Result<nanoseconds> ParseInterval(std::string_view text) {
  const std::string quoted = fmt::Quote(text);
  auto invalid = [&] { return kit::Error("invalid duration " + quoted); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The one number accepted without a unit. The sign is already gone, so "-0" passes too, while
  // "00" reaches the loop and fails for its missing unit.
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return invalid();
  // Sums in nanoseconds; the magnitude may reach 2^63 only when negative.
  const uint64_t limit = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!isDigit(s[0]) && s[0] != '.') return invalid();
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Up to 2^63 itself, which a negative interval may reach.
      if (overflow || whole > limit / 10) {
        overflow = true;
        continue;
      }
      // The check above keeps whole at or below limit / 10, so this step gives at most 2^63 + 9
      // and cannot wrap. Later digits are still consumed once overflow is set.
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > limit) overflow = true;
    }
    bool had_whole = i > 0;
    if (overflow) return invalid();
    uint64_t frac = 0, scale = 1;
    bool had_frac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && isDigit(s[i]); ++i) {
        had_frac = true;
        // Digits beyond what 64 bits hold cannot change the nanoseconds.
        if (scale < uint64_t{1} << 59) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
      }
    }
    // Refuses a lone "." as in ".s", while "1.s" and ".5s" both pass.
    if (!had_whole && !had_frac) return invalid();
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return kit::Error("missing unit in duration " + quoted);
    // The name runs to the next digit or dot and is matched whole, so "5ms" is never read as
    // minutes. In "1h-5m" the name is "h-", which is unknown: a sign counts only at the front.
    std::string_view name = s.substr(0, u);
    s.remove_prefix(u);
    const unit* found = nullptr;
    for (const unit& k : kUnits) {
      if (k.name == name) found = &k;
    }
    if (!found) return kit::Error("unknown unit " + fmt::Quote(name) + " in duration " + quoted);
    if (whole > limit / found->nanos) return invalid();
    uint64_t v = whole * found->nanos;
    if (frac > 0) {
      // For "1.5h", frac is 5 and scale 10, adding 5 * 360'000'000'000 to the whole hour. Anything
      // below a nanosecond is cut off.
      v += static_cast<uint64_t>(static_cast<long double>(frac) *
                                 (static_cast<long double>(found->nanos) / scale));
    }
    // Written as a subtraction because total never exceeds limit, so the test itself cannot wrap.
    if (v > limit - total) return invalid();
    total += v;
  }
  if (!negative && total == limit) return invalid();
  // Negating while unsigned lets 2^63 become the smallest int64_t; negating it as a signed value
  // would overflow.
  int64_t signed_total = negative ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total);
  return nanoseconds(signed_total);
}

Result<Option> ParseOption(std::string_view option) {
  const std::string opt(option);
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t slash = option.find('/', start);
    parts.push_back(option.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // "cpu" gives one part and "cpu/30s/x" three, both refused here. "cpu/" gives two, and its empty
  // second part fails as a duration.
  if (parts.size() != 2) return kit::Error("prof: option '" + opt + "' isn't type/duration");
  Result<nanoseconds> d = ParseInterval(parts[1]);
  if (!d.ok()) {
    return kit::Error("prof: bad duration in option '" + opt + "': " + d.status().message());
  }
  // A zero or negative interval would capture and upload without pause.
  if (d->count() <= 0) {
    return kit::Error("prof: bad duration in option '" + opt +
                      "': the interval must be greater than zero");
  }
  static constexpr std::string_view kKinds[] = {"cpu",   "heap",   "block",
                                                "mutex", "stacks", "threadcreate"};
  bool known = false;
  for (std::string_view k : kKinds) known = known || k == parts[0];
  if (!known) return kit::Error("prof: bad profile type in option '" + opt + "'");
  return Option{std::string(parts[0]), *d};
}

Status Profile(apiclient::Client& client, uint64_t host_id, std::string_view agent,
               std::string_view option, ProfileEnv env) {
  Result<Option> parsed = ParseOption(option);
  if (!parsed.ok()) return parsed.status();
  const std::string kind = parsed->kind;
  const nanoseconds interval = parsed->interval;
  kit::Clock& clock = env.clock ? *env.clock : kit::RealClock();

  std::function<void()> restore;
  if (kind == "cpu") {
    restore = [] { (void)StopCpuProfile(); };
  } else if (kind == "heap") {
    int64_t old = SetHeapRate(kHeapRate);
    restore = [old] { SetHeapRate(old); };
  } else if (kind == "block") {
    SetBlockRate(kBlockRate);
    restore = [] { SetBlockRate(0); };
  } else if (kind == "mutex") {
    SetMutexFraction(kMutexFraction);
    restore = [] { SetMutexFraction(0); };
  } else if (kind == "threadcreate") {
    // Creation sites are kept only from now on: the tasks started before
    // this one (and this one itself) are not in the profile.
    bool old = SetThreadCreateRecording(true);
    restore = [old] { SetThreadCreateRecording(old); };
  }
  // Stands after the setup and before the loop, so each return below undoes the setting.
  restoreOnExit cleanup(std::move(restore));

  log::Printf("will send %s profile every %v", kind, interval);
  std::string buffer;
  for (;;) {
    if (kind == "cpu") {
      // Needed on every pass, since the capture below stops the profiler to collect its result.
      if (Status s = StartCpuProfile(); !s.ok()) {
        return kit::Error("prof: error starting CPU profile: " + s.message());
      }
    }
    // An interval too long to schedule waits for ever.
    const auto deadline = kit::DeadlineAfter(clock.Steady(), interval);
    if (env.stop) {
      if (clock.WaitAny({env.stop}, deadline) == 0) return Status::Ok();
    } else {
      clock.SleepUntil(deadline);
    }
    Result<std::string> captured = kind == "cpu" ? StopCpuProfile() : snapshot(kind);
    if (captured.ok()) {
      buffer.append(*captured);
      apiclient::Reply r = client.Agents.SendProfile(host_id, agent, kind, buffer);
      if (!r.status.ok()) {
        log::Warnln("error sending", kind, "profile:", r.status);
      } else {
        log::Println("sent", kind, "profile");
      }
    } else {
      log::Warnln("error writing", kind, "profile:", captured.status());
    }
    // Also reached after a failure. Without it the next append would send the earlier profile
    // again in front of the new one.
    buffer.clear();
  }
}

}  // namespace qv::prof
