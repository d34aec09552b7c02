// The result map: the reply shape of every gateway and pipeline operation and
// of the sync endpoint. It holds exactly two things, a status (an integer)
// and an error (a text); an empty error means success. On the wire it is the
// JSON object {"error":…,"status":…}, its members in the byte order of their
// keys.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace lr {

// Names the two keys of a result map.
enum ResponseStatus : int {
  ResStatus = 0,  // "status"
  ResError = 1,   // "error"
};

// The key text of a ResponseStatus; "Unknown" for any other value.
std::string_view StatusToString(ResponseStatus key);

// A status and an error text, nothing else: a verdict cannot lack either,
// nor hold a value of another kind.
struct ResultMap {
  int64_t Status = 0;
  std::string Error;

  bool operator==(const ResultMap&) const = default;
};

// {"status": status, "error": errMsg}; every result map is made this way.
ResultMap simpleOutput(int64_t status, std::string errMsg);

// For test failures: status and error, the error quoted.
void PrintTo(const ResultMap& result, std::ostream* os);

// Builds the ResponseStatus key names ahead of their first use; idempotent.
// Nothing needs it: they are built safely on first use.
void InitResponseStatusTable();

}  // namespace lr
