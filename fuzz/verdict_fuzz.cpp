// Tally reply bytes to verdicts: the error reader (TallyResponseError) and
// the import gate (GateImportResult).
//
// The gate may pass a reply only when the decoded envelope says STATUS 1 with
// no line error and no failing counter, or when it is a classic RESPONSE
// whose counters show no failure and which has no line error; every failure is a trimmed, non-empty
// text with "status" 0. A STATUS printed into "tally import failed (status
// %s)" is compared with an independent shortest-form formatter and must read
// back as the same number. The gate logs each failure to standard error, so
// scripts/fuzz runs this target with standard error closed.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/unicode.h"
#include "fuzz_checks.h"
#include "gateway/envelope.h"
#include "gateway/reply_transcode.h"
#include "gateway/reply_unmarshal.h"
#include "gateway/verdict.h"
#include "reply_model.h"
#include "support/whole_reply.h"

namespace lr::fuzz {
namespace {

constexpr std::string_view kStatusPrefix = "tally import failed (status ";

// A float64 as Go's %v prints it: the shortest digits that read back as the
// same value, in exponent form when the decimal exponent is below -4 or 6 or
// more (with a sign and at least two digits), else in plain form.
std::string ModelShortest(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    const int a = std::abs(exp);
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
  } else if (exp >= 0) {
    const size_t int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits + std::string(int_len - digits.size(), '0');
    } else {
      out += digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  } else {
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  }
  return out;
}

void CheckReaders(std::string_view body) {
  TallyCallResult call;
  call.Body.assign(body);

  // The readers see a UTF-16 reply as its UTF-8 transcoding; so does the
  // model they are held to.
  const std::string text = ReplyToUtf8(body);
  Envelope env;
  const std::optional<std::string> decode_error = DecodeReplyText(body, text, env);
  const std::optional<std::string> plain = PlainResponseText(text);

  // A classic RESPONSE's line error, when it has text, is the error of
  // every reader.
  const std::string classic_line =
      env.Classic && env.Classic->LineError ? DecodeTallyText(*env.Classic->LineError) : "";
  if (env.Classic) {
    Check(decode_error.has_value(), "a classic RESPONSE is no ENVELOPE");
    Check(env.Classic->HasCounters || !classic_line.empty(),
          "a classic RESPONSE has counters or a line error");
  }
  const bool classic_counts = env.Classic && env.Classic->HasCounters && classic_line.empty();

  // The error reader: the classic line error, else the plain text, else the
  // decoding error, else the line error.
  const std::string read = TallyResponseError(call);
  if (!classic_line.empty()) {
    Check(read == classic_line, "a classic RESPONSE's line error", read);
  } else if (plain) {
    Check(read == *plain, "a plain reply's text", read);
  } else if (decode_error) {
    Check(read == *decode_error, "the decoding error", read);
  } else {
    Check(read == LineErrorFromEnvelope(env), "the line error", read);
  }

  const ResultMap gate = GateImportResult(call);
  Check(gate.Status == 0, "the gate gives status 0");
  const std::string error = gate.Error;
  if (classic_counts) {
    // The counters decide, as IMPORTRESULT's do, without a STATUS.
    Check(error == ImportResultFailure(env.Classic->Counts), "a classic reply's counters decide",
          error);
    return;
  }
  if (!classic_line.empty()) {
    Check(error == classic_line, "the gate fails with the classic line error", error);
    return;
  }
  if (error.empty()) {
    Check(!plain && !decode_error, "a pass needs a decoded envelope");
    Check(env.Header.Status == 1.0, "a pass needs STATUS 1");
    Check(LineErrorFromEnvelope(env).empty(), "a pass needs no line error");
    Check(ImportCountsFailure(env).empty(), "a pass needs sound counters");
    return;
  }
  Check(TrimView(error) == error, "the gate's text is trimmed", error);
  if (!plain && !decode_error && LineErrorFromEnvelope(env).empty() &&
      !(env.Header.Status == 1.0)) {
    const std::string want = std::string(kStatusPrefix) + ModelShortest(env.Header.Status) + ")";
    Check(error == want, "the STATUS is printed in its shortest form", error + " / " + want);
    if (std::isfinite(env.Header.Status)) {
      const std::string printed =
          error.substr(kStatusPrefix.size(), error.size() - kStatusPrefix.size() - 1);
      Check(std::strtod(printed.c_str(), nullptr) == env.Header.Status,
            "the printed STATUS reads back as the same number", printed);
    }
  }
}

}  // namespace
}  // namespace lr::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lr::InitResponseStatusTable();
  lr::InitGatewayPatterns();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lr::fuzz::CheckReaders(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
