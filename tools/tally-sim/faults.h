// Fault switches: the ways Tally fails in the field, to reproduce on demand.
//
// Global switches act on every request to Tally's port: a latency (fixed, or
// drawn evenly between a minimum and a maximum), serialising requests one at
// a time (Tally's server works one request at a time), and refusing
// connections (nothing listens). Rules act on chosen requests: each names an
// action, the kind of request it applies to and which of those requests
// (from the nth one on, so many times). Every rule counts the requests of its
// kind; the first rule in the list that fires decides the request's fate.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "request.h"

namespace lr::sim {

enum class FaultAction {
  kNone,
  kDelay,       // answer normally after delay_ms more
  kClose,       // close the connection without a reply
  kShortBody,   // announce a longer body than is sent, then close
  kGarbage,     // a 200 reply whose body is bytes that are no XML nor text
  kRawGarbage,  // bytes that are not even an HTTP reply, then close
  kEmpty,       // a 200 reply with an empty body
  kHttpError,   // an error status (500 unless given) with the real reply or the given body
  kReply,       // a status (200 unless given) with the given body
  kStall,       // never answer; the connection stays open
  kUtf16,       // the real reply in UTF-16LE with a byte-order mark
};

// "delay", "close", "short_body", "garbage", "raw_garbage", "empty",
// "http_error", "reply", "stall", "utf16".
std::string_view ActionName(FaultAction action);
std::optional<FaultAction> ActionFromName(std::string_view name);

struct FaultRule {
  FaultAction action = FaultAction::kNone;
  // The requests it applies to: a request kind's name, "import" (both
  // imports), "export" (every export) or "any".
  std::string kind = "any";
  int64_t nth = 0;      // the first matching request it acts on (1 is the first); 0: from the first
  int64_t times = 0;    // how many it acts on; 0: one when nth is given, else all
  bool process = true;  // carry the request out (imports change the books) before failing
  int status = 0;       // http_error and reply: the status (0: their default)
  std::optional<std::string> body;  // http_error and reply: the body
  int64_t delay_ms = 0;             // delay: the extra wait
  int64_t matched = 0;              // requests of its kind seen since it was set
  int64_t applied = 0;              // requests it acted on
};

struct FaultSettings {
  int64_t latency_min_ms = 0;
  int64_t latency_max_ms = 0;
  bool serialize = false;
  bool refuse = false;
  std::vector<FaultRule> rules;
};

// What happens to one request.
struct FaultPlan {
  FaultAction action = FaultAction::kNone;
  int64_t delay_ms = 0;  // latency plus a delay rule's wait
  bool process = true;
  int status = 200;
  std::optional<std::string> body;
};

bool ValidRuleKind(std::string_view kind);
bool KindMatches(std::string_view rule_kind, RequestKind kind);

// Counts the request against the rules and plans its fate.
FaultPlan PlanFor(FaultSettings* settings, RequestKind kind, std::mt19937_64* rng);

// The settings as JSON, rules with their counters.
std::string FaultsToJson(const FaultSettings& settings);
// Reads a JSON object of settings. With replace, members left out take
// their defaults; without, they keep their values. Unknown members are an
// error. On failure *settings is unchanged.
bool FaultsFromJson(std::string_view json, bool replace, FaultSettings* settings,
                    std::string* error);

// A rule written on the command line: ACTION[:key=value,...], keys as in
// JSON; "body=" takes the rest of the text, commas included.
bool ParseFaultRule(std::string_view text, FaultRule* rule, std::string* error);
// "200" (fixed) or "100-500" (drawn evenly), in milliseconds.
bool ParseLatency(std::string_view text, int64_t* min_ms, int64_t* max_ms, std::string* error);

// Bytes that are neither XML nor valid UTF-8 text, for the garbage replies.
std::string GarbageBytes(std::mt19937_64* rng);

}  // namespace lr::sim
