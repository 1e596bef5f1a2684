#include "qv-docdb-control/agent.h"

#include <sched.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "aggrsender/sender.h"
#include "apiclient/records.h"
#include "apiclient/startup.h"
#include "checkin/checkin.h"
#include "collectors/collectors.h"
#include "config/config.h"
#include "core/fmt/fmt.h"
#include "core/kit/loop.h"
#include "core/kit/queue.h"
#include "core/kit/signal.h"
#include "core/kit/task.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/telemetry.h"
#include "eventreporter/eventreporter.h"
#include "fatal/fatal.h"
#include "locking/lock.h"
#include "log/log.h"
#include "log/setup.h"
#include "notify/notify.h"
#include "prof/profile.h"
#include "qv-docdb-control/agent_options.h"
#include "qv-docdb-control/config_init.h"
#include "signals/signals.h"
#include "taskstatus/taskstatus.h"
#include "xnet/http.h"
#include "xnet/net.h"

namespace qv::docdbcontrol {
namespace {

using namespace std::chrono_literals;

// Binds the process to the first processor it may run on. Called before any
// other task exists, so every task inherits the bound: the tasks interleave
// but never run in parallel.
void bindToOneProcessor() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      if (sched_setaffinity(0, sizeof one, &one) != 0) {
        log::Debugf("cannot bind to processor %d", cpu);
      }
      return;
    }
  }
}

struct Started {
  StartOptions start;
  RunOptions run;
  std::shared_ptr<apiclient::Client> client;
};

// Option processing after the required options are checked: processor
// bound, API client, network, configuration from the API, log. The API's
// values are merged before the remaining options are read, so they may
// change those, but not the client, the network or the required options.
Started finishOptionProcessing(StartOptions start) {
  config::Config& cfg = config::Registry();

  bindToOneProcessor();

  auto client = apiclient::StartClient(start.api_uri, start.api_token, start.dry_run);

  // The main task closes the idle connections once its start-up work is
  // done (see Run), so that no task exists only for that.
  xnet::NetOptions net;
  net.idle_reaper_task = false;
  if (Status s =
          xnet::NetSetupWith(start.proxy_uri, start.override_os_certs, start.skip_certs, net);
      !s.ok()) {
    fatal::Fatalln(fatal::kExitNetSetup, "bad proxy:", s);
  }

  if (start.fetch_config) {
    auto got = apiclient::FetchConfig(*client, start.host_id, kName);
    if (!got.ok()) {
      fatal::Fatalln(fatal::kExitConfigFetch, "failed to get config from the API:", got.status());
    }
    cfg.SetMultipleWithSource("api", *got);
  }
  RunOptions run = ReadRunOptions(cfg);

  log::LogSetup ls;
  ls.type = run.log_type;
  ls.dir = run.log_dir;
  ls.name = kName;
  ls.max_size_mb = run.log_max_size;
  ls.max_backups = run.log_max_backups;
  ls.level = run.log_level;
  log::OpenByType(ls);

  client->SetLog(apiclient::LevelledLogger());
  return {std::move(start), std::move(run), std::move(client)};
}

}  // namespace

void Run(int argc, char** argv) {
  Started st = finishOptionProcessing(configInit(argc, argv));
  const StartOptions& opts = st.start;
  const RunOptions& run = st.run;
  std::shared_ptr<apiclient::Client> client = st.client;
  config::Config& cfg = config::Registry();

  locking::TakeHostLockOrExit(run.lock_dir, kName, opts.host_id);
  // Health reports to a service manager, if one asked for them; before any
  // task that reports starts.
  notify::InitFromEnvironment();

  // Process-wide queues, the event loop and the ticker: they live until the
  // process exits. The per-second path (the ticker, the collectors, the
  // aggregator sender and the watchdog pings) runs on the loop, which the
  // main task runs once start-up is done, so that a second's ticks, samples
  // and sends cost one wake-up of one task.
  static auto* samples = new kit::Queue<telemetry::Sample>(400);
  static auto* events = new kit::Queue<apiclient::Event>(40);
  static auto* loop = new kit::Loop();
  static std::shared_ptr<polytick::Ticker> oneSec = polytick::New(*loop, 1s, 1s);

  log::Printf("%s version %s starting, sending to %v", kName, kVersion, run.aggr_uri);

  // The start token: whoever takes it first, the main sequence before it
  // starts the aggregator sender or a clean-up that comes earlier, decides
  // whether the clean-up has a sender to wait for.
  static auto* sendToAggrExited = new kit::Queue<int>(1);
  (void)sendToAggrExited->TryPut(1);

  signals::Cleanup cleanup = [](int, signals::Stage& stage) {
    notify::Stopping();
    std::weak_ptr<polytick::Ticker> ticker = oneSec;
    stage.Set([ticker] {
      auto t = ticker.lock();
      return t ? t->String() : std::string("ticker");
    });
    oneSec->Stop();
    oneSec->FinishCh().Wait();
    samples->Close();
    stage.Set(std::string("sendToAggrExited"));
    (void)sendToAggrExited->Take();
    return true;
  };
  // Start-up goes on only once the handlers are in place: from the
  // configuration report on, a signal must start the orderly shutdown and
  // not end the process by its default action. On the first signal the
  // "Agent Shutdown" event goes out through the API client while the
  // clean-up runs.
  static auto* signalsInstalled = new kit::Signal;
  signals::Options handling;
  handling.name = kName;
  handling.version = kVersion;
  handling.cleanup = std::move(cleanup);
  handling.on_installed = [] { signalsInstalled->Fire(); };
  handling.send_shutdown_event = [client, host = opts.host_id](const std::string& message) {
    checkin::SendShutdownEvent(*client, host, message);
  };
  kit::Task::Start("signals", [handling = std::move(handling)]() mutable {
    signals::HandleSignals(std::move(handling));
  }).Detach();
  signalsInstalled->Wait();

  if (run.report_config) {
    apiclient::Reply r = client->Agents.ReportConfig(opts.host_id, kName,
                                                     apiclient::ConfigReport(cfg.CurrentConfig()));
    if (!r.status.ok()) log::Warnf("can't report config to API: %s", r.status);
  }

  if (!run.profiling.empty()) {
    kit::Task::Start("profiling", [client, host = opts.host_id, option = run.profiling] {
      log::Println(prof::Profile(*client, host, kName, option));
    }).Detach();
  }

  checkin::StartupCheckIn(kName, kVersion, BuildVersion(), client, opts.host_id);

  checkin::StartCheckinLoop(*oneSec, opts.api_token, opts.host_id).Detach();
  // A second's work shares wake-ups: the collectors' ticks may wait for the
  // sender's first pacing tick that may send (at most 58 ms into the
  // second), whose wake-up would come anyway, and the missed-tick
  // collector's own timer falls just after each whole second with them.
  // Their samples then go out on the same pacing ticks as if made on time.
  constexpr auto kShareWakeup = 60ms;
  kit::Clock& clock = loop->clock();
  const auto firstMissedTick =
      clock.Steady() + polytick::AlignmentWait(clock.Wall().time_since_epoch(), 1s, 1s) + 1ms;
  collectors::MissedTicksOptions missed;
  missed.lateness = kShareWakeup;
  collectors::StartMissedMultiticks(*loop, *samples, opts.host_id, kName, oneSec, missed,
                                    firstMissedTick);
  collectors::StartApiTraffic(*loop, *samples, opts.host_id, kName, oneSec, {}, kShareWakeup);
  eventreporter::StartEventReporter(*oneSec, client, *events).Detach();
  notify::StartWatchdog(*loop, *oneSec);

  // Start-up is complete once telemetry has somewhere to go: the sender
  // says when it found a usable aggregator URI (with none the process ends),
  // and the loop then tells the service manager that the agent is ready.
  static auto* sending = new kit::Signal;
  static kit::Loop::Id readyWatch = loop->Watch(*sending, [] {
    loop->Unwatch(readyWatch);
    notify::Ready();
  });
  // A clean-up that took the start token first has no sender to wait for.
  if (sendToAggrExited->TryTake()) {
    kit::Task::Start("aggregator", [uris = run.aggr_uri, bin = run.aggr_bin_proto] {
      aggrsender::SenderOptions o;
      o.loop = loop;
      o.sending = sending;
      aggrsender::SendToAggregator(uris, bin, kName, *samples, *sendToAggrExited, o);
    }).Detach();
  }

  // Closing the API connections left idle too long rides along with the
  // loop's other wake-ups. The process ends through a signal or a fatal
  // exit.
  static std::function<void()> reap = [] {
    xnet::ReapIdleConnections();
    loop->At(loop->clock().Steady() + xnet::IdleCheckPeriod(), reap, xnet::IdleCheckPeriod() / 2);
  };
  loop->At(clock.Steady() + xnet::IdleCheckPeriod(), reap, xnet::IdleCheckPeriod() / 2);
  loop->Run();
  std::abort();  // not reached
}

}  // namespace qv::docdbcontrol
