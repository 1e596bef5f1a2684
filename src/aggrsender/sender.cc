#include "aggrsender/sender.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <random>
#include <span>

#include "taskstatus/taskstatus.h"
#include "core/aggregator/encoding.h"
#include "core/fmt/fmt.h"
#include "core/kit/select.h"
#include "core/ts/ts.h"
#include "notify/notify.h"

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

void sendObservationsToAggregatorPacket(SampleQueue& samples, log::LineWriter& logger,
                                        Client& client, std::string_view agentName,
                                        const SenderOptions& opts) {
  constexpr std::string_view kName = "sendObservationsToAggregatorPacket";
  Counters cnt;
  kit::Clock& clock = clockOf(opts);
  StatsTimer stats(opts.statsPeriod, clock.Steady());
  FrameBuffer buf(kPacketFrameLimit);
  std::deque<telemetry::Sample> pending;

  auto sendOne = [&](const telemetry::Sample& s) { sendBinary(s, buf, client, cnt); };
  auto sendAllPending = [&] {
    while (!pending.empty()) {
      sendOne(pending.front());
      pending.pop_front();
    }
  };
  auto nsIntoSecond = [](std::chrono::system_clock::time_point t) {
    const auto ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
    return nanoseconds(((ns % 1'000'000'000) + 1'000'000'000) % 1'000'000'000);
  };

  // Pacing ticks fall at a random but fixed phase within the period.
  const auto seed = static_cast<uint64_t>(
      std::chrono::duration_cast<nanoseconds>(clock.Wall().time_since_epoch()).count());
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int64_t> phase(0, kPacingPhaseRange - 1);
  clock.SleepFor(nanoseconds(phase(rng)));
  const nanoseconds period = std::max(opts.pacingPeriod, nanoseconds(1));
  SteadyTime nextPace = clock.Steady() + period;
  // The first pacing tick after `t`. A tick with nothing pending does
  // nothing, so the sender sleeps through them and only keeps their phase.
  auto skipTicksUpTo = [&](SteadyTime t) {
    if (nextPace <= t) nextPace += ((t - nextPace) / period + 1) * period;
  };
  // A tick in the quiet start of a second does nothing even with samples
  // pending, so the sender sleeps through that one as well. Only a tick due
  // well inside the quiet time is skipped: one that a late wake-up could
  // carry past it keeps its pass.
  auto skipQuietTick = [&](SteadyTime now) {
    if (nextPace <= now) return;
    const nanoseconds ns = nsIntoSecond(clock.Wall() + (nextPace - now));
    if (ns + kPacingQuietMargin <= kPacingQuiet) nextPace += period;
  };

  for (;;) {
    const SteadyTime now = clock.Steady();
    stats.Check(now, cnt, logger, kName, client);
    if (now >= nextPace) {
      // A late tick is handled once; ticks missed meanwhile are skipped.
      skipTicksUpTo(now);
      const nanoseconds ns = nsIntoSecond(clock.Wall());
      if (ns > kPacingCutoff) {
        sendAllPending();
      } else if (ns > kPacingQuiet && !pending.empty()) {
        sendOne(pending.front());
        pending.pop_front();
      }
    }
    if (!pending.empty()) skipQuietTick(clock.Steady());
    const int ready = pending.empty()
                          ? clock.WaitAny({&samples}, stats.next())
                          : clock.WaitAny({&samples}, std::min(nextPace, stats.next()));
    if (ready == kit::kTimedOut) continue;
    // Ticks that fell while nothing was pending are over: the next one that
    // may send is the first after this wake-up.
    if (pending.empty()) skipTicksUpTo(clock.Steady());
    auto s = samples.TryTake();
    if (!s) {
      if (!samples.Drained()) continue;
      sendAllPending();
      break;
    }
    AddSelfMetric(*s, agentName);
    const auto t = clock.Wall();
    if (s->Timestamp < ts::FromTime(t)) {
      sendOne(*s);  // already late: out at once
    } else if (nsIntoSecond(t) < kPacingCutoff) {
      pending.push_back(std::move(*s));
    } else {
      sendAllPending();
      sendOne(*s);
    }
  }
  cnt.Log(logger, kName, client, true);
}

void SendObservationsToAggregator(SampleQueue& samples, ExitedQueue& sendToAggrExited,
                                  std::string_view uri, std::string_view agentName,
                                  log::LineWriter& logger, const SenderOptions& opts) {
  auto client = openTransport(uri, logger);
  Completion done(*client, sendToAggrExited);
  if (client->IsPacketOriented()) {
    sendObservationsToAggregatorPacket(samples, logger, *client, agentName, opts);
  } else {
    sendObservationsToAggregatorStream(samples, logger, *client, agentName, opts);
  }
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
  auto exit = status->Exit();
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
          SendObservationsToAggregator(samples, sendToAggrExited, uri, agentName, logger, opts);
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
