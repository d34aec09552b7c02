/*
 * Turns fault settings into a decision for one request, and reads those settings from text. JSON
 * goes through FaultsFromJson and command-line rules through ParseFaultRule; both set members with
 * SetRuleMember and finish with CheckRule, so the same member checks hold either way. PlanFor then
 * walks the rule list, updates the counters kept inside the rules and returns a FaultPlan, which
 * the caller has to carry out. PlanFor writes to the settings and draws from the caller's
 * generator, so concurrent callers must lock around it.
 */
#include "faults.h"

#include <array>
#include <boost/json.hpp>
#include <limits>

namespace lr::sim {
namespace json = boost::json;

namespace {

// kNone has no row, so ActionFromName("none") finds nothing and no text can set it, while
// ActionName falls back to "none". A new action needs a row here before rules can name it.
constexpr std::array<std::pair<FaultAction, std::string_view>, 10> kActionNames = {{
    {FaultAction::kDelay, "delay"},
    {FaultAction::kClose, "close"},
    {FaultAction::kShortBody, "short_body"},
    {FaultAction::kGarbage, "garbage"},
    {FaultAction::kRawGarbage, "raw_garbage"},
    {FaultAction::kEmpty, "empty"},
    {FaultAction::kHttpError, "http_error"},
    {FaultAction::kReply, "reply"},
    {FaultAction::kStall, "stall"},
    {FaultAction::kUtf16, "utf16"},
}};

// One day, 86,400,000 ms, is the ceiling for a latency and for a delay rule's wait alike. PlanFor
// adds the two.
constexpr int64_t kMaxDelayMs = 24LL * 3600 * 1000;

// Reads a whole number from lo to hi and leaves *out alone on failure. A JSON number written as
// 5.0 or 1e3 is held as a double and is refused.
bool ReadInt(const json::value& v, int64_t lo, int64_t hi, int64_t* out) {
  int64_t n;
  if (v.is_int64()) {
    n = v.as_int64();
  } else if (v.is_uint64() && v.as_uint64() <= static_cast<uint64_t>(hi)) {
    n = static_cast<int64_t>(v.as_uint64());
  } else {
    return false;
  }
  if (n < lo || n > hi) return false;
  *out = n;
  return true;
}

bool ParseInt(std::string_view s, int64_t lo, int64_t hi, int64_t* out) {
  // Twelve digits reach 999,999,999,999 at most, so the sum below cannot overflow before the range
  // test. Signs and spaces fail as non-digits.
  if (s.empty() || s.size() > 12) return false;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n < lo || n > hi) return false;
  *out = n;
  return true;
}

// Checks what a rule needs once all its members are read.
bool CheckRule(const FaultRule& r, std::string* error) {
  if (r.action == FaultAction::kNone) {
    *error = "a rule needs an action";
    return false;
  }
  // A body of zero length is enough; an absent or null one fails. The test waits for the whole
  // rule because "body" may come after "action".
  if (r.action == FaultAction::kReply && !r.body) {
    *error = "the reply action needs a body";
    return false;
  }
  return true;
}

// Sets one member after checking its type and range; a refused member leaves *r unchanged.
bool SetRuleMember(FaultRule* r, std::string_view key, const json::value& v, std::string* error) {
  auto bad = [&](std::string_view what) {
    *error = "rule member " + std::string(key) + " " + std::string(what);
    return false;
  };
  int64_t n = 0;
  if (key == "action") {
    if (!v.is_string()) return bad("must be a string");
    auto a = ActionFromName(v.as_string());
    if (!a) return bad("names no action: " + std::string(v.as_string()));
    r->action = *a;
  } else if (key == "kind") {
    if (!v.is_string() || !ValidRuleKind(v.as_string())) return bad("names no request kind");
    r->kind = std::string(v.as_string());
  } else if (key == "nth") {
    if (!ReadInt(v, 0, std::numeric_limits<int32_t>::max(), &n)) return bad("must be 0 or more");
    r->nth = n;
  } else if (key == "times") {
    if (!ReadInt(v, 0, std::numeric_limits<int32_t>::max(), &n)) return bad("must be 0 or more");
    r->times = n;
  } else if (key == "process") {
    if (!v.is_bool()) return bad("must be true or false");
    r->process = v.as_bool();
  } else if (key == "status") {
    if (!ReadInt(v, 100, 599, &n)) return bad("must be an HTTP status, 100 to 599");
    r->status = static_cast<int>(n);
  } else if (key == "body") {
    if (v.is_null()) {
      r->body.reset();
    } else if (v.is_string()) {
      r->body = std::string(v.as_string());
    } else {
      return bad("must be a string");
    }
  } else if (key == "delay_ms") {
    if (!ReadInt(v, 0, kMaxDelayMs, &n)) return bad("must be 0 to a day");
    r->delay_ms = n;
  } else if (key == "matched" || key == "applied") {
    // Counters read back from GET /faults may be sent again; they restart.
  } else {
    *error = "unknown rule member " + std::string(key);
    return false;
  }
  return true;
}

}  // namespace

std::string_view ActionName(FaultAction action) {
  for (const auto& [a, name] : kActionNames)
    if (a == action) return name;
  return "none";
}

std::optional<FaultAction> ActionFromName(std::string_view name) {
  for (const auto& [a, n] : kActionNames)
    if (n == name) return a;
  return std::nullopt;
}

bool ValidRuleKind(std::string_view kind) {
  return kind == "any" || kind == "import" || kind == "export" || KindFromName(kind).has_value();
}

bool KindMatches(std::string_view rule_kind, RequestKind kind) {
  if (rule_kind == "any") return true;
  // A new import or export kind has to be added to these lists, or the group rules pass it by.
  if (rule_kind == "import")
    return kind == RequestKind::kImportVouchers || kind == RequestKind::kImportMasters;
  if (rule_kind == "export")
    return kind == RequestKind::kVoucherTypeCheck || kind == RequestKind::kDuplicateCheck ||
           kind == RequestKind::kCollection || kind == RequestKind::kVoucherRegister;
  auto k = KindFromName(rule_kind);
  return k && *k == kind;
}

FaultPlan PlanFor(FaultSettings* s, RequestKind kind, std::mt19937_64* rng) {
  FaultPlan plan;
  // The draw includes both ends. When the two are equal nothing is drawn, so a fixed latency
  // leaves the generator where it was.
  if (s->latency_max_ms > 0) {
    plan.delay_ms =
        s->latency_max_ms > s->latency_min_ms
            ? std::uniform_int_distribution<int64_t>(s->latency_min_ms, s->latency_max_ms)(*rng)
            : s->latency_max_ms;
  }
  bool decided = false;
  for (auto& r : s->rules) {
    if (!KindMatches(r.kind, kind)) continue;
    // Counted before the decided test, so a later rule still counts a request that an earlier one
    // took. With two rules of nth 1 for the same kind, the second misses its turn: its next number
    // is 2.
    const int64_t number = ++r.matched;
    const int64_t first = r.nth > 0 ? r.nth : 1;
    // Example: nth 3 and times 2 act on requests 3 and 4, as 5 - 3 = 2 is no longer below count.
    // Comparing number - first with count, and not number with first + count, avoids an overflow
    // when count is the int64 maximum.
    const int64_t count =
        r.times > 0 ? r.times : (r.nth > 0 ? 1 : std::numeric_limits<int64_t>::max());
    if (decided || number < first || number - first >= count) continue;
    decided = true;
    ++r.applied;
    plan.action = r.action;
    plan.process = r.process;
    plan.body = r.body;
    if (r.action == FaultAction::kDelay) plan.delay_ms += r.delay_ms;
    // A rule status of 0 means not given. For actions other than http_error and reply the plan
    // keeps 200, whatever the rule says.
    if (r.action == FaultAction::kHttpError) plan.status = r.status ? r.status : 500;
    if (r.action == FaultAction::kReply) plan.status = r.status ? r.status : 200;
  }
  return plan;
}

std::string FaultsToJson(const FaultSettings& s) {
  json::object o;
  o["latency_min_ms"] = s.latency_min_ms;
  o["latency_max_ms"] = s.latency_max_ms;
  o["serialize"] = s.serialize;
  o["refuse"] = s.refuse;
  json::array rules;
  for (const auto& r : s.rules) {
    json::object ro;
    ro["action"] = ActionName(r.action);
    ro["kind"] = r.kind;
    ro["nth"] = r.nth;
    ro["times"] = r.times;
    ro["process"] = r.process;
    // A status of 0 has to be left out: the reader accepts 100 to 599, so writing it would make
    // FaultsFromJson refuse this output.
    if (r.status) ro["status"] = r.status;
    if (r.body) ro["body"] = *r.body;
    if (r.delay_ms) ro["delay_ms"] = r.delay_ms;
    ro["matched"] = r.matched;
    ro["applied"] = r.applied;
    rules.push_back(std::move(ro));
  }
  o["rules"] = std::move(rules);
  return json::serialize(o);
}

bool FaultsFromJson(std::string_view text, bool replace, FaultSettings* settings,
                    std::string* error) {
  boost::system::error_code ec;
  json::value root = json::parse(text, ec);
  if (ec) {
    *error = "invalid JSON: " + ec.message();
    return false;
  }
  if (!root.is_object()) {
    *error = "the fault settings must be a JSON object";
    return false;
  }
  FaultSettings s = replace ? FaultSettings{} : *settings;
  for (const auto& kv : root.as_object()) {
    const std::string_view key = kv.key();
    const json::value& v = kv.value();
    int64_t n = 0;
    if (key == "latency_ms" || key == "latency_min_ms" || key == "latency_max_ms") {
      if (!ReadInt(v, 0, kMaxDelayMs, &n)) {
        *error = std::string(key) + " must be 0 to a day in milliseconds";
        return false;
      }
      // latency_ms sets both ends, and members apply in the order they stand: latency_ms 200 then
      // latency_max_ms 500 gives 200 to 500, while the reverse order gives 200 to 200.
      if (key != "latency_max_ms") s.latency_min_ms = n;
      if (key != "latency_min_ms") s.latency_max_ms = n;
    } else if (key == "serialize" || key == "refuse") {
      if (!v.is_bool()) {
        *error = std::string(key) + " must be true or false";
        return false;
      }
      (key == "serialize" ? s.serialize : s.refuse) = v.as_bool();
    } else if (key == "rules") {
      if (!v.is_array()) {
        *error = "rules must be an array";
        return false;
      }
      // A rules member replaces the whole list even when replace is false, and the new rules start
      // with counters at zero. An empty array removes the rules.
      s.rules.clear();
      for (const auto& item : v.as_array()) {
        if (!item.is_object()) {
          *error = "each rule must be a JSON object";
          return false;
        }
        FaultRule r;
        for (const auto& m : item.as_object())
          if (!SetRuleMember(&r, m.key(), m.value(), error)) return false;
        if (!CheckRule(r, error)) return false;
        s.rules.push_back(std::move(r));
      }
    } else {
      *error = "unknown member " + std::string(key);
      return false;
    }
  }
  // Checked after the loop because the other end may come later or from the kept settings:
  // latency_min_ms 100 alone over a kept 0 to 0 is refused.
  if (s.latency_min_ms > s.latency_max_ms) {
    *error = "latency_min_ms is above latency_max_ms";
    return false;
  }
  *settings = std::move(s);
  return true;
}

bool ParseFaultRule(std::string_view text, FaultRule* rule, std::string* error) {
  FaultRule r;
  const size_t colon = text.find(':');
  const std::string_view name = text.substr(0, colon);
  auto action = ActionFromName(name);
  if (!action) {
    *error = "no such fault action: " + std::string(name);
    return false;
  }
  r.action = *action;
  std::string_view rest = colon == std::string_view::npos ? "" : text.substr(colon + 1);
  while (!rest.empty()) {
    std::string_view item;
    // Tested before the split at commas: in "reply:status=503,body=a,b=c" the body is "a,b=c". So
    // body has to be the last key.
    if (rest.substr(0, 5) == "body=") {
      item = rest;
      rest = {};
    } else {
      const size_t comma = rest.find(',');
      item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
    }
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      *error = "expected key=value in the fault " + std::string(text);
      return false;
    }
    const std::string_view key = item.substr(0, eq), value = item.substr(eq + 1);
    json::value v;
    int64_t n = 0;
    // Values become JSON values so that SetRuleMember can check them. An action key here overrides
    // the name before the colon.
    if (key == "kind" || key == "body" || key == "action") {
      v = json::string(value);
    } else if (key == "process") {
      if (value != "true" && value != "false") {
        *error = "process must be true or false";
        return false;
      }
      v = value == "true";
    } else if (ParseInt(value, 0, kMaxDelayMs, &n)) {
      // The bound above is the same for every number; SetRuleMember then applies the member's own
      // range, so status=700 passes here and fails there.
      v = n;
    } else {
      *error = std::string(key) + " must be a whole number";
      return false;
    }
    if (!SetRuleMember(&r, key, v, error)) return false;
  }
  if (!CheckRule(r, error)) return false;
  *rule = std::move(r);
  return true;
}

bool ParseLatency(std::string_view text, int64_t* min_ms, int64_t* max_ms, std::string* error) {
  const size_t dash = text.find('-');
  int64_t lo = 0, hi = 0;
  // For a single number the comma expression copies lo to hi and yields true. "100-" and "-100"
  // fail because ParseInt refuses the empty half.
  const bool ok = dash == std::string_view::npos
                      ? ParseInt(text, 0, kMaxDelayMs, &lo) && ((hi = lo), true)
                      : ParseInt(text.substr(0, dash), 0, kMaxDelayMs, &lo) &&
                            ParseInt(text.substr(dash + 1), 0, kMaxDelayMs, &hi) && lo <= hi;
  if (!ok) {
    *error = "latency must be MS or MIN-MAX in milliseconds: " + std::string(text);
    return false;
  }
  *min_ms = lo;
  *max_ms = hi;
  return true;
}

// Returns 128 bytes, 8 fixed and 120 random. The fixed ones are built with an explicit length, as
// the zero byte among them would otherwise end the string early.
std::string GarbageBytes(std::mt19937_64* rng) {
  // Invalid UTF-8 and control characters first, so that no reader mistakes
  // it for text, then random bytes.
  std::string out("\x01\xff\xc3\x28\x80\x1b\x00\xfe", 8);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 120; ++i) {
    char c = static_cast<char>(byte(*rng));
    // Without a < among the random bytes, no tag can start in them.
    if (c == '<') c = '\x02';
    out.push_back(c);
  }
  return out;
}

}  // namespace lr::sim
