/*
 * Packs its arguments into Options for HandleSignals, which runs on the calling task and never
 * returns.
 */
#include "signals/standard.h"

#include "checkin/checkin.h"

namespace qv::signals {

void HandleStandardSignals(std::shared_ptr<api::Client> client, uint64_t hostId, std::string name,
                           std::string version, Cleanup cleanup,
                           std::function<void()> onInstalled) {
  Options o;
  o.name = std::move(name);
  o.version = std::move(version);
  o.cleanup = std::move(cleanup);
  o.on_installed = std::move(onInstalled);
  // The captured shared_ptr keeps the client alive for the detached task that sends the event.
  o.send_shutdown_event = [client, hostId](const std::string& message) {
    checkin::SendShutdownEvent(*client, hostId, message);
  };
  HandleSignals(std::move(o));
}

}  // namespace qv::signals
