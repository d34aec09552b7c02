// Tally's replies turned into verdicts: the error readers and the import
// gate. None of these throws; every failure becomes text or a result map with
// "status" 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/envelope.h"
#include "gateway/result.h"

namespace lr {

class ReplyReader;

// A floating-point value in its shortest decimal form that reads back as the
// same value: 0, -1, 0.5, 123456, 1e+06, 1e-05, NaN, +Inf, -Inf.
std::string FormatFloatShortest(double v);

// Trimmed, the five references decoded once (&amp; last), trimmed again.
std::string DecodeTallyText(std::string_view s);

// The plain reply text when the body holds "<RESPONSE>", else nullopt.
std::optional<std::string> PlainResponseText(std::string_view body);
// The plain reply text of a body: trimmed, without its "<RESPONSE>" and
// "</RESPONSE>" tags, DecodeTallyText.
std::string PlainReplyText(std::string_view body);

// DATA's LINEERROR, else IMPORTDATA's, decoded; empty when neither has text.
std::string LineErrorFromEnvelope(const Envelope& envelope);

// What a stage reads a reply for. Only an import reads the classic RESPONSE's
// counters as a verdict; to an export they are no answer, and its reply keeps
// the plain reply's rule.
enum class ReplyUse : uint8_t { kExport, kImport };

// The fault a reply carries, read by every stage in one order; the first that
// applies decides:
//   1. the call failed: its error's text;
//   2. a classic RESPONSE (Envelope::Classic) with a line error: its text,
//      decoded; with counters and no line error, to an import: no fault here
//      (the gate reads the counters);
//   3. the body holds "<RESPONSE>": the plain reply's text, possibly empty;
//   4. the body does not decode: the decoding error's text;
//   5. a line error in DATA or IMPORTDATA: its text;
//   6. none.
// What follows from an empty plain text is the stage's business.
struct ReplyFault {
  enum class From : uint8_t { kNone, kCall, kPlain, kDecoding, kLineError };
  From from = From::kNone;
  std::string text;
};
// reply must be finished. Never throws: a fault of its own is a kDecoding
// fault with the fault's text.
ReplyFault ReadReplyFault(ReplyReader& reply, ReplyUse use);

// The error a reply carries (ReadReplyFault for an export); empty when none,
// and when the plain reply's text is empty. reply must be finished; what
// decoded stays in reply.Decoded().
std::string TallyResponseError(ReplyReader& reply);

std::string ImportResultFailure(const std::optional<ImportResult>& ir);
std::string ImportCountsFailure(const Envelope& envelope);

// Whether an import reply means success: no fault (ReadReplyFault for an
// import), then either the classic RESPONSE's counters, or STATUS 1 and the
// ENVELOPE's counters. Logs "push/import failed: %s" once per failure.
ResultMap GateImportResult(ReplyReader& reply);

}  // namespace lr
