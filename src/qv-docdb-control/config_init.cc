#include "qv-docdb-control/config_init.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>

#include "awsps/client.h"
#include "awsps/http.h"
#include "fatal/fatal.h"
#include "log/log.h"
#include "xnet/net.h"
#include "xnet/proxy/proxy.h"

namespace qv::docdbcontrol {
namespace {

// Ends the process after an informational request whose text is already
// on standard output.
[[noreturn]] void exitInformational() {
  std::cout.flush();
  std::fflush(stdout);
  std::exit(0);
}

// The Parameter Store client, on the route the SDKs take (the environment's
// HTTPS proxy, if any). The store is read before the agent's own network
// settings exist, so the process-wide transport is set up for it here, once,
// when a prefix asks for the store; finishOptionProcessing replaces it later.
std::unique_ptr<config::ParameterStore> newParameterStore() {
  static std::once_flag route_set;
  std::call_once(route_set, [] {
    if (auto route = awsps::EnvironmentRoute(proxy::OsGetenv)) {
      (void)xnet::NetSetupWith("auto", false, false, *route);
    }
  });
  return awsps::NewClient();
}

}  // namespace

StartOptions configInit(int argc, char** argv, config::Config& cfg) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  cfg.SetCommandLine(std::move(args));

  // 1-3: the registry with its own options, the hidden names, the agent's
  // options and the sensitive mark.
  SetIdentity(cfg);
  cfg.Init();
  cfg.Hide(HiddenOptions());
  DeclareAgentOptions(cfg);

  // 4: every source; version and help requests end the process in here.
  // The Parameter Store client is made only when a prefix is configured.
  cfg.SetParameterStoreFactory(newParameterStore);
  if (Status s = cfg.Parse(); !s.ok()) log::Fatalln(s.message());

  StartOptions opts = ReadStartOptions(cfg);
  // 5-6: the informational options of the agent itself.
  if (opts.help_secret) {
    cfg.Usage(true);
    exitInformational();
  }
  if (opts.license) {
    std::cout << LicenseText() << "\n";
    exitInformational();
  }
  // 7-8: the required options.
  if (opts.api_token.empty()) {
    // The joined form of Fatalln(kExitNoToken, "api-token flag required.").
    fatal::FatalMessage(fatal::kExitNoToken, "api-token flag required.\n");
  }
  if (opts.host_id == 0) log::Fatalln("host-id flag required.");
  return opts;
}

}  // namespace qv::docdbcontrol
