/*
 * Answers control requests with a status and a JSON body, and keeps the log that those requests
 * read back. Handle chooses by path first and by method second, and passes /faults on to a method
 * of its own. The log and the engine take their own locks, while the fault settings have none. A
 * fault change is made in place first and the hook runs after it, so the hook acts on settings
 * that are already new.
 */
#include "control.h"

#include <boost/json.hpp>
#include <cstdio>
#include <fstream>

#include "base/unicode.h"
#include "texts.h"

namespace lr::sim {
namespace json = boost::json;

namespace {

ControlReply Json(int status, const json::value& v) { return {status, json::serialize(v)}; }

ControlReply Error(int status, std::string_view message) {
  json::object o;
  o["error"] = message;
  return Json(status, o);
}

ControlReply Ok() {
  json::object o;
  o["ok"] = true;
  return Json(200, o);
}

}  // namespace

// The number is given under the same lock as the append, so seq rises along the deque whichever
// threads call. With no Clear between, the 10001st request pushes out the one numbered 1.
void RequestLog::Add(LoggedRequest r) {
  std::lock_guard<std::mutex> lock(mu_);
  r.seq = next_seq_++;
  items_.push_back(std::move(r));
  if (items_.size() > kCapacity) items_.pop_front();
}

// next_seq_ is left alone: after 5 requests and a Clear, the next request is number 6.
void RequestLog::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  items_.clear();
}

size_t RequestLog::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.size();
}

std::string RequestLog::ToJson() const {
  std::lock_guard<std::mutex> lock(mu_);
  json::array arr;
  for (const auto& r : items_) {
    json::object o;
    o["seq"] = r.seq;
    o["method"] = ToValidUtf8(r.method);
    o["target"] = ToValidUtf8(r.target);
    o["version"] = r.version;
    json::array headers;
    for (const auto& [k, v] : r.headers)
      headers.push_back(json::array{ToValidUtf8(k), ToValidUtf8(v)});
    o["headers"] = std::move(headers);
    o["body"] = ToValidUtf8(r.body);
    // Counts the bytes as received: a body of "a", 0xFF, "z" gives 3, though its text above has 5
    // bytes once U+FFFD stands in for the bad one.
    o["body_bytes"] = r.body.size();
    o["kind"] = KindName(r.kind);
    o["fault"] = r.fault;
    arr.push_back(std::move(o));
  }
  return json::serialize(arr);
}

Control::Control(Engine* engine, FaultSettings* faults, RequestLog* log, ControlHooks hooks)
    : engine_(engine), faults_(faults), log_(log), hooks_(std::move(hooks)) {}

ControlReply Control::Faults(std::string_view method, std::string_view body) {
  if (method == "GET") return {200, FaultsToJson(*faults_)};
  if (method == "DELETE") {
    *faults_ = FaultSettings{};
  } else if (method == "PUT" || method == "PATCH" || method == "POST") {
    std::string error;
    if (!FaultsFromJson(body, method == "PUT", faults_, &error)) return Error(400, error);
  } else {
    return Error(405, text::kControlBadMethod);
  }
  // An unset hook means there is nothing more to do. When the hook reports an error the reply is
  // 500, and the settings keep their new values.
  if (hooks_.faults_changed) {
    const std::string error = hooks_.faults_changed();
    if (!error.empty()) return Error(500, error);
  }
  return {200, FaultsToJson(*faults_)};
}

ControlReply Control::Handle(std::string_view method, std::string_view target,
                             std::string_view body) {
  // Without a '?' find returns npos and substr keeps the whole target; "/faults?x=1" becomes
  // "/faults".
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/") {
    if (method != "GET") return Error(405, text::kControlBadMethod);
    json::object o;
    o["service"] = "tally-sim";
    o["requests"] = log_->size();
    // Parsed back into a value so that the settings nest as JSON rather than as one quoted string.
    o["faults"] = json::parse(FaultsToJson(*faults_));
    return Json(200, o);
  }
  if (path == "/faults") return Faults(method, body);
  if (path == "/requests") {
    if (method == "GET") return {200, log_->ToJson()};
    if (method == "DELETE") {
      log_->Clear();
      return Ok();
    }
    return Error(405, text::kControlBadMethod);
  }
  if (path == "/state") {
    if (method == "GET") return {200, engine_->StateJson()};
    if (method == "PUT" || method == "POST") {
      std::string error;
      if (!engine_->LoadJson(body, &error)) return Error(400, error);
      return Ok();
    }
    return Error(405, text::kControlBadMethod);
  }
  if (path == "/state/reset") {
    if (method != "POST") return Error(405, text::kControlBadMethod);
    engine_->Reset();
    return Ok();
  }
  if (path == "/state/save") {
    if (method != "POST") return Error(405, text::kControlBadMethod);
    if (hooks_.data_path.empty()) return Error(409, text::kControlNoDataFile);
    std::string error;
    if (!SaveState(*engine_, hooks_.data_path, &error)) return Error(500, error);
    return Ok();
  }
  if (path == "/stalled/release") {
    if (method != "POST") return Error(405, text::kControlBadMethod);
    json::object o;
    o["released"] = hooks_.release_stalled ? hooks_.release_stalled() : 0;
    return Json(200, o);
  }
  return Error(404, text::kControlNotFound);
}

bool SaveState(const Engine& engine, const std::string& path, std::string* error) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << engine.StateJson();
    // Flushed before the check, because a write error may show only when the buffer is emptied. A
    // file that could not be opened fails the same check. The inner block ends here so that the
    // stream is closed before the rename.
    out.flush();
    if (!out) {
      *error = "cannot write " + tmp;
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    *error = "cannot replace " + path;
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace lr::sim
