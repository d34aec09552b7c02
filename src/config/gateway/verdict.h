// Tally's replies turned into verdicts: the error readers, the import gate
// and the masters import. None of these throws; every failure becomes text or
// a result map with "status" 0.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/gateway/envelope.h"
#include "config/gateway/transport.h"
#include "config/result.h"

namespace lr {

class ReplyReader;

// A floating-point value in its shortest decimal form that reads back as the
// same value: 0, -1, 0.5, 123456, 1e+06, 1e-05, NaN, +Inf, -Inf.
std::string formatFloatShortest(double v);

// Trimmed, the five references decoded once (&amp; last), trimmed again.
std::string decodeTallyText(std::string_view s);

// The plain reply text when the body holds "<RESPONSE>", else nullopt.
std::optional<std::string> plainResponseText(std::string_view body);

// DATA's LINEERROR, else IMPORTDATA's, decoded; empty when neither has text.
std::string lineErrorFromEnvelope(const Envelope& envelope);

// The error a reply carries: the call error, the plain reply text, the
// decoding error or the line error, first match wins; empty when none.
std::string tallyResponseError(const TallyCallResult& result);
// The same, keeping what it decoded: when it returns no error, envelope holds
// what safeUnmarshal made of the body, so a reader need not decode it again.
std::string tallyResponseError(const TallyCallResult& result, Envelope& envelope);
// The same for a reply read as it arrived (finished); what decoded stays in
// reply.envelope().
std::string tallyResponseError(ReplyReader& reply);

std::string importResultFailure(const std::optional<ImportResult>& ir);
std::string importCountsFailure(const Envelope& envelope);

// Whether an import reply means success; logs "push/import failed: %s" once
// per failure.
ResultMap gateImportResult(const TallyCallResult& result);
ResultMap gateImportResult(ReplyReader& reply);

// Posts the masters XML (trimmed) and gates Tally's verdict; the call goes
// through call (TallyStreamCall when not given).
ResultMap ImportMasters(std::string_view xml);
ResultMap ImportMasters(
    std::string_view xml,
    const std::function<std::optional<std::string>(std::string_view, ReplySink&)>& call);

}  // namespace lr
