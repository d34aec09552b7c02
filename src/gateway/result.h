// The result map: the reply shape of every gateway and pipeline operation and
// of the sync endpoint. It holds exactly two entries, "status" (an integer)
// and "error" (a text); an empty "error" means success.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

namespace lr {

// Names the two keys of a result map.
enum ResponseStatus : int {
  ResStatus = 0,  // "status"
  ResError = 1,   // "error"
};

// The key text of a ResponseStatus; "Unknown" for any other value.
std::string_view StatusToString(ResponseStatus key);

// A dynamically typed value; std::monostate stands for a missing value.
using ResultValue = std::variant<std::monostate, int64_t, std::string>;

// Keys are ordered by bytes, which is also the order the JSON writer uses.
using ResultMap = std::map<std::string, ResultValue>;

// {"status": status, "error": errMsg}
ResultMap simpleOutput(int64_t status, std::string errMsg);

// Another operation's error as text: a missing entry, or one that holds no
// text, counts as empty.
std::string ResultError(const ResultMap& result);

// The "status" entry, or 0 when it is missing or not an integer.
int64_t ResultStatusValue(const ResultMap& result);

// Builds the start-up tables (the ResponseStatus key names). Called once at
// process start, before the HTTP server starts; idempotent.
void InitResponseStatusTable();

}  // namespace lr
