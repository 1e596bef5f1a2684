#include "notify/notify.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "log/log.h"

namespace qv::notify {
namespace {

using namespace std::chrono_literals;

// A status line stays one short line whatever an error text holds.
constexpr std::size_t kMaxFieldLength = 200;

std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxFieldLength));
  for (char c : text) {
    if (out.size() >= kMaxFieldLength) break;
    out.push_back(c == '\n' || c == '\r' ? ' ' : c);
  }
  return out;
}

// How much of an outside value an error text repeats.
constexpr std::size_t kMaxEchoBytes = 64;

std::string echo(std::string_view text) {
  if (text.size() <= kMaxEchoBytes) return std::string(text);
  return std::string(text.substr(0, kMaxEchoBytes)) + "...";
}

// A decimal number without sign, blanks or other decoration; nullopt for
// anything else, a number past 64 bits included.
std::optional<uint64_t> decimal(std::string_view text) {
  uint64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

std::string clockUTC(uint32_t ts) {
  std::time_t t = static_cast<std::time_t>(ts);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// Written once by InitFromEnvironment before any reporting task starts; the
// object lives until the process exits.
std::atomic<Health*> process_health{nullptr};

}  // namespace

Result<Notifier> Notifier::Connect(std::string_view address) {
  const std::string what = "notify socket " + echo(address);
  Notifier n;
  n.address_ = std::string(address);
  const bool abstract = !address.empty() && address.front() == '@';
  if (!abstract && (address.empty() || address.front() != '/'))
    return kit::Error(what + ": neither an absolute path nor an abstract name");
  const std::size_t bound = abstract ? kMaxNotifyAbstractBytes : kMaxNotifyPathBytes;
  if (address.size() > bound) {
    return kit::Error(what + ": " + (abstract ? "abstract name" : "path") + " longer than " +
                      std::to_string(bound) + " bytes");
  }
  Result<kit::UnixAddress> addr = kit::MakeUnixAddress(address);
  if (!addr.ok()) return addr.status().Wrap(what);  // not reached: the bounds above are its own
  n.addr_ = *addr;
  n.fd_ = kit::UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!n.fd_.valid()) return kit::ErrnoError(what, errno);
  return n;
}

Status Notifier::Send(std::string_view message) const {
  ssize_t n = kit::RetryOnEintr([&] {
    return ::sendto(fd_.get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                    addr_.get(), addr_.len);
  });
  if (n < 0) return kit::ErrnoError("notify socket " + address_, errno);
  if (static_cast<std::size_t>(n) != message.size())
    return kit::Error("notify socket " + address_ + ": short send");
  return Status::Ok();
}

Result<std::optional<std::chrono::microseconds>> WatchdogPeriod(const char* usec, const char* pid,
                                                                pid_t self) {
  using Period = std::optional<std::chrono::microseconds>;
  if (usec == nullptr || *usec == '\0') return Period();
  if (pid != nullptr && *pid != '\0') {
    const auto p = decimal(pid);
    if (!p) return kit::Error("WATCHDOG_PID=" + echo(pid) + ": not a process ID");
    if (*p != static_cast<uint64_t>(self)) return Period();
  }
  const auto u = decimal(usec);
  if (u && (*u == 0 || *u == kWatchdogInfinity)) return Period();
  // Digits past 64 bits are too large as well, not malformed.
  const std::string_view text(usec);
  const bool digits = text.find_first_not_of("0123456789") == std::string_view::npos;
  if (!u && !digits) {
    return kit::Error("WATCHDOG_USEC=" + echo(text) + ": not a decimal number of microseconds");
  }
  if (!u || *u > kMaxWatchdogUsec) {
    return kit::Error("WATCHDOG_USEC=" + echo(text) + ": larger than " +
                      std::to_string(kMaxWatchdogUsec) + " microseconds");
  }
  return Period(std::chrono::microseconds(static_cast<int64_t>(*u / 2)));
}

Health::Health(Notifier out, std::optional<std::chrono::microseconds> watchdog_period)
    : out_(std::move(out)), watchdog_(watchdog_period) {}

std::string Health::statusLineLocked() const {
  std::string line = checked_in_ != 0 ? "checked in " + clockUTC(checked_in_) + " UTC"
                                      : std::string("not checked in yet");
  if (!sending_to_.empty()) line += "; sending to " + sending_to_;
  if (!api_error_.empty()) line += "; last API error: " + api_error_;
  return line;
}

std::string Health::StatusLine() const {
  kit::MutexLock l(mu_);
  return statusLineLocked();
}

void Health::send(const std::string& message) {
  Status s = out_.Send(message);
  if (s.ok()) return;
  {
    kit::MutexLock l(mu_);
    if (warned_) return;
    warned_ = true;
  }
  log::Warnf("cannot report health to the service manager: %s", s);
}

void Health::Ready() {
  std::string message;
  {
    kit::MutexLock l(mu_);
    if (ready_ || stopping_) return;
    ready_ = true;
    message = "READY=1\nSTATUS=" + statusLineLocked();
  }
  send(message);
}

void Health::Stopping() {
  {
    kit::MutexLock l(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  send("STOPPING=1\nSTATUS=stopping");
}

void Health::Watchdog() { send("WATCHDOG=1"); }

void Health::CheckedIn(uint32_t ts) {
  std::string message;
  {
    kit::MutexLock l(mu_);
    if (stopping_) return;
    checked_in_ = ts;
    message = "STATUS=" + statusLineLocked();
  }
  send(message);
}

void Health::ApiError(std::string_view text) {
  std::string message;
  {
    kit::MutexLock l(mu_);
    std::string e = oneLine(text);
    if (stopping_ || e == api_error_) return;
    api_error_ = std::move(e);
    message = "STATUS=" + statusLineLocked();
  }
  send(message);
}

void Health::SendingTo(std::string_view address) {
  std::string message;
  {
    kit::MutexLock l(mu_);
    if (stopping_) return;
    sending_to_ = oneLine(address);
    message = "STATUS=" + statusLineLocked();
  }
  send(message);
}

void InitFromEnvironment() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0' || process_health.load() != nullptr) return;
  auto n = Notifier::Connect(socket);
  if (!n.ok()) {
    log::Warnf("cannot report health to the service manager: %s", n.status());
    return;
  }
  auto period =
      WatchdogPeriod(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"), ::getpid());
  if (!period.ok()) {
    log::Warnf("no watchdog pings to the service manager: %s", period.status());
  }
  process_health.store(new Health(std::move(*n), period.ok() ? *period : std::nullopt),
                       std::memory_order_release);
}

Health* Get() { return process_health.load(std::memory_order_acquire); }

void Ready() {
  if (Health* h = Get()) h->Ready();
}
void Stopping() {
  if (Health* h = Get()) h->Stopping();
}
void CheckedIn(uint32_t ts) {
  if (Health* h = Get()) h->CheckedIn(ts);
}
void ApiError(std::string_view text) {
  if (Health* h = Get()) h->ApiError(text);
}
void SendingTo(std::string_view address) {
  if (Health* h = Get()) h->SendingTo(address);
}

namespace {

// When to ping: a tick may come up to a second late, so one tick early; a
// period shorter than a tick pings on every tick. None when `health` has no
// watchdog or one whose period nanoseconds cannot hold (it never comes due).
std::optional<std::chrono::nanoseconds> pingEvery(const Health& health) {
  const auto interval = health.WatchdogInterval();
  if (!interval || *interval > std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::nanoseconds::max())) {
    return std::nullopt;
  }
  return std::max<std::chrono::nanoseconds>(*interval - 1s, 0ns);
}

constexpr std::string_view kWatchdogName = "notify.Watchdog";

// The pings as a task on a kit::Loop: each tick taken from the stream pings
// when due, and the end of the stream ends the task.
class loopWatchdog : public std::enable_shared_from_this<loopWatchdog> {
 public:
  loopWatchdog(kit::Loop& loop, Health& health, polytick::Ticker& ticker,
               std::chrono::nanoseconds due)
      : loop_(loop),
        health_(health),
        sub_(ticker.Subscribe(kWatchdogName)),
        ticks_(sub_->C()),
        due_(due) {
    // A ping is due a whole tick before the service manager's limit, so
    // a tick held back a little to share a wake-up costs nothing.
    sub_->AcceptLateTicks(std::chrono::milliseconds(500));
  }

  void Start() {
    last_ = loop_.clock().Steady();
    health_.Watchdog();
    auto self = shared_from_this();
    watch_ = loop_.Watch(ticks_, [self] { self->onTick(); });
  }

 private:
  void onTick() {
    if (!ticks_.TryTake()) {
      if (!ticks_.Drained()) return;
      loop_.Unwatch(watch_);
      sub_->Unsubscribe();
      return;
    }
    const auto now = loop_.clock().Steady();
    if (now - last_ < due_) return;
    health_.Watchdog();
    last_ = now;
  }

  kit::Loop& loop_;
  Health& health_;
  std::shared_ptr<polytick::Subscriber> sub_;
  polytick::TickQueue& ticks_;
  const std::chrono::nanoseconds due_;
  kit::Clock::SteadyTime last_;
  kit::Loop::Id watch_ = 0;
};

}  // namespace

kit::Task StartWatchdog(Health& health, polytick::Ticker& ticker, kit::Clock& clock) {
  const auto every = pingEvery(health);
  if (!every) return kit::Task();
  const auto due = *every;
  std::shared_ptr<polytick::Subscriber> sub = ticker.Subscribe(kWatchdogName);
  polytick::TickQueue& ticks = sub->C();
  return kit::Task::Start(std::string(kWatchdogName), [&health, &clock, sub, &ticks, due] {
    struct Leave {
      std::shared_ptr<polytick::Subscriber> sub;
      ~Leave() { sub->Unsubscribe(); }
    } leave{sub};
    // The time is read before the first ping, so that a clock moved on
    // right after it cannot push the next one late.
    auto last = clock.Steady();
    health.Watchdog();
    while (ticks.Take()) {
      const auto now = clock.Steady();
      if (now - last < due) continue;
      health.Watchdog();
      last = now;
    }
  });
}

void StartWatchdog(kit::Loop& loop, Health& health, polytick::Ticker& ticker) {
  const auto every = pingEvery(health);
  if (!every) return;
  std::make_shared<loopWatchdog>(loop, health, ticker, *every)->Start();
}

void StartWatchdog(kit::Loop& loop, polytick::Ticker& ticker) {
  if (Health* h = Get()) StartWatchdog(loop, *h, ticker);
}

kit::Task StartWatchdog(polytick::Ticker& ticker) {
  Health* h = Get();
  if (h == nullptr) return kit::Task();
  return StartWatchdog(*h, ticker);
}

}  // namespace qv::notify
