// One request of the client through the process-wide transport, with the
// failure told apart from an answer, and the helpers shared by its sources.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "awsps/settings.h"
#include "core/kit/status.h"
#include "xnet/http.h"
#include "xnet/net.h"
#include "xnet/proxy/proxy.h"

namespace qv::awsps {

// The route the SDKs take to every AWS endpoint: HTTPS_PROXY/https_proxy
// with NO_PROXY/no_proxy for https URLs, while plain-http URLs (metadata
// endpoints, loopback stand-ins) always go direct. Options for
// xnet::NetSetupWith("auto", false, false, ...), which the program's
// start-up calls once before the store is first read; nothing when the
// environment names no HTTPS proxy, and the transport stays as it is.
std::optional<xnet::NetOptions> EnvironmentRoute(const proxy::Getenv& getenv);

// Sends req through s.transport when it is set, else through the
// process-wide transport.
Result<xnet::HttpResponse> Send(const Settings& s, xnet::HttpRequest req);

// A real bundle is at most a few hundred KiB (the system's roots with a
// private CA added).
inline constexpr size_t kMaxCaBundleBytes = 4 << 20;  // 4 MiB

// A transport that trusts exactly the CA bundle named by AWS_CA_BUNDLE, else
// by ca_bundle of the active profile, as the SDKs do for every AWS endpoint;
// null when neither names one. The bundle is read with kit::ReadFileBounded
// (kMaxCaBundleBytes, Settings::file_read_timeout); one that cannot be read
// or holds no certificate is an error naming it: "CaBundleLoad: CA bundle
// /x: open: no such file or directory", "...: invalid PEM".
Result<std::shared_ptr<xnet::Transport>> CaBundleTransport(const Settings& s);

// Replaces control characters and cuts long texts, so that a service's
// message can go into an error text.
std::string Printable(std::string_view text, size_t max = 300);

}  // namespace qv::awsps
