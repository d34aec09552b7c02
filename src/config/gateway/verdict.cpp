/*
 * Turns a finished Tally reply into a verdict: an error text for calls that read data, a result
 * map for imports. Both ask the ReplyReader in the same order for the call's error, a plain
 * RESPONSE text, the decoding error and the envelope's line error, and the first one found
 * decides. Imports then check STATUS and the import counts as well. Replies held whole are fed
 * through a ReplyReader first, so they are judged by the same code as streamed ones.
 */
#include "config/gateway/verdict.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/unicode.h"
#include "config/gateway/reply.h"
#include "config/gateway/texts.h"

namespace lr {
namespace {

namespace tx = gateway_texts;

// Every occurrence of from replaced by to, in one pass from left to right.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (true) {
    const size_t p = s.find(from, pos);
    if (p == std::string_view::npos) break;
    out.append(s.substr(pos, p - pos));
    out.append(to);
    // The search resumes behind the match, so text put in by this pass is not searched again. from
    // must not be empty, or pos would never advance.
    pos = p + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

// The message with its one placeholder ("%d", "%s" or "%v") replaced.
std::string FormatMessage(std::string_view tmpl, std::string_view value) {
  // Only the first '%' counts, and the character after it is dropped whatever it is: "code %d!"
  // with "7" gives "code 7!". A template without '%', or with it at the very end, comes back
  // unchanged.
  const size_t p = tmpl.find('%');
  if (p == std::string_view::npos || p + 1 >= tmpl.size()) return std::string(tmpl);
  std::string out(tmpl.substr(0, p));
  out.append(value);
  out.append(tmpl.substr(p + 2));
  return out;
}

std::string CountMessage(std::string_view tmpl, int64_t n) {
  return FormatMessage(tmpl, std::to_string(n));
}

// The gate's failure step: the trimmed message (or the fallback), logged once
// and returned as the result map.
ResultMap fail(std::string_view msg) {
  // The text must not stay empty, because GateImport returns an empty message for success.
  std::string text = Trim(msg);
  if (text.empty()) text = std::string(tx::kImportFailed);
  LogLine(FormatMessage(tx::kPushImportFailedLog, text));
  return simpleOutput(0, std::move(text));
}

// An empty RESPONSE fails the import here, with the fallback message, whereas tallyResponseError
// takes it as no error: the test is whether there is a plain text, not whether it says anything.
ResultMap GateImport(ReplyReader& reply) {
  if (reply.CallError()) return fail(*reply.CallError());
  if (auto plain = reply.PlainText()) return fail(*plain);
  if (auto err = reply.Unmarshal()) return fail(*err);
  const Envelope& envelope = reply.envelope();
  if (std::string lineError = lineErrorFromEnvelope(envelope); !lineError.empty()) {
    return fail(lineError);
  }
  // A missing STATUS reads as 0, and NaN is not 1.
  if (!(envelope.Header.Status == 1.0)) {
    return fail(
        FormatMessage(tx::kImportFailedStatus, formatFloatShortest(envelope.Header.Status)));
  }
  // A STATUS of 1 is not enough: a reply that has it but counts two errors still fails.
  if (std::string counts = importCountsFailure(envelope); !counts.empty()) return fail(counts);
  return simpleOutput(0, "");
}

}  // namespace

std::string formatFloatShortest(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";

  // The shortest digits that read back as v, as d[.ddd]e[+-]xx.
  char buf[64];
  // The shortest scientific form of a double takes at most 24 characters, so the buffer cannot run
  // out.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (!s.empty() && s.front() == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  std::string digits(1, s[0]);
  // "1.25e+02" has its e at 4 and gives the digits "125"; "5e+00" has it at 1, with no point to
  // skip.
  if (e > 1) digits.append(s.substr(2, e - 2));  // skip the point
  int exp = 0;
  std::string_view expText = s.substr(e + 1);
  // from_chars reads a minus sign but rejects a plus.
  if (!expText.empty() && expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);

  // Exponent form is used below 0.0001 and from a million up: 0.00001 gives "1e-05" and 1234567
  // gives "1.234567e+06", while 0.0001 and 100000 are written out.
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int a = std::abs(exp);
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
  } else if (exp < 0) {
    out += "0.";
    // 0.0025 has the digits "25" and exponent -3, so two zeros go in after the point.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else {
    // The number of digits before the point: 1200 has the digits "12" and needs 4, so two zeros
    // are added; 12.5 has "125" and needs 2, so the point goes after "12".
    const size_t intLen = static_cast<size_t>(exp) + 1;
    if (digits.size() <= intLen) {
      out += digits;
      out.append(intLen - digits.size(), '0');
    } else {
      out.append(digits, 0, intLen);
      out.push_back('.');
      out.append(digits, intLen);
    }
  }
  return out;
}

std::string decodeTallyText(std::string_view s) {
  std::string t = Trim(s);
  t = ReplaceAll(t, "&apos;", "'");
  t = ReplaceAll(t, "&quot;", "\"");
  t = ReplaceAll(t, "&lt;", "<");
  t = ReplaceAll(t, "&gt;", ">");
  // The ampersand comes last so that text is decoded only once: "&amp;lt;" becomes "&lt;", not
  // "<".
  t = ReplaceAll(t, "&amp;", "&");
  return Trim(t);
}

std::optional<std::string> plainResponseText(std::string_view body) {
  // Every reply is searched, a register of many megabytes too, where '<'
  // is everywhere: a skipping search, not one that stops at each '<'.
  static const std::boyer_moore_horspool_searcher kOpen(tx::kResponseOpen.begin(),
                                                        tx::kResponseOpen.end());
  if (std::search(body.begin(), body.end(), kOpen) == body.end()) return std::nullopt;
  std::string t = ReplaceAll(TrimView(body), tx::kResponseOpen, "");
  t = ReplaceAll(t, tx::kResponseClose, "");
  return decodeTallyText(t);
}

// DATA's error goes before IMPORTDATA's. One that is blank after decoding counts as absent, and
// the next is tried.
std::string lineErrorFromEnvelope(const Envelope& envelope) {
  if (const auto& le = envelope.Body.Data.LineError) {
    if (std::string t = decodeTallyText(*le); !t.empty()) return t;
  }
  if (const auto& imp = envelope.Body.ImportData; imp && imp->LineError) {
    if (std::string t = decodeTallyText(*imp->LineError); !t.empty()) return t;
  }
  return {};
}

std::string tallyResponseError(const TallyCallResult& result) {
  Envelope envelope;
  return tallyResponseError(result, envelope);
}

std::string tallyResponseError(const TallyCallResult& result, Envelope& envelope) {
  ReplyReader reply;
  ReadWholeReply(result, reply);
  std::string err = tallyResponseError(reply);
  // Moved only after the verdict, which still reads the envelope; whatever the caller's envelope
  // held is replaced.
  envelope = std::move(reply.envelope());
  return err;
}

// reply must be finished already. PlainText() throws when a large body could not be kept, and that
// message then becomes the error.
std::string tallyResponseError(ReplyReader& reply) {
  try {
    if (reply.CallError()) return *reply.CallError();
    if (auto plain = reply.PlainText()) {
      if (!plain->empty()) return *plain;
      // An empty RESPONSE is no error; the caller reads what decodes.
      (void)reply.Unmarshal();
      return {};
    }
    if (auto err = reply.Unmarshal()) return *err;
    return lineErrorFromEnvelope(reply.envelope());
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Only the first positive count is reported: with no errors or exceptions, 2 ignored and 1
// cancelled, the message names the 2 ignored. A missing result reads like one with all counts
// zero.
std::string importResultFailure(const std::optional<ImportResult>& ir) {
  if (!ir) return {};
  if (ir->Errors > 0) return CountMessage(tx::kReportedErrors, ir->Errors);
  if (ir->Exceptions > 0) return CountMessage(tx::kReportedExceptions, ir->Exceptions);
  if (ir->Ignored > 0) return CountMessage(tx::kReportedIgnored, ir->Ignored);
  if (ir->Cancelled > 0) return CountMessage(tx::kReportedCancelled, ir->Cancelled);
  return {};
}

std::string importCountsFailure(const Envelope& envelope) {
  const Data& data = envelope.Body.Data;
  const auto& imp = envelope.Body.ImportData;
  if (std::string t = importResultFailure(data.ImportResult); !t.empty()) return t;
  if (imp) {
    if (std::string t = importResultFailure(imp->ImportResult); !t.empty()) return t;
  }
  // The bare counts come after both import results, so 3 ignored in IMPORTDATA's result are
  // reported before 1 bare error in DATA.
  if (data.Errors && *data.Errors > 0) return CountMessage(tx::kReportedErrors, *data.Errors);
  if (imp && imp->Errors && *imp->Errors > 0) {
    return CountMessage(tx::kReportedErrors, *imp->Errors);
  }
  return {};
}

ResultMap gateImportResult(const TallyCallResult& result) {
  // The feeding is inside the try too, so an exception while the reply is read becomes a failed
  // import.
  try {
    ReplyReader reply;
    ReadWholeReply(result, reply);
    return GateImport(reply);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

ResultMap gateImportResult(ReplyReader& reply) {
  try {
    return GateImport(reply);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

ResultMap ImportMasters(std::string_view xml) { return ImportMasters(xml, TallyStreamCall); }

ResultMap ImportMasters(
    std::string_view xml,
    const std::function<std::optional<std::string>(std::string_view, ReplySink&)>& call) {
  const std::string_view trimmed = TrimView(xml);
  // Blank input is refused before anything is sent.
  if (trimmed.empty()) return simpleOutput(0, std::string(tx::kMastersRequired));
  ReplyReader reply;
  std::optional<std::string> err = call(trimmed, reply);
  // This must precede the gate: it records the call's error and completes the decoding that the
  // gate reads.
  reply.Finish(std::move(err));
  return gateImportResult(reply);
}

}  // namespace lr
