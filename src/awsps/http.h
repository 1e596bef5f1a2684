// One request of the client through the process-wide transport, with the
// failure told apart from an answer, and the helpers shared by its sources.
#pragma once

#include <string>
#include <string_view>

#include "awsps/settings.h"
#include "core/kit/status.h"
#include "xnet/http.h"

namespace qv::awsps {

// Sends req. The first use honours HTTPS_PROXY/https_proxy and
// NO_PROXY/no_proxy for https URLs; plain-http URLs (metadata endpoints,
// loopback stand-ins) always go direct.
Result<xnet::HttpResponse> Send(const Settings& s, xnet::HttpRequest req);

// Replaces control characters and cuts long texts, so that a service's
// message can go into an error text.
std::string Printable(std::string_view text, size_t max = 300);

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace qv::awsps
