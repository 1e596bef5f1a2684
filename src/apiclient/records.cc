#include "apiclient/records.h"

#include "apiclient/json_writer.h"

namespace qv::api {
namespace {

void write(JsonWriter& w, const AgentTaskStatus& v) {
  w.BeginObject();
  w.Key("name");
  w.String(v.Name);
  w.Key("status");
  w.String(v.Status);
  w.Key("event");
  w.String(v.Event);
  w.Key("ts");
  w.Uint(v.Ts);
  w.EndObject();
}

void write(JsonWriter& w, const AgentStatus& v) {
  w.BeginObject();
  w.Key("pid");
  w.Int(v.Pid);
  w.Key("version");
  w.String(v.Version);
  w.Key("started");
  w.Uint(v.Started);
  w.Key("sha");
  w.String(v.Sha);
  w.Key("ts");
  w.Uint(v.Ts);
  w.Key("tasks");
  if (!v.Tasks) {
    w.Null();
  } else {
    w.BeginArray();
    for (const AgentTaskStatus& t : *v.Tasks) write(w, t);
    w.EndArray();
  }
  w.EndObject();
}

void write(JsonWriter& w, const Event& v) {
  w.BeginObject();
  w.Key("start");
  w.Uint(v.Start);
  w.Key("uuid");
  w.String(v.UUID);
  w.Key("host");
  w.Uint(v.Host);
  w.Key("type");
  w.String(v.Type);
  if (!v.Category.empty()) {
    w.Key("category");
    w.String(v.Category);
  }
  w.Key("group");
  w.String(v.Group);
  w.Key("metric");
  w.String(v.Metric);
  w.Key("duration");
  w.Float(v.Duration);
  w.Key("level");
  w.String(v.Level);
  w.Key("score");
  w.Float(v.Score);
  w.Key("digest");
  w.QuotedUint(v.Digest);
  w.Key("message");
  w.String(v.Message);
  w.Key("meta");
  w.String(v.Meta);
  if (!v.Action.empty()) {
    w.Key("action");
    w.String(v.Action);
  }
  if (v.Alert != 0) {
    w.Key("alert");
    w.Uint(v.Alert);
  }
  if (v.Internal) {
    w.Key("internal");
    w.Bool(true);
  }
  if (v.Resolved) {
    w.Key("resolved");
    w.Bool(true);
  }
  w.EndObject();
}

void write(JsonWriter& w, const ConfigElem& v) {
  w.BeginObject();
  w.Key("value");
  if (v.Value) {
    w.String(*v.Value);
  } else {
    w.Null();
  }
  if (!v.Source.empty()) {
    w.Key("source");
    w.String(v.Source);
  }
  if (v.Sensitive) {
    w.Key("sensitive");
    w.Bool(true);
  }
  w.EndObject();
}

void write(JsonWriter& w, const ConfigData& v) {
  w.BeginObject();
  w.Key("Elems");
  w.BeginObject();
  for (const auto& [name, elem] : v.Elems) {  // std::map: ascending byte order
    w.Key(name);
    write(w, elem);
  }
  w.EndObject();
  w.EndObject();
}

template <class T>
Result<std::string> encode(const T& v) {
  JsonWriter w;
  write(w, v);
  return w.Finish();
}

}  // namespace

Result<std::string> ToJSON(const AgentTaskStatus& v) { return encode(v); }
Result<std::string> ToJSON(const AgentStatus& v) { return encode(v); }
Result<std::string> ToJSON(const Event& v) { return encode(v); }
Result<std::string> ToJSON(const ConfigElem& v) { return encode(v); }
Result<std::string> ToJSON(const ConfigData& v) { return encode(v); }

}  // namespace qv::api
