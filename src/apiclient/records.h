// The records that travel between the agent and the API, and their JSON
// form.
//
// Every record is written as compact JSON: members in the order of the
// fields below, map members in ascending key order, "<", ">" and "&" inside
// strings as \u003c, \u003e and \u0026, an absent list or value as null.
// Encoding fails only for a floating-point value that JSON cannot hold (NaN
// or an infinity); the failure comes back as a Status.
//
// Plain values: copy them freely, no locking inside.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/kit/status.h"
#include "core/ts/ts.h"

namespace qv::apiclient {

// One task's state, as kept by the task-status registry.
struct AgentTaskStatus {
  std::string Name;    // "name": task name
  std::string Status;  // "status": "Started", "OK", "Warn", ...
  std::string Event;   // "event": the task's latest message
  ts::Ts Ts = 0;       // "ts": when the state last changed

  friend bool operator==(const AgentTaskStatus&, const AgentTaskStatus&) = default;
};

// The body of a check-in.
struct AgentStatus {
  int64_t Pid = 0;      // "pid"
  std::string Version;  // "version"
  ts::Ts Started = 0;   // "started"
  std::string Sha;      // "sha": build revision
  ts::Ts Ts = 0;        // "ts": when this status was taken
  // "tasks": written as null when absent, as [] when present and empty.
  std::optional<std::vector<AgentTaskStatus>> Tasks;

  friend bool operator==(const AgentStatus&, const AgentStatus&) = default;
};

// The body of an event. Members marked "omitted when empty/zero/false" are
// left out of the JSON in that case; all others are always written.
struct Event {
  ts::Ts Start = 0;       // "start"
  std::string UUID;       // "uuid"
  uint64_t Host = 0;      // "host", a JSON number
  std::string Type;       // "type"
  std::string Category;   // "category", omitted when empty
  std::string Group;      // "group" (Create fills "system" when empty)
  std::string Metric;     // "metric"
  double Duration = 0;    // "duration"
  std::string Level;      // "level"
  double Score = 0;       // "score"
  uint64_t Digest = 0;    // "digest", a JSON string holding the decimal
  std::string Message;    // "message"
  std::string Meta;       // "meta"
  std::string Action;     // "action", omitted when empty
  uint32_t Alert = 0;     // "alert", omitted when 0
  bool Internal = false;  // "internal", omitted when false
  bool Resolved = false;  // "resolved", omitted when false

  friend bool operator==(const Event&, const Event&) = default;
};

// One option's current value in a configuration report.
struct ConfigElem {
  std::optional<std::string> Value;  // "value", null when absent
  std::string Source;                // "source", omitted when empty
  bool Sensitive = false;            // "sensitive", omitted when false

  friend bool operator==(const ConfigElem&, const ConfigElem&) = default;
};

// The body of a configuration report: option name to its current value.
struct ConfigData {
  std::map<std::string, ConfigElem> Elems;  // "Elems", members by name

  friend bool operator==(const ConfigData&, const ConfigData&) = default;
};

// The JSON text of each record (no trailing newline).
Result<std::string> ToJSON(const AgentTaskStatus& v);
Result<std::string> ToJSON(const AgentStatus& v);
Result<std::string> ToJSON(const Event& v);
Result<std::string> ToJSON(const ConfigElem& v);
Result<std::string> ToJSON(const ConfigData& v);

}  // namespace qv::apiclient
