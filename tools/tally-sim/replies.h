// The envelopes Tally answers with, shared by exports and imports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "request.h"
#include "xml.h"

namespace lr::sim {

// Tally's import counters.
struct ImportCounters {
  int64_t created = 0;
  int64_t altered = 0;
  int64_t deleted = 0;
  int64_t last_vch_id = 0;
  int64_t last_mid = 0;
  int64_t combined = 0;
  int64_t ignored = 0;
  int64_t errors = 0;
  int64_t cancelled = 0;
  int64_t exceptions = 0;
};

// HEADER with VERSION 1 and the STATUS.
void WriteHeader(XmlWriter* w, int status);
// DESC with Tally's CMPINFO counters.
void WriteDesc(XmlWriter* w);

// An import's reply: STATUS 1, one LINEERROR per refused object, then the
// counters.
std::string ImportReply(const ImportCounters& counters, const std::vector<std::string>& errors);

// A request that could not be carried out at all: STATUS 0 and the line error.
std::string FailureReply(std::string_view line_error);

// The older envelope ("Import Data") gets no ENVELOPE back: a flat RESPONSE
// holding one LINEERROR per refused object, then the counters in Tally's
// order, each element on a line of its own after one blank, CR LF line ends
// (the last line too).
std::string ClassicImportReply(const ImportCounters& counters,
                               const std::vector<std::string>& errors);

// The older envelope's answer to a request that could not be carried out:
// the line error alone inside a RESPONSE.
std::string ClassicFailureReply(std::string_view line_error);

// FailureReply or ClassicFailureReply, whichever the request's envelope gets.
std::string FailureReplyFor(const TallyRequest& req, std::string_view line_error);

}  // namespace lr::sim
