#include "aggrsender/sender.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <random>
#include <span>

#include "core/aggregator/encoding.h"
#include "core/fmt/fmt.h"
#include "core/kit/select.h"
#include "core/ts/ts.h"
#include "notify/notify.h"
#include "taskstatus/taskstatus.h"

namespace qv::aggrsender {
namespace {

using aggregator::BinaryNameFits;
using aggregator::encodeObservationLines;
using aggregator::encodeObservationsBinbuf;
using aggregator::FrameBuffer;
using aggregator::kLineBufferCapacity;
using aggregator::kPacketFrameLimit;
using aggregator::kStreamFrameLimit;

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::string_view kStatusName = "aggregator.SendToAggregator";
// Pacing within the second: nothing goes out in its first 29 ms, and a
// pending sample waits at most until the first pacing tick after 725 ms.
constexpr nanoseconds kPacingQuiet = milliseconds(29);
constexpr nanoseconds kPacingCutoff = milliseconds(725);
// How far inside the quiet time a pacing tick must fall to be slept through.
constexpr nanoseconds kPacingQuietMargin = milliseconds(10);
constexpr int64_t kPacingPhaseRange = 29'000'000;  // ns; the random phase is below this

kit::Clock& clockOf(const SenderOptions& o) { return o.clock ? *o.clock : kit::RealClock(); }

// What lets the agent's user connect to a Unix socket that refused it: the
// socket's group, in the form a systemd drop-in takes. By number when the
// agent can see it; a directory on the way may hide the socket, and in the
// unit's own user namespace (PrivateUsers=) every group but the service's
// shows as the overflow group, so then the operator is told how to look.
std::string accessFix(const std::string& path) {
  constexpr gid_t kOverflowGid = 65534;
  std::string group = "<group>, where <group> is what \"stat -c %G " + path + "\" shows";
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && st.st_gid != kOverflowGid) {
    group = std::to_string(st.st_gid);
  }
  return "to let this agent use the socket, give its service the socket's group: a drop-in "
         "with SupplementaryGroups=" +
         group + " (see the README, \"Aggregator socket access\")";
}

// Write statistics of one sender, logged every statsPeriod and on exit.
struct Counters {
  int64_t cntMetrics = 0;
  int64_t cntBytes = 0;
  int64_t cntWrites = 0;
  int64_t cntWriteErrors = 0;
  Status lastError;  // ok when there was none

  void Log(log::LineWriter& w, std::string_view sender, const Client& c, bool exiting) const {
    const std::string last = lastError.ok() ? std::string("none") : lastError.message();
    w.Printf(
        "%s(%s)%s: cntMetrics=%d  cntBytes=%d  cntWrites=%d  cntWriteErrors=%d (last error: %v)",
        sender, c.Addr(), exiting ? " (exiting)" : "", cntMetrics, cntBytes, cntWrites,
        cntWriteErrors, last);
  }
};

// The statistics line every period, counted from the sender's start.
class StatsTimer {
 public:
  StatsTimer(nanoseconds period, SteadyTime start)
      : period_(std::max(period, nanoseconds(1))), next_(start + period_) {}
  SteadyTime next() const { return next_; }
  // Logs and resets when the period is over.
  void Check(SteadyTime now, Counters& c, log::LineWriter& w, std::string_view sender,
             const Client& client) {
    if (now < next_) return;
    c.Log(w, sender, client, false);
    c = Counters{};
    while (next_ <= now) next_ += period_;
  }

 private:
  nanoseconds period_;
  SteadyTime next_;
};

// Sends one sample as binary frames of at most buf.limit() bytes.
void sendBinary(const telemetry::Sample& sample, FrameBuffer& buf, Client& client, Counters& cnt) {
  auto obs = telemetry::GetObservations(sample);
  // A name the length byte cannot carry would corrupt its frame: leave that
  // observation out, keep the rest of the sample, and report it.
  std::erase_if(obs, [&](const telemetry::Observation& o) {
    if (BinaryNameFits(o.Name)) return false;
    cnt.lastError = kit::Error(
        fmt::Sprintf("metric name of %d bytes is too long for the binary protocol: %s...",
                     static_cast<int64_t>(o.Name.size()), o.Name.substr(0, 40)));
    return true;
  });
  std::span<const telemetry::Observation> rest(obs);
  while (!rest.empty()) {
    const std::size_t n = encodeObservationsBinbuf(rest, buf);
    if (n == 0) {
      cnt.lastError = kit::Error("encodeObservationsBinbuf returned 0");
      return;
    }
    const auto frame = buf.bytes();
    cnt.cntMetrics += static_cast<int64_t>(n);
    cnt.cntBytes += static_cast<int64_t>(frame.size());
    cnt.cntWrites++;
    WriteResult r = client.Write(frame);
    if (!r.err.ok()) {
      cnt.cntWriteErrors++;
      cnt.lastError = r.err;
      client.Reset();
    } else if (r.n < static_cast<int64_t>(frame.size())) {
      cnt.cntWriteErrors++;
      cnt.lastError = kit::Error(fmt::Sprintf(
          "error sending frame (%d observations, %d bytes) to aggregator: sent %d bytes",
          static_cast<int64_t>(n), static_cast<int64_t>(frame.size()), r.n));
      client.Reset();
    }
    rest = rest.subspan(n);  // a failed frame is never sent again
  }
}

// Opens the sender's transport; a URI that cannot be made into one right
// after a successful probe ends the process.
std::unique_ptr<Client> openTransport(std::string_view uri, log::LineWriter& logger) {
  auto c = NewClient("auto", uri);
  if (!c.ok()) logger.Fatalln("unable to create client for", uri, ":", c.status());
  return std::move(*c);
}

// Closes the transport and then signals completion, on every way out.
class Completion {
 public:
  Completion(Client& c, ExitedQueue& q) : c_(c), q_(q) {}
  ~Completion() {
    (void)c_.Close();
    q_.Put(1);
  }

 private:
  Client& c_;
  ExitedQueue& q_;
};

}  // namespace

std::string MetricsSentName(std::string_view agentName) {
  return "agents." + telemetry::ScrubMetricNameComponent(agentName) + ".metrics_sent.count";
}

void AddSelfMetric(telemetry::Sample& sample, std::string_view agentName) {
  if (sample.Points.empty() || agentName.empty()) return;
  sample.Put({MetricsSentName(agentName), static_cast<double>(sample.Points.size()),
              telemetry::kTypeCounter});
}

void sendObservationsToAggregatorStream(SampleQueue& samples, log::LineWriter& logger,
                                        Client& client, std::string_view agentName,
                                        const SenderOptions& opts) {
  constexpr std::string_view kName = "sendObservationsToAggregatorStream";
  Counters cnt;
  kit::Clock& clock = clockOf(opts);
  StatsTimer stats(opts.statsPeriod, clock.Steady());
  FrameBuffer buf(kStreamFrameLimit);
  for (;;) {
    stats.Check(clock.Steady(), cnt, logger, kName, client);
    if (clock.WaitAny({&samples}, stats.next()) == kit::kTimedOut) continue;
    auto s = samples.TryTake();
    if (!s) {
      if (samples.Drained()) break;
      continue;
    }
    AddSelfMetric(*s, agentName);
    sendBinary(*s, buf, client, cnt);
  }
  cnt.Log(logger, kName, client, true);
}

namespace {

nanoseconds nsIntoSecond(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  return nanoseconds(((ns % 1'000'000'000) + 1'000'000'000) % 1'000'000'000);
}

// The pacing of the binary packet sender: which pending samples a pacing
// tick or a new sample sends, and when the next tick that may send falls.
// Pacing ticks fall every period at a phase fixed at the start; the sender
// sleeps through the ticks that could do nothing.
class pacing {
 public:
  using Send = std::function<void(const telemetry::Sample&)>;

  pacing(kit::Clock& clock, nanoseconds period, SteadyTime start, Send send)
      : clock_(clock),
        period_(std::max(period, nanoseconds(1))),
        next_(start + period_),
        send_(std::move(send)) {}

  bool Idle() const { return pending_.empty(); }
  SteadyTime Next() const { return next_; }

  // A pacing tick, if one is due at `now`: past the cut-off it sends every
  // pending sample; past the quiet start of the second, the oldest one. A
  // late tick is handled once and the ticks missed meanwhile are skipped.
  void Tick(SteadyTime now) {
    if (now < next_) return;
    skipTicksUpTo(now);
    const nanoseconds ns = nsIntoSecond(clock_.Wall());
    if (ns > kPacingCutoff) {
      SendAll();
    } else if (ns > kPacingQuiet && !pending_.empty()) {
      send_(pending_.front());
      pending_.pop_front();
    }
  }

  // A tick in the quiet start of a second does nothing even with samples
  // pending, so the sender sleeps through that one as well. Only a tick due
  // well inside the quiet time is skipped: one that a late wake-up could
  // carry past it keeps its pass.
  void SkipQuietTick(SteadyTime now) {
    if (pending_.empty() || next_ <= now) return;
    const nanoseconds ns = nsIntoSecond(clock_.Wall() + (next_ - now));
    if (ns + kPacingQuietMargin <= kPacingQuiet) next_ += period_;
  }

  // With nothing pending: the first pacing tick that could send a sample
  // of the coming second, the first after its quiet start (of this second
  // while still in it, else of the next). The sender wakes then even with
  // nothing pending, so that the second's samples, made by a tick that may
  // wait for a wake-up like this one, go out on it as they would have if
  // made on time.
  SteadyTime FirstAfterQuiet(SteadyTime now) const {
    const nanoseconds ns = nsIntoSecond(clock_.Wall());
    SteadyTime quietEnd = now - ns + kPacingQuiet;
    if (ns > kPacingQuiet) quietEnd += std::chrono::seconds(1);
    // The first tick of the grid next_ + k * period strictly after quietEnd
    // (k may be negative).
    const int64_t d = (quietEnd - next_).count();
    const int64_t p = period_.count();
    int64_t k = d / p;
    if (d % p != 0 && d < 0) --k;  // floor
    return next_ + (k + 1) * period_;
  }

  // Ticks that fell while nothing was pending are over: the next one that
  // may send is the first after `now`.
  void Woke(SteadyTime now) {
    if (pending_.empty()) skipTicksUpTo(now);
  }

  // A new sample, at wall time `t`: one of an earlier second goes out at
  // once; one of this second waits for a tick until the cut-off, after which
  // it goes out at once behind every pending one.
  void Add(telemetry::Sample s, std::chrono::system_clock::time_point t) {
    if (s.Timestamp < ts::FromTime(t)) {
      send_(s);
    } else if (nsIntoSecond(t) < kPacingCutoff) {
      pending_.push_back(std::move(s));
    } else {
      SendAll();
      send_(s);
    }
  }

  void SendAll() {
    while (!pending_.empty()) {
      send_(pending_.front());
      pending_.pop_front();
    }
  }

 private:
  // The first pacing tick after `t`.
  void skipTicksUpTo(SteadyTime t) {
    if (next_ <= t) next_ += ((t - next_) / period_ + 1) * period_;
  }

  kit::Clock& clock_;
  const nanoseconds period_;
  SteadyTime next_;
  const Send send_;
  std::deque<telemetry::Sample> pending_;
};

// The binary packet sender as a task on a kit::Loop: the samples queue is a
// watched source, the pacing and statistics instants one loop timer.
class packetSender : public std::enable_shared_from_this<packetSender> {
 public:
  static constexpr std::string_view kName = "sendObservationsToAggregatorPacket";

  packetSender(kit::Loop& loop, SampleQueue& samples, log::LineWriter& logger, Client& client,
               std::string_view agentName, const SenderOptions& opts, std::function<void()> done)
      : loop_(loop),
        clock_(loop.clock()),
        samples_(samples),
        logger_(logger),
        client_(client),
        agentName_(agentName),
        opts_(opts),
        done_(std::move(done)),
        stats_(opts.statsPeriod, clock_.Steady()),
        buf_(kPacketFrameLimit) {}

  void Start() {
    // Pacing ticks fall at a random but fixed phase within the period.
    const auto seed = static_cast<uint64_t>(
        std::chrono::duration_cast<nanoseconds>(clock_.Wall().time_since_epoch()).count());
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int64_t> phase(0, kPacingPhaseRange - 1);
    auto self = shared_from_this();
    timer_ = loop_.At(kit::DeadlineAfter(clock_.Steady(), nanoseconds(phase(rng))), [self] {
      self->timer_ = 0;
      self->begin();
    });
  }

 private:
  void begin() {
    pacing_.emplace(clock_, opts_.pacingPeriod, clock_.Steady(),
                    [this](const telemetry::Sample& s) { sendBinary(s, buf_, client_, cnt_); });
    auto self = shared_from_this();
    watch_ = loop_.Watch(samples_, [self] { self->onSample(); });
    due();
  }

  // Whatever is due now, then the timer for the next instant that may do
  // something: the statistics line and the next pacing tick that may send.
  // Samples already queued count as come before a pacing tick due now: they
  // were made by work of this same wake-up.
  void due() {
    const SteadyTime now = clock_.Steady();
    stats_.Check(now, cnt_, logger_, kName, client_);
    while (std::optional<telemetry::Sample> s = samples_.TryTake()) add(std::move(*s));
    if (samples_.Drained()) return end();
    pacing_->Tick(now);
    pacing_->SkipQuietTick(clock_.Steady());
    const SteadyTime at =
        std::min(pacing_->Idle() ? pacing_->FirstAfterQuiet(clock_.Steady()) : pacing_->Next(),
                 stats_.next());
    if (timer_ != 0) loop_.Cancel(timer_);
    auto self = shared_from_this();
    timer_ = loop_.At(at, [self] {
      self->timer_ = 0;
      self->due();
    });
  }

  void onSample() {
    pacing_->Woke(clock_.Steady());
    std::optional<telemetry::Sample> s = samples_.TryTake();
    if (!s) {
      if (samples_.Drained()) return end();
      return due();
    }
    add(std::move(*s));
    due();
  }

  void add(telemetry::Sample s) {
    AddSelfMetric(s, agentName_);
    pacing_->Add(std::move(s), clock_.Wall());
  }

  void end() {
    pacing_->SendAll();
    loop_.Unwatch(watch_);
    if (timer_ != 0) loop_.Cancel(timer_);
    timer_ = 0;
    cnt_.Log(logger_, kName, client_, true);
    auto done = std::move(done_);
    done();
  }

  kit::Loop& loop_;
  kit::Clock& clock_;
  SampleQueue& samples_;
  log::LineWriter& logger_;
  Client& client_;
  const std::string agentName_;
  const SenderOptions opts_;
  std::function<void()> done_;
  Counters cnt_;
  StatsTimer stats_;
  FrameBuffer buf_;
  std::optional<pacing> pacing_;
  kit::Loop::Id timer_ = 0;
  kit::Loop::Id watch_ = 0;
};

}  // namespace

void sendObservationsToAggregatorPacket(SampleQueue& samples, log::LineWriter& logger,
                                        Client& client, std::string_view agentName,
                                        const SenderOptions& opts) {
  kit::Loop loop(clockOf(opts));
  std::make_shared<packetSender>(loop, samples, logger, client, agentName, opts, [&loop] {
    loop.Quit();
  })->Start();
  loop.Run();
}

namespace {

// The transport, then the completion value, then the task status's exit,
// in that order, once the sender is done: the ways out of the entry.
struct senderEnd {
  std::shared_ptr<Client> client;
  ExitedQueue& exited;
  std::optional<taskstatus::ExitGuard> exit;
};

void runSender(SampleQueue& samples, std::shared_ptr<senderEnd> end, std::string_view agentName,
               log::LineWriter& logger, const SenderOptions& opts) {
  Client& client = *end->client;
  if (client.IsPacketOriented() && opts.loop != nullptr) {
    // Handed to the loop: the transport, the completion value and the exit
    // go with the sender, which ends there.
    opts.loop->Post([&samples, end, agent = std::string(agentName), &logger, opts] {
      kit::Loop& loop = *opts.loop;
      std::make_shared<packetSender>(loop, samples, logger, *end->client, agent, opts, [end] {
        (void)end->client->Close();
        end->exited.Put(1);
        end->exit.reset();
      })->Start();
    });
    return;
  }
  {
    Completion done(client, end->exited);
    if (client.IsPacketOriented()) {
      sendObservationsToAggregatorPacket(samples, logger, client, agentName, opts);
    } else {
      sendObservationsToAggregatorStream(samples, logger, client, agentName, opts);
    }
  }
  end->exit.reset();
}

}  // namespace

void SendObservationsToAggregator(SampleQueue& samples, ExitedQueue& sendToAggrExited,
                                  std::string_view uri, std::string_view agentName,
                                  log::LineWriter& logger, const SenderOptions& opts) {
  auto end = std::make_shared<senderEnd>(
      senderEnd{openTransport(uri, logger), sendToAggrExited, std::nullopt});
  runSender(samples, std::move(end), agentName, logger, opts);
}

void SendToAggregator(SampleQueue& samples, ExitedQueue& sendToAggrExited, std::string_view uri,
                      std::string_view agentName, log::LineWriter& logger,
                      const SenderOptions& opts) {
  constexpr std::string_view kName = "SendToAggregator";
  auto client = openTransport(uri, logger);
  if (!client->IsPacketOriented()) logger.Fatalln("plain over unix socket not yet supported");
  Completion done(*client, sendToAggrExited);
  Counters cnt;
  kit::Clock& clock = clockOf(opts);
  StatsTimer stats(opts.statsPeriod, clock.Steady());
  std::string lines;
  lines.reserve(kLineBufferCapacity);
  auto send = [&](std::string_view datagram) {
    cnt.cntBytes += static_cast<int64_t>(datagram.size());
    cnt.cntWrites++;
    WriteResult r = client->Write(datagram);
    if (!r.err.ok()) {
      cnt.cntWriteErrors++;
      cnt.lastError = r.err;
    } else if (r.n < static_cast<int64_t>(datagram.size())) {
      cnt.cntWriteErrors++;
      cnt.lastError =
          kit::Error(fmt::Sprintf("error sending packet (%d bytes) to aggregator: sent %d bytes",
                                  static_cast<int64_t>(datagram.size()), r.n));
    }
  };
  for (;;) {
    stats.Check(clock.Steady(), cnt, logger, kName, *client);
    if (clock.WaitAny({&samples}, stats.next()) == kit::kTimedOut) continue;
    auto s = samples.TryTake();
    if (!s) {
      if (samples.Drained()) break;
      continue;
    }
    if (s->Points.empty()) continue;
    AddSelfMetric(*s, agentName);
    const auto obs = telemetry::GetObservations(*s);
    cnt.cntMetrics += static_cast<int64_t>(obs.size());
    if (auto st = encodeObservationLines(obs, lines, send); !st.ok()) logger.Fatalln(st);
  }
  cnt.Log(logger, kName, *client, true);
}

void SendToAggregator(const std::vector<std::string>& uris, bool binProto,
                      std::string_view agentName, SampleQueue& samples,
                      ExitedQueue& sendToAggrExited, const SenderOptions& opts) {
  auto status = taskstatus::Start(kStatusName);
  // Held here until the sender is running; a sender handed to a loop takes
  // it along.
  std::optional<taskstatus::ExitGuard> exit(status->Exit());
  log::LineWriter& logger = opts.writer ? *opts.writer : log::Writer();
  kit::Clock& clock = clockOf(opts);
  const auto start = clock.Steady();
  for (const auto& uri : uris) {
    Status last, cause;
    int cause_errno = 0;
    for (;;) {
      auto c = NewClient("auto", uri);
      if (c.ok()) {
        // The probe: an empty datagram over UDP; over a Unix socket only a
        // connect, as no bytes are written.
        WriteResult r = (*c)->Write(std::string_view());
        (void)(*c)->Close();
        last = r.err;
        cause = r.cause;
        cause_errno = r.cause_errno;
      } else {
        last = c.status();
        cause = Status();
        cause_errno = 0;
      }
      if (last.ok()) {
        log::Printf("Using aggregator URI %s", uri);
        notify::SendingTo(uri);
        if (opts.sending) opts.sending->Fire();
        if (binProto) {
          auto end = std::make_shared<senderEnd>(
              senderEnd{openTransport(uri, logger), sendToAggrExited, std::move(exit)});
          runSender(samples, std::move(end), agentName, logger, opts);
        } else {
          SendToAggregator(samples, sendToAggrExited, uri, agentName, logger, opts);
        }
        return;
      }
      if (clock.Steady() - start >= opts.probeBudget) break;
      clock.SleepFor(opts.probeRetry);
    }
    log::Printf("Ignoring aggregator URI %s: %v", uri, last);
    // The fixed line above does not say why a socket refused; this one does.
    // A socket that exists but refuses this user is an installation fault
    // that silently moves telemetry to the next URI: it is a warning, with
    // the fix.
    if (cause_errno == EACCES) {
      log::Warnf("aggregator URI %s unusable: %s; %s", uri, cause, accessFix(uri));
    } else if (!cause.ok()) {
      log::Printf("aggregator URI %s unusable: %s", uri, cause);
    }
  }
  log::Fatalln("No valid aggregator URIs");
}

}  // namespace qv::aggrsender
