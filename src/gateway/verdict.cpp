/*
 * Turns a finished Tally reply into either an error text or an import result map. ReadReplyFault
 * looks for the first fault in a fixed order; TallyResponseError passes its text to exports, while
 * GateImportResult goes on to check STATUS and the import counters. An empty string from the
 * helpers means "nothing wrong here", so each caller moves on to its next source. The wrappers at
 * the outer edge turn standard exceptions into text, which lets the inner functions throw.
 */
#include "gateway/verdict.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/literal_search.h"
#include "base/log.h"
#include "base/unicode.h"
#include "gateway/reply_reader.h"
#include "gateway/texts.h"

namespace lr {
namespace {

namespace tx = gateway_texts;

// Every occurrence of from replaced by to, in one pass from left to right.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // The search resumes after the matched text in s, so inserted text is never searched again. from
  // must not be empty: an empty match would leave pos where it is and the loop would not end.
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (true) {
    const size_t p = s.find(from, pos);
    if (p == std::string_view::npos) break;
    out.append(s.substr(pos, p - pos));
    out.append(to);
    pos = p + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

// The gate's failure step: the trimmed message (or the fallback), logged once
// and returned as the result map.
ResultMap Fail(std::string_view msg) {
  std::string text = Trim(msg);
  // A blank message needs the fallback because GateReply's accepting paths return the same first
  // argument, 0, with an empty text.
  if (text.empty()) text = std::string(tx::kImportFailed);
  LogLine(Format(tx::kPushImportFailedLog, {text}));
  return simpleOutput(0, std::move(text));
}

ResultMap GateReply(ReplyReader& reply) {
  if (ReplyFault fault = ReadReplyFault(reply, ReplyUse::kImport);
      fault.from != ReplyFault::From::kNone) {
    return Fail(fault.text);
  }
  const Envelope& envelope = reply.Decoded();
  if (envelope.Classic && envelope.Classic->HasCounters) {
    // Tally's answer to the classic envelope carries no STATUS: its counters
    // alone say whether the import went through.
    if (std::string counts = ImportResultFailure(envelope.Classic->Counts); !counts.empty()) {
      return Fail(counts);
    }
    return simpleOutput(0, "");
  }
  // A missing STATUS reads as 0, and NaN is not 1.
  if (!(envelope.Header.Status == 1.0)) {
    return Fail(Format(tx::kImportFailedStatus, {FormatFloatShortest(envelope.Header.Status)}));
  }
  // STATUS 1 alone is not enough: a reply can carry it and still count errors or ignored records.
  if (std::string counts = ImportCountsFailure(envelope); !counts.empty()) return Fail(counts);
  return simpleOutput(0, "");
}

ReplyFault ReadReplyFaultOrThrow(ReplyReader& reply, ReplyUse use) {
  using From = ReplyFault::From;
  if (reply.CallError()) return {From::kCall, *reply.CallError()};
  // Decoded before the plain reply's watch is asked: the classic reply holds
  // "<RESPONSE>" as well.
  if (const auto& classic = reply.Decoded().Classic) {
    // A line error that decodes to nothing is passed over, so the counters or the later checks
    // still decide.
    if (classic->LineError) {
      if (std::string t = DecodeTallyText(*classic->LineError); !t.empty()) {
        return {From::kLineError, std::move(t)};
      }
    }
    // Without this return the plain-text check below would claim the reply, and GateReply would
    // never reach the counters.
    if (classic->HasCounters && use == ReplyUse::kImport) return {};
  }
  // An engaged but empty text still ends the search as kPlain; TallyResponseError relies on
  // telling that case apart.
  if (std::optional<std::string> plain = reply.PlainText()) {
    return {From::kPlain, std::move(*plain)};
  }
  if (std::optional<std::string> err = reply.Unmarshal()) {
    return {From::kDecoding, std::move(*err)};
  }
  if (std::string lineError = LineErrorFromEnvelope(reply.Decoded()); !lineError.empty()) {
    return {From::kLineError, std::move(lineError)};
  }
  return {};
}

}  // namespace

std::string FormatFloatShortest(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";

  // The shortest digits that read back as v, as d[.ddd]e[+-]xx.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (!s.empty() && s.front() == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  std::string digits(1, s[0]);
  // Digits are gathered without the point: 1.25e+01 gives "125" and exp 1. With a single digit, as
  // in 5e-02, e is 1 and there is nothing to add.
  if (e > 1) digits.append(s.substr(2, e - 2));  // skip the point
  int exp = 0;
  std::string_view expText = s.substr(e + 1);
  // from_chars accepts a minus sign but not a plus, so "+05" would otherwise fail and leave exp at
  // 0.
  if (!expText.empty() && expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);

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
    // For 0.05 the digits are "5" and exp is -2, so one zero goes between the point and the 5; for
    // 0.5, exp is -1 and none does.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else {
    const size_t intLen = static_cast<size_t>(exp) + 1;
    // 1200 has digits "12" and exp 3, so intLen is 4 and two zeros are added. 12.5 has digits
    // "125" and exp 1, so the point falls after two digits.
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

std::string DecodeTallyText(std::string_view s) {
  std::string t = Trim(s);
  t = ReplaceAll(t, "&apos;", "'");
  t = ReplaceAll(t, "&quot;", "\"");
  t = ReplaceAll(t, "&lt;", "<");
  t = ReplaceAll(t, "&gt;", ">");
  // Decoded last so that an escaped reference stays text: "&amp;lt;" becomes "&lt;", whereas
  // decoding the ampersand first would turn it into "<".
  t = ReplaceAll(t, "&amp;", "&");
  return Trim(t);
}

std::optional<std::string> PlainResponseText(std::string_view body) {
  // Every reply is searched, a register of many megabytes too, where '<'
  // is everywhere: a skipping search, not one that stops at each '<'.
  static const LiteralSearch kOpen(tx::kResponseOpen);
  if (kOpen.Find(body) == std::string_view::npos) return std::nullopt;
  return PlainReplyText(body);
}

std::string PlainReplyText(std::string_view body) {
  // Both tags are removed wherever they occur, not just at the ends. Space left inside them is
  // trimmed by DecodeTallyText.
  std::string t = ReplaceAll(TrimView(body), tx::kResponseOpen, "");
  t = ReplaceAll(t, tx::kResponseClose, "");
  return DecodeTallyText(t);
}

std::string LineErrorFromEnvelope(const Envelope& envelope) {
  // A blank DATA line error does not hide one in IMPORTDATA, since only non-empty decoded text
  // returns.
  if (const auto& le = envelope.Body.Data.LineError) {
    if (std::string t = DecodeTallyText(*le); !t.empty()) return t;
  }
  if (const auto& imp = envelope.Body.ImportData; imp && imp->LineError) {
    if (std::string t = DecodeTallyText(*imp->LineError); !t.empty()) return t;
  }
  return {};
}

ReplyFault ReadReplyFault(ReplyReader& reply, ReplyUse use) {
  try {
    return ReadReplyFaultOrThrow(reply, use);
  } catch (const std::exception& e) {
    return {ReplyFault::From::kDecoding, e.what()};
  }
}

std::string TallyResponseError(ReplyReader& reply) {
  // An empty plain text returns before ReadReplyFaultOrThrow calls Unmarshal, so it is called
  // here. The error it returns is dropped; only an exception is reported.
  ReplyFault fault = ReadReplyFault(reply, ReplyUse::kExport);
  if (fault.from == ReplyFault::From::kPlain && fault.text.empty()) {
    // An empty RESPONSE is no error; the caller reads what decodes.
    try {
      (void)reply.Unmarshal();
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  return std::move(fault.text);
}

std::string ImportResultFailure(const std::optional<ImportResult>& ir) {
  if (!ir) return {};
  // The first positive counter is reported and the rest are not: 2 errors with 3 ignored mentions
  // only the errors. An absent result is no failure.
  if (ir->Errors > 0) return Format(tx::kReportedErrors, {std::to_string(ir->Errors)});
  if (ir->Exceptions > 0) return Format(tx::kReportedExceptions, {std::to_string(ir->Exceptions)});
  if (ir->Ignored > 0) return Format(tx::kReportedIgnored, {std::to_string(ir->Ignored)});
  if (ir->Cancelled > 0) return Format(tx::kReportedCancelled, {std::to_string(ir->Cancelled)});
  return {};
}

std::string ImportCountsFailure(const Envelope& envelope) {
  const Data& data = envelope.Body.Data;
  const auto& imp = envelope.Body.ImportData;
  // Both nested results are read before the separate Errors fields, so a result whose counters are
  // all zero does not end the check.
  if (std::string t = ImportResultFailure(data.ImportResult); !t.empty()) return t;
  if (imp) {
    if (std::string t = ImportResultFailure(imp->ImportResult); !t.empty()) return t;
  }
  if (data.Errors && *data.Errors > 0)
    return Format(tx::kReportedErrors, {std::to_string(*data.Errors)});
  if (imp && imp->Errors && *imp->Errors > 0) {
    return Format(tx::kReportedErrors, {std::to_string(*imp->Errors)});
  }
  return {};
}

ResultMap GateImportResult(ReplyReader& reply) {
  try {
    return GateReply(reply);
  } catch (const std::exception& e) {
    // An exception goes through Fail as well, so it is logged and shaped like an ordinary
    // rejection.
    return Fail(e.what());
  }
}

}  // namespace lr
