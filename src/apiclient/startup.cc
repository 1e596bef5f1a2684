/*
 * Prepares the API client, fetches the agent's configuration through it and supplies a logger for
 * it.
 */
#include "apiclient/startup.h"

#include "log/log.h"

namespace qv::apiclient {
namespace {

class LevelledWarnings final : public Logger {
 public:
  // The message is an argument, not the format, so a percent sign in it is printed as it stands.
  void Warn(const std::string& message) override { log::Warnf("%s", message); }
};

}  // namespace

std::shared_ptr<Client> StartClient(std::string api_uri, std::string token, bool dry_run) {
  SetBaseURI(std::move(api_uri));
  std::shared_ptr<Client> c = NewClient(std::move(token));
  c->SetReadOnly(dry_run);
  return c;
}

Result<std::map<std::string, std::string>> FetchConfig(Client& c, uint64_t host_id,
                                                       std::string_view agent) {
  ConfigReply r = c.Agents.GetConfig(host_id, agent);
  // Checked first, so that a failed request is not taken for an empty configuration.
  if (!r.status.ok()) return r.status;
  if (!r.config) return std::map<std::string, std::string>();
  return std::move(*r.config);
}

std::shared_ptr<Logger> LevelledLogger() { return std::make_shared<LevelledWarnings>(); }

}  // namespace qv::apiclient
