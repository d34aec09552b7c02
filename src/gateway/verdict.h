// Tally's replies turned into verdicts: the error readers and the import
// gate. None of these throws; every failure becomes text or a result map with
// "status" 0.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gateway/envelope.h"
#include "gateway/result.h"
#include "gateway/transport.h"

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

// The error a reply carries: the call error, the plain reply text, the
// decoding error or the line error, first match wins; empty when none.
std::string TallyResponseError(const TallyCallResult& result);
// The same, keeping what it decoded: when it returns no error, envelope holds
// what SafeUnmarshal made of the body, so a reader need not decode it again.
std::string TallyResponseError(const TallyCallResult& result, Envelope& envelope);
// The same for a reply read as it arrived (finished); what decoded stays in
// reply.Decoded().
std::string TallyResponseError(ReplyReader& reply);

std::string ImportResultFailure(const std::optional<ImportResult>& ir);
std::string ImportCountsFailure(const Envelope& envelope);

// Whether an import reply means success; logs "push/import failed: %s" once
// per failure.
ResultMap GateImportResult(const TallyCallResult& result);
ResultMap GateImportResult(ReplyReader& reply);

}  // namespace lr
