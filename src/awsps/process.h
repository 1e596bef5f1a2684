// Credentials from an external command, the `credential_process` setting
// of a profile. The command runs as the SDKs run it: `/bin/sh -c <command>`
// with the agent's environment, standard input from /dev/null, in a process
// group of its own so that a time-out ends it and everything it started.
// Its standard output is one JSON document:
//   {"Version": 1, "AccessKeyId": "...", "SecretAccessKey": "...",
//    "SessionToken": "...", "Expiration": "2026-01-02T03:04:05Z"}
// (SessionToken and Expiration optional). Its standard error goes to the
// log at DEBUG, cut to kMaxProcessStderrLogged.
//
// Every failure names the profile and never holds the output, which
// carries the keys: "credential_process of profile dev: exited with status
// 1", "...: output is not valid JSON", "...: no end within 1m0s".
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "awsps/settings.h"
#include "awsps/sigv4.h"
#include "core/kit/status.h"

namespace qv::awsps {

// A credentials document is a few hundred bytes.
inline constexpr size_t kMaxProcessOutputBytes = 64 << 10;  // 64 KiB
// What of the command's standard error reaches the log.
inline constexpr size_t kMaxProcessStderrLogged = 1 << 10;  // 1 KiB

Result<Credentials> CredentialsFromProcess(const Settings& s, const std::string& profile,
                                           const std::string& command);

// The decoding of the command's output on its own; `what` starts every
// error text. Exposed for the tests and the fuzz target.
Result<Credentials> DecodeProcessOutput(const std::string& out, const std::string& what,
                                        std::chrono::system_clock::time_point now);

// An RFC 3339 time ("2026-01-02T03:04:05Z", "...05.123+02:00"); false when
// `text` is not one.
bool ParseRfc3339(const std::string& text, std::chrono::system_clock::time_point* out);

// The time in UTC to the second, as error texts give it: "2026-01-02T03:04:05Z".
std::string TimeText(std::chrono::system_clock::time_point t);

}  // namespace qv::awsps
