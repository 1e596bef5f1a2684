// The API client: one object per process through which every request to
// the hosted API goes, and the agent operations built on its request
// engine (apiclient/engine.h).
//
//   std::shared_ptr<apiclient::Client> c = apiclient::NewClient(token);
//   c->SetReadOnly(dry_run);
//   c->SetLog(apiclient::LevelledLogger());
//   apiclient::Reply r = c->Agents.CheckIn(host_id, "qv-docdb-control", status);
//   if (!r.status.ok()) ...;                 // r.response may still be set
//   apiclient::Stats s = apiclient::GetStats();          // all clients, for telemetry
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apiclient/engine.h"
#include "apiclient/records.h"

namespace qv::apiclient {

// GetConfig's outcome: also the decoded option name -> value map, absent
// when the answer was empty (or null) or could not be decoded.
struct ConfigReply : Reply {
  std::optional<std::map<std::string, std::string>> config;
};
// Agent operations. Each returns the outcome of the request; none retries
// or logs.
class AgentsService {
 public:
  explicit AgentsService(Engine& e) : engine_(e) {}

  // POST /hosts/<host>/agents/<agent>/checkin with the status record.
  Reply CheckIn(uint64_t host_id, std::string_view agent, AgentStatus status);
  // GET /hosts/<host>/agents/<agent>/config (body {}); the answer must be a
  // JSON object of texts.
  ConfigReply GetConfig(uint64_t host_id, std::string_view agent);
  // PUT /hosts/<host>/agents/<agent>/config/current?version=1 with a masked
  // copy of the report: values of sensitive options and of options named
  // "secret-..." become "secret" when not empty, passwords inside URL values
  // become "xxxxx". The given record is not changed.
  Reply ReportConfig(uint64_t host_id, std::string_view agent, const ConfigData& data);
  // POST /hosts/<host>/agents/<agent>/profiles/<kind>; the body is one JSON
  // string holding the bytes in padded standard Base64.
  Reply SendProfile(uint64_t host_id, std::string_view agent, std::string_view kind,
                    std::string_view profile);

 private:
  Engine& engine_;
};

// Event operations.
class EventsService {
 public:
  explicit EventsService(Engine& e) : engine_(e) {}

  // POST /events. Sets event.Group to "system" when it is empty (the change
  // stays in the caller's record).
  Reply Create(Event& event);

 private:
  Engine& engine_;
};

// Handles of API areas this agent does not use.
class Service {
 public:
  explicit Service(Engine& e) : engine_(e) {}
  Engine& client() const { return engine_; }

 private:
  Engine& engine_;
};

class Client : public Engine {
 public:
  // Use NewClient.
  explicit Client(std::string token) : Engine(std::move(token)) {}

  AgentsService Agents{*this};
  Service Asserts{*this};
  EventsService Events{*this};
  Service Hosts{*this};
  Service Metrics{*this};
  Service Ping{*this};
  Service Queries{*this};
  Service Tokens{*this};
};

// Makes a client for the token and enters it in the process-wide registry
// (kept for the life of the process).
std::shared_ptr<Client> NewClient(std::string token);

}  // namespace qv::apiclient
