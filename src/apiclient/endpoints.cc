/*
 * Builds each operation's path and body and hands both to the engine's makeRequest, which does the
 * sending, counting and dry-run handling. Where an answer matters, a sink goes along and fills a
 * local map during that call. Every operation passes empty Params, so a query such as "?version=1"
 * travels inside the path.
 */
#include "apiclient/endpoints.h"

#include <nlohmann/json.hpp>

#include "apiclient/answer.h"
#include "apiclient/json_writer.h"
#include "apiclient/masking.h"

namespace qv::apiclient {
namespace {

// GetConfig's and ReportConfig's answer: an object of texts (or null).
ResultSink mapSink(std::optional<std::map<std::string, std::string>>& out) {
  // Holds a reference, so the target must outlive the makeRequest call that runs the sink.
  return [&out](const nlohmann::json& j) { return DecodeTextMap(j, out); };
}

// Agent and tail are inserted as given, without percent-encoding.
std::string agentPath(uint64_t host_id, std::string_view agent, std::string_view tail) {
  return "/hosts/" + std::to_string(host_id) + "/agents/" + std::string(agent) + std::string(tail);
}

}  // namespace

Reply AgentsService::CheckIn(uint64_t host_id, std::string_view agent, AgentStatus status) {
  return engine_.makeRequest("POST", agentPath(host_id, agent, "/checkin"), {},
                             Body::Json(ToJSON(status)));
}

ConfigReply AgentsService::GetConfig(uint64_t host_id, std::string_view agent) {
  ConfigReply out;
  const ResultSink sink = mapSink(out.config);
  Reply r = engine_.makeRequest("GET", agentPath(host_id, agent, "/config"), {},
                                Body::Json(std::string("{}")), &sink);
  // Moves only the Reply part; the sink has already filled out.config.
  out.response = std::move(r.response);
  out.status = std::move(r.status);
  return out;
}

Reply AgentsService::ReportConfig(uint64_t host_id, std::string_view agent,
                                  const ConfigData& data) {
  // Having a sink makes a wrongly shaped answer an error and keeps the engine from logging it as
  // an unexpected payload.
  std::optional<std::map<std::string, std::string>> answer;  // read and dropped
  const ResultSink sink = mapSink(answer);
  return engine_.makeRequest("PUT", agentPath(host_id, agent, "/config/current?version=1"), {},
                             Body::Json(ToJSON(MaskedForReport(data))), &sink);
}

Reply AgentsService::SendProfile(uint64_t host_id, std::string_view agent, std::string_view kind,
                                 std::string_view profile) {
  JsonWriter w;
  w.Bytes(profile);
  return engine_.makeRequest("POST", agentPath(host_id, agent, "/profiles/" + std::string(kind)),
                             {}, Body::Json(w.Finish()));
}

Reply EventsService::Create(Event& event) {
  if (event.Group.empty()) event.Group = "system";
  return engine_.makeRequest("POST", "/events", {}, Body::Json(ToJSON(event)));
}

std::shared_ptr<Client> NewClient(std::string token) {
  auto c = std::make_shared<Client>(std::move(token));
  // Registration lets GetStats include this client's traffic.
  RegisterForStats(c);
  return c;
}

}  // namespace qv::apiclient
