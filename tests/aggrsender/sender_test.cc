/*
 * Runs the stream, packet and plain-text senders, and the entry that picks a URI for them, against
 * real local sockets and compares what arrives with what the encoder makes of the same samples.
 * Samples go in through a SampleQueue, bytes come out at a listener, and the statistics lines are
 * caught by Lines. A sender ends when its queue is closed, so tests close the queue before they
 * join the task or call the sender directly. Timing tests drive a ManualClock: they wait until the
 * sender sleeps, move the time, and look at the socket once it sleeps again.
 */
#include "aggrsender/sender.h"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <regex>

#include "core/aggregator/encoding.h"
#include "core/aggregator/test_sockets.h"
#include "core/kit/clock.h"
#include "core/kit/signal.h"
#include "core/kit/task.h"
#include "core/ts/ts.h"
#include "taskstatus/taskstatus.h"

namespace qv::aggrsender {
namespace {

using aggregator::encodeObservationsBinbuf;
using aggregator::FrameBuffer;
using aggregator::kStreamFrameLimit;
using aggregator::UnixClient;

using namespace std::chrono_literals;
using qv::testing::TempDir;
using qv::testing::UdpListener;
using qv::testing::UnixListener;
using telemetry::Observation;
using telemetry::Sample;

// Collects the lines of a LineWriter. Thread-safe.
class Lines : public log::Destination {
 public:
  Status Write(std::string_view line) override {
    kit::MutexLock l(mu_);
    lines_.emplace_back(line);
    return Status::Ok();
  }
  // Returns a copy, so WaitFor can search it without the lock while a sender goes on writing.
  std::vector<std::string> Get() {
    kit::MutexLock l(mu_);
    return lines_;
  }
  // The first line containing `piece`, waiting up to the time-out.
  std::string WaitFor(const std::string& piece, std::chrono::milliseconds t = 5s) {
    // Real time, even in tests with a manual clock. The lines are searched once before the
    // deadline is looked at, so a time-out of 0 ms asks whether the line is there already. An
    // empty result means that it never came.
    auto deadline = std::chrono::steady_clock::now() + t;
    do {
      for (const auto& l : Get())
        if (l.find(piece) != std::string::npos) return l;
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return "";
  }

 private:
  kit::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

struct Writer {
  // Owned by w; this pointer is for reading only and is good as long as the Writer lives. It must
  // be declared before w, whose initializer uses it.
  Lines* lines = new Lines;
  log::LineWriter w{std::unique_ptr<log::Destination>(lines), 0};
};

Sample sampleOf(uint64_t host, uint32_t ts, std::vector<std::pair<std::string, double>> points,
                std::uint8_t type = 'd') {
  Sample s{host, ts, {}};
  for (auto& [n, v] : points) s.Put({n, v, type});
  return s;
}

// The frame bytes the encoder makes for these observations (one frame).
std::string frameOf(const std::vector<Observation>& obs) {
  // Works only for observations that fit in one frame; the count check catches a list that does
  // not.
  FrameBuffer buf(kStreamFrameLimit);
  EXPECT_EQ(encodeObservationsBinbuf(obs, buf), obs.size());
  return {buf.bytes().begin(), buf.bytes().end()};
}

// Takes the sample by value, because AddSelfMetric changes it and the tests go on using their own.
std::string frameOfSample(Sample s, std::string_view agent) {
  AddSelfMetric(s, agent);
  return frameOf(telemetry::GetObservations(s));
}

TEST(SelfMetric, AddedOnlyToSamplesWithMetricsAndANamedAgent) {
  Sample five = sampleOf(1, 2, {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}});
  AddSelfMetric(five, "qv-docdb-control");
  ASSERT_EQ(five.Points.size(), 6u);
  // Hyphens of the agent name become underscores, and the value 5 counts the points that were
  // there before this one was added.
  EXPECT_EQ(five.Points.at("agents.qv_docdb_control.metrics_sent.count"),
            (telemetry::Specimen{"agents.qv_docdb_control.metrics_sent.count", 5, 'c'}));

  // An empty sample must stay empty, or a sample without metrics would still cause traffic.
  Sample empty = sampleOf(1, 2, {});
  AddSelfMetric(empty, "qv-docdb-control");
  EXPECT_TRUE(empty.Points.empty());

  // An empty agent name switches the self metric off; many tests below pass one to keep their byte
  // counts simple.
  Sample noName = sampleOf(1, 2, {{"a", 1}});
  AddSelfMetric(noName, "");
  EXPECT_EQ(noName.Points.size(), 1u);
}

// Runs a sender function on its own task and joins it at the end.
struct Running {
  kit::Task task;
  // Joins again even after a test has joined by itself, so a second Join must do no harm. Tests
  // declare this after everything the task uses, so the task is over before those objects are
  // destroyed.
  ~Running() { task.Join(); }
};

TEST(StreamSender, FramesSamplesAndLogsTheExitingLine) {
  TempDir dir;
  UnixListener peer(dir.file("a.sock"));
  auto client = UnixClient(peer.path());
  SampleQueue samples(10);
  Writer w;
  Sample small = sampleOf(7, 1000, {{"m.one", 1}, {"m.two", 2}});
  // 200 metrics of 50-byte records need two frames of at most 7735 bytes.
  std::vector<std::pair<std::string, double>> many;
  // Names of 37 + 3 = 40 bytes; a record adds 10 bytes to its name, and a frame has 16 bytes
  // before its first record. So 154 records make 16 + 154 * 50 = 7716 bytes, and one more would
  // pass the limit.
  for (int i = 0; i < 200; ++i) many.push_back({std::string(37, 'a') + std::to_string(100 + i), i});
  Sample big = sampleOf(7, 1001, many);
  ASSERT_TRUE(samples.Put(small));
  ASSERT_TRUE(samples.Put(sampleOf(7, 1001, {})));  // nothing on the wire
  ASSERT_TRUE(samples.Put(big));
  samples.Close();
  // Can run on the test's own thread: the queue is closed, so the call returns once it is drained.
  // The connection waits in the listener's backlog and the frames in the socket buffer until they
  // are read below.
  sendObservationsToAggregatorStream(samples, w.w, *client, "qv-docdb-control");

  int conn = peer.Accept();
  ASSERT_GE(conn, 0);
  const std::string first = frameOfSample(small, "qv-docdb-control");
  // A stream has no message borders, so exactly the first frame is read and the rest is left for
  // the loop.
  std::string got = peer.Read(conn, first.size());
  EXPECT_EQ(got, first);
  // The big sample: frames back to back, each within the limit, 201 records.
  std::size_t records = 0, frames = 0, bytes = first.size();
  for (;;) {
    // A frame starts with its length and its record count, two bytes each, high byte first. Fewer
    // than 4 bytes within the wait mean that no more frames come.
    std::string hdr = peer.Read(conn, 4, 500ms);
    if (hdr.size() < 4) break;
    // Without the casts a byte from 0x80 up could turn negative where char is signed. The length
    // 7716 travels as 0x1E 0x24.
    std::size_t len =
        (static_cast<unsigned char>(hdr[0]) << 8) | static_cast<unsigned char>(hdr[1]);
    records += (static_cast<unsigned char>(hdr[2]) << 8) | static_cast<unsigned char>(hdr[3]);
    EXPECT_LE(len, kStreamFrameLimit);
    // The length includes the 4 header bytes that have been read already.
    EXPECT_EQ(peer.Read(conn, len - 4).size(), len - 4);
    ++frames;
    bytes += len;
  }
  EXPECT_EQ(frames, 2u);
  EXPECT_EQ(records, 201u);
  auto lines = w.lines->Get();
  ASSERT_EQ(lines.size(), 1u);
  // 204 metrics are 2 + 1 of the small sample and 200 + 1 of the big one, self metrics included.
  // The three writes are its one frame and the two counted above; the empty sample adds nothing.
  EXPECT_EQ(lines[0], "sendObservationsToAggregatorStream(" + peer.path() +
                          ") (exiting): cntMetrics=204  cntBytes=" + std::to_string(bytes) +
                          "  cntWrites=3  cntWriteErrors=0 (last error: none)\n");
}

TEST(StreamSender, PeerRestartCostsOneFrameAndReconnects) {
  TempDir dir;
  const std::string path = dir.file("r.sock");
  auto client = UnixClient(path);
  SampleQueue samples(10);
  Writer w;
  auto first = std::make_unique<UnixListener>(path);
  Running run{kit::Task::Start(
      "sender", [&] { sendObservationsToAggregatorStream(samples, w.w, *client, ""); })};
  Sample a = sampleOf(1, 1, {{"a", 1}});
  ASSERT_TRUE(samples.Put(a));
  int conn = first->Accept();
  ASSERT_GE(conn, 0);
  // Reading the first frame before the listener goes makes sure that only the next one can be
  // lost. It has 27 bytes: 16, then 10 and a one-byte name.
  EXPECT_EQ(first->Read(conn, frameOf(telemetry::GetObservations(a)).size()).size(), 27u);
  first.reset();  // the peer goes away
  UnixListener second(path);
  // The sender still holds the connection to the old listener, so this write fails. The frame is
  // dropped, not sent again on the new connection.
  ASSERT_TRUE(samples.Put(sampleOf(1, 2, {{"lost", 2}})));
  Sample c = sampleOf(1, 3, {{"c", 3}});
  ASSERT_TRUE(samples.Put(c));
  samples.Close();
  run.task.Join();
  int conn2 = second.Accept();
  ASSERT_GE(conn2, 0);
  // Asks for more than one frame, so a resent "lost" would show up in front of c.
  EXPECT_EQ(second.Read(conn2, 100, 500ms), frameOf(telemetry::GetObservations(c)));
  const std::string exiting = w.lines->WaitFor("(exiting)");
  // The lost frame counts as a write with its metric and its 30 bytes; only cntWriteErrors tells
  // it from the others.
  EXPECT_NE(exiting.find("cntMetrics=3  cntBytes=" + std::to_string(27 + 30 + 27) +
                         "  cntWrites=3  cntWriteErrors=1 (last error: write unix"),
            std::string::npos)
      << exiting;
}

TEST(StreamSender, OverlongNameIsLeftOutAndReported) {
  TempDir dir;
  UnixListener peer(dir.file("l.sock"));
  auto client = UnixClient(peer.path());
  SampleQueue samples(10);
  Writer w;
  const std::string longName(300, 'n');
  Sample s = sampleOf(1, 5, {{"a.ok", 1}, {longName, 2}, {"z.ok", 3}});
  ASSERT_TRUE(samples.Put(s));
  samples.Close();
  sendObservationsToAggregatorStream(samples, w.w, *client, "agent");
  int conn = peer.Accept();
  ASSERT_GE(conn, 0);
  // Everything but the long name arrives, in one sound frame.
  Sample want = sampleOf(1, 5, {{"a.ok", 1}, {"z.ok", 3}});
  // The self metric says 3, not 2: it is added before the encoder leaves the long name out.
  want.Put({"agents.agent.metrics_sent.count", 3, 'c'});
  EXPECT_EQ(peer.Read(conn, 1000, 500ms), frameOf(telemetry::GetObservations(want)));
  const auto lines = w.lines->Get();
  ASSERT_EQ(lines.size(), 1u);
  // Three again, but for another reason: the two short names and the self metric were sent.
  EXPECT_NE(lines[0].find("cntMetrics=3 "), std::string::npos) << lines[0];
  // A name that is too long shows as the last error without counting as a write error, since no
  // write failed.
  EXPECT_NE(lines[0].find("cntWriteErrors=0 (last error: metric name of 300 bytes is too long "
                          "for the binary protocol: nnnn"),
            std::string::npos)
      << lines[0];
}

TEST(StreamSender, StatisticsLineEveryPeriodResetsTheCounters) {
  auto client = NewClient("auto", "STA_test_dummy");
  ASSERT_TRUE(client.ok());
  SampleQueue samples(10);
  Writer w;
  kit::ManualClock clock;
  SenderOptions opts;
  opts.statsPeriod = 100ms;
  opts.clock = &clock;
  ASSERT_TRUE(samples.Put(sampleOf(1, 1, {{"a", 1}})));
  Running run{kit::Task::Start(
      "sender", [&] { sendObservationsToAggregatorStream(samples, w.w, **client, "", opts); })};
  // Waits for the sender to reach its timed wait; time moved before that would not count towards
  // the period.
  ASSERT_TRUE(clock.AwaitSleepers(1, 100ms));
  clock.Advance(100ms);
  EXPECT_EQ(w.lines->WaitFor("cntMetrics=1"),
            "sendObservationsToAggregatorStream(dummy): cntMetrics=1  cntBytes=27  cntWrites=1  "
            "cntWriteErrors=0 (last error: none)\n");
  ASSERT_TRUE(clock.AwaitSleepers(1, 100ms));
  clock.Advance(100ms);
  // The second period saw no sample, so a zero here proves that the first line reset the counters.
  EXPECT_NE(w.lines->WaitFor("cntMetrics=0"), "");
  samples.Close();
  run.task.Join();
  // The last line, too, counts only from the latest reset and gives no total of the run.
  EXPECT_NE(w.lines->WaitFor("(exiting): cntMetrics=0"), "");
}

// The second that the packet tests call current. A sample stamped kSec is held for pacing while
// the wall clock is in it; one stamped kSec - 1 is late.
constexpr uint32_t kSec = 1'700'000'000;

kit::Clock::WallTime wallAt(uint32_t sec, std::chrono::milliseconds into) {
  return kit::Clock::WallTime(std::chrono::seconds(sec)) + into;
}

// The packet sender on a clock the test moves by hand.
struct PacketRig {
  // One sender with its queue, clock and UDP peer. The steps Put and Pass return only when the
  // sender sleeps again, so a Receive(0ms) after them gives a firm answer: what has not arrived by
  // then was not sent.
  UdpListener peer;
  std::unique_ptr<Client> client;
  SampleQueue samples{10};
  Writer w;
  kit::ManualClock clock;
  SenderOptions opts;
  Running run;

  // A pacing of one hour keeps ticks out of a test altogether.
  explicit PacketRig(std::chrono::nanoseconds pacing = 29ms) {
    client = NewClient("auto", peer.addr()).value();
    opts.pacingPeriod = pacing;
    opts.clock = &clock;
  }
  // Starts the sender and sleeps through its random phase; the first pacing
  // tick is then one period away and the wall clock reads `wall`.
  void Start(kit::Clock::WallTime wall) {
    run.task = kit::Task::Start(
        "packet", [this] { sendObservationsToAggregatorPacket(samples, w.w, *client, "", opts); });
    // AwaitSleepers(1, d) holds when a sleeper is due within d. A failed ASSERT leaves only this
    // function, not the test, so the destructor must cope with a sender that is still in its phase
    // sleep.
    ASSERT_TRUE(clock.AwaitSleepers(1, 29ms)) << "the phase is below one period";
    clock.SetWall(wall - 29ms);  // read as the sender wakes
    // A full period ends the phase sleep whatever its random length.
    clock.Advance(29ms);
    clock.SetWall(wall);
    Settle();
  }
  // Waits until the sender has taken every queued sample and sleeps again.
  void Settle() {
    while (samples.Size() != 0) std::this_thread::yield();
    // An empty queue only says that the last sample was taken; the sleep says that it has been
    // dealt with.
    ASSERT_TRUE(clock.AwaitSleepers(1));
  }
  void Put(const Sample& s) {
    ASSERT_TRUE(samples.Put(s));
    Settle();
  }
  // Moves time by `d` and waits until the sender sleeps again.
  void Pass(std::chrono::nanoseconds d) {
    clock.Advance(d);
    Settle();
  }
  ~PacketRig() {
    // Closed before time moves, so that the sender finds its queue closed when it wakes and the
    // join can end.
    samples.Close();
    clock.Advance(std::chrono::hours(1));  // ends a phase sleep that a failed step left
    run.task.Join();
  }
};

TEST(PacketSender, RandomPhaseBelowOnePeriod) {
  // The check itself is in Start, which fails if the phase sleep is longer than one period.
  PacketRig rig;
  rig.Start(wallAt(kSec, 10ms));
}

TEST(PacketSender, CurrentSecondSampleWaitsForAPacingTickPastTheQuietStart) {
  PacketRig rig;
  rig.Start(wallAt(kSec, 0ms));
  Sample a = sampleOf(5, kSec, {{"a", 1}});
  Sample b = sampleOf(5, kSec, {{"b", 2}});
  rig.Put(a);
  rig.Put(b);
  rig.Pass(29ms);  // a tick at 29 ms into the second: still quiet
  // No value means that no datagram came, which differs from an empty datagram.
  EXPECT_EQ(rig.peer.Receive(0ms), std::nullopt) << "held for the pacing";
  // Oldest first, one per tick.
  rig.Pass(29ms);
  // Ticks fall at 29, 58 and 87 ms: the first is still in the quiet start, the second sends a and
  // the third sends b.
  EXPECT_EQ(rig.peer.Receive(0ms), frameOf(telemetry::GetObservations(a)));
  EXPECT_EQ(rig.peer.Receive(0ms), std::nullopt);
  rig.Pass(29ms);
  EXPECT_EQ(rig.peer.Receive(0ms), frameOf(telemetry::GetObservations(b)));
}

// With nothing pending the sender wakes once a second, on the first pacing
// tick that could send a sample of that second: a wake-up that a tick held
// back to share it finds there.
TEST(PacketSender, IdleSenderWakesOnlyOnTheFirstTickPastEachQuietStart) {
  PacketRig rig;
  rig.Start(wallAt(kSec, 0ms));  // pacing ticks at 29, 58, ... ms into the second
  ASSERT_TRUE(rig.clock.AwaitSleepers(1, 58ms));
  // With 58 ms accepted above and 57 ms refused here, the wake-up is pinned to the millisecond.
  // The wait is 0 s because a refusal is expected.
  EXPECT_FALSE(rig.clock.AwaitSleepers(1, 57ms, 0s)) << "the tick at 29 ms is still quiet";
  rig.Pass(58ms);
  // Next: the first tick past 1 s + 29 ms, at 58 + 34 * 29 = 1044 ms.
  ASSERT_TRUE(rig.clock.AwaitSleepers(1, 986ms));
  EXPECT_FALSE(rig.clock.AwaitSleepers(1, 985ms, 0s)) << "no tick of this second may send";
  rig.Pass(986ms);
  EXPECT_EQ(rig.peer.Receive(0ms), std::nullopt);
}

TEST(PacketSender, PacingKeepsItsPhaseAcrossIdleSpells) {
  PacketRig rig;
  rig.Start(wallAt(kSec, 100ms));
  rig.clock.Advance(1010ms);  // pacing ticks fall 5 ms from now (1010 = 34 * 29 + 24)
  // Stamped kSec + 1 because the wall clock now reads 100 + 1010 = 1110 ms after kSec. Had the
  // pacing started anew with this sample, it would wait 29 ms instead of 5.
  rig.Put(sampleOf(5, kSec + 1, {{"a", 1}}));
  ASSERT_TRUE(rig.clock.AwaitSleepers(1, 5ms));
  rig.Pass(4ms);
  EXPECT_EQ(rig.peer.Receive(0ms), std::nullopt);
  rig.Pass(1ms);
  EXPECT_EQ(rig.peer.Receive(0ms),
            frameOf(telemetry::GetObservations(sampleOf(5, kSec + 1, {{"a", 1}}))));
}

TEST(PacketSender, LateSampleGoesOutAtOnce) {
  PacketRig rig;
  rig.Start(wallAt(kSec, 10ms));
  Sample old = sampleOf(5, kSec - 1, {{"old", 1}});
  // No time passes after this: a late sample waits neither for a tick nor for the end of the quiet
  // start.
  rig.Put(old);
  EXPECT_EQ(rig.peer.Receive(), frameOf(telemetry::GetObservations(old)));
}

TEST(PacketSender, SampleAfterTheCutoffFlushesPendingFirst) {
  PacketRig rig(std::chrono::hours(1));  // no pacing tick during this test
  rig.Start(wallAt(kSec, 100ms));
  Sample a = sampleOf(5, kSec, {{"a", 1}});
  Sample b = sampleOf(5, kSec, {{"b", 2}});
  rig.Put(a);
  EXPECT_EQ(rig.peer.Receive(0ms), std::nullopt);
  // Puts the clock past the cutoff without a tick, so it is the arrival of b that sends both. The
  // pending a must go first to keep the order.
  rig.clock.SetWall(wallAt(kSec, 800ms));
  rig.Put(b);
  EXPECT_EQ(rig.peer.Receive(), frameOf(telemetry::GetObservations(a)));
  EXPECT_EQ(rig.peer.Receive(), frameOf(telemetry::GetObservations(b)));
}

TEST(PacketSender, TickAfterTheCutoffSendsEveryPendingSample) {
  PacketRig rig(50ms);
  rig.Start(wallAt(kSec, 10ms));
  std::vector<Sample> all;
  for (int i = 0; i < 3; ++i) {
    all.push_back(sampleOf(5, kSec, {{"s" + std::to_string(i), 1.0 * i}}));
    rig.Put(all.back());
  }
  EXPECT_EQ(rig.peer.Receive(0ms), std::nullopt);
  rig.clock.SetWall(wallAt(kSec, 850ms));
  // One tick sends all three, where before the cutoff it would send only the oldest.
  rig.Pass(50ms);
  for (const auto& s : all)
    EXPECT_EQ(rig.peer.Receive(0ms), frameOf(telemetry::GetObservations(s)));
}

TEST(PacketSender, FramesStayWithinOneDatagram) {
  PacketRig rig;
  rig.Start(wallAt(kSec, 10ms));
  std::vector<std::pair<std::string, double>> pts;
  for (int i = 0; i < 20; ++i) pts.push_back({std::string(38, 'x') + std::to_string(10 + i), i});
  // Stamped one second back, so all its frames go out at once and the test needs no ticks.
  rig.Put(sampleOf(5, kSec - 1, pts));
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 3; ++i) {
    auto d = rig.peer.Receive();
    ASSERT_TRUE(d);
    sizes.push_back(d->size());
  }
  // Records are 50 bytes again: 16 + 9 * 50 = 466 twice, then 16 + 2 * 50 = 116 for the last two
  // of the 20. A tenth record would have made 516 bytes.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{466, 466, 116}));
}

TEST(BinarySender, DrainsOnCloseThenCompletesLast) {
  UdpListener peer;
  SampleQueue samples(10);
  ExitedQueue exited(1);
  Writer w;
  // Everything stays pending until the queue closes: no pacing tick comes.
  kit::ManualClock clock(wallAt(kSec, 10ms));
  SenderOptions opts;
  opts.clock = &clock;
  std::vector<Sample> all;
  for (int i = 0; i < 4; ++i) {
    all.push_back(sampleOf(3, kSec, {{"q" + std::to_string(i), 1.0 * i}}));
    ASSERT_TRUE(samples.Put(all.back()));
  }
  // Closed before the sender starts, so it finds four samples of the current second and a queue
  // that is already at its end.
  samples.Close();
  Running run{kit::Task::Start("sender", [&] {
    SendObservationsToAggregator(samples, exited, peer.addr(), "", w.w, opts);
  })};
  ASSERT_TRUE(clock.AwaitSleepers(1, 29ms));
  clock.Advance(29ms);  // the random phase
  // This value must come last, since whoever takes it relies on the sender being done. The checks
  // below therefore do not wait at all.
  ASSERT_EQ(exited.Take(), 1);
  // By the time the completion value arrives, everything is on the wire and
  // the exiting line is written.
  EXPECT_NE(
      w.lines->WaitFor(
          "sendObservationsToAggregatorPacket(" + peer.addr() + ") (exiting): cntMetrics=4 ", 0ms),
      "");
  for (const auto& s : all) EXPECT_EQ(peer.Receive(0ms), frameOf(telemetry::GetObservations(s)));
}

TEST(PlainSender, TenFiftyByteLinesMakeOne509ByteDatagram) {
  UdpListener peer;
  SampleQueue samples(10);
  ExitedQueue exited(1);
  Writer w;
  std::vector<std::pair<std::string, double>> pts;
  for (int i = 0; i < 10; ++i) pts.push_back({std::string(44, 'm') + std::to_string(10 + i), 1});
  ASSERT_TRUE(samples.Put(sampleOf(0, 1, pts, 'c')));  // host 0: "<46 bytes> 1 c"
  samples.Close();
  SendToAggregator(samples, exited, peer.addr(), "", w.w);
  auto d = peer.Receive();
  ASSERT_TRUE(d);
  // Ten lines of 46 + 4 bytes and the 9 newlines between them make 509. The last line has no
  // newline here, while the shorter datagram of the next test ends with one.
  EXPECT_EQ(d->size(), 509u);
  EXPECT_EQ(std::count(d->begin(), d->end(), '\n'), 9);
  EXPECT_EQ(peer.Receive(100ms), std::nullopt);
  // No waiting needed, as the sender ran on this thread and has returned.
  EXPECT_EQ(exited.TryTake(), 1);
  EXPECT_EQ(w.lines->Get().back(), "SendToAggregator(" + peer.addr() +
                                       ") (exiting): cntMetrics=10  cntBytes=509  cntWrites=1  "
                                       "cntWriteErrors=0 (last error: none)\n");
}

TEST(PlainSender, LinesWithTheSelfMetricAndNothingForEmptySamples) {
  UdpListener peer;
  SampleQueue samples(10);
  ExitedQueue exited(1);
  Writer w;
  // Leaves no trace: the only datagram is that of the second sample, whose self metric counts 2.
  ASSERT_TRUE(samples.Put(sampleOf(42, 1, {})));
  ASSERT_TRUE(samples.Put(sampleOf(42, 1, {{"agents.x.api.total.req_count", 3}, {"t.ms", 1500}})));
  samples.Close();
  SendToAggregator(samples, exited, peer.addr(), "qv-docdb-control", w.w);
  // Lines come in the order of the names, not of insertion. Host 42 stands in front of each line,
  // where host 0 would be left out, and the time stamp is not sent.
  EXPECT_EQ(peer.Receive(),
            "42 agents.qv_docdb_control.metrics_sent.count 2 c\n"
            "42 agents.x.api.total.req_count 3 d\n"
            "42 t.ms 1500 d\n");
  EXPECT_EQ(peer.Receive(100ms), std::nullopt);
  EXPECT_EQ(exited.TryTake(), 1);
}

TEST(PlainSenderDeathTest, UnixSocketIsNotSupported) {
  // This style runs the test binary afresh for the child, so threads of the parent cannot disturb
  // it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  // A live socket, so the exit can only come from the choice of protocol and not from a failed
  // connection.
  UnixListener peer(dir.file("p.sock"));
  SampleQueue samples(1);
  ExitedQueue exited(1);
  // The child's standard error is what EXPECT_EXIT matches, so the message has to go there.
  log::LineWriter stderrWriter(log::FdDestination(2), 0);
  EXPECT_EXIT(SendToAggregator(samples, exited, peer.path(), "a", stderrWriter),
              ::testing::ExitedWithCode(1), "plain over unix socket not yet supported");
}

// The entry logs through the process-wide logger; these tests capture it.
class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process-wide logger owns this object until TearDown gives it another destination; lines_
    // must not be used after that. Statistics lines go to w_ instead.
    lines_ = new Lines;
    log::Writer().SetDestination(std::unique_ptr<log::Destination>(lines_), 0);
    opts_.probeBudget = 200ms;
    opts_.probeRetry = 20ms;
    opts_.writer = &w_.w;
  }
  // Puts standard error back, so that later tests do not log into this test's Lines.
  void TearDown() override { log::Writer().SetDestination(log::FdDestination(2), 3); }
  Lines* lines_ = nullptr;
  Writer w_;
  SenderOptions opts_;
  SampleQueue samples_{10};
  ExitedQueue exited_{1};
};

TEST_F(EntryTest, SkipsAnAbsentUnixSocketAndSettlesOnUdp) {
  TempDir dir;
  const std::string sock = dir.file("none.sock");
  UdpListener peer;
  kit::ManualClock clock;
  opts_.clock = &clock;
  kit::Signal sending;
  opts_.sending = &sending;
  Running run{kit::Task::Start("entry", [&] {
    SendToAggregator({sock, peer.addr()}, true, "qv-docdb-control", samples_, exited_, opts_);
  })};
  // The socket is retried every 20 ms until the 200 ms budget is spent.
  for (int i = 0; i < 10; ++i) {
    // 200 ms / 20 ms gives ten sleeps. Each is awaited before time moves, so no retry can be
    // skipped.
    ASSERT_TRUE(clock.AwaitSleepers(1, 20ms)) << "retry " << i;
    EXPECT_FALSE(sending.Fired()) << "no usable URI yet, retry " << i;
    clock.Advance(20ms);
  }
  // An empty string is a datagram without bytes; had no probe come, there would be no value at
  // all.
  EXPECT_EQ(peer.Receive(), "") << "the probe is one empty datagram";
  EXPECT_NE(lines_->WaitFor("Using aggregator URI " + peer.addr()), "");
  // Must stay unfired through all the retries above and fire only once a URI has been chosen.
  EXPECT_TRUE(sending.WaitFor(5s)) << "start-up learns that telemetry has somewhere to go";
  const std::string ignoring = lines_->WaitFor("Ignoring");
  EXPECT_NE(ignoring.find("[INFO] pid[" + std::to_string(getpid()) + "] Ignoring aggregator URI " +
                          sock + ": UnixClient.Write: cannot connect"),
            std::string::npos)
      << ignoring;
  EXPECT_NE(
      lines_->WaitFor("aggregator URI " + sock + " unusable: connect: No such file or directory"),
      "")
      << "the operator learns why the socket was refused";
  EXPECT_EQ(taskstatus::GetStatus("aggregator.SendToAggregator"), "Started");
  samples_.Close();
  ASSERT_TRUE(clock.AwaitSleepers(1, 29ms));
  clock.Advance(29ms);  // the packet sender's random phase
  EXPECT_EQ(exited_.Take(), 1);
  run.task.Join();
  // Looked at after the join, when the entry has surely returned.
  EXPECT_EQ(taskstatus::GetStatus("aggregator.SendToAggregator"), "ExitedOK");
}

// A socket that is there but refuses the agent's user (a service user
// outside the aggregator's group) is a warning with the fix, not a quiet
// INFO line; the agent still goes on to the next URI.
TEST_F(EntryTest, UnixSocketThatRefusesThisUserIsAWarningWithTheFix) {
  TempDir dir;
  // The task below runs as a user who needs the search right on the directory; without it the
  // failure would come from the path and not from the socket's own mode.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0) << "others may look up the socket";
  const std::string sock = dir.file("ipc.sock");
  UnixListener refusing(sock);
  // Connecting to a Unix socket needs write permission on it, and mode 0 denies that even to the
  // owner, so the test also works when it is not run as root.
  ASSERT_EQ(::chmod(sock.c_str(), 0), 0);
  struct stat st;
  // The expected warning names the socket's group by number, so the number is read from the file.
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  UdpListener peer;
  // No time for retries: the entry moves on after its first failed probe.
  opts_.probeBudget = 0ms;
  Running run{kit::Task::Start("entry", [&] {
    // Root passes every permission check; on this task only, file access
    // is checked as "nobody" (the file-system user ID is per thread).
    if (::geteuid() == 0) (void)::setfsuid(65534);
    SendToAggregator({sock, peer.addr()}, true, "qv-docdb-control", samples_, exited_, opts_);
  })};
  EXPECT_NE(lines_->WaitFor("Using aggregator URI " + peer.addr()), "");
  EXPECT_NE(
      lines_->WaitFor("] Ignoring aggregator URI " + sock + ": UnixClient.Write: cannot connect"),
      "");
  const std::string warn = lines_->WaitFor("unusable");
  EXPECT_NE(warn.find("[WARN] pid[" + std::to_string(getpid()) + "] aggregator URI " + sock +
                      " unusable: connect: Permission denied; to let this agent use the socket, "
                      "give its service the socket's group: a drop-in with SupplementaryGroups=" +
                      std::to_string(st.st_gid)),
            std::string::npos)
      << warn;
  samples_.Close();
  EXPECT_EQ(exited_.Take(), 1);
}

TEST_F(EntryTest, UnixSocketThatAppearsLateIsUsedAndProbedByConnectOnly) {
  TempDir dir;
  const std::string sock = dir.file("late.sock");
  opts_.probeBudget = 5s;
  kit::ManualClock clock;
  opts_.clock = &clock;
  Running run{kit::Task::Start("entry", [&] {
    SendToAggregator({sock, "127.0.0.1:9"}, true, "qv-docdb-control", samples_, exited_, opts_);
  })};
  ASSERT_TRUE(clock.AwaitSleepers(1, 20ms)) << "the first probe failed; a retry is due";
  // The listener appears while the entry sleeps between two probes, so the retry after the Advance
  // is the first that can succeed.
  UnixListener peer(sock);
  clock.Advance(20ms);
  int probe = peer.Accept();
  ASSERT_GE(probe, 0);
  // Samples travel on a connection of their own, which is why the test accepts a second time
  // below.
  EXPECT_TRUE(peer.PeerClosed(probe)) << "the probe only connects and disconnects";
  EXPECT_NE(lines_->WaitFor("Using aggregator URI " + sock), "");
  Sample s = sampleOf(9, 99, {{"x", 1}});
  ASSERT_TRUE(samples_.Put(s));
  int conn = peer.Accept();
  ASSERT_GE(conn, 0);
  EXPECT_EQ(peer.Read(conn, 100, 500ms), frameOfSample(s, "qv-docdb-control"));
  samples_.Close();
  EXPECT_EQ(exited_.Take(), 1);
  // The failed first probe was no reason to give up the URI, since the budget was not spent. No
  // wait is needed: such a line would have come before "Using".
  EXPECT_EQ(lines_->WaitFor("Ignoring", 0ms), "");
}

TEST_F(EntryTest, PlainProtocolOverUdp) {
  UdpListener peer;
  Running run{kit::Task::Start("entry", [&] {
    SendToAggregator({peer.addr()}, false, "qv-docdb-control", samples_, exited_, opts_);
  })};
  // Takes the empty probe off the socket, so that the next Receive sees the metrics.
  EXPECT_EQ(peer.Receive(), "");
  ASSERT_TRUE(samples_.Put(sampleOf(0, 1, {{"a.b", 2}}, 'c')));
  EXPECT_EQ(peer.Receive(), "a.b 2 c\nagents.qv_docdb_control.metrics_sent.count 1 c\n");
  samples_.Close();
  EXPECT_EQ(exited_.Take(), 1);
}

TEST(EntryDeathTest, NoUsableUriIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  SampleQueue samples(1);
  ExitedQueue exited(1);
  SenderOptions opts;
  opts.probeBudget = 0ms;
  const std::string sock = dir.file("none.sock");
  // Neither URI can work: the first has no socket behind it and the second has no port. The
  // pattern also fixes the order, with each refusal logged before the fatal line.
  EXPECT_EXIT(SendToAggregator({sock, "no-port"}, true, "a", samples, exited, opts),
              ::testing::ExitedWithCode(1),
              "Ignoring aggregator URI .*none.sock: UnixClient.Write: cannot connect\n"
              ".*aggregator URI .*none.sock unusable: connect: No such file or directory\n"
              ".*Ignoring aggregator URI no-port: .*\n"
              ".*\\[FATAL\\].*No valid aggregator URIs");
}

}  // namespace
}  // namespace qv::aggrsender
