/*
 * Turns each record into JSON text through a fresh JsonWriter per call. A ToJSON overload hands
 * its record to encode, which picks the write overload by type; nested records go into the same
 * writer, so tasks and options land inside their parent's text. The write functions return
 * nothing: the writer remembers a failed value, and it surfaces when encode calls Finish.
 */
#include "apiclient/records.h"

#include "apiclient/json_writer.h"

namespace qv::apiclient {
namespace {

void write(JsonWriter& w, const AgentTaskStatus& v) {
  w.BeginObject();
  w.Key("name").String(v.Name);
  w.Key("status").String(v.Status);
  w.Key("event").String(v.Event);
  w.Key("ts").Uint(v.Ts);
  w.EndObject();
}

void write(JsonWriter& w, const AgentStatus& v) {
  w.BeginObject();
  w.Key("pid").Int(v.Pid);
  w.Key("version").String(v.Version);
  w.Key("started").Uint(v.Started);
  w.Key("sha").String(v.Sha);
  w.Key("ts").Uint(v.Ts);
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
  w.Key("start").Uint(v.Start);
  w.Key("uuid").String(v.UUID);
  w.Key("host").Uint(v.Host);
  w.Key("type").String(v.Type);
  if (!v.Category.empty()) {
    w.Key("category").String(v.Category);
  }
  w.Key("group").String(v.Group);
  w.Key("metric").String(v.Metric);
  // This and the score are the only floats in the records, so only an Event can make ToJSON fail.
  w.Key("duration").Float(v.Duration);
  w.Key("level").String(v.Level);
  w.Key("score").Float(v.Score);
  // Written as text: a reader that holds JSON numbers as doubles would round values above 2^53,
  // for example 9007199254740993 to 9007199254740992.
  w.Key("digest").QuotedUint(v.Digest);
  w.Key("message").String(v.Message);
  w.Key("meta").String(v.Meta);
  if (!v.Action.empty()) {
    w.Key("action").String(v.Action);
  }
  if (v.Alert != 0) {
    w.Key("alert").Uint(v.Alert);
  }
  if (v.Internal) {
    w.Key("internal").Bool(true);
  }
  if (v.Resolved) {
    w.Key("resolved").Bool(true);
  }
  w.EndObject();
}

void write(JsonWriter& w, const ConfigElem& v) {
  w.BeginObject();
  // The key comes before the branch, since both outcomes must supply its value.
  w.Key("value");
  if (v.Value) {
    w.String(*v.Value);
  } else {
    w.Null();
  }
  if (!v.Source.empty()) {
    w.Key("source").String(v.Source);
  }
  if (v.Sensitive) {
    w.Key("sensitive").Bool(true);
  }
  w.EndObject();
}

void write(JsonWriter& w, const ConfigData& v) {
  w.BeginObject();
  w.Key("Elems").BeginObject();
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

}  // namespace qv::apiclient
