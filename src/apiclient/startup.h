// The API pieces of the agent's start-up, ready to call from the main task:
//
//   // option processing, step 10: base URI, client, read-only flag
//   auto client = apiclient::StartClient(*api_uri, *api_token, *dry_run);
//   // step 12, when fetch-config is set
//   Result<config::Table> got = apiclient::FetchConfig(*client, *host_id, cfg.Name);
//   if (!got.ok())
//     fatal::Fatalln(fatal::kExitConfigFetch, "failed to get config from the API:", got.status());
//   cfg.SetMultipleWithSource("api", *got);
//   // step 15
//   client->SetLog(apiclient::LevelledLogger());
//   // main step 8, when fetch-config is set
//   apiclient::Reply r = client->Agents.ReportConfig(*host_id, cfg.Name,
//                                              apiclient::ConfigReport(cfg.CurrentConfig()));
//   if (!r.status.ok()) log::Warnf("can't report config to API: %s", r.status);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "apiclient/endpoints.h"
#include "apiclient/records.h"
#include "core/kit/status.h"

namespace qv::apiclient {

// Sets the process-wide base URI, makes the client (entered in the client
// registry) and sets its read-only flag.
std::shared_ptr<Client> StartClient(std::string api_uri, std::string token, bool dry_run);

// The agent's configuration from the API: option name -> value text, to be
// applied with the source "api". An empty (or null) answer is an empty map.
// Fails with the request's failure: transport error, a status above 299,
// an answer that is not a JSON object of texts.
Result<std::map<std::string, std::string>> FetchConfig(Client& c, uint64_t host_id,
                                                       std::string_view agent);

// A Logger that writes through the levelled logger at WARN.
std::shared_ptr<Logger> LevelledLogger();

// The configuration report of the current configuration: for every option
// its current value, the source that set it (empty if none) and its
// sensitive flag. `current` maps option names to entries with the members
// Value, Source and Sensitive (config::CurrentOptions). Masking happens in
// ReportConfig.
template <class CurrentOptions>
ConfigData ConfigReport(const CurrentOptions& current) {
  ConfigData d;
  for (const auto& [name, opt] : current) {
    d.Elems.emplace(name, ConfigElem{opt.Value, opt.Source, opt.Sensitive});
  }
  return d;
}

}  // namespace qv::apiclient
