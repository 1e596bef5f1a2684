// The aggregator sender: the one task that drains the telemetry queue and
// delivers every sample to the aggregator peer.
//
// Start-up runs the entry on its own task:
//
//   kit::Task::Start("aggregator", [&] {
//     aggrsender::SendToAggregator(aggrUris, aggrBinProto, "qv-docdb-control",
//                                  samples, sendToAggrExited);
//   });
//
// The entry probes the URIs in order (an empty write each, retried every
// 300 ms for 4 s counted from its start over all URIs) and runs one sender on
// the first usable one until `samples` is closed and drained:
//   - plain: text lines grouped into datagrams (datagram transports only);
//   - binary stream: frames of up to 7735 bytes back to back (Unix socket);
//   - binary packet: frames of up to 508 bytes, one per datagram, paced
//     within each second (UDP).
// Every sender adds its own "agents.<agent>.metrics_sent.count" metric to
// each non-empty sample, logs write statistics every 10 minutes and on its
// way out, closes its transport and then puts 1 into `sendToAggrExited`.
// No usable URI ends the process ("No valid aggregator URIs", status 1).
//
// With SenderOptions::loop set (the agent sets it), the binary packet
// sender, once the entry has chosen its URI, runs as a task on that event
// loop beside the ticker and the collectors, so that a second's samples and
// their paced sends share the loop's wake-ups; the entry's own task then
// ends. The other senders stay on the entry's task, where a stream that
// blocks holds up only the sender.
//
// Only the sender reads `samples`; the collectors write it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/aggregator/client.h"
#include "core/kit/clock.h"
#include "core/kit/loop.h"
#include "core/kit/queue.h"
#include "core/kit/signal.h"
#include "core/telemetry/telemetry.h"
#include "log/log.h"

namespace qv::aggrsender {

// The wire transports and encodings the sender drives.
using aggregator::Client;
using aggregator::NewClient;
using aggregator::WriteResult;

using SampleQueue = kit::Queue<telemetry::Sample>;
using ExitedQueue = kit::Queue<int>;

// Seams for tests; the defaults are the agent's values.
struct SenderOptions {
  std::chrono::nanoseconds statsPeriod = std::chrono::minutes(10);
  std::chrono::nanoseconds pacingPeriod = std::chrono::milliseconds(29);
  std::chrono::nanoseconds probeRetry = std::chrono::milliseconds(300);
  std::chrono::nanoseconds probeBudget = std::chrono::seconds(4);
  // The time of the probing retries, the pacing (wall time decides where
  // in the second a tick falls) and the statistics line; null: kit::RealClock().
  kit::Clock* clock = nullptr;
  // The senders' line logger; null: the levelled logger's line writer.
  log::LineWriter* writer = nullptr;
  // Fired by the entry once it found a usable URI, before the first sample
  // goes out: start-up takes it as the moment the agent is ready. Null: none.
  kit::Signal* sending = nullptr;
  // Where the binary packet sender runs, as a task among the loop's others
  // (the loop's clock then times it): the entry hands it the transport, the
  // completion value and the task status's exit, and returns. Null: it runs
  // on the calling task.
  kit::Loop* loop = nullptr;
};

// Self metric name: "agents.<scrubbed agent name>.metrics_sent.count".
std::string MetricsSentName(std::string_view agentName);

// Adds the self metric (the number of metrics before it, type c) to a
// sample that has metrics, unless the agent name is empty.
void AddSelfMetric(telemetry::Sample& sample, std::string_view agentName);

// The entry: registers the task status "aggregator.SendToAggregator",
// probes the URIs and runs the plain sender (binProto off) or
// SendObservationsToAggregator on the first usable one.
void SendToAggregator(const std::vector<std::string>& uris, bool binProto,
                      std::string_view agentName, SampleQueue& samples,
                      ExitedQueue& sendToAggrExited, const SenderOptions& opts = {});

// The plain sender (line encoding). A URI that is not a datagram transport
// ends the process ("plain over unix socket not yet supported", status 1).
void SendToAggregator(SampleQueue& samples, ExitedQueue& sendToAggrExited, std::string_view uri,
                      std::string_view agentName, log::LineWriter& logger,
                      const SenderOptions& opts = {});

// Opens the transport and runs the packet sender on a datagram transport,
// else the stream sender.
void SendObservationsToAggregator(SampleQueue& samples, ExitedQueue& sendToAggrExited,
                                  std::string_view uri, std::string_view agentName,
                                  log::LineWriter& logger, const SenderOptions& opts = {});

// The binary senders; they return once `samples` is closed and drained. The
// transport is not closed here.
void sendObservationsToAggregatorStream(SampleQueue& samples, log::LineWriter& logger,
                                        Client& client, std::string_view agentName,
                                        const SenderOptions& opts = {});
void sendObservationsToAggregatorPacket(SampleQueue& samples, log::LineWriter& logger,
                                        Client& client, std::string_view agentName,
                                        const SenderOptions& opts = {});

}  // namespace qv::aggrsender
